#include "sim/bus/can_bus.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace nimbo {

// One controller's place on the bus: the link it calls into and the state the bus keeps for it.
// nodes_ holds these through unique_ptr, so links handed out stay valid as more nodes attach.
struct CanBus::Node final : CanBusLink {
    Node(CanBus& on, CanController& of) : bus(on), controller(of) {}

    void tx_pending() override { bus.kick(); }
    const CanErrorCounters& errors() const override { return counters; }
    std::optional<SimTime> idle_since() const override {
        if (bus.transfer_) {
            return std::nullopt;
        }
        return bus.idle_since_;
    }
    void reset_error_counters() override {
        counters = CanErrorCounters{};
        recovering = false;
    }
    void recover_from_bus_off() override {
        // A repeated request is ignored, so it cannot restart a count under way. Idle time before
        // the request earns nothing, since the mark starts at now; during a transfer go_idle()
        // sets up the check instead.
        if (!counters.bus_off() || recovering) {
            return;
        }
        recovering = true;
        recovery_left = kBusOffRecoverySequences;
        recovery_mark = bus.queue_.now();
        if (!bus.transfer_) {
            bus.schedule_recovery_check();
        }
    }

    CanBus& bus;
    CanController& controller;
    CanErrorCounters counters;
    SimTime suspend_until = 0;  // suspend transmission of an error-passive sender ends here
    bool recovering = false;    // bus-off, counting recessive sequences
    unsigned recovery_left = 0;
    SimTime recovery_mark = 0;  // start of the idle stretch not yet counted
};

namespace {

constexpr unsigned kRecessiveSequenceBits = 11;
constexpr unsigned kRecMax = 255;

void rec_error(CanErrorCounters& c, unsigned amount) {
    c.rec = std::min(kRecMax, c.rec + amount);
}

void rec_success(CanErrorCounters& c) {
    // One good frame brings any value above 127 straight down to 127, so 200 becomes 127 and then
    // 126. Zero stays at zero.
    if (c.rec > 127) {
        c.rec = 127;
    } else if (c.rec > 0) {
        --c.rec;
    }
}

}  // namespace

CanBus::CanBus(EventQueue& queue) : queue_(queue) {}

CanBus::~CanBus() = default;  // here, where Node is complete

CanBusLink& CanBus::attach(CanController& controller) {
    nodes_.push_back(std::make_unique<Node>(*this, controller));
    Node& node = *nodes_.back();
    // The node is already in nodes_ here, so the controller may use the link from inside
    // attached().
    controller.attached(node);
    return node;
}

void CanBus::add_frame_observer(FrameObserver observer) {
    frame_observers_.push_back(std::move(observer));
}

void CanBus::add_attempt_observer(AttemptObserver observer) {
    attempt_observers_.push_back(std::move(observer));
}

const CanErrorCounters& CanBus::errors(std::size_t node) const {
    if (node >= nodes_.size()) {
        throw std::out_of_range("CAN bus has no node " + std::to_string(node));
    }
    return nodes_[node]->counters;
}

bool CanBus::same_bit_rate(double a, double b) {
    if (a <= 0 || b <= 0) {
        return false;
    }
    // The margin is 1% of the faster rate: at 500000 bit/s it is 5000, so 496000 matches and
    // 490000 does not.
    return std::fabs(a - b) <= kBitRateTolerance * std::max(a, b);
}

SimTime CanBus::bit_time(unsigned bits, double rate) {
    // Rounds once over the whole span, so a fraction of a picosecond per bit does not add up.
    // `rate` must be above 0; 11 bits at 500 kbit/s are 22,000,000 ps.
    return static_cast<SimTime>(std::llround(static_cast<double>(bits) * (1e12 / rate)));
}

// A silent receiver's counters do not count.
bool CanBus::counts(const Node& node) {
    return !node.controller.listens_only();
}

// What a receiver at the frame's rate holds when the error comes.
CanFrame CanBus::assembled(const Transfer& t) {
    if (t.outcome != CanBusOutcome::kDestroyed) {
        return t.frame;  // complete up to the ACK slot
    }
    // The frame broke off right after arbitration, so only the identifier and the two flags had
    // arrived; the rest keeps its defaults.
    CanFrame f;
    f.id = t.frame.id;
    f.extended = t.frame.extended;
    f.remote = t.frame.remote;
    return f;
}

bool CanBus::takes_part(const Node& node) const {
    return !node.counters.bus_off() && node.controller.on_bus() && node.controller.bit_rate() > 0;
}

void CanBus::kick() {
    if (transfer_) {
        return;  // looked at again when the bus is idle
    }
    // Going through the queue, even for the current time, keeps next_tx() from being called inside
    // the controller's own tx_pending().
    schedule_arbitration(queue_.now());
}

void CanBus::schedule_arbitration(SimTime at) {
    if (arbitration_timer_.armed() && *arbitration_timer_.due() <= at) {
        return;
    }
    arbitration_timer_.arm_at(at);
}

void CanBus::arbitrate() {
    if (transfer_) {
        return;
    }
    const SimTime now = queue_.now();
    count_recovery_sequences(now);

    const Contest won = contest(now);
    if (!won.winner) {
        if (won.wake) {
            schedule_arbitration(*won.wake);
        }
        schedule_recovery_check();
        return;
    }

    recovery_timer_.cancel();
    transfer_ = transfer_of(won, now);
    end_timer_.arm_at(now + bit_time(transfer_->end_bits, transfer_->rate));
    for (std::size_t i : won.losers) {
        nodes_[i]->controller.tx_arbitration_lost();
    }
    for (const auto& node : nodes_) {
        if (!takes_part(*node)) {
            node->controller.bus_activity();
        }
    }
}

// Every node with a frame starts its SOF together; the smallest arbitration field survives.
CanBus::Contest CanBus::contest(SimTime now) {
    Contest c;
    std::uint32_t winning_key = 0;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        Node& node = *nodes_[i];
        if (!takes_part(node)) {
            continue;
        }
        if (node.suspend_until > now) {
            c.wake = std::min(c.wake.value_or(node.suspend_until), node.suspend_until);
            continue;
        }
        const std::optional<CanFrame> frame = node.controller.next_tx();
        if (!frame) {
            continue;
        }
        const std::uint32_t key = can_arbitration_key(*frame);
        if (c.winner && key >= winning_key) {
            c.losers.push_back(i);
            continue;
        }
        if (c.winner) {
            c.losers.push_back(*c.winner);
        }
        c.winner = i;
        c.frame = *frame;
        winning_key = key;
    }
    return c;
}

// The winner's frame on the bus: who hears it at which rate, and how it ends.
CanBus::Transfer CanBus::transfer_of(const Contest& won, SimTime now) const {
    Transfer t;
    t.sender = *won.winner;
    t.frame = won.frame;
    t.rate = nodes_[t.sender]->controller.bit_rate();
    t.start = now;
    t.sender_passive = nodes_[t.sender]->counters.error_passive();
    t.losers = won.losers.size();
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        const Node& node = *nodes_[i];
        if (i == t.sender || !takes_part(node)) {
            continue;
        }
        if (same_bit_rate(node.controller.bit_rate(), t.rate)) {
            t.same_rate.push_back(i);
        } else {
            t.other_rate.push_back(i);
            t.other_active.push_back(!node.counters.error_passive() &&
                                     !node.controller.listens_only());
        }
    }

    const CanFrameLayout layout = can_frame_layout(t.frame);
    const unsigned error_frame = kErrorFlagBits + kErrorDelimiterBits;
    t.end_bits = layout.eof_end;
    if (std::find(t.other_active.begin(), t.other_active.end(), true) != t.other_active.end()) {
        t.outcome = CanBusOutcome::kDestroyed;
        t.end_bits = layout.arbitration_end + error_frame;
    } else if (std::none_of(t.same_rate.begin(), t.same_rate.end(), [this](std::size_t i) {
                   return nodes_[i]->controller.acknowledges();
               })) {
        t.outcome = CanBusOutcome::kAckError;
        t.end_bits = layout.crc_end + kCanCrcDelimiterBits + 1 /* ACK slot */ + error_frame;
    }
    return t;
}

void CanBus::finish() {
    const Transfer& t = *transfer_;
    Node& sender = *nodes_[t.sender];

    // Counters first, so that every controller's callback sees the state the frame left.
    const CanTxResult result = count_errors(t);
    const SimTime idle_at = t.start + bit_time(t.end_bits + kCanIntermissionBits, t.rate);
    if (!sender.counters.bus_off() && sender.counters.error_passive()) {
        sender.suspend_until = idle_at + bit_time(kSuspendBits, t.rate);
    }
    if (sender.counters.bus_off()) {
        sender.recovering = false;
    }

    tell_controllers(t, result);

    const CanBusFrame done{t.frame, t.start, queue_.now(), t.sender, idle_at, t.losers};
    for (const auto& observer : attempt_observers_) {
        observer(done, t.outcome);
    }
    if (t.outcome == CanBusOutcome::kOk) {
        for (const auto& observer : frame_observers_) {
            observer(done);
        }
    }
    idle_timer_.arm_at(idle_at);
}

// The fault confinement counters after the transfer; what the sender's controller is told.
CanTxResult CanBus::count_errors(const Transfer& t) {
    CanErrorCounters& sender = nodes_[t.sender]->counters;
    CanTxResult result = CanTxResult::kOk;
    switch (t.outcome) {
        case CanBusOutcome::kOk:
            if (sender.tec > 0) {
                --sender.tec;
            }
            for (std::size_t i : t.same_rate) {
                if (counts(*nodes_[i])) {
                    rec_success(nodes_[i]->counters);
                }
            }
            break;
        case CanBusOutcome::kAckError:
            result = CanTxResult::kAckError;
            if (!t.sender_passive) {
                sender.tec += 8;
            }
            break;
        case CanBusOutcome::kDestroyed:
            result = CanTxResult::kBitError;
            sender.tec += 8;
            for (std::size_t i : t.same_rate) {
                if (counts(*nodes_[i])) {
                    rec_error(nodes_[i]->counters, 1);
                }
            }
            break;
    }
    for (std::size_t k = 0; k < t.other_rate.size(); ++k) {
        const bool flagged_first = t.outcome == CanBusOutcome::kDestroyed && t.other_active[k];
        if (counts(*nodes_[t.other_rate[k]])) {
            rec_error(nodes_[t.other_rate[k]]->counters, flagged_first ? 9 : 1);
        }
    }
    return result;
}

// The controllers, in attach order: the sender its result, receivers the frame or the error.
void CanBus::tell_controllers(const Transfer& t, CanTxResult result) {
    enum class Role { kNone, kSender, kSameRate, kOtherRate };
    std::vector<Role> role(nodes_.size(), Role::kNone);
    role[t.sender] = Role::kSender;
    for (std::size_t i : t.same_rate) {
        role[i] = Role::kSameRate;
    }
    for (std::size_t i : t.other_rate) {
        role[i] = Role::kOtherRate;
    }
    const bool delivered = t.outcome == CanBusOutcome::kOk;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        CanController& c = nodes_[i]->controller;
        if (role[i] == Role::kSender) {
            c.tx_done(result);
            continue;
        }
        if (role[i] == Role::kNone || !c.on_bus()) {
            continue;
        }
        if (role[i] == Role::kSameRate && delivered) {
            c.rx(t.frame);
            continue;
        }
        if (role[i] == Role::kSameRate) {
            c.rx_error_frame(assembled(t));
        }
        c.rx_error();
    }
}

void CanBus::go_idle() {
    transfer_.reset();
    idle_since_ = queue_.now();
    // The frame (or error frame) ended with 11 recessive bits: ACK delimiter and end of frame, or
    // error delimiter, then intermission.
    for (auto& node : nodes_) {
        // The frame counts as one sequence whatever its length, and moving the mark keeps its
        // duration out of the idle count. A request made in tx_done() thus has 127 sequences left
        // here.
        if (node->recovering && node->controller.bit_rate() > 0) {
            --node->recovery_left;
        }
        node->recovery_mark = idle_since_;
    }
    count_recovery_sequences(idle_since_);
    schedule_recovery_check();
    for (auto& node : nodes_) {
        node->controller.bus_idle();
    }
    arbitrate();
}

void CanBus::count_recovery_sequences(SimTime until) {
    bool recovered = false;
    for (auto& node : nodes_) {
        if (!node->recovering) {
            continue;
        }
        const double rate = node->controller.bit_rate();
        if (rate > 0 && until > node->recovery_mark) {
            const SimTime sequence = bit_time(kRecessiveSequenceBits, rate);
            // Only whole sequences are used and the remainder stays beyond the mark. At 500 kbit/s
            // a sequence is 22 us, so 50 us of idle bus counts 2, moves the mark by 44 us and
            // carries 6 us over.
            const SimTime whole = (until - node->recovery_mark) / sequence;
            const unsigned used = static_cast<unsigned>(
                std::min<SimTime>(whole, static_cast<SimTime>(node->recovery_left)));
            node->recovery_left -= used;
            node->recovery_mark += used * sequence;
        } else {
            // With no bit rate the node cannot count, so this stretch is skipped rather than
            // credited later.
            node->recovery_mark = until;
        }
        if (node->recovery_left == 0) {
            node->recovering = false;
            node->counters = CanErrorCounters{};
            recovered = true;
        }
    }
    // The recovered node may have had a frame waiting all along, and nothing else would start it
    // on an idle bus.
    if (recovered && !transfer_) {
        schedule_arbitration(until);
    }
}

void CanBus::recovery_due() {
    count_recovery_sequences(queue_.now());
    schedule_recovery_check();
}

void CanBus::schedule_recovery_check() {
    recovery_timer_.cancel();
    SimTime due = std::numeric_limits<SimTime>::max();
    for (const auto& node : nodes_) {
        const double rate = node->recovering ? node->controller.bit_rate() : 0;
        if (rate > 0) {
            due = std::min(due, node->recovery_mark +
                                    node->recovery_left * bit_time(kRecessiveSequenceBits, rate));
        }
    }
    if (due != std::numeric_limits<SimTime>::max()) {
        recovery_timer_.arm_at(due);
    }
}

}  // namespace nimbo
