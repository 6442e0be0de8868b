#include "sim/cli/options.h"

#include <cctype>
#include <functional>
#include <limits>
#include <set>
#include <string_view>

#include "sim/cli/pin_script.h"
#include "sim/core/errors.h"
#include "sim/gdb/server.h"

namespace nimbo::cli {
namespace {

struct Unit {
    const char* suffix;
    SimTime scale;
};
// Suffixes are compared whole, so the order is free and "s" does not match the end of "ms".
constexpr Unit kUnits[] = {
    {"ms", kMillisecond}, {"us", kMicrosecond}, {"ns", kNanosecond}, {"s", kSecond}};

// The text of --help.
constexpr std::string_view kUsage =
    "usage: nimbo-sim [options] FIRMWARE.elf\n"
    "       nimbo-sim --svd FILE\n"
    "\n"
    "Runs an unchanged ARM firmware image on the emulated TM4C123GH6PM board.\n"
    "\n"
    "options:\n"
    "  --time DURATION  simulated time to run: 3.5s, 1500ms, 250us, 100ns (default 3.5s)\n"
    "                   or forever (until SIGINT, SIGTERM or SIGHUP, which end any run cleanly)\n"
    "  --uart FILE      write the bytes sent on UART0 to FILE (default and -: standard\n"
    "                   output)\n"
    "  --uart-in FILE   send the bytes of FILE (-: standard input, read at the start) to\n"
    "                   UART0's receive line, back to back at its rate from when the\n"
    "                   firmware turns its receiver on; a replay in GDB sends them again\n"
    "  --itm FILE       write the bytes the firmware sends on ITM stimulus port 0\n"
    "                   (ITM_SendChar) to FILE; -: standard output\n"
    "  --vcd FILE       write the levels of the GPIO pins (ports A, B, E, F) as a VCD "
    "trace\n"
    "  --stats          print run statistics to standard error at the end, with each\n"
    "                   task's activations, runs and CPU time\n"
    "  --stats-json FILE  write the same statistics to FILE as one JSON object\n"
    "  --trace FILE     write a timeline of tasks, exceptions, CAN frames and UART lines\n"
    "                   to FILE (trace-event JSON for ui.perfetto.dev or chrome://tracing)\n"
    "  --progress, --no-progress\n"
    "                   show (or never show) a progress line on standard error; by\n"
    "                   default it appears for long runs when standard error is a terminal\n"
    "  --gdb [HOST:]PORT  wait for GDB (remote protocol) on HOST:PORT, 127.0.0.1 by\n"
    "                   default, with the core stopped before its first instruction;\n"
    "                   without --time the run lasts until the debugger ends it\n"
    "  --pin PIN=LEVEL@TIME[,...]\n"
    "                   put a level on a GPIO pin at a simulated time: PF4=0@1.2s;\n"
    "                   PIN PA0-PF7 or the buttons SW1 (PF4), SW2 (PF0); LEVEL 0, 1 or z\n"
    "                   (let go; for a button 0 is pressed, 1 released)\n"
    "  --pins FILE      the same entries from FILE, one or more a line (# comments)\n"
    "  --no-fast-forward  run every instruction in the CPU engine: no idle loop skipped,\n"
    "                   every ROM call ends the engine's run (same results, slower)\n"
    "  --engine interpreter\n"
    "                   the CPU engine: our own interpreter of the instruction set (the\n"
    "                   only one; Unicorn serves the tests as their reference)\n"
    "  --svd FILE       write a CMSIS-SVD description of the registers the board models\n"
    "                   (for an IDE's register views) to FILE and run nothing\n"
    "  --help           show this text\n"
    "\n"
    "CAN options (the CAN half is always fitted; an image that never enables CAN0 or SSI2,\n"
    "such as the pin toggle program, is not affected by it):\n"
    "  --bus shared|split    CAN0 and the MCP2515 on one bus (default), or each on its own\n"
    "  --no-ack-node         remove the external node (one per bus, 500 kbit/s) that\n"
    "                        acknowledges frames: a controller alone then gets no ACK\n"
    "  --mcp2515 ok|absent|so-high|so-low\n"
    "                        the MCP2515 answers (default); is not fitted (MISO reads\n"
    "                        high); or its SO line is stuck high / stuck low\n"
    "  --inject FILE         replay a candump log (candump -l format) through the external\n"
    "                        node, keeping the gaps between its lines; interface can0 is\n"
    "                        CAN0's bus, can1 the MCP2515's (the same bus when shared);\n"
    "                        read as simulated time reaches each line; - reads standard\n"
    "                        input (a generator on a pipe)\n"
    "  --inject-at DURATION  when the first injected frame is sent (default 1.25s)\n"
    "  --can-log FILE        write every frame on the bus(es) as a candump log, timestamps\n"
    "                        in simulated seconds since reset (split: can0 / can1 by bus)\n"
    "\n"
    "live options (each implies --speed 1 unless --speed is given):\n"
    "  --speed FACTOR        simulated time runs at FACTOR times wall-clock time (default:\n"
    "                        as fast as possible); at most 2 ms of wall time ahead of it\n"
    "  --socketcand [HOST:]PORT\n"
    "                        a socketcand server (raw mode; channel can0 is CAN0's bus,\n"
    "                        can1 the MCP2515's) on 127.0.0.1 unless HOST is given\n"
    "  --slcan pty           an slcan USB-CAN adapter on a pseudo-terminal (path printed)\n"
    "  --slcan-bus can0|can1 the bus of the slcan adapter (default can0)\n"
    "  --uart pty            UART0 on a pseudo-terminal (path printed), 115200 8N1\n"
    "  --uart tcp:[HOST:]PORT\n"
    "                        UART0 as a raw TCP server (127.0.0.1 unless HOST is given)\n"
    "\n"
    "exit status:\n"
    "  0  the time ran out normally, SIGINT / SIGTERM / SIGHUP stopped the run, or the\n"
    "     reader of standard output or of a FIFO output left (every output is written up\n"
    "     to that moment)\n"
    "  2  bad arguments or input files (also found late in an injected log), an output\n"
    "     that cannot be written, too little address space, or a signal while a FIFO\n"
    "     output waits for its reader; no file is changed then\n"
    "  3  the firmware halted in a stop handler (the message names it and the time)\n"
    "  4  the firmware used something the emulated board does not model\n"
    "  5  the debugger killed the run, or its connection dropped\n";

// One option: its name, whether it takes a value, and what it does with it.
struct OptionDefinition {
    const char* name;
    bool takes_value;
    // A flag is passed an empty string. An InputError thrown for a bad value passes through
    // parse_options() to main().
    std::function<void(Options&, const std::string&)> apply;
};

// The spelling must match exactly, case included; anything else, an empty value too, ends in the
// error.
CanBusLayout parse_bus(const std::string& v) {
    if (v == "shared") {
        return CanBusLayout::kShared;
    }
    if (v == "split") {
        return CanBusLayout::kSplit;
    }
    throw InputError("bad --bus value " + quote_excerpt(v) + " (expected shared or split)");
}

EngineKind parse_engine(const std::string& v) {
    const auto kind = engine_named(v);
    if (kind && engine_linked(*kind)) {
        return *kind;
    }
    if (kind) {
        throw InputError("--engine " + v +
                         ": nimbo-sim runs on its own interpreter (--engine interpreter); "
                         "Unicorn is only the tests' reference engine, not part of the program");
    }
    throw InputError("bad --engine value " + quote_excerpt(v) + " (expected interpreter" +
                     (engine_linked(EngineKind::kUnicorn) ? " or unicorn)" : ")"));
}

Mcp2515Wiring parse_mcp2515(const std::string& v) {
    if (v == "ok") {
        return Mcp2515Wiring::kOk;
    }
    if (v == "absent") {
        return Mcp2515Wiring::kAbsent;
    }
    if (v == "so-high") {
        return Mcp2515Wiring::kSoStuckHigh;
    }
    if (v == "so-low") {
        return Mcp2515Wiring::kSoStuckLow;
    }
    throw InputError("bad --mcp2515 value " + quote_excerpt(v) +
                     " (expected ok, absent, so-high or so-low)");
}

void apply_pins(Options& o, const std::string& v) {
    parse_pins(v);  // refused here, before anything runs
    o.pins = v;
}

// A file (or -) for UART0's bytes, or a live console (pty, tcp:PORT).
void apply_uart(Options& o, const std::string& v) {
    if (live::is_console(v)) {
        o.live.console = live::parse_console(v);
        o.uart.reset();
    } else {
        o.uart = v;
        o.live.console.reset();
    }
}

const std::vector<OptionDefinition>& option_table() {
    static const std::vector<OptionDefinition> table = {
        {"--time", true,
         [](Options& o, const std::string& v) {
             o.duration = v == "forever" ? kForever : parse_duration(v);
         }},
        {"--uart", true, apply_uart},
        {"--uart-in", true, [](Options& o, const std::string& v) { o.uart_in = v; }},
        {"--vcd", true, [](Options& o, const std::string& v) { o.vcd = v; }},
        {"--itm", true, [](Options& o, const std::string& v) { o.itm = v; }},
        {"--stats", false, [](Options& o, const std::string&) { o.stats = true; }},
        {"--stats-json", true, [](Options& o, const std::string& v) { o.stats_json = v; }},
        {"--trace", true, [](Options& o, const std::string& v) { o.trace = v; }},
        {"--progress", false,
         [](Options& o, const std::string&) { o.progress = Options::Progress::kOn; }},
        {"--no-progress", false,
         [](Options& o, const std::string&) { o.progress = Options::Progress::kOff; }},
        {"--no-fast-forward", false,
         [](Options& o, const std::string&) { o.fast_forward = false; }},
        {"--engine", true, [](Options& o, const std::string& v) { o.engine = parse_engine(v); }},
        {"--bus", true, [](Options& o, const std::string& v) { o.can.buses = parse_bus(v); }},
        {"--no-ack-node", false, [](Options& o, const std::string&) { o.can.ack_node = false; }},
        {"--mcp2515", true,
         [](Options& o, const std::string& v) { o.can.mcp2515 = parse_mcp2515(v); }},
        {"--inject", true, [](Options& o, const std::string& v) { o.inject = v; }},
        {"--inject-at", true,
         [](Options& o, const std::string& v) { o.inject_at = parse_duration(v); }},
        {"--can-log", true, [](Options& o, const std::string& v) { o.can_log = v; }},
        {"--pin", true, apply_pins},
        {"--pins", true, [](Options& o, const std::string& v) { o.pins_file = v; }},
        {"--speed", true,
         [](Options& o, const std::string& v) { o.live.speed = live::parse_speed(v); }},
        {"--socketcand", true,
         [](Options& o, const std::string& v) {
             o.live.socketcand = live::parse_listen_address(v, "--socketcand");
         }},
        {"--slcan", true,
         [](Options& o, const std::string& v) {
             live::parse_slcan(v);
             o.live.slcan = true;
         }},
        {"--slcan-bus", true,
         [](Options& o, const std::string& v) { o.live.slcan_bus = live::parse_slcan_bus(v); }},
        {"--gdb", true,
         [](Options& o, const std::string& v) {
             gdb::parse_endpoint(v);  // refused here, before anything runs
             o.gdb = v;
         }},
        {"--svd", true, [](Options& o, const std::string& v) { o.svd = v; }},
        {"--help", false, [](Options& o, const std::string&) { o.help = true; }},
        {"-h", false, [](Options& o, const std::string&) { o.help = true; }},
    };
    return table;
}

}  // namespace

// Adds up the digits in SimTime ticks without floating point, so "3.5s" is exactly 3 * kSecond + 5
// * (kSecond / 10). Signs, spaces and exponents are refused: "-5s" has no number in front, and
// "1e3s" has the unknown unit "e3s".
SimTime parse_duration(const std::string& text) {
    auto bad = [&](const std::string& why) -> InputError {
        return InputError("bad duration " + quote_excerpt(text) + ": " + why +
                          " (give a number and a unit: 3.5s, 1500ms, 250us, 100ns)");
    };
    std::size_t i = 0;
    // isdigit() is undefined for a negative char, hence the cast.
    while (i < text.size() &&
           (std::isdigit(static_cast<unsigned char>(text[i])) != 0 || text[i] == '.')) {
        ++i;
    }
    const std::string number = text.substr(0, i);
    const std::string suffix = text.substr(i);
    const Unit* unit = nullptr;
    for (const auto& u : kUnits) {
        if (suffix == u.suffix) {
            unit = &u;
        }
    }
    // A digit on either side of the point is enough: ".5s" and "5.s" pass, a lone "." does not.
    if (number.empty() || number == ".") {
        throw bad("no number");
    }
    if (unit == nullptr) {
        throw bad(suffix.empty() ? "no unit" : "unknown unit " + quote_excerpt(suffix));
    }
    const std::size_t point = number.find('.');
    if (point != std::string::npos && number.find('.', point + 1) != std::string::npos) {
        throw bad("more than one decimal point");
    }
    const std::string whole = number.substr(0, point);
    // Without a point, point + 1 would wrap round to 0 and the whole digits would be counted again
    // as a fraction.
    const std::string fraction = point == std::string::npos ? "" : number.substr(point + 1);
    constexpr SimTime kMax = std::numeric_limits<SimTime>::max();
    SimTime value = 0;
    for (char c : whole) {
        const SimTime digit = static_cast<SimTime>(c - '0');
        // Tested before multiplying, so that neither the next step nor the scaling after the loop
        // can overflow. If kMax / unit->scale were 25, then after a 2 the digit 5 passes, as (25 -
        // 5) / 10 is 2, while 6 fails, as (25 - 6) / 10 is 1.
        if (value > (kMax / unit->scale - digit) / 10) {
            throw bad("too long");
        }
        value = value * 10 + digit;
    }
    value *= unit->scale;
    SimTime scale = unit->scale;
    for (char c : fraction) {
        // Each fraction digit is worth a tenth of the one before. With 1000 ticks to the
        // nanosecond, "0.0005ns" takes the scale to 100, 10 and 1, and the fourth digit has no
        // whole tick left. Digits beyond that are refused, even zeros, rather than rounded.
        if (scale % 10 != 0) {
            throw bad("finer than a picosecond");
        }
        scale /= 10;
        const SimTime part = static_cast<SimTime>(c - '0') * scale;
        // Compared by subtraction, because value + part could itself overflow.
        if (part > kMax - value) {
            throw bad("too long");
        }
        value += part;
    }
    // Reached by "0s" and "0.00ms" alike, and it applies to --inject-at as well as --time.
    if (value == 0) {
        throw bad("it must be longer than zero");
    }
    return value;
}

namespace {

const OptionDefinition& find_option(const std::string& name) {
    for (const auto& s : option_table()) {
        if (name == s.name) {
            return s;
        }
    }
    throw InputError("unknown option " + excerpt(name) + " (see --help)");
}

// Applies the option at args[i] ("--name", "--name=value" or "--name value"); the index of the
// last argument it took.
std::size_t apply_option(Options& o, const std::vector<std::string>& args, std::size_t i,
                         std::set<std::string>& given) {
    const std::string& arg = args[i];
    const std::size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const OptionDefinition& option = find_option(name);
    // An option with a value names one thing; a second one would silently win.
    if (option.takes_value && !given.insert(option.name).second) {
        throw InputError("option " + name + " given twice");
    }
    std::string value;
    if (option.takes_value) {
        if (eq != std::string::npos) {
            value = arg.substr(eq + 1);
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            throw InputError("option " + name + " needs a value");
        }
    } else if (eq != std::string::npos) {
        throw InputError("option " + name + " takes no value");
    }
    option.apply(o, value);
    return i;
}

// What the options ask for together that cannot be had.
void check_combination(const Options& o) {
    if (o.svd && !o.firmware.empty()) {
        throw InputError(
            "--svd writes the board's register description and runs no firmware: "
            "give it without " +
            quote_excerpt(o.firmware));
    }
    if (!o.help && !o.svd && o.firmware.empty()) {
        throw InputError("no firmware file given (usage: nimbo-sim [options] FIRMWARE.elf)");
    }
    if ((o.live.socketcand || o.live.slcan) && !o.can.ack_node) {
        throw InputError(
            "--socketcand and --slcan send through the external node, which --no-ack-node "
            "removes");
    }
    if (o.inject && !o.can.ack_node) {
        throw InputError("--inject sends through the external node, which --no-ack-node removes");
    }
    if (o.uart_in && o.live.console) {
        throw InputError(
            "--uart-in and the serial console (--uart pty or tcp:PORT) both feed UART0's receive "
            "line: give one");
    }
    if (o.uart_in == "-" && o.inject == "-") {
        throw InputError("--uart-in - and --inject - cannot both read standard input");
    }
    if (o.inject == "-" && o.gdb) {
        throw InputError(
            "--inject - reads standard input once, but with --gdb going back in time replays the "
            "log: give it as a file");
    }
}

}  // namespace

Options parse_options(const std::vector<std::string>& args) {
    Options o;
    bool only_files = false;
    std::set<std::string> given;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (only_files || arg.empty() || arg[0] != '-' || arg == "-") {
            if (!o.firmware.empty()) {
                throw InputError("more than one firmware file: " + quote_excerpt(o.firmware) +
                                 " and " + quote_excerpt(arg));
            }
            o.firmware = arg;
        } else if (arg == "--") {
            only_files = true;
        } else {
            i = apply_option(o, args, i, given);
        }
    }
    if (o.gdb && given.count("--time") == 0) {
        o.duration = kForever;  // a debugging session ends when the debugger ends it
    }
    check_combination(o);
    return o;
}

std::string usage() {
    return std::string(kUsage);
}

}  // namespace nimbo::cli
