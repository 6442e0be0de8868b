// A run split into pieces (as a debugger's stops and interrupts split it) is the same run: every
// character, frame, cycle and instruction at the same time as in one piece.
#include "tests/system/bridge/bridge_fixture.h"

namespace nimbo::bridge_test {
namespace {

class PiecesTest : public BridgeTest {};

TEST_F(PiecesTest, RunInPieces_IsTheRunInOnePiece) {
    struct Run {
        std::vector<std::pair<char, SimTime>> chars;
        std::vector<SimTime> frames;
        std::uint64_t cycles, instructions;
    };
    auto record = [&](SimTime piece) {
        build();
        const SimTime end = 1500 * kMillisecond;
        while (board_->now() < end) {
            board_->run_until(std::min(end, board_->now() + piece));
        }
        Run r{{}, {}, board_->cpu().cycles(), board_->cpu().instructions()};
        for (const auto& c : sent_) {
            r.chars.emplace_back(c.value, c.start);
        }
        for (const auto& f : frames_) {
            r.frames.push_back(f.end);
        }
        sent_.clear();
        frames_.clear();
        return r;
    };
    const Run whole = record(1500 * kMillisecond);
    ASSERT_NE(whole.chars.size(), 0u);
    // Pieces that end inside the banner's waits for the UART and inside CAN frames.
    for (const SimTime piece : {37 * kMicrosecond, 1 * kMillisecond + 3 * kNanosecond}) {
        const Run split = record(piece);
        EXPECT_EQ(split.cycles, whole.cycles) << "pieces of " << format_time(piece);
        EXPECT_EQ(split.instructions, whole.instructions);
        EXPECT_EQ(split.chars, whole.chars);
        EXPECT_EQ(split.frames, whole.frames);
    }
}

}  // namespace
}  // namespace nimbo::bridge_test
