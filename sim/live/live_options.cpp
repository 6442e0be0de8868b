/*
 * Turns the text of the live options into checked values and throws InputError, quoting the text,
 * for a bad one. The console's TCP address is left to parse_listen_address().
 */
#include "sim/live/live_options.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "sim/core/errors.h"

namespace nimbo::live {

double parse_speed(std::string_view text) {
    const std::string s(text);
    // Limits strtod to digits and one point: "1e3", "inf", "0x10" and "-1" stop here, while ".5"
    // and "2." pass. "0" passes too and is refused by the range test below.
    const bool plain = !s.empty() && s.find_first_not_of("0123456789.") == std::string::npos &&
                       s.find('.') == s.rfind('.') && s != ".";
    const double v = plain ? std::strtod(s.c_str(), nullptr) : 0;
    if (!plain || !(v > 0) || !std::isfinite(v) || v > 1e6) {
        throw InputError("bad --speed value " + quote_excerpt(s) +
                         " (give a factor above 0 and up to 1000000: 1 is real time, 10 ten "
                         "times faster, 0.5 half as fast)");
    }
    return v;
}

bool is_console(std::string_view text) {
    return text == "pty" || text.substr(0, 4) == "tcp:";
}

ConsoleSpec parse_console(std::string_view text) {
    ConsoleSpec c;
    if (text.substr(0, 4) == "tcp:") {
        c.tcp = parse_listen_address(text.substr(4), "--uart tcp:");
    }
    // Text without "tcp:" yields a pseudo-terminal unchecked, so is_console() has to be asked
    // first.
    return c;
}

void parse_slcan(std::string_view text) {
    if (text != "pty") {
        throw InputError("bad --slcan value " + quote_excerpt(text) +
                         " (expected pty: the adapter is a pseudo-terminal)");
    }
}

std::string parse_slcan_bus(std::string_view text) {
    if (text != "can0" && text != "can1") {
        throw InputError("bad --slcan-bus value " + quote_excerpt(text) +
                         " (expected can0, CAN0's bus, or can1, the MCP2515's)");
    }
    return std::string(text);
}

}  // namespace nimbo::live
