// CAN frames for tests, built field by field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/bus/can_frame.h"

namespace nimbo::test_support {

// A frame with these fields. `bytes` fill the data bytes it carries on the wire (none for a remote
// frame, at most 8); the rest stay 0.
inline CanFrame can_frame(std::uint32_t id, bool extended, bool remote, std::uint8_t dlc,
                          const std::vector<std::uint8_t>& bytes = {}) {
    CanFrame f;
    f.id = id;
    f.extended = extended;
    f.remote = remote;
    f.dlc = dlc;
    for (std::size_t i = 0; i < bytes.size() && i < f.data_len(); ++i) {
        f.data[i] = bytes[i];
    }
    return f;
}

// A data frame whose length code is the number of `bytes`.
inline CanFrame data_frame(std::uint32_t id, const std::vector<std::uint8_t>& bytes,
                           bool extended = false) {
    return can_frame(id, extended, false, static_cast<std::uint8_t>(bytes.size()), bytes);
}

// A standard remote frame with length code `dlc`.
inline CanFrame remote_frame(std::uint32_t id, std::uint8_t dlc = 0) {
    return can_frame(id, false, true, dlc);
}

}  // namespace nimbo::test_support
