// The live run loop runs the board in chunks whose ends fall wherever the wall clock puts them.
// That must change nothing: the same image split into chunks of any size runs the same
// instructions, sends the same characters at the same times and puts the same frames on the bus
// as one run to the end, including while ROM calls wait for the UART.
#include <gtest/gtest.h>

#include "tests/support/can_frames.h"
#include "tests/system/bridge/bridge_fixture.h"

namespace nimbo::bridge_test {
namespace {

struct Recording {
    std::uint64_t cycles = 0;
    std::uint64_t instructions = 0;
    std::vector<std::pair<char, SimTime>> chars;
    std::vector<std::pair<CanFrame, SimTime>> frames;
};

class SplitRun : public BridgeTest {
  protected:
    // A fresh board with an injected frame in the middle of a second, run to `end` in chunks of
    // `chunk` (0: in one go).
    Recording run(SimTime end, SimTime chunk) {
        sent_.clear();
        frames_.clear();
        frame_bus_.clear();
        build();
        can_->inject({CandumpRecord{0, "can0", test_support::data_frame(0x123, {1, 2, 3})}},
                     1250 * kMillisecond, "split");
        if (chunk == 0) {
            board_->run_until(end);
        } else {
            while (board_->now() < end) {
                board_->run_until(std::min(end, board_->now() + chunk));
            }
        }
        Recording r;
        r.cycles = board_->cpu().cycles();
        r.instructions = board_->cpu().instructions();
        for (const SentChar& c : sent_) {
            r.chars.push_back({c.value, c.start});
        }
        for (const CanBusFrame& f : frames_) {
            r.frames.push_back({f.frame, f.end});
        }
        return r;
    }
};

TEST_F(SplitRun, AnyChunkSize_GivesTheRunOfOneGo) {
    const SimTime end = 2500 * kMillisecond;
    const Recording whole = run(end, 0);
    ASSERT_GT(whole.chars.size(), 1000u);
    ASSERT_GE(whole.frames.size(), 5u);
    for (const SimTime chunk : {kMillisecond, 700 * kMicrosecond + 13, 37 * kMicrosecond}) {
        const Recording split = run(end, chunk);
        EXPECT_EQ(split.cycles, whole.cycles) << chunk;
        EXPECT_EQ(split.instructions, whole.instructions) << chunk;
        EXPECT_TRUE(split.chars == whole.chars) << "characters differ in chunks of " << chunk;
        EXPECT_TRUE(split.frames == whole.frames) << "frames differ in chunks of " << chunk;
    }
}

}  // namespace
}  // namespace nimbo::bridge_test
