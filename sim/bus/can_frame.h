// A classic CAN 2.0 frame as it travels on the bus.
#pragma once

#include <array>
#include <cstdint>

namespace nimbo {

struct CanFrame {
    std::uint32_t id = 0;                // 11 bits, or 29 when extended
    bool extended = false;               // IDE
    bool remote = false;                 // RTR
    std::uint8_t dlc = 0;                // length code as sent, 0..15 (9..15 carry 8 data bytes)
    std::array<std::uint8_t, 8> data{};  // data_len() bytes are meaningful; the rest are 0

    // Data bytes on the wire: none for a remote frame, at most 8.
    unsigned data_len() const { return remote ? 0u : (dlc > 8 ? 8u : dlc); }

    bool operator==(const CanFrame&) const = default;
};

}  // namespace nimbo
