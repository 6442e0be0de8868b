// The run loop on the CAN bridge image: an endpoint that holds the board (as a debugger that has
// it halted) stops simulated time, and pacing goes on from there once it lets go, without a burst
// to catch up.
#include "sim/live/run_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>

#include "sim/board/board.h"
#include "sim/board/can_half.h"

namespace nimbo::live {
namespace {

using Clock = std::chrono::steady_clock;

// Holds the board from simulated time `from` for `hold` of wall-clock time.
class Holder final : public Endpoint {
  public:
    Holder(Board& board, SimTime from, Clock::duration hold)
        : board_(board), from_(from), hold_(hold) {}
    void watch(PollSet&) override {}
    void serve(const PollSet&) override {
        if (!started_ && board_.now() >= from_) {
            started_ = true;
            release_ = Clock::now() + hold_;
            held_at_ = board_.now();
        }
        if (started_ && Clock::now() < release_ && board_.now() != held_at_) {
            moved_while_held_ = true;
        }
    }
    bool holds_board() const override { return started_ && Clock::now() < release_; }

    bool moved_while_held_ = false;

  private:
    Board& board_;
    SimTime from_;
    Clock::duration hold_;
    bool started_ = false;
    Clock::time_point release_{};
    SimTime held_at_ = 0;
};

TEST(RunLoop, HeldBoard_StandsStill_ThenPacingGoesOnFromThere) {
    if (!std::filesystem::exists(BRIDGE_IMAGE)) {
        GTEST_SKIP() << "the CAN bridge image is not built";
    }
    Board board{std::string(BRIDGE_IMAGE)};
    board.add_part<CanHalf>();
    RunLoop loop(board, 1.0, std::cerr);
    Holder holder(board, 100 * kMillisecond, std::chrono::milliseconds(400));
    loop.add(holder);
    const auto t0 = Clock::now();
    const RunEnd end = loop.run(300 * kMillisecond);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_EQ(end.stop, Cpu::Stop::kTime);
    EXPECT_FALSE(holder.moved_while_held_);
    // 300 ms of simulated time at real time plus the 400 ms hold: never less (no catching up
    // after it), at most a second more on a loaded machine.
    EXPECT_GE(wall, 0.7 - 0.002);
    EXPECT_LT(wall, 1.7);
    EXPECT_FALSE(loop.pacing()->fell_behind()) << "the hold counted as falling behind";
}

}  // namespace
}  // namespace nimbo::live
