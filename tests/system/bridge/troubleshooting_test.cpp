// An MCP2515 that is absent, unpowered or miswired: CANSTAT never reads 0x80 after RESET, and the
// driver waits for it without a limit. The user sees no banner and no frame; the core keeps
// polling CANSTAT until the end of the run, which ends normally.
#include <gtest/gtest.h>

#include <ostream>

#include "MCP2515_Regs.h"
#include "tests/system/bridge/bridge_fixture.h"

namespace nimbo::bridge_test {
namespace {

struct Fault {
    const char* name;
    Mcp2515Wiring wiring;
    std::uint8_t so;  // what every byte read on MISO gives
};

void PrintTo(const Fault& f, std::ostream* os) {
    *os << f.name;
}

class TroubleshootingTest : public BridgeTest, public ::testing::WithParamInterface<Fault> {};

TEST_P(TroubleshootingTest, McpNeverLeavesReset_NoBannerNoFramesCorePollsCanstat) {
    const Fault& fault = GetParam();
    build({.mcp2515 = fault.wiring});
    // Checked as the bytes go by: the poll makes about 800 000 exchanges a second.
    std::size_t exchanges = 0;
    std::string wrong;
    SimTime last = 0;
    const std::uint8_t poll[] = {MCP2515_INSTR_READ, MCP2515_CANSTAT, 0x00};
    board_->chip().ssi2.add_frame_observer([&](const SpiFrame& f) {
        // On the wire: one RESET, then READ CANSTAT after READ CANSTAT to the end.
        const std::uint8_t want = exchanges == 0 ? MCP2515_INSTR_RESET : poll[(exchanges - 1) % 3];
        if (wrong.empty() && (f.mosi != want || f.miso != fault.so)) {
            wrong = "exchange " + std::to_string(exchanges) + ": " + std::to_string(f.mosi) + "/" +
                    std::to_string(f.miso);
        }
        ++exchanges;
        last = f.end;
    });

    // 150 ms: with a working chip the banner is out 2 ms after reset and TASK_100ms has run by
    // then. Without the tick no task ever runs, so no frame follows later either. (The poll loop
    // is all ROM calls and runs at about 0.05 simulated seconds per host second.)
    const SimTime end = 150 * kMillisecond;
    EXPECT_EQ(board_->run_until(end), Cpu::Stop::kTime);

    EXPECT_EQ(serial(), "");
    EXPECT_EQ(attempts_, 0u);
    EXPECT_TRUE(frames_.empty());
    EXPECT_EQ(board_->stats().systick_entries, 0u);  // NimboOS_Init is never reached
    // CAN0 was brought up first and sits on the bus with nothing to send.
    EXPECT_TRUE(can_->can0().joined());
    EXPECT_FALSE(can_->can0().object(1).msgval);

    EXPECT_EQ(wrong, "");
    EXPECT_GT(exchanges, 100'000u);
    EXPECT_GT(last, end - 10 * kMicrosecond);

    const std::uint32_t pc = board_->cpu().reg(15);
    bool in_reset_wait = pc >= Cpu::kRomBase && pc < Cpu::kRomBase + Cpu::kRomSize;
    for (const char* f : {"MCP2515_SW_Reset", "MCP2515_ReadReg", "SPI_transfer", "MCP2515_Select",
                          "MCP2515_Deselect"}) {
        const auto& s = test_support::source_symbol(board_->image(), f);
        in_reset_wait = in_reset_wait || (pc >= s.value && pc < s.value + s.size);
    }
    EXPECT_TRUE(in_reset_wait) << "pc 0x" << std::hex << pc;

    // A chip that is there took the RESET and stays in configuration mode, off the bus.
    if (fault.wiring == Mcp2515Wiring::kAbsent) {
        EXPECT_EQ(can_->mcp2515(), nullptr);
    } else {
        ASSERT_NE(can_->mcp2515(), nullptr);
        EXPECT_EQ(can_->mcp2515()->mode(), MCP2515_MODE_CONFIG);
        EXPECT_EQ(can_->mcp2515()->peek(MCP2515_CANSTAT), MCP2515_CANSTAT_RESET);
    }
}

INSTANTIATE_TEST_SUITE_P(Mcp2515, TroubleshootingTest,
                         ::testing::Values(Fault{"Absent", Mcp2515Wiring::kAbsent, 0xFF},
                                           Fault{"SoStuckHigh", Mcp2515Wiring::kSoStuckHigh, 0xFF},
                                           Fault{"SoStuckLow", Mcp2515Wiring::kSoStuckLow, 0x00}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nimbo::bridge_test
