// The command-line settings of a live session and the parsing of their values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sim/live/io.h"

namespace nimbo::live {

struct ConsoleSpec {
    std::optional<ListenAddress> tcp;  // a TCP server; a pseudo-terminal without
};

struct LiveConfig {
    std::optional<double> speed;              // --speed FACTOR
    std::optional<ListenAddress> socketcand;  // --socketcand [HOST:]PORT
    bool slcan = false;                       // --slcan pty
    std::string slcan_bus = "can0";           // --slcan-bus can0|can1
    std::optional<ConsoleSpec> console;       // --uart pty | --uart tcp:[HOST:]PORT

    bool has_peers() const { return socketcand || slcan || console; }
    // The pacing the run gets: --speed, or real time when a live peer is asked for, else none.
    std::optional<double> pacing() const {
        return speed ? speed : has_peers() ? std::optional<double>(1.0) : std::nullopt;
    }
};

// A positive decimal number ("1", "10", "0.5"). InputError otherwise.
double parse_speed(std::string_view text);
// Whether an --uart value names a live console ("pty", "tcp:...") rather than a file.
bool is_console(std::string_view text);
ConsoleSpec parse_console(std::string_view text);
// "pty", the only kind of slcan adapter.
void parse_slcan(std::string_view text);
// "can0" or "can1".
std::string parse_slcan_bus(std::string_view text);

}  // namespace nimbo::live
