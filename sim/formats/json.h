// JSON text for the board's JSON outputs (the --trace timeline, --stats-json).
#pragma once

#include <string>
#include <string_view>

#include "sim/core/hex.h"

namespace nimbo {

// `s` as a JSON string, quotes included. Control bytes and bytes that are not ASCII are written as
// their code (\u00XX): what the board writes are bytes (UART text, symbol names), not UTF-8.
inline std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c >= 0x7F) {
            out += "\\u";
            append_hex(out, c, 4);
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

}  // namespace nimbo
