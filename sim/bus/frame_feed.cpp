/*
 * Keeps at most one event pending, for the source's next frame; when it fires, the frame is sent
 * and pull() looks for another.
 */
#include "sim/bus/frame_feed.h"

#include <utility>

namespace nimbo {

FrameFeed::FrameFeed(EventQueue& queue, std::unique_ptr<TimedFrameSource> source, NodeOf node_of)
    : queue_(queue), source_(std::move(source)), node_of_(std::move(node_of)) {
    pull();
}

FrameFeed::~FrameFeed() {
    // The pending callback captures this, so it must not outlive the feed.
    if (event_) {
        queue_.cancel(*event_);
    }
}

void FrameFeed::pull() {
    for (;;) {
        std::optional<TimedFrame> next = source_->next();
        if (!next) {
            source_.reset();
            return;
        }
        CanExternalNode& node = node_of_(*next);
        if (next->at <= queue_.now()) {
            node.send(next->frame);
            ++fed_;
            continue;
        }
        event_ = queue_.schedule_at(next->at, [this, &node, frame = next->frame] {
            // Cleared before pull(), which may store the next event here.
            event_.reset();
            node.send(frame);
            ++fed_;
            pull();
        });
        return;
    }
}

}  // namespace nimbo
