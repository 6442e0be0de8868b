#include "sim/bus/can_bus.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/bus/can_bits.h"
#include "sim/bus/can_external_node.h"
#include "tests/support/can_test_bus.h"
#include "tests/support/scripted_frames.h"

namespace nimbo {
namespace {

constexpr double k500k = 500'000;
constexpr double k250k = 250'000;
constexpr SimTime kBit500k = 2 * kMicrosecond;

// Fills the data with 0x11, 0x22 and so on up to 0x88, so a byte out of place shows. The other
// fields are set first because data_len() works from them.
CanFrame frame(std::uint32_t id, std::uint8_t dlc = 0, bool extended = false, bool remote = false) {
    CanFrame f;
    f.id = id;
    f.dlc = dlc;
    f.extended = extended;
    f.remote = remote;
    for (unsigned i = 0; i < f.data_len(); ++i) {
        f.data[i] = static_cast<std::uint8_t>(0x11 * (i + 1));
    }
    return f;
}

// Takes 96 bits on the wire: 83 to the end of the CRC, 93 to the end of EOF, then 3 of
// intermission.
CanFrame native() {
    CanFrame f = frame(0x0A0, 6);
    const char* s = "Native";
    for (int i = 0; i < 6; ++i) {
        f.data[i] = static_cast<std::uint8_t>(s[i]);
    }
    return f;
}

struct Attempt {
    CanBusFrame frame;
    CanBusOutcome outcome;
    unsigned tec_after;
};

// A bus with external nodes; records every attempt and every completed frame.
class CanBusTest : public ::testing::Test, protected test_support::CanTestBus {
  protected:
    CanBusTest() {
        bus.add_attempt_observer([this](const CanBusFrame& f, CanBusOutcome o) {
            // Read while the outcome is being reported, this TEC already includes it: the first
            // failed attempt logs 8, not 0. The entry is added before on_attempt runs, so its
            // argument counts from 1 and attempts.back() is the attempt just ended.
            attempts.push_back({f, o, bus.errors(f.sender).tec});
            if (on_attempt) {
                on_attempt(attempts.size());
            }
        });
    }

    CanExternalNode& node(double rate, bool on = true) {
        CanExternalNode& n = add<CanExternalNode>(rate);
        if (!on) {
            n.set_on_bus(false);
        }
        nodes.push_back(&n);
        // The slot must exist before the callback below takes its index. It keeps an index, not a
        // reference, because received may move its elements when a later node is added.
        received.emplace_back();
        n.on_receive([this, i = received.size() - 1](const CanFrame& f, SimTime t) {
            received[i].push_back({f, t});
        });
        return n;
    }

    struct Rx {
        CanFrame frame;
        SimTime at;
    };

    std::vector<CanExternalNode*> nodes;    // added with node(), in order
    std::vector<std::vector<Rx>> received;  // per node added with node()
    const std::vector<CanBusFrame>& completed = frames;
    std::vector<Attempt> attempts;
    std::function<void(std::size_t)> on_attempt;
};

TEST_F(CanBusTest, Frame_OccupiesItsStuffedLengthAtSenderRate_BackToBack) {
    struct Case {
        const char* name;
        double rate;
        double receiver_rate;
        SimTime bit;
    };
    const Case cases[] = {
        {"500 kbit/s", k500k, k500k, kBit500k},
        {"125 kbit/s", 125'000, 125'000, 8 * kMicrosecond},
        {"receiver 0.5% fast still in step", k500k, 502'500, kBit500k},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::CanTestBus net;
        auto& tx = net.add<CanExternalNode>(c.rate);
        auto& rx = net.add<CanExternalNode>(c.receiver_rate);
        std::vector<SimTime> rx_times;
        rx.on_receive([&](const CanFrame&, SimTime t) { rx_times.push_back(t); });
        const std::vector<CanBusFrame>& done = net.frames;

        CanFrame second = frame(0x0C0, 8);
        tx.send(native());  // 96 bits, 93 to the end of EOF
        tx.send(second);
        net.run_until(kSecond);

        const unsigned second_len = can_frame_bit_length(second);
        ASSERT_EQ(done.size(), 2u);
        EXPECT_EQ(done[0].frame, native());
        EXPECT_EQ(done[0].start, 0u);
        // A frame ends with EOF, while its bit length also counts the 3 bits of intermission,
        // hence the - 3 below. At 500 kbit/s the first frame ends at 186 us and the second starts
        // at 192 us.
        EXPECT_EQ(done[0].end, 93 * c.bit);
        EXPECT_EQ(done[1].start, 96 * c.bit);
        EXPECT_EQ(done[1].end, (96 + second_len - 3) * c.bit);
        EXPECT_EQ(rx_times, (std::vector<SimTime>{93 * c.bit, (96 + second_len - 3) * c.bit}));
        EXPECT_EQ(net.bus.errors(0).tec, 0u);
        EXPECT_EQ(net.bus.errors(1).rec, 0u);
        EXPECT_TRUE(net.bus.idle());
    }
}

TEST_F(CanBusTest, SeveralWaiting_SentInArbitrationOrder_TiesToFirstAttached) {
    struct Entry {
        const char* what;
        CanFrame frame;
    };
    const Entry entries[] = {
        {"standard 100 remote", frame(0x100, 0, false, true)},
        {"extended with base 100", frame(0x100 << 18, 2, true)},
        {"standard 100 data", frame(0x100, 1)},
        {"standard 7FF", frame(0x7FF, 8)},
        {"standard 100 data, attached later", frame(0x100, 1)},
        {"extended with base 0FF remote", frame(0x0FF << 18 | 0x3FFFF, 0, true, true)},
    };
    for (const Entry& e : entries) {
        node(k500k).send(e.frame);
    }
    queue.run_until(kSecond);

    // 5 wins on its lower base 0FF. The equal frames 2 and 4 go in order of attachment, then
    // remote 0 loses to them at RTR, extended 1 loses to 0 at IDE, and 3 has the highest
    // identifier.
    const std::vector<std::size_t> expected = {5, 2, 4, 0, 1, 3};
    ASSERT_EQ(completed.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(completed[i].sender, expected[i])
            << "frame " << i << ": want " << entries[expected[i]].what;
        if (i > 0) {
            // Each starts as the bus becomes idle after the one before.
            EXPECT_EQ(completed[i].start, completed[i - 1].end + 3 * kBit500k);
        }
    }
    EXPECT_EQ(attempts.size(), expected.size());  // losing arbitration is no attempt of its own
}

TEST_F(CanBusTest, FrameQueuedDuringAnother_WinsNextArbitrationOverEarlierWaiters) {
    CanExternalNode& a = node(k500k);
    CanExternalNode& b = node(k500k);
    CanExternalNode& c = node(k500k);
    a.send(frame(0x200, 8));
    b.send(frame(0x300, 8));
    const auto later = test_support::feed(queue, c, {{10 * kMicrosecond, frame(0x001, 0)}});
    queue.run_until(kSecond);
    ASSERT_EQ(completed.size(), 3u);
    EXPECT_EQ(completed[0].sender, 0u);
    EXPECT_EQ(completed[1].sender, 2u);
    EXPECT_EQ(completed[2].sender, 1u);
}

TEST_F(CanBusTest, NobodyAcknowledges_TecClimbsTo128AndStays_NeverBusOff) {
    CanExternalNode& lone = node(k500k);
    lone.send(native());
    // An ACK error ends at the error delimiter: 83 bits to the CRC, delimiter, ACK slot, 6 + 8.
    const SimTime attempt = (83 + 2 + 14 + 3) * kBit500k;
    const SimTime suspend = 8 * kBit500k;
    queue.run_until(300 * attempt);

    ASSERT_GT(attempts.size(), 200u);
    SimTime start = 0;
    for (std::size_t k = 0; k < attempts.size(); ++k) {
        SCOPED_TRACE("attempt " + std::to_string(k + 1));
        EXPECT_EQ(attempts[k].outcome, CanBusOutcome::kAckError);
        // Each missing acknowledge adds 8, so the 16th attempt reaches 128. An error passive
        // sender does not count further ACK errors, which keeps a lone node from reaching bus-off
        // at 256.
        EXPECT_EQ(attempts[k].tec_after, std::min<unsigned>(8 * (k + 1), 128));
        EXPECT_EQ(attempts[k].frame.start, start);
        EXPECT_EQ(attempts[k].frame.end, start + attempt - 3 * kBit500k);
        // From the 16th attempt on the sender is error passive and suspends for 8 bits.
        start += attempt + (k + 1 >= 16 ? suspend : 0);
    }
    EXPECT_FALSE(bus.errors(0).bus_off());
    EXPECT_TRUE(bus.errors(0).error_passive());
    EXPECT_TRUE(completed.empty());
    EXPECT_EQ(lone.queued(), 1u);
}

TEST_F(CanBusTest, SecondNodeJoins_RetransmissionAcknowledged_TecDropsByOne) {
    CanExternalNode& a = node(k500k);
    CanExternalNode& b = node(k500k, false);
    a.send(native());
    on_attempt = [&](std::size_t n) {
        // Runs as attempt 5 ends, before the intermission is over, so b is there from the start of
        // attempt 6. TEC is then 5 * 8 = 40, and the success takes off 1.
        if (n == 5) {
            b.set_on_bus(true);
        }
    };
    queue.run_until(kSecond);
    ASSERT_EQ(attempts.size(), 6u);
    EXPECT_EQ(attempts[4].tec_after, 40u);
    EXPECT_EQ(attempts[5].outcome, CanBusOutcome::kOk);
    EXPECT_EQ(bus.errors(0).tec, 39u);
    ASSERT_EQ(received[1].size(), 1u);
    EXPECT_EQ(received[1][0].frame, native());
    EXPECT_EQ(a.queued(), 0u);
    EXPECT_EQ(a.tx_errors(), 5u);
}

TEST_F(CanBusTest, NodeAtOtherRate_SeesOnlyErrors_DestroysFramesUntilErrorPassive) {
    CanExternalNode& a = node(k500k);
    CanExternalNode& slow = node(k250k);
    // Acknowledges a's frames at the right rate; without it they would end in ACK errors even
    // after the slow node turned passive.
    node(k500k);
    for (int i = 0; i < 20; ++i) {
        a.send(frame(0x100 + i, 4));
    }
    queue.run_until(kSecond);

    // The slow node flags each frame while error active (REC + 1 + 8), so the first 15 are
    // destroyed; at REC 135 it is error passive and the frames get through.
    ASSERT_EQ(attempts.size(), 35u);
    // All 15 destroyed attempts are of the first frame, 0x100. The slow node breaks in at the end
    // of the arbitration field, then come 6 bits of error flag and 8 of delimiter.
    const CanFrameLayout layout = can_frame_layout(frame(0x100, 4));
    for (std::size_t k = 0; k < 15; ++k) {
        EXPECT_EQ(attempts[k].outcome, CanBusOutcome::kDestroyed);
    }
    EXPECT_EQ(attempts[0].frame.end, (layout.arbitration_end + 14) * kBit500k);
    EXPECT_EQ(attempts[1].frame.start, (layout.arbitration_end + 14 + 3) * kBit500k);
    for (std::size_t k = 15; k < 35; ++k) {
        EXPECT_EQ(attempts[k].outcome, CanBusOutcome::kOk);
    }
    EXPECT_EQ(completed.size(), 20u);
    EXPECT_EQ(received[2].size(), 20u);
    EXPECT_TRUE(received[1].empty());
    EXPECT_EQ(slow.rx_errors(), 35u);
    // a reaches 120, still error active, and 20 successes bring it to 100. The slow node goes from
    // 135 to 155, one more per frame it cannot read. The third node gains 1 per destroyed frame
    // and loses it again over the 20 good ones.
    EXPECT_EQ(bus.errors(0).tec, 15u * 8 - 20);
    EXPECT_EQ(bus.errors(1).rec, 15u * 9 + 20);
    EXPECT_EQ(bus.errors(2).rec, 0u);
}

// Drives node 0 (500 kbit/s) to bus-off: alone it climbs to TEC 128; then a node at 250 kbit/s
// destroys its frames with active error flags until that node is error passive itself (15
// frames, TEC 248); a second such node destroys one more (TEC 256).
class CanBusOffTest : public CanBusTest {
  protected:
    void drive_to_bus_off() {
        CanExternalNode& a = node(k500k);
        CanExternalNode& b = node(k250k, false);
        CanExternalNode& e = node(k250k, false);
        a.send(native());
        // At TEC 128 ACK errors no longer count, but a destroyed frame still adds 8: 128 + 15 * 8
        // = 248, and 256 passes the limit of 255. b is swapped for e at 31 because, error passive
        // by then, it can no longer destroy a frame. e leaves at 32, so node 0 is left with an
        // empty bus.
        on_attempt = [&](std::size_t n) {
            if (n == 16) {
                b.set_on_bus(true);
            }
            if (n == 31) {
                b.set_on_bus(false);
                e.set_on_bus(true);
            }
            if (n == 32) {
                e.set_on_bus(false);
            }
        };
        queue.run_until(queue.now() + 100 * kMillisecond);
        // The callback holds references to locals of this function, so it must not outlive it.
        on_attempt = nullptr;
    }
};

TEST_F(CanBusOffTest, PassiveSenderDestroyed_GoesBusOff_TakesNoPart) {
    drive_to_bus_off();
    ASSERT_EQ(attempts.size(), 32u);
    EXPECT_EQ(attempts[15].tec_after, 128u);
    EXPECT_EQ(attempts[16].outcome, CanBusOutcome::kDestroyed);
    EXPECT_EQ(attempts[30].tec_after, 248u);
    EXPECT_EQ(attempts[31].tec_after, 256u);
    EXPECT_TRUE(bus.errors(0).bus_off());
    EXPECT_TRUE(bus.errors(1).error_passive());

    // A bus-off node neither sends (its frame is still queued) nor acknowledges.
    CanExternalNode& other = node(k500k);
    other.send(frame(0x123));
    queue.run_until(queue.now() + 10 * kMillisecond);
    ASSERT_GT(attempts.size(), 33u);
    for (std::size_t k = 32; k < attempts.size(); ++k) {
        // Bus index 3, after the three nodes of drive_to_bus_off(). With node 0 bus-off and the
        // other two off the bus, nobody is left to acknowledge.
        EXPECT_EQ(attempts[k].frame.sender, 3u);
        EXPECT_EQ(attempts[k].outcome, CanBusOutcome::kAckError);
    }
    EXPECT_EQ(nodes[0]->queued(), 1u);
}

TEST_F(CanBusOffTest, RecoveryOnIdleBus_After128SequencesOf11Bits) {
    drive_to_bus_off();
    ASSERT_TRUE(bus.errors(0).bus_off());
    const SimTime asked = queue.now();
    links[0]->recover_from_bus_off();
    // 128 * 11 = 1408 bits, or 2.816 ms; the check one tick earlier pins the moment exactly.
    const SimTime done = asked + 128 * 11 * kBit500k;
    queue.run_until(done - 1);
    EXPECT_TRUE(bus.errors(0).bus_off());
    EXPECT_EQ(attempts.size(), 32u);
    queue.run_until(done);
    EXPECT_FALSE(bus.errors(0).bus_off());
    // Attempts are logged when they end, so a frame still on the wire is counted through the busy
    // bus: 32 + 1.
    ASSERT_EQ(attempts.size() + (bus.idle() ? 0 : 1), 33u);  // its frame goes again at once
    queue.run_until(done + kMillisecond);
    EXPECT_EQ(attempts[32].frame.start, done);
    EXPECT_EQ(attempts[32].tec_after, 8u);
}

TEST_F(CanBusOffTest, RecoveryUnderBackToBackTraffic_EachFrameEndCountsOneSequence) {
    drive_to_bus_off();
    ASSERT_TRUE(bus.errors(0).bus_off());
    CanExternalNode& c = node(k500k);
    node(k500k);
    std::size_t frames_seen = 0;
    bus.add_frame_observer([&](const CanBusFrame&) { ++frames_seen; });
    links[0]->recover_from_bus_off();
    for (int i = 0; i < 200; ++i) {
        c.send(frame(0x300, 8));
    }
    // 0 stands for not recovered yet. Going event by event catches recovery at the frame that
    // completes it, and the limit of 200 and the check for a next event keep the loop finite.
    std::size_t recovered_after = 0;
    while (recovered_after == 0 && frames_seen < 200 && queue.next_time()) {
        queue.run_until(*queue.next_time());
        if (!bus.errors(0).bus_off()) {
            recovered_after = frames_seen;
        }
    }
    // The ACK delimiter, 7 bits of EOF and 3 of intermission make 11 recessive bits, one sequence
    // per frame.
    EXPECT_EQ(recovered_after, 128u);
    EXPECT_EQ(bus.errors(0).tec, 0u);
    EXPECT_EQ(bus.errors(0).rec, 0u);
}

TEST_F(CanBusTest, PassiveSenderSuspends_AnotherNodeStartsFirstDespiteLowerPriority) {
    CanExternalNode& a = node(k500k);
    CanExternalNode& b = node(k500k, false);
    a.send(frame(0x001, 0));
    b.send(frame(0x7FF, 0));
    SimTime b_joined_frame_end = 0;
    on_attempt = [&](std::size_t n) {
        if (n == 16) {
            // a is error passive now; its next attempt starts after intermission and suspension
            // (11 bits), and b comes on 10 bits into it.
            queue.schedule_in(21 * kBit500k, [&] { b.set_on_bus(true); });
        }
        if (n == 17) {
            b_joined_frame_end = attempts.back().frame.end;
        }
    };
    queue.run_until(kSecond);
    ASSERT_EQ(attempts.size(), 19u);
    EXPECT_EQ(attempts[16].outcome, CanBusOutcome::kAckError);  // b was not there at SOF
    // b waits for 3 bits of intermission, while a has to wait 8 more, so 0x7FF goes out before
    // 0x001. a, though error passive, still acknowledges it.
    EXPECT_EQ(attempts[17].frame.sender, 1u);
    EXPECT_EQ(attempts[17].frame.start, b_joined_frame_end + 3 * kBit500k);
    EXPECT_EQ(attempts[18].frame.sender, 0u);
    EXPECT_EQ(attempts[18].outcome, CanBusOutcome::kOk);
}

TEST_F(CanBusTest, NodeOffBus_NeitherSendsNorAcknowledges) {
    CanExternalNode& a = node(k500k);
    CanExternalNode& off = node(k500k, false);
    // Were this node to take part, 0x001 would win over 0x100 and a would acknowledge it, so an
    // empty completed list proves that it does not.
    off.send(frame(0x001));
    a.send(frame(0x100));
    queue.run_until(10 * kMillisecond);
    EXPECT_TRUE(completed.empty());
    EXPECT_TRUE(received[1].empty());
    EXPECT_EQ(off.queued(), 1u);
    EXPECT_EQ(bus.errors(1).rec, 0u);
}

// A receiver that records what the bus tells it: a silent listener or an ordinary node, at a
// chosen rate, possibly taking no part (asleep).
class Probe final : public CanController {
  public:
    // A silent probe stays on the bus but does not acknowledge; with on false it is asleep. It
    // offers no frame of its own, so what the bus reports to it comes from the frames of others.
    Probe(double rate, bool silent, bool on = true) : rate_(rate), silent_(silent), on_(on) {}
    double bit_rate() const override { return rate_; }
    bool on_bus() const override { return on_; }
    bool acknowledges() const override { return on_ && !silent_; }
    bool listens_only() const override { return silent_; }
    std::optional<CanFrame> next_tx() override { return std::nullopt; }
    void tx_done(CanTxResult) override {}
    void rx(const CanFrame& f) override { frames.push_back(f); }
    void rx_error() override { ++errors; }
    void rx_error_frame(const CanFrame& f) override { assembled.push_back(f); }
    void bus_activity() override { ++activity; }

    std::vector<CanFrame> frames;
    std::vector<CanFrame> assembled;
    unsigned errors = 0;
    unsigned activity = 0;

  private:
    double rate_;
    bool silent_;
    bool on_;
};

TEST_F(CanBusTest, SilentListenerAtOtherRate_DestroysNothing_ItsCountersStayAtZero) {
    CanExternalNode& a = node(k500k);
    node(k500k);
    Probe listener(k250k, true);
    bus.attach(listener);
    for (int i = 0; i < 20; ++i) {
        a.send(frame(0x100 + i, 4));
    }
    queue.run_until(kSecond);
    // An ordinary node at this rate would destroy the first 15 attempts, making 35; a listener
    // sends no error flag, so 20 are enough.
    ASSERT_EQ(attempts.size(), 20u);
    for (const Attempt& at : attempts) {
        EXPECT_EQ(at.outcome, CanBusOutcome::kOk);
    }
    EXPECT_EQ(listener.errors, 20u) << "it still sees every frame as an error";
    EXPECT_TRUE(listener.frames.empty());
    EXPECT_TRUE(listener.assembled.empty()) << "nothing assembled at another rate";
    EXPECT_EQ(bus.errors(2).rec, 0u);
    EXPECT_EQ(bus.errors(2).tec, 0u);
}

TEST_F(CanBusTest, SilentListenerAtSameRate_ReceivesWithoutAcknowledging_CountersStay) {
    CanExternalNode& a = node(k500k);
    Probe listener(k500k, true);
    bus.attach(listener);
    a.send(frame(0x123, 2));
    queue.run_until(2 * kMillisecond);
    // Nobody acknowledges: each attempt is an ACK error, the listener assembled the whole frame.
    ASSERT_FALSE(attempts.empty());
    EXPECT_EQ(attempts.front().outcome, CanBusOutcome::kAckError);
    ASSERT_FALSE(listener.assembled.empty());
    EXPECT_EQ(listener.assembled.front(), frame(0x123, 2));
    EXPECT_EQ(listener.errors, listener.assembled.size());
    EXPECT_EQ(bus.errors(1).rec, 0u);
}

TEST_F(CanBusTest, FrameDestroyed_ReceiverAtItsRateAssembledArbitrationFieldOnly) {
    CanExternalNode& a = node(k500k);
    node(k250k);  // error active at another rate: destroys the frame
    Probe receiver(k500k, false);
    bus.attach(receiver);
    a.send(frame(0x1ABCDEF, 8, true, false));
    // 125 bit times, too short for the 15 destroyed frames that would make the slow node error
    // passive.
    queue.run_until(kMillisecond / 4);
    ASSERT_FALSE(attempts.empty());
    ASSERT_EQ(attempts.front().outcome, CanBusOutcome::kDestroyed);
    ASSERT_FALSE(receiver.assembled.empty());
    // The length is expected as 0 because DLC and data come after the arbitration field and were
    // never read.
    EXPECT_EQ(receiver.assembled.front(), frame(0x1ABCDEF, 0, true, false));
    EXPECT_EQ(bus.errors(2).rec, receiver.assembled.size());
}

TEST_F(CanBusTest, NodeTakingNoPart_HearsOfEachFrameStart) {
    CanExternalNode& a = node(k500k);
    node(k500k);
    Probe asleep(0, false, false);
    bus.attach(asleep);
    a.send(frame(0x100));
    a.send(frame(0x101));
    queue.run_until(10 * kMillisecond);
    EXPECT_EQ(completed.size(), 2u);
    EXPECT_EQ(asleep.activity, 2u);
    EXPECT_TRUE(asleep.frames.empty());
}

TEST_F(CanBusTest, ControllerResetsItsCounters_ErrorPassiveSenderIsActiveAgain) {
    CanExternalNode& a = node(k500k);
    a.send(frame(0x100));
    queue.run_until(20 * kMillisecond);
    ASSERT_EQ(bus.errors(0).tec, 128u);
    links[0]->reset_error_counters();
    EXPECT_EQ(bus.errors(0).tec, 0u);
    EXPECT_FALSE(bus.errors(0).error_passive());
    // Joins to acknowledge. If it arrives in the middle of an attempt, that one still fails and
    // TEC goes to 8 before a success takes it to 7, hence the limit of 8.
    node(k500k);
    queue.run_until(queue.now() + 10 * kMillisecond);
    EXPECT_EQ(completed.size(), 1u);
    EXPECT_LE(bus.errors(0).tec, 8u) << "counting on from 0, not from 128";
}

}  // namespace
}  // namespace nimbo
