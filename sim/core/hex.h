// Hexadecimal text: the digits the board's text formats and protocols parse (candump logs, GDB
// packets, socketcand and slcan) and the numbers its messages and outputs write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// `text` as a hexadecimal number of 1 to `max_digits` digits (at most 16), either case, nothing
// else (no sign, no 0x); none otherwise.
constexpr std::optional<std::uint64_t> parse_hex(std::string_view text,
                                                 std::size_t max_digits = 16) {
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

// The same for a 32-bit word: 1 to `max_digits` digits, at most 8.
constexpr std::optional<std::uint32_t> parse_hex32(std::string_view text,
                                                   std::size_t max_digits = 8) {
    const auto v = parse_hex(text, max_digits < 8 ? max_digits : 8);
    if (!v) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*v);
}

// Pairs of hex digits to bytes; none for an odd count or a character that is not a hex digit.
std::optional<std::vector<std::uint8_t>> parse_hex_bytes(std::string_view text);

// The case of the letter digits a-f.
enum class HexCase { kLower, kUpper };

// `value` in hex, zero-padded to at least `min_digits` digits (printf's %0Nx and %0NX).
void append_hex(std::string& out, std::uint64_t value, unsigned min_digits,
                HexCase letters = HexCase::kLower);
std::string format_hex(std::uint64_t value, unsigned min_digits, HexCase letters = HexCase::kLower);

// An address or register value in a message: 0x and eight digits.
std::string hex32(std::uint32_t value, HexCase letters = HexCase::kLower);

// Two lower-case digits of the low byte of `value`.
std::string hex_byte(unsigned value);
// Each byte as two lower-case digits.
std::string to_hex(const std::uint8_t* data, std::size_t size);
std::string to_hex(std::string_view text);
// `value` as `bytes` little-endian bytes, two lower-case digits each (register contents).
std::string to_hex_le(std::uint64_t value, unsigned bytes);

}  // namespace nimbo
