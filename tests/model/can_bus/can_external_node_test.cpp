#include "sim/bus/can_external_node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sim/bus/can_bus.h"
#include "tests/support/can_test_bus.h"
#include "tests/support/scripted_frames.h"

namespace nimbo {
namespace {

CanFrame frame(std::uint32_t id) {
    CanFrame f;
    f.id = id;
    f.dlc = 1;
    f.data[0] = static_cast<std::uint8_t>(id);
    return f;
}

TEST(CanExternalNode, FedFrames_GoOutAtTheirTimesInGivenOrder) {
    test_support::CanTestBus net;
    auto& player = net.add<CanExternalNode>(500'000);
    auto& peer = net.add<CanExternalNode>(500'000);
    std::vector<std::pair<std::uint32_t, SimTime>> got;
    peer.on_receive([&](const CanFrame& f, SimTime) { got.push_back({f.id, 0}); });

    // Two at the same time keep the order they were given in, even when the second has the
    // higher priority: the node sends from one queue.
    const auto feed = test_support::feed(net.queue, player,
                                         {{1 * kMillisecond, frame(0x200)},
                                          {1 * kMillisecond, frame(0x100)},
                                          {5 * kMillisecond, frame(0x300)}});
    net.run_until(kSecond);

    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].first, 0x200u);
    EXPECT_EQ(got[1].first, 0x100u);
    EXPECT_EQ(got[2].first, 0x300u);
    ASSERT_EQ(net.frames.size(), 3u);
    EXPECT_EQ(net.frames[0].start, 1 * kMillisecond);
    EXPECT_GT(net.frames[1].start, net.frames[0].start);
    EXPECT_EQ(net.frames[2].start, 5 * kMillisecond);
    EXPECT_EQ(player.sent(), 3u);
    EXPECT_TRUE(feed->done());
}

TEST(CanExternalNode, BitRateOutsideRange_Refused) {
    EventQueue q;
    for (double rate : {0.0, -1.0, 99.0, 10'000'001.0, std::nan("")}) {
        EXPECT_THROW(CanExternalNode(q, rate), std::invalid_argument) << rate;
    }
    EXPECT_NO_THROW(CanExternalNode(q, 100));
    EXPECT_NO_THROW(CanExternalNode(q, 10'000'000));
}

}  // namespace
}  // namespace nimbo
