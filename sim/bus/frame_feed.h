// Frames that enter the board from outside (a replayed candump log, a generator on a pipe, a live
// peer), each due at a simulated time, and the feed that hands them to the external nodes.
//
// A TimedFrameSource is pulled one frame at a time: the feed asks for the next frame only when
// simulated time has reached the one before, so a source of any length (a log of a day at full
// bus load) costs the memory of one frame, and a bad frame far into a source is found when the
// run gets there.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sim/bus/can_external_node.h"
#include "sim/bus/can_frame.h"
#include "sim/core/event_queue.h"
#include "sim/core/time.h"
#include "sim/core/timer.h"

namespace nimbo {

struct TimedFrame {
    SimTime at = 0;         // when it is handed to its node
    std::string interface;  // the bus it goes on, by candump interface name ("can0", "can1")
    CanFrame frame;
    std::string origin;  // where it came from, for messages: "frames.log:7"
};

class TimedFrameSource {
  public:
    virtual ~TimedFrameSource() = default;
    // The next frame, due no earlier than the one before; nullopt when there are no more. Bad
    // input is an InputError that names where it is.
    virtual std::optional<TimedFrame> next() = 0;
};

class FrameFeed {
  public:
    // The node that sends a frame; InputError (naming frame.origin) when there is none for it.
    using NodeOf = std::function<CanExternalNode&(const TimedFrame&)>;

    // Takes the source's first frame at once (so a source that is bad from its first frame is
    // refused before the run), then each next one when the one before is due. Frames due at the
    // same time go out in source order; a frame due in the past goes at once.
    FrameFeed(EventQueue& queue, std::unique_ptr<TimedFrameSource> source, NodeOf node_of);
    FrameFeed(const FrameFeed&) = delete;
    FrameFeed& operator=(const FrameFeed&) = delete;

    // Frames handed to their nodes so far.
    std::size_t fed() const { return fed_; }
    // The source has no more frames.
    bool done() const { return source_ == nullptr; }

  private:
    void pull();
    void send_due();

    EventQueue& queue_;
    std::unique_ptr<TimedFrameSource> source_;
    NodeOf node_of_;
    CanExternalNode* due_node_ = nullptr;  // the frame the timer waits for, and its node
    CanFrame due_frame_;
    Timer timer_{queue_, [this] { send_due(); }};
    std::size_t fed_ = 0;
};

}  // namespace nimbo
