// Short soaks of the CAN bridge at full bus load.
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "MCP2515_Regs.h"
#include "tests/system/soak/soak.h"

namespace nimbo::soak {
namespace {

// A few seconds at full load: the race of the first version shows within two.
constexpr SimTime kDuration = 5 * kSecond + 50 * kMillisecond;

class SoakTest : public ::testing::TestWithParam<CanBusLayout> {
  protected:
    void SetUp() override {
        if (!std::filesystem::exists(BRIDGE_IMAGE)) {
            GTEST_SKIP() << "the CAN bridge image " << BRIDGE_IMAGE
                         << " is not built (build the arm preset first)";
        }
    }
};

TEST_P(SoakTest, FullLoad_EveryReportIsTheFrameItsControllerHeld) {
    SoakConfig config;
    config.image = BRIDGE_IMAGE;
    config.duration = kDuration;
    config.buses = GetParam();
    SoakRun run(config);
    run.run(nullptr);
    std::ostringstream out;
    run.print(out);
    EXPECT_TRUE(run.passed()) << out.str();
}

// The order of the bridge's first version: RX0IF cleared with BIT MODIFY right after the status
// read, before READ RX BUFFER. The test clears it on the chip itself (as the old firmware did
// a few instructions later), so the chip may store the next frame into RXB0 while it is read.
TEST_P(SoakTest, Rx0ifClearedBeforeTheRead_TheRaceIsFound) {
    SoakConfig config;
    config.image = BRIDGE_IMAGE;
    config.duration = kDuration;
    config.buses = GetParam();
    SoakRun run(config);
    Mcp2515& chip = *run.can().mcp2515();
    EventQueue& queue = run.board().queue();
    chip.set_spi_observer([&](const Mcp2515::SpiCycle& c) {
        run.checker().spi_cycle(c);
        if (c.mosi.size() == 2 && c.mosi[0] == MCP2515_INSTR_READ_STATUS &&
            (c.miso[1] & MCP2515_STATUS_RX0IF) != 0) {
            queue.schedule_at(queue.now(), [&chip] {
                chip.chip_select(true);
                for (std::uint8_t b : {MCP2515_INSTR_BIT_MODIFY, MCP2515_CANINTF, MCP2515_INT_RX0,
                                       std::uint8_t{0}}) {
                    chip.transfer(b);
                }
                chip.chip_select(false);
            });
        }
    });
    run.run(nullptr);
    std::ostringstream out;
    run.print(out);
    EXPECT_GT(
        run.checker().failures(Failure::kMixed) + run.checker().failures(Failure::kOtherFrame), 0u)
        << out.str();
}

INSTANTIATE_TEST_SUITE_P(Buses, SoakTest,
                         ::testing::Values(CanBusLayout::kShared, CanBusLayout::kSplit),
                         [](const auto& info) {
                             return info.param == CanBusLayout::kShared ? "Shared" : "Split";
                         });

}  // namespace
}  // namespace nimbo::soak
