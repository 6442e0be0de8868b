// Scripted CAN traffic for tests, put on a bus the way the program puts an injected log there: a
// FrameFeed hands each frame to an external node when simulated time reaches it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/bus/can_external_node.h"
#include "sim/bus/can_frame.h"
#include "sim/bus/frame_feed.h"
#include "sim/core/event_queue.h"
#include "sim/core/time.h"

namespace nimbo::test_support {

using Script = std::vector<std::pair<SimTime, CanFrame>>;

// The frames of a script, in the order given (times in order, as a source gives them).
class ScriptedFrames final : public TimedFrameSource {
  public:
    explicit ScriptedFrames(Script frames) : frames_(std::move(frames)) {}

    std::optional<TimedFrame> next() override {
        if (next_ == frames_.size()) {
            return std::nullopt;
        }
        const auto& [at, frame] = frames_[next_++];
        return TimedFrame{at, "can0", frame, "script:" + std::to_string(next_)};
    }

  private:
    Script frames_;
    std::size_t next_ = 0;
};

// A feed that sends the script's frames from `node`; the frames go out while it lives.
inline std::unique_ptr<FrameFeed> feed(EventQueue& queue, CanExternalNode& node, Script frames) {
    return std::make_unique<FrameFeed>(
        queue, std::make_unique<ScriptedFrames>(std::move(frames)),
        [&node](const TimedFrame&) -> CanExternalNode& { return node; });
}

}  // namespace nimbo::test_support
