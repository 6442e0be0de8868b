// A CAN node outside the board: it takes part on the bus at a fixed bit rate, acknowledges every
// frame it receives, and sends the frames it is given (by a FrameFeed as their times come: a
// replayed candump log, scripted traffic; by a live peer).
//
// Frames to send wait in one queue in the order they were given and go out one after another; a
// frame that loses arbitration or meets an error is sent again (automatic retransmission), as a
// controller with one transmit buffer would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

#include "sim/bus/can_frame.h"
#include "sim/bus/can_node.h"
#include "sim/core/event_queue.h"

namespace nimbo {

class CanExternalNode final : public CanController {
  public:
    using RxHandler = std::function<void(const CanFrame&, SimTime)>;
    using TxHandler = std::function<void(const CanFrame&, SimTime)>;

    static constexpr double kMinBitRate = 100;
    static constexpr double kMaxBitRate = 10'000'000;

    // std::invalid_argument for a bit rate outside kMinBitRate..kMaxBitRate.
    CanExternalNode(EventQueue& queue, double bit_rate);
    CanExternalNode(const CanExternalNode&) = delete;
    CanExternalNode& operator=(const CanExternalNode&) = delete;

    // Queues `frame` now.
    void send(const CanFrame& frame);

    // Off the bus the node neither sends nor acknowledges; its queue waits.
    void set_on_bus(bool on);

    // Called for every frame received from another node, with the time it completed.
    void on_receive(RxHandler handler) { on_rx_ = std::move(handler); }
    // Called for every frame of this node that completed on the bus.
    void on_sent(TxHandler handler) { on_tx_ = std::move(handler); }
    // Called whenever the queue has become empty (its last frame completed): a feed that waits for
    // room sends its next frame then. The key removes it again.
    std::uint64_t add_room_observer(std::function<void()> observer);
    void remove_room_observer(std::uint64_t key) { room_observers_.erase(key); }

    std::size_t queued() const { return queue_frames_.size(); }
    std::size_t sent() const { return sent_; }
    std::size_t tx_errors() const { return tx_errors_; }
    std::size_t rx_errors() const { return rx_errors_; }

    // CanController
    void attached(CanBusLink& link) override { link_ = &link; }
    double bit_rate() const override { return bit_rate_; }
    bool on_bus() const override { return on_bus_; }
    std::optional<CanFrame> next_tx() override;
    void tx_done(CanTxResult result) override;
    void rx(const CanFrame& frame) override;
    void rx_error() override { ++rx_errors_; }

  private:
    EventQueue& queue_;
    double bit_rate_;
    bool on_bus_ = true;
    CanBusLink* link_ = nullptr;
    std::deque<CanFrame> queue_frames_;
    std::size_t sent_ = 0;
    std::size_t tx_errors_ = 0;
    std::size_t rx_errors_ = 0;
    RxHandler on_rx_;
    TxHandler on_tx_;
    std::map<std::uint64_t, std::function<void()>> room_observers_;
    std::uint64_t next_room_key_ = 0;
};

}  // namespace nimbo
