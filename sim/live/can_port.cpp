#include "sim/live/can_port.h"

#include <algorithm>

namespace nimbo::live {

LiveCanBus::LiveCanBus(CanBus& bus, CanExternalNode& node) : node_(node) {
    node_.on_sent([this](const CanFrame& frame, SimTime) {
        last_from_node_ = true;
        last_origin_ = nullptr;
        // The node sends in the order frames were queued, so a peer's frame is the oldest one
        // still pending; a frame that is not it came from elsewhere (an injected log).
        if (!pending_.empty() && pending_.front().frame == frame) {
            last_origin_ = pending_.front().origin;
            pending_.pop_front();
        }
    });
    bus.add_frame_observer([this](const CanBusFrame& f) { completed(f); });
}

void LiveCanBus::add_peer(CanPeer& peer) {
    if (std::find(peers_.begin(), peers_.end(), &peer) == peers_.end()) {
        peers_.push_back(&peer);
    }
}

void LiveCanBus::remove_peer(CanPeer& peer) {
    peers_.erase(std::remove(peers_.begin(), peers_.end(), &peer), peers_.end());
    for (Pending& p : pending_) {
        if (p.origin == &peer) {
            p.origin = nullptr;  // it still goes out; nobody is left to spare the echo
        }
    }
}

bool LiveCanBus::send(const CanFrame& frame, const CanPeer* origin) {
    if (pending_.size() >= kMaxPending) {
        ++refused_;
        return false;
    }
    pending_.push_back({frame, origin});
    ++sent_;
    node_.send(frame);
    if (on_accepted_) {
        on_accepted_(frame);
    }
    return true;
}

void LiveCanBus::completed(const CanBusFrame& f) {
    const CanPeer* origin = last_from_node_ ? last_origin_ : nullptr;
    last_from_node_ = false;
    last_origin_ = nullptr;
    if (!live_) {
        return;
    }
    for (CanPeer* peer : peers_) {
        peer->frame(f, peer == origin);
    }
}

}  // namespace nimbo::live
