#include "sim/bus/frame_feed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "sim/bus/can_bus.h"
#include "sim/core/errors.h"

namespace nimbo {
namespace {

// Makes frames on demand, as a generator on a pipe does, and counts how many it was asked for.
class Generator : public TimedFrameSource {
  public:
    // `made` counts the frames given out; it outlives the generator, which the feed drops at its
    // end.
    Generator(std::size_t& made, std::size_t count, SimTime gap, std::size_t bad_at = 0)
        : made_(made), count_(count), gap_(gap), bad_at_(bad_at) {}

    std::optional<TimedFrame> next() override {
        if (made_ == count_) {
            return std::nullopt;
        }
        ++made_;
        if (made_ == bad_at_) {
            throw InputError("gen:" + std::to_string(made_) + ": bad frame");
        }
        TimedFrame f;
        // Pairs of frames due at the same time; the first one at once.
        f.at = (made_ - 1) / 2 * gap_;
        f.frame.id = static_cast<std::uint32_t>(made_ & 0x7FF);
        f.frame.dlc = 8;
        f.origin = "gen:" + std::to_string(made_);
        return f;
    }

  private:
    std::size_t& made_;
    std::size_t count_;
    SimTime gap_;
    std::size_t bad_at_;
};

class FrameFeedTest : public ::testing::Test {
  protected:
    FrameFeedTest() {
        bus.attach(player);
        bus.attach(peer);
        peer.on_receive([this](const CanFrame& f, SimTime) { received.push_back(f.id); });
    }
    std::unique_ptr<FrameFeed> feed(std::unique_ptr<TimedFrameSource> source) {
        return std::make_unique<FrameFeed>(
            queue, std::move(source),
            [this](const TimedFrame&) -> CanExternalNode& { return player; });
    }

    EventQueue queue;
    CanBus bus{queue};
    CanExternalNode player{queue, 500'000};
    CanExternalNode peer{queue, 500'000};
    std::vector<std::uint32_t> received;
};

// A source of any length costs one frame: the next is asked for only when the one before is
// handed over, and nothing waits on the queue but the feed's one frame and the bus's own events.
// 200 000 frames (two every 600 us: the bus at about 90 % load) go out in order.
TEST_F(FrameFeedTest, Feed_PullsEachFrameWhenTheOneBeforeIsHandedOver) {
    constexpr std::size_t kFrames = 200'000;
    std::size_t made = 0;
    auto f = feed(std::make_unique<Generator>(made, kFrames, 600 * kMicrosecond));
    EXPECT_EQ(made, 2u);  // the pair due at once: the second waits for the first to go out
    EXPECT_EQ(f->fed(), 1u);
    for (SimTime t = 0; !f->done(); t += 50 * kMillisecond) {
        queue.run_until(t);
        ASSERT_LE(made, f->fed() + 1) << "at " << format_time(t);
        ASSERT_LE(queue.pending(), 3u);
        ASSERT_LE(player.queued(), 1u);
    }
    queue.run_until(queue.now() + kSecond);
    EXPECT_EQ(f->fed(), kFrames);
    ASSERT_EQ(received.size(), kFrames);
    for (std::size_t i = 0; i < kFrames; ++i) {
        ASSERT_EQ(received[i], (i + 1) & 0x7FF) << i;
    }
}

// The frame before a bad one is the last to go out: the bad one is found when it is pulled, as the
// one before falls due.
TEST_F(FrameFeedTest, BadFrameLate_ComesOutOfTheRunWhenReachedAfterTheFramesBefore) {
    std::size_t made = 0;
    auto f = feed(std::make_unique<Generator>(made, 100, kMillisecond, 41));
    queue.run_until(18 * kMillisecond);
    EXPECT_EQ(f->fed(), 37u);  // the second frame due at 18 ms waits for the first
    try {
        queue.run_until(kSecond);
        FAIL() << "the bad frame was not reported";
    } catch (const InputError& e) {
        EXPECT_STREQ(e.what(), "gen:41: bad frame");
    }
    EXPECT_EQ(f->fed(), 40u);
}

// A feed destroyed before its next frame goes leaves nothing that would call into it: neither its
// timer (the next frame not due yet) nor its wait for room on the node (the node still sending the
// frame before). The nodes and the bus go on without it.
TEST(FrameFeed, DestroyedBeforeItsNextFrameGoes_LeavesNothingBehind) {
    struct Case {
        const char* name;
        SimTime destroyed_at;
        std::size_t sent;
    };
    for (const Case& c :
         {Case{"waiting for room", 0, 1}, Case{"waiting for its time", 1500 * kMicrosecond, 4}}) {
        SCOPED_TRACE(c.name);
        EventQueue q;
        CanBus bus(q);
        CanExternalNode n(q, 500'000);
        CanExternalNode peer(q, 500'000);
        bus.attach(n);
        bus.attach(peer);
        {
            std::size_t made = 0;
            FrameFeed f(q, std::make_unique<Generator>(made, 10, kMillisecond),
                        [&n](const TimedFrame&) -> CanExternalNode& { return n; });
            q.run_until(c.destroyed_at);
            EXPECT_FALSE(q.empty());
        }
        q.run_until(kSecond);  // would touch the destroyed feed if its timer or its wait survived
        EXPECT_EQ(n.sent(), c.sent);
        EXPECT_TRUE(q.empty());
    }
}

// A source that offers more than the bus carries (a frame every 100 us, each about 230 us on the
// bus) runs late instead of piling up: the node never holds more than the frame on the bus, each
// frame goes the moment the one before completed, and the feed says how far behind it fell.
TEST_F(FrameFeedTest, OverfullSource_RunsLateWithOneFrameWaiting) {
    constexpr std::size_t kFrames = 20'000;
    constexpr SimTime kGap = 100 * kMicrosecond;
    std::size_t made = 0;
    std::vector<SimTime> done_at;
    peer.on_receive([&](const CanFrame& fr, SimTime at) {
        received.push_back(fr.id);
        done_at.push_back(at);
    });
    auto f = feed(std::make_unique<Generator>(made, kFrames, 2 * kGap));  // pairs: 1 per 100 us
    for (SimTime t = 0; !f->done(); t += 10 * kMillisecond) {
        queue.run_until(t);
        ASSERT_LE(made, f->fed() + 1) << "at " << format_time(t);
        ASSERT_LE(player.queued(), 1u) << "at " << format_time(t);
    }
    queue.run_until(queue.now() + kSecond);
    ASSERT_EQ(received.size(), kFrames);
    SimTime most_behind = 0;
    for (std::size_t i = 1; i < kFrames; ++i) {
        ASSERT_EQ(received[i], (i + 1) & 0x7FF) << i;
        const SimTime due = i / 2 * 2 * kGap;
        ASSERT_GT(done_at[i - 1], due) << i;  // the bus was never idle while a frame waited
        most_behind = std::max(most_behind, done_at[i - 1] - due);
    }
    EXPECT_EQ(f->late(), kFrames - 1);
    EXPECT_EQ(f->most_behind(), most_behind);
    EXPECT_GT(f->most_behind(), 2 * kSecond);  // 20 000 frames of 4.6 s offered in 2 s
}

}  // namespace
}  // namespace nimbo
