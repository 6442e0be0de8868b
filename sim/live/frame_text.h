// A frame's identifier and data bytes in the hexadecimal words of the live protocols (socketcand
// and slcan).
#pragma once

#include <cstddef>
#include <string>

#include "sim/bus/can_frame.h"
#include "sim/formats/candump.h"

namespace nimbo::live {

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
