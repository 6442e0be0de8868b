// Hexadecimal words of the live protocols (socketcand and slcan identifiers and data bytes).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sim/bus/can_frame.h"
#include "sim/core/hex.h"
#include "sim/formats/candump.h"

namespace nimbo::live {

// `w` as a hexadecimal number of 1 to `max_digits` digits (either case); none otherwise.
inline std::optional<std::uint32_t> parse_hex(std::string_view w, std::size_t max_digits = 8) {
    const auto v = parse_hex_number(w, std::min<std::size_t>(max_digits, 8));
    if (!v) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*v);
}

// A data frame's identifier (3 upper-case hex digits, 8 when extended) and its data bytes run
// together in upper-case hex, as a candump log writes them; a length code of 9-15 gives 8 bytes.
struct HexFrame {
    std::string id;
    std::string data;
};
inline HexFrame hex_frame(const CanFrame& f) {
    CanFrame data_only = f;
    data_only.remote = false;
    const std::string text = format_candump_frame(data_only, CandumpLongDlc::kPlain);
    const std::size_t hash = text.find('#');
    return {text.substr(0, hash), f.remote ? std::string() : text.substr(hash + 1)};
}

}  // namespace nimbo::live
