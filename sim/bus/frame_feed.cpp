#include "sim/bus/frame_feed.h"

#include <algorithm>
#include <utility>

namespace nimbo {

FrameFeed::FrameFeed(EventQueue& queue, std::unique_ptr<TimedFrameSource> source, NodeOf node_of)
    : queue_(queue), source_(std::move(source)), node_of_(std::move(node_of)) {
    advance();
}

FrameFeed::~FrameFeed() {
    for (const auto& [node, key] : room_keys_) {
        node->remove_room_observer(key);
    }
}

void FrameFeed::watch_room(CanExternalNode& node) {
    for (const auto& [watched, key] : room_keys_) {
        if (watched == &node) {
            return;
        }
    }
    room_keys_.emplace_back(&node, node.add_room_observer([this, &node] {
        if (held_ && held_node_ == &node && !timer_.armed()) {
            advance();
        }
    }));
}

void FrameFeed::advance() {
    for (;;) {
        if (!held_) {
            if (!source_) {
                return;
            }
            std::optional<TimedFrame> next = source_->next();
            if (!next) {
                source_.reset();
                return;
            }
            CanExternalNode& node = node_of_(*next);
            held_ = std::move(next);
            held_node_ = &node;
            watch_room(node);
        }
        const SimTime now = queue_.now();
        if (held_->at > now) {
            timer_.arm_at(held_->at);
            return;
        }
        if (held_node_->queued() != 0) {
            return;  // its room observer calls again
        }
        if (now > held_->at) {
            ++late_;
            most_behind_ = std::max(most_behind_, now - held_->at);
        }
        const CanFrame frame = held_->frame;
        held_.reset();
        ++fed_;
        held_node_->send(frame);
    }
}

}  // namespace nimbo
