// The chip on the CAN bus model: frames between two chips, arbitration, and a chip alone that
// nobody acknowledges.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "MCP2515_Regs.h"
#include "sim/bus/can_bus.h"
#include "sim/devices/mcp2515.h"
#include "tests/model/mcp2515/chip_fixture.h"

namespace nimbo::test {
namespace {

std::uint8_t read(Mcp2515& chip, std::uint8_t address) {
    return spi_cycle(chip, {0x03, address, 0x00})[2];
}

class BusTest : public ::testing::Test {
  protected:
    // A chip at 500 kbit/s in normal mode with filters off and rollover.
    Mcp2515& add_chip() {
        chips.push_back(std::make_unique<Mcp2515>(queue));
        Mcp2515& chip = *chips.back();
        bus.attach(chip);
        queue.run_until(queue.now() + 10 * kMicrosecond);
        spi_cycle(chip, {0x02, MCP2515_CNF3, 0x86, 0xF0, 0x00});
        spi_cycle(chip, {0x02, MCP2515_RXB0CTRL, 0x64});
        spi_cycle(chip, {0x02, MCP2515_RXB1CTRL, 0x60});
        spi_cycle(chip, {0x02, MCP2515_CANCTRL, 0x00});
        return chip;
    }

    void step(SimTime t) { queue.run_until(queue.now() + t); }

    EventQueue queue;
    CanBus bus{queue};
    std::vector<std::unique_ptr<Mcp2515>> chips;
};

TEST_F(BusTest, TwoChips_FrameArrivesAndIsAcknowledged) {
    Mcp2515& a = add_chip();
    Mcp2515& b = add_chip();
    std::vector<CanBusFrame> seen;
    bus.add_frame_observer([&](const CanBusFrame& f) { seen.push_back(f); });
    spi_cycle(a, {0x40, 0x18, 0x00, 0x00, 0x00, 0x08, 'E', 'x', 't', 'e', 'r', 'n', 'a', 'l'});
    spi_cycle(a, {0x81});
    step(kMillisecond);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].frame.id, 0x0C0u);
    EXPECT_EQ(read(a, MCP2515_CANINTF), MCP2515_INT_TX0);
    EXPECT_EQ(read(a, MCP2515_TXB0CTRL), 0x00);
    EXPECT_EQ(read(a, MCP2515_TEC), 0);
    EXPECT_EQ(read(b, MCP2515_CANINTF), MCP2515_INT_RX0);
    Bytes in(14, 0x00);
    in[0] = 0x90;
    Bytes out = spi_cycle(b, in);
    EXPECT_EQ(Bytes(out.begin() + 1, out.end()),
              (Bytes{0x18, 0x00, 0, 0, 8, 'E', 'x', 't', 'e', 'r', 'n', 'a', 'l'}));
}

TEST_F(BusTest, TwoChipsSendAtOnce_LowerIdentifierFirst_LoserRetriesWithMloa) {
    Mcp2515& a = add_chip();
    Mcp2515& b = add_chip();
    std::vector<std::uint32_t> order;
    bus.add_frame_observer([&](const CanBusFrame& f) { order.push_back(f.frame.id); });
    spi_cycle(a, {0x40, 0x20, 0x00, 0x00, 0x00, 0x00});  // 0x100
    spi_cycle(b, {0x40, 0x0A, 0x00, 0x00, 0x00, 0x00});  // 0x050
    spi_cycle(a, {0x81});
    spi_cycle(b, {0x81});
    step(kMillisecond);
    EXPECT_EQ(order, (std::vector<std::uint32_t>{0x050, 0x100}));
    EXPECT_EQ(read(a, MCP2515_TXB0CTRL), MCP2515_TXBCTRL_MLOA) << "sent, having lost once";
    EXPECT_EQ(read(a, MCP2515_CANINTF), MCP2515_INT_TX0 | MCP2515_INT_RX0);
    EXPECT_EQ(read(b, MCP2515_CANINTF), MCP2515_INT_TX0 | MCP2515_INT_RX0);
}

TEST_F(BusTest, ChipAlone_RetriesUntilErrorPassive_TecStaysAt128) {
    Mcp2515& a = add_chip();
    spi_cycle(a, {0x81});
    step(100 * kMillisecond);
    EXPECT_EQ(read(a, MCP2515_TEC), 128);
    EXPECT_EQ(read(a, MCP2515_EFLG), MCP2515_EFLG_TXEP | MCP2515_EFLG_TXWAR | MCP2515_EFLG_EWARN);
    EXPECT_EQ(read(a, MCP2515_TXB0CTRL), MCP2515_TXBCTRL_TXERR | MCP2515_TXBCTRL_TXREQ);
    EXPECT_EQ(read(a, MCP2515_CANINTF), MCP2515_INT_MERR | MCP2515_INT_ERR);
    // Configuration mode waits for the pending transmission; aborting it lets the change happen.
    spi_cycle(a, {0x02, MCP2515_CANCTRL, 0x80});
    step(kMillisecond);
    EXPECT_EQ(a.mode(), MCP2515_MODE_NORMAL);
    spi_cycle(a, {0x02, MCP2515_CANCTRL, 0x90});
    step(kMillisecond);
    EXPECT_EQ(a.mode(), MCP2515_MODE_CONFIG);
    EXPECT_EQ(read(a, MCP2515_TXB0CTRL) & MCP2515_TXBCTRL_TXREQ, 0);
}

TEST_F(BusTest, ChipAloneOneShot_MakesOneAttempt) {
    Mcp2515& a = add_chip();
    int attempts = 0;
    bus.add_attempt_observer([&](const CanBusFrame&, CanBusOutcome) { ++attempts; });
    spi_cycle(a, {0x05, MCP2515_CANCTRL, MCP2515_CANCTRL_OSM, 0xFF});
    spi_cycle(a, {0x81});
    step(10 * kMillisecond);
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(read(a, MCP2515_TEC), 8);
    EXPECT_EQ(read(a, MCP2515_TXB0CTRL), MCP2515_TXBCTRL_TXERR);
}

TEST_F(BusTest, OnlyAListenOnlyChipHearsTheFrame_SenderHasAckErrors) {
    Mcp2515& a = add_chip();
    Mcp2515& listener = add_chip();
    spi_cycle(listener, {0x02, MCP2515_CANCTRL, 0x60});  // REQOP 011: listen-only
    ASSERT_EQ(listener.mode(), MCP2515_MODE_LISTEN_ONLY);
    std::vector<CanBusOutcome> outcomes;
    bus.add_attempt_observer(
        [&](const CanBusFrame&, CanBusOutcome outcome) { outcomes.push_back(outcome); });
    spi_cycle(a, {0x40, 0x18, 0x00, 0x00, 0x00, 0x00});
    spi_cycle(a, {0x81});
    step(kMillisecond);
    ASSERT_FALSE(outcomes.empty());
    EXPECT_EQ(outcomes.front(), CanBusOutcome::kAckError);
    EXPECT_GT(read(a, MCP2515_TEC), 0);
    // The frame ended in an error frame, so the listener has nothing to keep.
    EXPECT_EQ(read(listener, MCP2515_CANINTF) & MCP2515_INT_RX0, 0);
    // Once the listener is in normal mode it acknowledges and the retry goes through.
    spi_cycle(listener, {0x02, MCP2515_CANCTRL, 0x00});
    step(kMillisecond);
    EXPECT_EQ(outcomes.back(), CanBusOutcome::kOk);
    EXPECT_EQ(read(listener, MCP2515_CANINTF) & MCP2515_INT_RX0, MCP2515_INT_RX0);
}

}  // namespace
}  // namespace nimbo::test
