// The command line of nimbo-sim.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/board/can_half.h"
#include "sim/core/time.h"
#include "sim/cpu/engine.h"
#include "sim/live/live_options.h"

namespace nimbo::cli {

struct Options {
    std::string firmware;  // the ELF image to run
    SimTime duration = 3500 * kMillisecond;
    std::optional<std::string> uart;        // UART0 output file; standard output when absent
    std::optional<std::string> uart_in;     // bytes onto UART0's receive line; -: standard input
    std::optional<std::string> vcd;         // pin trace
    std::optional<std::string> itm;         // the bytes of ITM stimulus port 0
    bool stats = false;                     // statistics to standard error
    std::optional<std::string> stats_json;  // the same statistics as a JSON object
    std::optional<std::string> trace;       // task timeline, trace-event JSON
    enum class Progress { kAuto, kOn, kOff } progress = Progress::kAuto;
    bool fast_forward = true;  // idle fast-forward and ROM calls inside the engine
    EngineKind engine = EngineKind::kInterpreter;  // the CPU engine
    CanHalfConfig can;                        // bus layout, external nodes, the MCP2515's wiring
    std::optional<std::string> inject;        // candump log replayed onto the bus(es)
    SimTime inject_at = 1250 * kMillisecond;  // when its first frame is sent
    std::optional<std::string> can_log;       // candump log of every frame on the bus(es)
    std::optional<std::string> pins;          // --pin: levels put on pins at their times
    std::optional<std::string> pins_file;     // --pins: more of them, from a file
    std::optional<std::string> gdb;           // PORT or HOST:PORT of the GDB server
    live::LiveConfig live;                    // pacing and live peers (--uart pty|tcp: too)
    std::optional<std::string> svd;           // write the register description there, run nothing
    bool help = false;
};

// The duration of --time forever.
constexpr SimTime kForever = ~SimTime{0};

// "3.5s", "1500ms", "250us", "100ns": a positive decimal number and a unit. InputError otherwise.
SimTime parse_duration(const std::string& text);

// Parses argv[1..]; InputError names a bad or unknown option, a missing value or firmware file.
Options parse_options(const std::vector<std::string>& args);

std::string usage();

}  // namespace nimbo::cli
