// The transmit side of a protocol session's host in the tests: frames it was given, and a
// transmit queue of `room` frames after which it refuses.
#pragma once

#include <cstddef>
#include <vector>

#include "sim/bus/can_frame.h"

namespace nimbo::live {

struct FrameRecorder {
    std::vector<CanFrame> sent;
    std::size_t room = 100;
    bool take(const CanFrame& frame) {
        if (sent.size() >= room) {
            return false;
        }
        sent.push_back(frame);
        return true;
    }
};

}  // namespace nimbo::live
