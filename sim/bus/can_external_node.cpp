#include "sim/bus/can_external_node.h"

#include <stdexcept>
#include <string>

namespace nimbo {

CanExternalNode::CanExternalNode(EventQueue& queue, double bit_rate)
    : queue_(queue), bit_rate_(bit_rate) {
    // Classic CAN runs at up to 1 Mbit/s; the range leaves room on both sides and keeps bit
    // times well inside SimTime.
    if (!(bit_rate >= kMinBitRate && bit_rate <= kMaxBitRate)) {
        throw std::invalid_argument("CAN bit rate " + std::to_string(bit_rate) +
                                    " bit/s is outside 100 bit/s to 10 Mbit/s");
    }
}

void CanExternalNode::send(const CanFrame& frame) {
    queue_frames_.push_back(frame);
    if (link_ != nullptr) {
        link_->tx_pending();
    }
}

void CanExternalNode::set_on_bus(bool on) {
    on_bus_ = on;
    if (on && link_ != nullptr) {
        link_->tx_pending();
    }
}

std::optional<CanFrame> CanExternalNode::next_tx() {
    if (queue_frames_.empty()) {
        return std::nullopt;
    }
    return queue_frames_.front();
}

void CanExternalNode::tx_done(CanTxResult result) {
    if (result != CanTxResult::kOk) {
        ++tx_errors_;
        return;  // stays at the head of the queue and goes again
    }
    const CanFrame frame = queue_frames_.front();
    queue_frames_.pop_front();
    ++sent_;
    if (on_tx_) {
        on_tx_(frame, queue_.now());
    }
    // An observer may send (and so fill the queue again) or remove itself.
    for (auto it = room_observers_.begin(); it != room_observers_.end() && queue_frames_.empty();) {
        const auto observer = (it++)->second;
        observer();
    }
}

std::uint64_t CanExternalNode::add_room_observer(std::function<void()> observer) {
    room_observers_[next_room_key_] = std::move(observer);
    return next_room_key_++;
}

void CanExternalNode::rx(const CanFrame& frame) {
    if (on_rx_) {
        on_rx_(frame, queue_.now());
    }
}

}  // namespace nimbo
