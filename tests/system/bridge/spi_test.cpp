// What the MCP2515 sees on SPI during one whole second of the bridge on the shared bus: every
// chip-select cycle, its bytes in both directions, and when it happens.
#include <gtest/gtest.h>

#include "MCP2515_Regs.h"
#include "tests/system/bridge/bridge_fixture.h"

namespace nimbo::bridge_test {
namespace {

// From a tick to the end of the task's first SPI cycle.
constexpr SimTime kSpiLatency = 100 * kMicrosecond;

struct TimedCycle {
    Mcp2515::SpiCycle cycle;
    SimTime end;
};

using Bytes = std::vector<std::uint8_t>;

using SpiTest = BridgeTest;

TEST_F(SpiTest, OneSecond_MatchesTheDriversWireSequences) {
    build();
    std::vector<TimedCycle> cycles;
    can_->mcp2515()->set_spi_observer([&](const Mcp2515::SpiCycle& c) {
        cycles.push_back({c, board_->queue().now()});
    });
    const SimTime t0 = run_to_tick_start();
    const SimTime from = t0 + 1050 * kMillisecond;
    const SimTime to = t0 + 2050 * kMillisecond;
    board_->run_until(to);

    std::vector<TimedCycle> second;
    for (const auto& c : cycles) {
        if (c.end >= from && c.end < to) {
            second.push_back(c);
        }
    }

    const Bytes read_status = {0xA0, 0x00};
    Bytes receive(14, 0x00);
    receive[0] = 0x90;
    const Bytes load = {0x40, 0x18, 0x00, 0x00, 0x00, 0x08, 0x45,
                        0x78, 0x74, 0x65, 0x72, 0x6E, 0x61, 0x6C};
    const Bytes rts = {0x81};

    // 1.1 s: the CAN0 frame of 1.0 s waits in RXB0; 1.2 s to 1.9 s: nothing; 2.0 s: nothing to
    // read, then the second's frame is loaded and requested.
    struct Step {
        unsigned activation;
        Bytes mosi;
    };
    // READ RX BUFFER alone takes the frame: it clears RX0IF when chip select rises, so no BIT
    // MODIFY comes before it.
    std::vector<Step> expected = {{11, read_status}, {11, receive}};
    for (unsigned n = 12; n <= 20; ++n) {
        expected.push_back({n, read_status});
    }
    expected.push_back({20, load});
    expected.push_back({20, rts});

    ASSERT_EQ(second.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("cycle " + std::to_string(i));
        const TimedCycle& got = second[i];
        EXPECT_EQ(got.cycle.mosi, expected[i].mosi);
        ASSERT_EQ(got.cycle.miso.size(), got.cycle.mosi.size());
        // At 1.1 s the MCP2515 is polled once CAN0's report (239 characters) is in the UART: all
        // but the 16 in its FIFO and the one in its shift register have gone out.
        const SimTime tick = t0 + expected[i].activation * kTaskPeriod;
        const SimTime start = tick + (expected[i].activation == 11 ? (239 - 17) * kCharTime : 0);
        EXPECT_GE(got.end, start);
        EXPECT_LE(got.end, start + kSpiLatency);
        if (got.cycle.mosi == read_status) {
            // RX0IF only while the frame waits; nothing ever goes to RXB1.
            const std::uint8_t status = got.cycle.miso[1];
            EXPECT_EQ(status & MCP2515_STATUS_RX0IF, expected[i].activation == 11 ? 1 : 0);
            EXPECT_EQ(status & MCP2515_STATUS_RX1IF, 0);
        }
    }
    // The receive cycle reads CAN0's frame: identifier 0x0A0, length 6, "Native", two zero bytes.
    EXPECT_EQ(second[1].cycle.miso, (Bytes{0xFF, 0x14, 0x00, 0x00, 0x00, 0x06, 0x4E, 0x61, 0x74,
                                           0x69, 0x76, 0x65, 0x00, 0x00}));
}

}  // namespace
}  // namespace nimbo::bridge_test
