#include "sim/core/errors.h"

namespace nimbo {

std::string excerpt(std::string_view text, std::size_t max) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < max; ++i) {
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
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return text.size() > max ? out + "..." : out;
}

std::string quote_excerpt(std::string_view text, std::size_t max) {
    const std::string quoted = "'" + excerpt(text, max) + "'";
    return text.size() > max ? quoted + " (" + std::to_string(text.size()) + " bytes)" : quoted;
}

}  // namespace nimbo
