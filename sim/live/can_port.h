// One CAN bus as its live peers see it: every frame that completes on the bus goes to every peer
// (socketcand clients, the slcan adapter), and a peer's frame goes onto the bus from the bus's
// external node at once, that is at the simulated time it arrived, where it arbitrates, is
// acknowledged and may be lost like any other frame.
//
// A peer does not hear its own frames back (as a SocketCAN socket does not by default), but every
// other peer does. At most kMaxPending frames of live peers wait for the bus; a frame beyond that
// is refused and counted, like a write to a full transmit queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "sim/bus/can_bus.h"
#include "sim/bus/can_external_node.h"

namespace nimbo::live {

class CanPeer {
  public:
    virtual ~CanPeer() = default;
    // A frame completed on the bus; `own` when this peer sent it. Called while the board runs:
    // queue, do not write to a descriptor here.
    virtual void frame(const CanBusFrame& f, bool own) = 0;
};

class LiveCanBus {
  public:
    static constexpr std::size_t kMaxPending = 64;

    // `node` is the bus's external node; it must outlive this object, and nobody else may use its
    // on_sent() handler.
    LiveCanBus(CanBus& bus, CanExternalNode& node);
    LiveCanBus(const LiveCanBus&) = delete;
    LiveCanBus& operator=(const LiveCanBus&) = delete;

    void add_peer(CanPeer& peer);
    void remove_peer(CanPeer& peer);

    // Queues `frame` on the external node now; false (and counted) when kMaxPending frames of
    // live peers are waiting already.
    bool send(const CanFrame& frame, const CanPeer* origin);

    // Called with each peer frame accepted by send() (to record it for replays).
    void on_accepted(std::function<void(const CanFrame&)> cb) { on_accepted_ = std::move(cb); }
    // A frame a peer sent in an earlier pass, again now (a replay).
    void resend(const CanFrame& frame) { node_.send(frame); }
    // While shut (a replay over time the peers have seen), frames are not handed to them again.
    void set_live(bool live) { live_ = live; }

    std::uint64_t sent() const { return sent_; }
    std::uint64_t refused() const { return refused_; }
    std::size_t pending() const { return pending_.size(); }

  private:
    struct Pending {
        CanFrame frame;
        const CanPeer* origin;
    };
    void completed(const CanBusFrame& f);

    CanExternalNode& node_;
    std::vector<CanPeer*> peers_;
    std::deque<Pending> pending_;
    // Set by the node's on_sent (which the bus calls just before its frame observers) for the
    // frame that has just completed: which peer, if any, sent it.
    const CanPeer* last_origin_ = nullptr;
    bool last_from_node_ = false;
    std::function<void(const CanFrame&)> on_accepted_;
    bool live_ = true;
    std::uint64_t sent_ = 0;
    std::uint64_t refused_ = 0;
};

}  // namespace nimbo::live
