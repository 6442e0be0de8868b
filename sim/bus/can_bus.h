// A classic CAN bus: frames with their exact length in bits, arbitration, acknowledgement and
// fault confinement, timed on the board's event queue.
//
// What the bus does:
// - A frame starts when the bus is idle and at least one node has one pending. Every node that
//   takes part and has a frame joins arbitration (asked through CanController::next_tx()); the
//   smallest arbitration field wins (data beats remote, standard beats extended with the same base
//   identifier); equal fields go to the node attached first. Losers are told and become receivers.
// - The frame lasts its stuffed length (can_frame_layout) at the winner's bit rate. Results are
//   delivered at the end of its end of frame; the bus is idle again after the intermission, when
//   every controller hears bus_idle() before the next arbitration.
// - Nodes take part while on_bus() holds, their bit rate is not 0 and they are not bus-off. Rates
//   within kBitRateTolerance of the winner's count as the same rate (resynchronisation absorbs the
//   difference); a node at another rate never sees the frame, only an error.
// - Acknowledgement: a frame is acknowledged when another node that takes part runs at the same
//   rate and acknowledges (CanController::acknowledges; a listen-only node does not). Otherwise
//   the sender has an ACK error and its controller retransmits.
// - A silent receiver (CanController::listens_only) sends no error flag: at another rate it never
//   destroys a frame, and the bus leaves its counters alone.
// - A receiver at the frame's rate hears of a frame that ended in an error through rx_error_frame
//   (what it had assembled) before rx_error. Nodes that take no part (asleep) hear of each frame's
//   start through bus_activity. A controller may reset its own counters
//   (CanBusLink::reset_error_counters).
//
// Errors, as modelled:
// - An error frame is a 6-bit error flag and an 8-bit error delimiter, then the intermission
//   (flags of several nodes are taken to overlap exactly, so an error frame is always 14 bits).
// - ACK error: the sender's flag starts at the ACK delimiter, so the bus is busy for
//   crc_end + 2 + 14 + 3 bits.
// - A node at another rate that is error active destroys the frame: its flag starts right after
//   the arbitration field (arbitration_end + 14 + 3 bits). The sender then has a bit error,
//   receivers at the frame's rate a receive error. A node at another rate that is error passive
//   sends a passive (recessive) flag, which leaves the frame intact for the others.
// - An error-passive node that sent a frame (with or without error) waits 8 more bit times before
//   it may start another (suspend transmission); other nodes may start meanwhile.
//
// Counters (CAN 2.0 fault confinement):
// - sender: success TEC - 1; ACK error TEC + 8, except when it is error passive (its passive flag
//   meets no dominant bit); bit error TEC + 8. Above 255 it is bus-off and takes no part until its
//   controller asks for recovery (CanBusLink::recover_from_bus_off), which ends, counters at 0,
//   after 128 sequences of 11 recessive bits: each frame on the bus ends with one, and an idle bus
//   gives one every 11 bit times.
// - receiver at the frame's rate: success REC - 1, or back to 127 when above 127; error REC + 1.
// - receiver at another rate: REC + 1 for each frame; + 8 more when its active flag destroyed the
//   frame (it sees the other nodes' flags right after its own). REC stops at 255.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "sim/bus/can_bits.h"
#include "sim/bus/can_frame.h"
#include "sim/bus/can_node.h"
#include "sim/core/event_queue.h"
#include "sim/core/time.h"
#include "sim/core/timer.h"

namespace nimbo {

// A frame that completed on the bus without error.
struct CanBusFrame {
    CanFrame frame;
    SimTime start = 0;       // start of SOF
    SimTime end = 0;         // end of end of frame (of the error delimiter after an error)
    std::size_t sender = 0;  // attach index of the sending node
    SimTime idle_at = 0;     // end of the intermission that follows: the bus is idle again
    std::size_t arbitration_losers = 0;  // nodes whose frames lost arbitration to this one
};

// What happened to one transmission attempt (for observers that count errors).
enum class CanBusOutcome { kOk, kAckError, kDestroyed };

class CanBus {
  public:
    using FrameObserver = std::function<void(const CanBusFrame&)>;
    using AttemptObserver = std::function<void(const CanBusFrame&, CanBusOutcome)>;

    static constexpr double kBitRateTolerance = 0.01;
    static constexpr unsigned kErrorFlagBits = 6;
    static constexpr unsigned kErrorDelimiterBits = 8;
    static constexpr unsigned kSuspendBits = 8;
    static constexpr unsigned kBusOffRecoverySequences = 128;

    explicit CanBus(EventQueue& queue);
    ~CanBus();
    CanBus(const CanBus&) = delete;
    CanBus& operator=(const CanBus&) = delete;

    // Attaches `controller` (which must outlive the bus) and calls its attached() with the link.
    // Nodes are numbered in attach order from 0.
    CanBusLink& attach(CanController& controller);

    // Called for every frame that completes without error, at the end of its end of frame.
    void add_frame_observer(FrameObserver observer);
    // Called for every transmission attempt when it ends (successful or not); `end` is the end of
    // the end of frame or of the error delimiter.
    void add_attempt_observer(AttemptObserver observer);

    std::size_t node_count() const { return nodes_.size(); }
    const CanErrorCounters& errors(std::size_t node) const;
    bool idle() const { return !transfer_.has_value(); }

    static bool same_bit_rate(double a, double b);
    // Picoseconds of `bits` bit times at `rate` bit/s.
    static SimTime bit_time(unsigned bits, double rate);

  private:
    struct Node;
    struct Transfer {
        std::size_t sender = 0;
        CanFrame frame;
        double rate = 0;
        SimTime start = 0;
        CanBusOutcome outcome = CanBusOutcome::kOk;
        bool sender_passive = false;
        unsigned end_bits = 0;   // bits from SOF to the end of EOF or of the error delimiter
        std::size_t losers = 0;  // nodes that lost arbitration to it
        std::vector<std::size_t> same_rate;   // receivers at the frame's rate
        std::vector<std::size_t> other_rate;  // receivers at another rate
        std::vector<bool> other_active;       // per other_rate entry: error active at the start
    };

    // Who takes part in an arbitration: the winner (if any), the losers, and the earliest end of
    // a suspend transmission among nodes that had to sit it out.
    struct Contest {
        std::optional<std::size_t> winner;
        CanFrame frame;
        std::vector<std::size_t> losers;
        std::optional<SimTime> wake;
    };

    void kick();
    void schedule_arbitration(SimTime at);
    void arbitrate();
    Contest contest(SimTime now);
    Transfer transfer_of(const Contest& won, SimTime now) const;
    void finish();
    CanTxResult count_errors(const Transfer& t);
    void tell_controllers(const Transfer& t, CanTxResult result);
    void go_idle();
    bool takes_part(const Node& node) const;
    static bool counts(const Node& node);
    static CanFrame assembled(const Transfer& t);
    void count_recovery_sequences(SimTime until);
    void schedule_recovery_check();
    void recovery_due();

    EventQueue& queue_;
    std::vector<std::unique_ptr<Node>> nodes_;
    std::vector<FrameObserver> frame_observers_;
    std::vector<AttemptObserver> attempt_observers_;
    std::optional<Transfer> transfer_;  // set from SOF to the end of intermission
    SimTime idle_since_ = 0;
    Timer end_timer_{queue_, [this] { finish(); }};    // the transfer's end of frame
    Timer idle_timer_{queue_, [this] { go_idle(); }};  // the end of its intermission
    Timer arbitration_timer_{queue_, [this] { arbitrate(); }};
    Timer recovery_timer_{queue_, [this] { recovery_due(); }};
};

}  // namespace nimbo
