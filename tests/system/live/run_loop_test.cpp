// The live run loop driving the board as nimbo-sim does, through the debugger's board: a board
// halted (as at a breakpoint) stands still, and pacing goes on from where it stopped once it
// continues, without a burst to catch up.
#include "sim/live/run_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "sim/board/board.h"
#include "sim/board/can_half.h"
#include "sim/gdb/debug_board.h"
#include "tests/support/firmware_image.h"

namespace nimbo::live {
namespace {

using Clock = std::chrono::steady_clock;

TEST(RunLoop, HaltedBoard_StandsStill_ThenPacingGoesOnFromThere) {
    ASSERT_TRUE(test_support::image_built(BRIDGE_IMAGE));
    const ElfImage image = ElfImage::load_file(BRIDGE_IMAGE);
    gdb::DebugBoard board(
        [&](bool) {
            auto b = std::make_unique<Board>(image);
            b->add_part<CanHalf>();
            return b;
        },
        300 * kMillisecond, [](bool) {});
    RunLoop loop(1.0, std::cerr);
    board.set_pacer({[&](SimTime now) { loop.start(now); },
                     [&](SimTime now, SimTime until) { return loop.limit(now, until); },
                     [&](SimTime now) { return loop.between(now); },
                     {}});
    const auto t0 = Clock::now();
    // Run to 100 ms, as a debugger's interrupt would stop it, then stay halted for 400 ms.
    const auto first = board.resume(gdb::ResumeKind::kContinue,
                                    [&] { return board.board().now() >= 100 * kMillisecond; });
    EXPECT_EQ(first.kind, gdb::StopInfo::Kind::kInterrupt);
    const SimTime halted_at = board.board().now();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(board.board().now(), halted_at) << "time passed while halted";
    const auto second = board.resume(gdb::ResumeKind::kContinue, nullptr);
    EXPECT_EQ(second.kind, gdb::StopInfo::Kind::kExited);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    // 300 ms of simulated time at real time plus the 400 ms halt: never less (no catching up
    // after it), at most a second more on a loaded machine.
    EXPECT_GE(wall, 0.7 - 2 * 0.002) << "each of the two runs may end 2 ms ahead";
    EXPECT_LT(wall, 1.7);
    EXPECT_FALSE(loop.pacing()->fell_behind()) << "the halt counted as falling behind";
}

}  // namespace
}  // namespace nimbo::live
