// The live run loop driving the board as nimbo-sim does, through the run's timeline: a board
// halted (as at a breakpoint) stands still, and pacing goes on from where it stopped once it
// continues, without a burst to catch up.
#include "sim/live/run_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <thread>

#include "sim/board/board.h"
#include "sim/board/can_half.h"
#include "sim/gdb/timeline_target.h"
#include "sim/live/session.h"
#include "sim/run/timeline.h"
#include "tests/support/firmware_image.h"
#include "tests/support/plain_builder.h"

namespace nimbo::live {
namespace {

using Clock = std::chrono::steady_clock;

TEST(RunLoop, HaltedBoard_StandsStill_ThenPacingGoesOnFromThere) {
    ASSERT_TRUE(test_support::image_built(BRIDGE_IMAGE));
    const ElfImage image = ElfImage::load_file(BRIDGE_IMAGE);
    test_support::PlainBuilder builder(image);
    run::Timeline timeline(builder, 300 * kMillisecond);
    LiveConfig config;
    config.speed = 1.0;
    std::ostringstream notices;
    LiveSession live(config, false, notices);
    timeline.add(live);
    gdb::TimelineTarget board(timeline);
    const RunLoop& loop = live.loop();
    const auto t0 = Clock::now();
    // Run to 100 ms, as a debugger's interrupt would stop it, then stay halted for 400 ms.
    const auto first = board.resume(gdb::ResumeKind::kContinue,
                                    [&] { return timeline.board().now() >= 100 * kMillisecond; });
    EXPECT_EQ(first.kind, gdb::StopInfo::Kind::kInterrupt);
    const SimTime halted_at = timeline.board().now();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(timeline.board().now(), halted_at) << "time passed while halted";
    const auto second = board.resume(gdb::ResumeKind::kContinue, nullptr);
    EXPECT_EQ(second.kind, gdb::StopInfo::Kind::kHistoryEnd);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    // 300 ms of simulated time at real time plus the 400 ms halt: never less (no catching up
    // after it), at most a second more on a loaded machine.
    EXPECT_GE(wall, 0.7 - 2 * 0.002) << "each of the two runs may end 2 ms ahead";
    EXPECT_LT(wall, 1.7);
    EXPECT_FALSE(loop.pacing()->fell_behind()) << "the halt counted as falling behind";
}

}  // namespace
}  // namespace nimbo::live
