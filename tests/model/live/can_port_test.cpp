#include "sim/live/can_port.h"

#include <gtest/gtest.h>

#include <vector>

#include "sim/core/event_queue.h"
#include "tests/support/can_frames.h"
#include "tests/support/scripted_frames.h"

namespace nimbo::live {
namespace {

using test_support::data_frame;

struct Peer : CanPeer {
    std::vector<std::pair<std::uint32_t, bool>> heard;  // identifier, own
    void frame(const CanBusFrame& f, bool own) override { heard.push_back({f.frame.id, own}); }
};

// A bus with a board controller stand-in (another external node that acknowledges) and the
// external node that live peers send through.
class LiveCanBusTest : public ::testing::Test {
  protected:
    EventQueue q;
    CanBus bus{q};
    CanExternalNode board{q, 500'000};
    CanExternalNode external{q, 500'000};
    LiveCanBus live{bus, external};
    Peer a, b;

    void SetUp() override {
        bus.attach(board);
        bus.attach(external);
        live.add_peer(a);
        live.add_peer(b);
    }
};

TEST_F(LiveCanBusTest, PeerFrame_GoesOutAtOnce_AndEveryOtherPeerHearsIt) {
    q.run_until(10 * kMillisecond);
    std::vector<SimTime> starts;
    bus.add_frame_observer([&](const CanBusFrame& f) { starts.push_back(f.start); });
    ASSERT_TRUE(live.send(data_frame(0x123, {1}), &a));
    board.send(data_frame(0x0A0, {2}));
    q.run_until(20 * kMillisecond);
    // 0x0A0 wins arbitration, then the peer's frame goes; a is told its own frame is its own.
    const std::vector<std::pair<std::uint32_t, bool>> heard_a = {{0x0A0, false}, {0x123, true}};
    const std::vector<std::pair<std::uint32_t, bool>> heard_b = {{0x0A0, false}, {0x123, false}};
    EXPECT_EQ(a.heard, heard_a);
    EXPECT_EQ(b.heard, heard_b);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0], 10 * kMillisecond) << "queued at the simulated time it arrived";
    EXPECT_EQ(live.pending(), 0u);
}

TEST_F(LiveCanBusTest, InjectedFrameFirst_IsNotTakenForThePeers) {
    const auto injected = test_support::feed(q, external, {{kMillisecond, data_frame(0x300, {3})}});
    q.run_until(kMillisecond);
    ASSERT_TRUE(live.send(data_frame(0x100, {1}), &a));
    q.run_until(10 * kMillisecond);
    const std::vector<std::pair<std::uint32_t, bool>> heard = {{0x300, false}, {0x100, true}};
    EXPECT_EQ(a.heard, heard);
}

TEST_F(LiveCanBusTest, FullTransmitQueue_RefusesAndCounts_GonePeerStillSends) {
    external.set_on_bus(false);  // nothing leaves: the queue fills
    for (std::size_t i = 0; i < LiveCanBus::kMaxPending; ++i) {
        ASSERT_TRUE(live.send(data_frame(0x100, {1}), &a));
    }
    EXPECT_FALSE(live.send(data_frame(0x100, {1}), &a));
    EXPECT_EQ(live.refused(), 1u);
    live.remove_peer(a);
    external.set_on_bus(true);
    q.run_until(kSecond);
    EXPECT_EQ(live.pending(), 0u);
    EXPECT_EQ(b.heard.size(), LiveCanBus::kMaxPending);
    EXPECT_TRUE(a.heard.empty());
}

}  // namespace
}  // namespace nimbo::live
