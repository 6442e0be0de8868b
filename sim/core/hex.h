// The value of one hexadecimal digit, for the parsers of the board's text formats and protocols
// (candump logs, GDB packets, socketcand and slcan).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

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

// `text` as a hexadecimal number of 1 to `max_digits` digits (at most 16), either case; none
// otherwise.
constexpr std::optional<std::uint64_t> parse_hex_number(std::string_view text,
                                                        std::size_t max_digits) {
    if (text.empty() || text.size() > max_digits || text.size() > 16) {
        return std::nullopt;
    }
    std::uint64_t v = 0;
    for (char c : text) {
        const int d = hex_digit(c);
        if (d < 0) {
            return std::nullopt;
        }
        v = (v << 4) | static_cast<std::uint64_t>(d);
    }
    return v;
}

}  // namespace nimbo
