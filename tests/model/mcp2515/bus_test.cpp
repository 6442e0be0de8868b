// The chip on the CAN bus model: frames between two chips, arbitration, and a chip alone that
// nobody acknowledges.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "MCP2515_Regs.h"
#include "sim/bus/can_bus.h"
#include "sim/bus/can_external_node.h"
#include "sim/devices/mcp2515.h"
#include "tests/model/mcp2515/chip_fixture.h"
#include "tests/support/can_test_bus.h"
#include "tests/support/scripted_frames.h"

namespace nimbo::test {
namespace {

// One byte comes back for each byte sent. The first two are clocked out during the instruction and
// the address, so the register value is at index 2.
std::uint8_t read(Mcp2515& chip, std::uint8_t address) {
    return spi_cycle(chip, {0x03, address, 0x00})[2];
}

// Chips share one event queue and one bus. SPI cycles set registers and request transmissions; the
// frames themselves travel when `step` advances simulated time.
class BusTest : public ::testing::Test, protected test_support::CanTestBus {
  protected:
    // A chip at 500 kbit/s in normal mode with filters off and rollover.
    Mcp2515& add_chip() {
        // The queue is shared, so adding a chip also moves time on by 10 us for the chips already
        // there.
        Mcp2515& chip = add<Mcp2515>();
        queue.run_until(queue.now() + 10 * kMicrosecond);
        // A write goes on to the next address after each byte, so this fills CNF3, CNF2 and CNF1.
        // They can be written only in configuration mode, where the chip is after reset; the
        // switch to normal mode therefore comes last.
        spi_cycle(chip, {0x02, MCP2515_CNF3, 0x86, 0xF0, 0x00});
        // 0x60 turns the filters off, and 0x04 lets a frame that finds buffer 0 full roll over
        // into buffer 1.
        spi_cycle(chip, {0x02, MCP2515_RXB0CTRL, 0x64});
        spi_cycle(chip, {0x02, MCP2515_RXB1CTRL, 0x60});
        spi_cycle(chip, {0x02, MCP2515_CANCTRL, 0x00});
        return chip;
    }

    // Bit timing as a driver's setBitrate() writes it: configuration mode, CNF3..CNF1, then
    // `reqop` (CANCTRL).
    static void set_bit_rate(Mcp2515& chip, const Bytes& cnf321, std::uint8_t reqop) {
        spi_cycle(chip, {0x02, MCP2515_CANCTRL, 0x80});
        // The bit timing registers ignore writes outside configuration mode, so the mode is
        // checked first. A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_EQ(chip.mode(), MCP2515_MODE_CONFIG);
        spi_cycle(chip, {0x02, MCP2515_CNF3, cnf321[0], cnf321[1], cnf321[2]});
        spi_cycle(chip, {0x02, MCP2515_CANCTRL, reqop});
    }

    void step(SimTime t) { run_for(t); }
};

TEST_F(BusTest, TwoChips_FrameArrivesAndIsAcknowledged) {
    Mcp2515& a = add_chip();
    Mcp2515& b = add_chip();
    std::vector<CanBusFrame> seen;
    bus.add_frame_observer([&](const CanBusFrame& f) { seen.push_back(f); });
    // 0x40 loads transmit buffer 0 from SIDH on: two standard identifier bytes, two extended ones,
    // the length, then data. The identifier is SIDH << 3 | SIDL >> 5, here 0x18 << 3 = 0x0C0. 0x81
    // then requests transmission of that buffer.
    spi_cycle(a, {0x40, 0x18, 0x00, 0x00, 0x00, 0x08, 'E', 'x', 't', 'e', 'r', 'n', 'a', 'l'});
    spi_cycle(a, {0x81});
    step(kMillisecond);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].frame.id, 0x0C0u);
    EXPECT_EQ(read(a, MCP2515_CANINTF), MCP2515_INT_TX0);
    EXPECT_EQ(read(a, MCP2515_TXB0CTRL), 0x00);
    EXPECT_EQ(read(a, MCP2515_TEC), 0);
    EXPECT_EQ(read(b, MCP2515_CANINTF), MCP2515_INT_RX0);
    // One instruction byte, five header bytes and eight data bytes. 0x90 reads receive buffer 0
    // from SIDH on, and the first byte returned is skipped below because it only accompanies the
    // instruction.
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
    // Both requests are made before time advances, so the two chips start together and arbitration
    // decides.
    spi_cycle(a, {0x81});
    spi_cycle(b, {0x81});
    step(kMillisecond);
    EXPECT_EQ(order, (std::vector<std::uint32_t>{0x050, 0x100}));
    EXPECT_EQ(read(a, MCP2515_TXB0CTRL), MCP2515_TXBCTRL_MLOA) << "sent, having lost once";
    // The loser turns receiver for the winner's frame and then sends its own, so both chips end
    // with a transmit and a receive flag.
    EXPECT_EQ(read(a, MCP2515_CANINTF), MCP2515_INT_TX0 | MCP2515_INT_RX0);
    EXPECT_EQ(read(b, MCP2515_CANINTF), MCP2515_INT_TX0 | MCP2515_INT_RX0);
}

TEST_F(BusTest, ChipAlone_RetriesUntilErrorPassive_TecStaysAt128) {
    Mcp2515& a = add_chip();
    // No frame is loaded: the buffer goes out as it stands, since only the missing acknowledgement
    // matters.
    spi_cycle(a, {0x81});
    step(100 * kMillisecond);
    // Each failed attempt adds 8, so 16 attempts reach 128. An error-passive sender that only
    // misses the acknowledgement adds no more, which keeps it from going bus-off.
    EXPECT_EQ(read(a, MCP2515_TEC), 128);
    EXPECT_EQ(read(a, MCP2515_EFLG), MCP2515_EFLG_TXEP | MCP2515_EFLG_TXWAR | MCP2515_EFLG_EWARN);
    // TXREQ is still set because the chip keeps retrying.
    EXPECT_EQ(read(a, MCP2515_TXB0CTRL), MCP2515_TXBCTRL_TXERR | MCP2515_TXBCTRL_TXREQ);
    EXPECT_EQ(read(a, MCP2515_CANINTF), MCP2515_INT_MERR | MCP2515_INT_ERR);
    // Configuration mode waits for the pending transmission; aborting it lets the change happen.
    spi_cycle(a, {0x02, MCP2515_CANCTRL, 0x80});
    step(kMillisecond);
    EXPECT_EQ(a.mode(), MCP2515_MODE_NORMAL);
    // 0x90 is the mode request 0x80 together with the abort bit 0x10.
    spi_cycle(a, {0x02, MCP2515_CANCTRL, 0x90});
    step(kMillisecond);
    EXPECT_EQ(a.mode(), MCP2515_MODE_CONFIG);
    EXPECT_EQ(read(a, MCP2515_TXB0CTRL) & MCP2515_TXBCTRL_TXREQ, 0);
}

TEST_F(BusTest, ChipAloneOneShot_MakesOneAttempt) {
    Mcp2515& a = add_chip();
    int attempts = 0;
    bus.add_attempt_observer([&](const CanBusFrame&, CanBusOutcome) { ++attempts; });
    // 0x05 changes only the bits in the mask, so the chip stays in normal mode while one-shot is
    // switched on.
    spi_cycle(a, {0x05, MCP2515_CANCTRL, MCP2515_CANCTRL_OSM, 0xFF});
    spi_cycle(a, {0x81});
    step(10 * kMillisecond);
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(read(a, MCP2515_TEC), 8);
    // TXERR without TXREQ: the attempt failed and no retry is pending.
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
    // The first outcome is the one to check, as the sender keeps retrying and adds more.
    EXPECT_EQ(outcomes.front(), CanBusOutcome::kAckError);
    EXPECT_GT(read(a, MCP2515_TEC), 0);
    // The frame ended in an error frame. With filters off (RXM 11) the listener keeps what it
    // had assembled before the error, here the whole frame, and sees the error.
    EXPECT_EQ(read(listener, MCP2515_CANINTF) & (MCP2515_INT_RX0 | MCP2515_INT_MERR),
              MCP2515_INT_RX0 | MCP2515_INT_MERR);
    EXPECT_EQ(read(listener, MCP2515_RXB0SIDH), 0x18);
    EXPECT_EQ(read(listener, MCP2515_TEC), 0);
    EXPECT_EQ(read(listener, MCP2515_REC), 0) << "listen-only counts no errors";
    // Clears the flags left by the failed attempts, so RX0 below can come only from a frame
    // received afterwards.
    spi_cycle(listener, {0x02, MCP2515_CANINTF, 0x00});
    // Once the listener is in normal mode it acknowledges and the retry goes through.
    spi_cycle(listener, {0x02, MCP2515_CANCTRL, 0x00});
    step(kMillisecond);
    EXPECT_EQ(outcomes.back(), CanBusOutcome::kOk);
    EXPECT_EQ(read(listener, MCP2515_CANINTF) & MCP2515_INT_RX0, MCP2515_INT_RX0);
}

// The same traffic as in the test above, but with filters in use a frame is kept only once it has
// ended without error. The listener never acknowledges, so each attempt fails and MERR is the only
// flag.
TEST_F(BusTest, OnlyAListenOnlyChipWithFiltersHearsTheFrame_KeepsNothing) {
    Mcp2515& a = add_chip();
    Mcp2515& listener = add_chip();
    spi_cycle(listener, {0x02, MCP2515_CANCTRL, 0x80});
    spi_cycle(listener, {0x02, MCP2515_RXB0CTRL, 0x00});  // RXM 00: masks of 0 take every frame
    spi_cycle(listener, {0x02, MCP2515_RXB1CTRL, 0x00});
    spi_cycle(listener, {0x02, MCP2515_CANCTRL, 0x60});
    spi_cycle(a, {0x40, 0x18, 0x00, 0x00, 0x00, 0x00});
    spi_cycle(a, {0x81});
    step(kMillisecond);
    EXPECT_EQ(read(listener, MCP2515_CANINTF), MCP2515_INT_MERR);
}

TEST_F(BusTest, FrameDestroyed_ReceiverWithFiltersOff_KeepsItsArbitrationField) {
    Mcp2515& a = add_chip();
    Mcp2515& open = add_chip();
    Mcp2515& filtered = add_chip();
    spi_cycle(filtered, {0x02, MCP2515_CANCTRL, 0x80});
    spi_cycle(filtered, {0x02, MCP2515_RXB0CTRL, 0x00});
    spi_cycle(filtered, {0x02, MCP2515_RXB1CTRL, 0x00});
    spi_cycle(filtered, {0x02, MCP2515_CANCTRL, 0x00});
    CanExternalNode slow(queue, 250'000);  // error active at another rate: destroys each frame
    bus.attach(slow);
    // 0x24 << 3 | 0x60 >> 5 = 0x120 | 3 = 0x123.
    spi_cycle(a, {0x40, 0x24, 0x60, 0x00, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8});  // 0x123
    spi_cycle(a, {0x81});
    // 80 us are 40 bit times at 500 kbit/s. TEC 8 below confirms a single failed attempt; a second
    // would have made it 16.
    step(80 * kMicrosecond);  // the first attempt only
    ASSERT_EQ(read(a, MCP2515_TEC), 8);
    EXPECT_EQ(read(open, MCP2515_CANINTF), MCP2515_INT_RX0 | MCP2515_INT_MERR);
    Bytes in(14, 0x00);
    in[0] = 0x90;
    const Bytes out = spi_cycle(open, in);
    EXPECT_EQ(Bytes(out.begin() + 1, out.end()),
              (Bytes{0x24, 0x60, 0, 0, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}))
        << "identifier as far as the error, DLC and data 0";
    EXPECT_EQ(read(filtered, MCP2515_CANINTF), MCP2515_INT_MERR);
}

// A driver tries 125k, 250k and then 500k in listen-only mode against a 500 kbit/s sender.
TEST_F(BusTest, ListenOnlyAtWrongRates_DestroysNothing_CountsNothing_ReceivesAtTheRightRate) {
    CanExternalNode sender(queue, 500'000);
    CanExternalNode acker(queue, 500'000);
    bus.attach(sender);
    bus.attach(acker);
    Mcp2515& listener = add_chip();
    std::vector<CanBusOutcome> outcomes;
    bus.add_attempt_observer(
        [&](const CanBusFrame&, CanBusOutcome outcome) { outcomes.push_back(outcome); });
    test_support::Script traffic;
    for (unsigned i = 0; i < 60; ++i) {
        traffic.emplace_back(queue.now() + i * 500 * kMicrosecond,
                             std_frame(0x100 + i, {static_cast<std::uint8_t>(i)}));
    }
    const auto feed = test_support::feed(queue, sender, std::move(traffic));
    struct Try {
        Bytes cnf321;
        std::uint8_t intf;  // RX0IF and MERRF after 5 ms of traffic
    };
    const std::vector<Try> tries = {{{0x86, 0xF0, 0x03}, MCP2515_INT_MERR},
                                    {{0x85, 0xF1, 0x41}, MCP2515_INT_MERR},
                                    {{0x86, 0xF0, 0x00}, MCP2515_INT_RX0}};
    for (const Try& t : tries) {
        set_bit_rate(listener, t.cnf321, 0x60);
        ASSERT_EQ(listener.mode(), MCP2515_MODE_LISTEN_ONLY);
        step(kMillisecond);  // past the frame that was on the bus at the change
        spi_cycle(listener, {0x02, MCP2515_CANINTF, 0x00});
        step(5 * kMillisecond);
        EXPECT_EQ(read(listener, MCP2515_CANINTF) & (MCP2515_INT_RX0 | MCP2515_INT_MERR), t.intf)
            << "CNF1 " << int(t.cnf321[2]);
        EXPECT_EQ(read(listener, MCP2515_REC), 0);
        EXPECT_EQ(read(listener, MCP2515_TEC), 0);
        EXPECT_EQ(read(listener, MCP2515_EFLG) & 0x3F, 0) << "no error state";
    }
    ASSERT_EQ(outcomes.size(), 36u);
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), CanBusOutcome::kOk), 36)
        << "no frame destroyed";
}

TEST_F(BusTest, AfterAckErrors_ConfigurationMode_ResetsTecAndRec_NodeIsErrorActiveAgain) {
    Mcp2515& a = add_chip();
    spi_cycle(a, {0x81});
    step(100 * kMillisecond);
    ASSERT_EQ(read(a, MCP2515_TEC), 128);
    // A driver's setBitrate(): abort, configuration mode, CNF3..CNF1, normal mode.
    spi_cycle(a, {0x02, MCP2515_CANCTRL, 0x90});
    step(kMillisecond);
    ASSERT_EQ(a.mode(), MCP2515_MODE_CONFIG);
    EXPECT_EQ(read(a, MCP2515_TEC), 0);
    EXPECT_EQ(read(a, MCP2515_REC), 0);
    EXPECT_EQ(read(a, MCP2515_EFLG), 0x00);
    set_bit_rate(a, {0x86, 0xF0, 0x00}, 0x00);
    // A second chip to acknowledge, so the next transmission can succeed and TEC stays at 0.
    add_chip();
    spi_cycle(a, {0x81});
    step(kMillisecond);
    EXPECT_EQ(read(a, MCP2515_TEC), 0);
    EXPECT_EQ(read(a, MCP2515_CANINTF) & MCP2515_INT_TX0, MCP2515_INT_TX0);
}

struct SleepCase {
    const char* name;
    bool wakie;
};

// Adds the parameter to the plain fixture, so only the tests of this suite run once per case.
class SleepOnBusTest : public BusTest, public ::testing::WithParamInterface<SleepCase> {};

// A driver's sleep example: WAKIE set, then sleep mode. The first frame wakes the chip (and is
// lost to it); the chip wakes in listen-only mode and receives the next one.
TEST_P(SleepOnBusTest, Asleep_BusActivityWakesOnlyWithWakie_FirstFrameNotReceived) {
    Mcp2515& a = add_chip();
    add_chip();  // acknowledges
    Mcp2515& sleeper = add_chip();
    if (GetParam().wakie) {
        // Sets only the wake-up enable bit; the other interrupt enables keep their values.
        spi_cycle(sleeper, {0x05, MCP2515_CANINTE, MCP2515_INT_WAK, 0xFF});
    }
    spi_cycle(sleeper, {0x02, MCP2515_CANCTRL, 0x20});
    ASSERT_EQ(sleeper.mode(), MCP2515_MODE_SLEEP);
    spi_cycle(a, {0x40, 0x20, 0x00, 0x00, 0x00, 0x01, 0x11});  // 0x100
    spi_cycle(a, {0x81});
    step(kMillisecond);
    spi_cycle(a, {0x40, 0x20, 0x20, 0x00, 0x00, 0x01, 0x22});  // 0x101
    spi_cycle(a, {0x81});
    step(kMillisecond);
    // Without the enable bit the chip sleeps through both frames and raises no flag.
    if (!GetParam().wakie) {
        EXPECT_EQ(sleeper.mode(), MCP2515_MODE_SLEEP);
        EXPECT_EQ(read(sleeper, MCP2515_CANINTF), 0x00);
        return;
    }
    EXPECT_EQ(read(sleeper, MCP2515_CANSTAT), 0x60 | (2 << 1)) << "listen-only, ICOD wake-up";
    EXPECT_EQ(read(sleeper, MCP2515_CANINTF), MCP2515_INT_WAK | MCP2515_INT_RX0);
    // The interrupt pin is active low: false means the wake-up interrupt is asserted.
    EXPECT_FALSE(sleeper.int_pin());
    // One instruction byte, five header bytes and one data byte. The data 0x22 shows that the
    // buffer holds the second frame and not the 0x11 of the first.
    Bytes in(7, 0x00);
    in[0] = 0x90;
    const Bytes out = spi_cycle(sleeper, in);
    EXPECT_EQ(Bytes(out.begin() + 1, out.end()), (Bytes{0x20, 0x20, 0, 0, 0x01, 0x22}))
        << "the second frame";
}

INSTANTIATE_TEST_SUITE_P(Mcp2515, SleepOnBusTest,
                         ::testing::Values(SleepCase{"Wakie", true}, SleepCase{"NoWakie", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nimbo::test
