#include "sim/bus/frame_feed.h"

#include <utility>

namespace nimbo {

FrameFeed::FrameFeed(EventQueue& queue, std::unique_ptr<TimedFrameSource> source, NodeOf node_of)
    : queue_(queue), source_(std::move(source)), node_of_(std::move(node_of)) {
    pull();
}

void FrameFeed::send_due() {
    due_node_->send(due_frame_);
    ++fed_;
    pull();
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
        due_node_ = &node;
        due_frame_ = next->frame;
        timer_.arm_at(next->at);
        return;
    }
}

}  // namespace nimbo
