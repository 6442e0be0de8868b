// Frames that enter the board from outside (a replayed candump log, a generator on a pipe, a live
// peer), each due at a simulated time, and the feed that hands them to the external nodes.
//
// A TimedFrameSource is pulled one frame at a time: the feed asks for the next frame only when the
// one before has been handed to its node, so a source of any length (a log of a day at full bus
// load) costs the memory of one frame, and a bad frame far into a source is found when the run
// gets there. A frame is handed over when it is due and its node has room (nothing else waiting to
// go): a source that offers more than the bus can carry runs late, as a real sender would, instead
// of piling frames up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/bus/can_external_node.h"
#include "sim/bus/can_frame.h"
#include "sim/core/event_queue.h"
#include "sim/core/timer.h"
#include "sim/core/time.h"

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
    // refused before the run), then each next one when the one before is handed over. Frames go
    // out in source order; a frame due in the past goes as soon as its node has room.
    FrameFeed(EventQueue& queue, std::unique_ptr<TimedFrameSource> source, NodeOf node_of);
    ~FrameFeed();
    FrameFeed(const FrameFeed&) = delete;
    FrameFeed& operator=(const FrameFeed&) = delete;

    // Frames handed to their nodes so far.
    std::size_t fed() const { return fed_; }
    // Of those, the ones handed over after they were due (their node still busy), and the most
    // that one was behind.
    std::size_t late() const { return late_; }
    SimTime most_behind() const { return most_behind_; }
    // The source has no more frames.
    bool done() const { return source_ == nullptr && !held_; }

  private:
    // Hands over what it can, pulling frames as it goes, until a frame is not due yet, its node is
    // busy or the source is at its end.
    void advance();
    // Makes sure that `node` calls advance() when it has room.
    void watch_room(CanExternalNode& node);

    EventQueue& queue_;
    std::unique_ptr<TimedFrameSource> source_;
    NodeOf node_of_;
    std::optional<TimedFrame> held_;  // pulled, not handed over yet
    CanExternalNode* held_node_ = nullptr;
    Timer timer_{queue_, [this] { advance(); }};  // armed for the held frame's time
    std::vector<std::pair<CanExternalNode*, std::uint64_t>> room_keys_;  // our room observers
    std::size_t fed_ = 0;
    std::size_t late_ = 0;
    SimTime most_behind_ = 0;
};

}  // namespace nimbo
