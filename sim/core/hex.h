// The value of one hexadecimal digit, for the parsers of the board's text formats and protocols
// (candump logs, GDB packets, socketcand and slcan).
#pragma once

namespace nimbo {

// 0-15 for a hexadecimal digit of either case, -1 for anything else.
constexpr int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace nimbo
