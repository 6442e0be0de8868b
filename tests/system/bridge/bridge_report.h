// What the CAN bridge prints: the text report of one received frame, built from the report's
// layout, the banner, and the data of the bridge's own frames.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nimbo::bridge_test {

// The text report of one received frame: separator, heading, identifier line, data line,
// separator.
inline std::string report(unsigned controller, std::uint32_t id,
                          const std::vector<std::uint8_t>& data) {
    static const char kHex[] = "0123456789ABCDEF";
    const std::string separator = std::string(77, '*') + "\n";
    std::string r = separator;
    r += controller == 0 ? "RX from CAN0\n" : "RX from CAN1\n";
    r += "CANID : 0x";
    for (int shift = 28; shift >= 0; shift -= 4) {
        r += kHex[(id >> shift) & 0xF];
    }
    r += "\nCANData : ";
    for (std::uint8_t b : data) {
        r += " 0x";
        r += kHex[b >> 4];
        r += kHex[b & 0xF];
    }
    r += "\n";
    r += separator;
    return r;
}

inline const std::vector<std::uint8_t> kNative = {0x4E, 0x61, 0x74, 0x69, 0x76, 0x65};
inline const std::vector<std::uint8_t> kExternal = {0x45, 0x78, 0x74, 0x65, 0x72, 0x6E, 0x61, 0x6C};
inline const std::string kBanner = "Start connection:\n";

}  // namespace nimbo::bridge_test
