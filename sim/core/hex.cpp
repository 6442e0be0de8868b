#include "sim/core/hex.h"

namespace nimbo {

namespace {

char digit(unsigned d, HexCase letters) {
    return (letters == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef")[d & 0xF];
}

}  // namespace

std::optional<std::vector<std::uint8_t>> parse_hex_bytes(std::string_view text) {
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hex_digit(text[2 * i]);
        const int lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return out;
}

void append_hex(std::string& out, std::uint64_t value, unsigned min_digits, HexCase letters) {
    unsigned digits = 1;
    while (digits < 16 && (value >> (4 * digits)) != 0) {
        ++digits;
    }
    if (min_digits > digits) {
        out.append(min_digits - digits, '0');
    }
    for (unsigned i = digits; i-- > 0;) {
        out += digit(static_cast<unsigned>(value >> (4 * i)), letters);
    }
}

std::string format_hex(std::uint64_t value, unsigned min_digits, HexCase letters) {
    std::string out;
    append_hex(out, value, min_digits, letters);
    return out;
}

std::string hex32(std::uint32_t value, HexCase letters) {
    std::string out = "0x";
    append_hex(out, value, 8, letters);
    return out;
}

std::string hex_byte(unsigned value) {
    return format_hex(value & 0xFFu, 2);
}

std::string to_hex(const std::uint8_t* data, std::size_t size) {
    std::string out;
    out.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        append_hex(out, data[i], 2);
    }
    return out;
}

std::string to_hex(std::string_view text) {
    return to_hex(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::string to_hex_le(std::uint64_t value, unsigned bytes) {
    std::string out;
    for (unsigned i = 0; i < bytes; ++i) {
        out += hex_byte(static_cast<unsigned>(value >> (8 * i)));
    }
    return out;
}

}  // namespace nimbo
