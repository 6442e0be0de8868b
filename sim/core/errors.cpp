#include "sim/core/errors.h"

#include <utility>

#include "sim/core/hex.h"

namespace nimbo {

namespace {

// The escaped text, cut once it reaches `max` characters; whether it was cut.
std::pair<std::string, bool> escape(std::string_view text, std::size_t max) {
    std::string out;
    std::size_t i = 0;
    for (; i < text.size() && out.size() < max; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (c < 0x20 || c > 0x7E) {
                    out += "\\x";
                    append_hex(out, c, 2, HexCase::kUpper);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return {out, i < text.size()};
}

}  // namespace

std::string excerpt(std::string_view text, std::size_t max) {
    auto [out, cut] = escape(text, max);
    return cut ? out + "..." : out;
}

std::string quote_excerpt(std::string_view text, std::size_t max) {
    auto [out, cut] = escape(text, max);
    // The size counts the raw input bytes, not the escaped characters.
    return cut ? "'" + out + "...' (" + std::to_string(text.size()) + " bytes)" : "'" + out + "'";
}

}  // namespace nimbo
