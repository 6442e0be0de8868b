// The CAN half is always fitted on the board nimbo-sim builds. An image that never clocks CAN0 or
// SSI2 must run exactly as on a board without it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/board/can_half.h"
#include "sim/trace/pin_trace.h"
#include "tests/support/firmware_image.h"

namespace nimbo {
namespace {

struct Outcome {
    std::uint64_t instructions;
    std::vector<PinEdge> edges;
};

Outcome run_pin_toggle(bool with_can_half) {
    Board board{std::string(PIN_TOGGLE_IMAGE)};
    if (with_can_half) {
        board.add_part<CanHalf>();
    }
    PinEdgeLog edges(board.gpio_ports());
    EXPECT_EQ(board.run_until(2500 * kMillisecond), Cpu::Stop::kTime);
    return {board.stats().instructions, edges.edges()};
}

TEST(CanHalfTest, PinToggleImage_RunsTheSameWithTheCanHalfFitted) {
    ASSERT_TRUE(test_support::image_built(PIN_TOGGLE_IMAGE));
    const Outcome without = run_pin_toggle(false);
    const Outcome with = run_pin_toggle(true);
    EXPECT_EQ(with.instructions, without.instructions);
    ASSERT_EQ(with.edges.size(), without.edges.size());
    ASSERT_FALSE(with.edges.empty());
    for (std::size_t i = 0; i < with.edges.size(); ++i) {
        EXPECT_EQ(with.edges[i].time, without.edges[i].time) << "edge " << i;
        EXPECT_EQ(with.edges[i].pin, without.edges[i].pin) << "edge " << i;
        EXPECT_EQ(with.edges[i].level, without.edges[i].level) << "edge " << i;
    }
}

// nimbo-sim's --stats keeps only the summary of the pin edges: a stuck MCP2515 poll toggles PA3
// about 530 000 times a simulated second, which a record of every edge would hold for the run.
TEST(CanHalfTest, PinEdgeSummaryOnly_GivesTheSummaryOfEveryEdgeWithoutKeepingThem) {
    ASSERT_TRUE(test_support::image_built(BRIDGE_IMAGE));
    Board board{std::string(BRIDGE_IMAGE)};
    board.add_part<CanHalf>(CanHalfConfig{.mcp2515 = Mcp2515Wiring::kAbsent});
    PinEdgeLog every(board.gpio_ports());
    PinEdgeLog summary(board.gpio_ports(), PinEdgeLog::Keep::kSummary);
    board.run_until(50 * kMillisecond);
    EXPECT_GT(every.edges().size(), 10'000u);
    EXPECT_TRUE(summary.edges().empty());
    EXPECT_EQ(summary.summary(), every.summary());
    EXPECT_NE(summary.summary().find("PA3: "), std::string::npos) << summary.summary();
}

}  // namespace
}  // namespace nimbo
