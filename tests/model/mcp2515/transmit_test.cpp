// The transmit path: requests, priority, outcomes, one-shot, abort, error flags and loopback.
#include <array>
#include <string>

#include "tests/model/mcp2515/chip_fixture.h"

namespace nimbo::test {
namespace {

class TransmitTest : public ChipTest {
  protected:
    // The three control registers lie 0x10 apart, at 0x30, 0x40 and 0x50. Reading goes over SPI,
    // so tests see the same bits a driver would.
    std::uint8_t ctrl(unsigned buffer) {
        return read(static_cast<std::uint8_t>(MCP2515_TXB0CTRL + 0x10 * buffer));
    }
};

// The request is a complete SPI transaction, instruction byte first, so that the different ways of
// setting TXREQ can share one test.
struct RequestCase {
    const char* name;
    Bytes request;
};

class RequestTest : public TransmitTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestTest, Txreq_SetOverSpi_BusIsToldAndGetsTheFrame) {
    enter(MCP2515_MODE_NORMAL);
    // 0x42 starts loading at TXB1SIDH. The standard ID is SIDH shifted left by three, 0x18 << 3 =
    // 0x0C0.
    cycle({0x42, 0x18, 0x00, 0x00, 0x00, 0x02, 0xAB, 0xCD});  // TXB1: 0x0C0, two bytes
    // Counted after the mode change and the load, so that only a notice caused by the request
    // itself is measured.
    const int notices = link.notices;
    cycle(GetParam().request);
    EXPECT_EQ(link.notices, notices + 1);
    EXPECT_EQ(chip.next_tx(), std_frame(0x0C0, {0xAB, 0xCD}));
}

// All three act on TXB1: 0x82 is RTS with the bit for buffer 1, and the other two set TXREQ, 0x08,
// in the register at 0x40.
INSTANTIATE_TEST_SUITE_P(Mcp2515, RequestTest,
                         ::testing::Values(RequestCase{"Rts", {0x82}},
                                           RequestCase{"Write", {0x02, 0x40, 0x08}},
                                           RequestCase{"BitModify", {0x05, 0x40, 0x08, 0xFF}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FrameCase {
    const char* name;
    Bytes load;  // LOAD TX BUFFER 40 and what follows
    CanFrame frame;
};

class TxFrameTest : public TransmitTest, public ::testing::WithParamInterface<FrameCase> {};

// 0x81 requests TXB0, the buffer that LOAD TX BUFFER 0x40 fills from SIDH onwards.
TEST_P(TxFrameTest, NextTx_BuildsTheFrameFromTheBufferRegisters) {
    enter(MCP2515_MODE_NORMAL);
    cycle(GetParam().load);
    cycle({0x81});
    EXPECT_EQ(chip.next_tx(), GetParam().frame);
}

// Lets the DLC differ from the number of data bytes, as it does for remote frames and for DLC
// values above eight.
CanFrame with_dlc(CanFrame f, std::uint8_t dlc) {
    f.dlc = dlc;
    return f;
}

// For 0x12345678 the top 11 bits are 0x48D: SIDH is 0x48D >> 3 = 0x91, and SIDL is the low three
// bits 0xA0 plus the extended flag 0x08. The two lowest SIDL bits hold ID bits 17 and 16, here
// zero, and 0x56 and 0x78 follow. In the remote case DLC 0x48 is the remote bit 0x40 plus a length
// of 8. A DLC of 15 is kept as 15, although only eight bytes go out.
INSTANTIATE_TEST_SUITE_P(
    Mcp2515, TxFrameTest,
    ::testing::Values(
        FrameCase{"BridgeFrame",
                  {0x40, 0x18, 0x00, 0x00, 0x00, 0x08, 'E', 'x', 't', 'e', 'r', 'n', 'a', 'l'},
                  std_frame(0x0C0, {'E', 'x', 't', 'e', 'r', 'n', 'a', 'l'})},
        FrameCase{"Extended",
                  {0x40, 0x91, 0xA8, 0x56, 0x78, 0x02, 0x01, 0x02},
                  ext_frame(0x12345678, {0x01, 0x02})},
        FrameCase{"ExtendedAllOnes", {0x40, 0xFF, 0xEB, 0xFF, 0xFF, 0x00}, ext_frame(0x1FFFFFFF)},
        FrameCase{
            "StandardIgnoresEidRegisters", {0x40, 0xFF, 0xE3, 0xFF, 0xFF, 0x00}, std_frame(0x7FF)},
        FrameCase{"StandardRemoteSendsNoData",
                  {0x40, 0x24, 0x60, 0x00, 0x00, 0x48, 1, 2, 3, 4, 5, 6, 7, 8},
                  with_dlc(std_frame(0x123, {}, true), 8)},
        FrameCase{"DlcAboveEightCarriesEightBytes",
                  {0x40, 0x00, 0x00, 0x00, 0x00, 0x0F, 1, 2, 3, 4, 5, 6, 7, 8},
                  with_dlc(std_frame(0x000, {1, 2, 3, 4, 5, 6, 7, 8}), 15)}),
    [](const auto& info) { return std::string(info.param.name); });

// txp is indexed by buffer number, and order lists buffer numbers in the sequence they are sent.
struct PriorityCase {
    const char* name;
    std::array<std::uint8_t, 3> txp;
    std::vector<unsigned> order;
};

class PriorityTest : public TransmitTest, public ::testing::WithParamInterface<PriorityCase> {};

TEST_P(PriorityTest, NextTx_HighestTxpFirst_EqualTxpHigherBufferFirst) {
    const PriorityCase& c = GetParam();
    for (unsigned b = 0; b < 3; ++b) {
        write(static_cast<std::uint8_t>(MCP2515_TXB0CTRL + 0x10 * b), c.txp[b]);
        // The buffer number is hidden in the ID, so the loop below can tell from each frame where
        // it came from.
        load(b, std_frame(0x100 + b));
    }
    enter(MCP2515_MODE_NORMAL);
    // One RTS with all three buffer bits makes the requests start together. Separate requests
    // could let an early buffer go first regardless of priority.
    cycle({0x87});
    std::vector<unsigned> order;
    // Each success clears that buffer's TXREQ, which makes the next call choose among the rest and
    // finally return nothing.
    while (auto f = chip.next_tx()) {
        order.push_back(f->id - 0x100);
        chip.tx_done(CanTxResult::kOk);
    }
    EXPECT_EQ(order, c.order);
    EXPECT_EQ(read(MCP2515_CANINTF), MCP2515_INT_TX0 | MCP2515_INT_TX1 | MCP2515_INT_TX2);
}

// In Txb1Highest the priorities are 1, 2, 1: TXB1 goes first, then TXB2 before TXB0 because a tie
// goes to the higher buffer number.
INSTANTIATE_TEST_SUITE_P(Mcp2515, PriorityTest,
                         ::testing::Values(PriorityCase{"AllEqual", {0, 0, 0}, {2, 1, 0}},
                                           PriorityCase{"Txb0Highest", {3, 0, 0}, {0, 2, 1}},
                                           PriorityCase{"Txb1Highest", {1, 2, 1}, {1, 2, 0}},
                                           PriorityCase{"TwoTopEqual", {3, 3, 0}, {1, 0, 2}},
                                           PriorityCase{"Ascending", {0, 1, 2}, {2, 1, 0}},
                                           PriorityCase{"Descending", {2, 1, 0}, {0, 1, 2}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Losing arbitration is not a CanTxResult but a separate call on the chip, so the cases need an
// enum that covers both.
enum class Outcome { kOk, kAckError, kBitError, kLost };

struct OutcomeCase {
    const char* name;
    bool one_shot;
    Outcome outcome;
    std::uint8_t txb0ctrl;  // after the attempt
    std::uint8_t canintf;
    bool sent_again;  // next_tx offers the frame again
};

class OutcomeTest : public TransmitTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(OutcomeTest, Attempt_OutcomeSetsFlags_RetriesUnlessOneShot) {
    const OutcomeCase& c = GetParam();
    enter(MCP2515_MODE_NORMAL);
    if (c.one_shot) {
        modify(MCP2515_CANCTRL, MCP2515_CANCTRL_OSM, 0xFF);
    }
    load(0, std_frame(0x0C0, {1}));
    cycle({0x81});
    // This call also starts the attempt: it puts the frame on the bus, and the switch below then
    // reports how it ended.
    ASSERT_TRUE(chip.next_tx().has_value());
    switch (c.outcome) {
        case Outcome::kOk:
            chip.tx_done(CanTxResult::kOk);
            break;
        case Outcome::kAckError:
            chip.tx_done(CanTxResult::kAckError);
            break;
        case Outcome::kBitError:
            chip.tx_done(CanTxResult::kBitError);
            break;
        case Outcome::kLost:
            chip.tx_arbitration_lost();
            break;
    }
    EXPECT_EQ(ctrl(0), c.txb0ctrl);
    EXPECT_EQ(read(MCP2515_CANINTF), c.canintf);
    EXPECT_EQ(chip.next_tx().has_value(), c.sent_again);
}

// TXERR is 0x10, MLOA 0x20 and TXREQ 0x08. An ACK error therefore leaves 0x18 when the frame will
// be retried and 0x10 in one-shot mode, where TXREQ is dropped. Lost arbitration raises no
// interrupt flag, while errors set MERRF, 0x80, and success sets TX0IF, 0x04.
INSTANTIATE_TEST_SUITE_P(
    Mcp2515, OutcomeTest,
    ::testing::Values(OutcomeCase{"Sent", false, Outcome::kOk, 0x00, 0x04, false},
                      OutcomeCase{"AckError", false, Outcome::kAckError, 0x18, 0x80, true},
                      OutcomeCase{"BitError", false, Outcome::kBitError, 0x18, 0x80, true},
                      OutcomeCase{"Lost", false, Outcome::kLost, 0x28, 0x00, true},
                      OutcomeCase{"OneShotSent", true, Outcome::kOk, 0x00, 0x04, false},
                      OutcomeCase{"OneShotAckError", true, Outcome::kAckError, 0x10, 0x80, false},
                      OutcomeCase{"OneShotLost", true, Outcome::kLost, 0x20, 0x00, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransmitTest, Txreq_SetAgain_ClearsErrorAndAbortFlags) {
    enter(MCP2515_MODE_NORMAL);
    // One-shot mode ends the request after the failure, which leaves TXERR standing alone with
    // TXREQ clear. Otherwise the retry would keep TXREQ set and there would be no new request to
    // test.
    modify(MCP2515_CANCTRL, MCP2515_CANCTRL_OSM, 0xFF);
    cycle({0x81});
    chip.next_tx();
    chip.tx_done(CanTxResult::kAckError);
    ASSERT_EQ(ctrl(0), MCP2515_TXBCTRL_TXERR);
    cycle({0x81});
    EXPECT_EQ(ctrl(0), MCP2515_TXBCTRL_TXREQ);
}

TEST_F(TransmitTest, Abat_AbortsPendingBuffers_FrameOnTheBusFinishes) {
    enter(MCP2515_MODE_NORMAL);
    cycle({0x87});
    ASSERT_EQ(chip.next_tx()->id, 0u);  // TXB2 (all equal, all empty) is on the bus
    // The write replaces all of CANCTRL, but the mode bits are zero in the new value too, so the
    // chip stays in Normal mode.
    write(MCP2515_CANCTRL, MCP2515_CANCTRL_ABAT);
    EXPECT_EQ(ctrl(0), MCP2515_TXBCTRL_ABTF);
    EXPECT_EQ(ctrl(1), MCP2515_TXBCTRL_ABTF);
    // TXB2 keeps its request because its frame has already started. It ends by its own result
    // below and never gets ABTF.
    EXPECT_EQ(ctrl(2), MCP2515_TXBCTRL_TXREQ);
    chip.tx_done(CanTxResult::kOk);
    EXPECT_EQ(ctrl(2), 0x00);
    EXPECT_EQ(read(MCP2515_CANINTF), MCP2515_INT_TX2);
    EXPECT_EQ(chip.next_tx(), std::nullopt);
}

TEST_F(TransmitTest, Abat_FrameOnTheBusFails_IsAbortedInsteadOfRetried) {
    enter(MCP2515_MODE_NORMAL);
    cycle({0x81});
    chip.next_tx();
    write(MCP2515_CANCTRL, MCP2515_CANCTRL_ABAT);
    chip.tx_done(CanTxResult::kAckError);
    // With ABAT set, the failed attempt is the last one: the error is still recorded, and ABTF
    // takes the place of the retry.
    EXPECT_EQ(ctrl(0), MCP2515_TXBCTRL_ABTF | MCP2515_TXBCTRL_TXERR);
    EXPECT_EQ(chip.next_tx(), std::nullopt);
}

TEST_F(TransmitTest, Abat_StaysSet_NewRequestsAbortedUntilCleared) {
    enter(MCP2515_MODE_NORMAL);
    write(MCP2515_CANCTRL, MCP2515_CANCTRL_ABAT);
    cycle({0x81});
    EXPECT_EQ(ctrl(0), MCP2515_TXBCTRL_ABTF);
    EXPECT_EQ(chip.next_tx(), std::nullopt);
    // The chip does not clear ABAT on its own. Until the driver does, each new request ends at
    // once with ABTF and nothing is offered to the bus.
    write(MCP2515_CANCTRL, 0x00);
    cycle({0x81});
    EXPECT_EQ(ctrl(0), MCP2515_TXBCTRL_TXREQ);
    EXPECT_TRUE(chip.next_tx().has_value());
}

// The datasheet sets ABTF only for an abort requested through ABAT.
TEST_F(TransmitTest, TxreqCleared_AbortsThatBufferOnly_WithoutAbtf) {
    enter(MCP2515_MODE_NORMAL);
    // 0x83 requests TXB0 and TXB1 together, so TXB1 can show that clearing one TXREQ leaves the
    // other alone.
    cycle({0x83});
    modify(MCP2515_TXB0CTRL, MCP2515_TXBCTRL_TXREQ, 0x00);
    EXPECT_EQ(ctrl(0), 0x00);
    EXPECT_EQ(ctrl(1), MCP2515_TXBCTRL_TXREQ);
    EXPECT_EQ(chip.next_tx()->id, 0u) << "TXB1 still goes";
}

TEST_F(TransmitTest, TxreqClearedWhileOnTheBus_FailedFrameEndsWithoutAbtf) {
    enter(MCP2515_MODE_NORMAL);
    cycle({0x81});
    chip.next_tx();
    // The frame is already on the bus, so clearing TXREQ cannot recall it. It only prevents the
    // retry, and the result is still recorded as TXERR.
    modify(MCP2515_TXB0CTRL, MCP2515_TXBCTRL_TXREQ, 0x00);
    chip.tx_done(CanTxResult::kAckError);
    EXPECT_EQ(ctrl(0), MCP2515_TXBCTRL_TXERR);
    EXPECT_EQ(chip.next_tx(), std::nullopt);
}

TEST_F(TransmitTest, BufferRewrittenWhilePending_NextAttemptSendsNewContents) {
    enter(MCP2515_MODE_NORMAL);
    load(0, std_frame(0x100, {1}));
    cycle({0x81});
    ASSERT_EQ(chip.next_tx(), std_frame(0x100, {1}));
    // The new contents arrive between the start of the attempt and its failure. The retry must be
    // built from the registers again and not from a frame kept from the first attempt.
    load(0, std_frame(0x200, {2}));
    chip.tx_done(CanTxResult::kAckError);
    EXPECT_EQ(chip.next_tx(), std_frame(0x200, {2}));
}

// tec and rec are wider than the registers because the bus counter can reach 256, which an 8-bit
// register cannot show.
struct CounterCase {
    const char* name;
    unsigned tec, rec;
    std::uint8_t tec_reg, rec_reg, eflg;
};

class CounterTest : public TransmitTest, public ::testing::WithParamInterface<CounterCase> {};

TEST_P(CounterTest, ErrorRegisters_FollowTheBusCounters_AndErrifOnNewState) {
    const CounterCase& c = GetParam();
    enter(MCP2515_MODE_NORMAL);
    cycle({0x81});
    chip.next_tx();
    // The counters belong to the link and are set before the result is reported, so the chip finds
    // the new values when it handles the failure.
    link.counters = {c.tec, c.rec};
    chip.tx_done(CanTxResult::kAckError);
    EXPECT_EQ(read(MCP2515_TEC), c.tec_reg);
    EXPECT_EQ(read(MCP2515_REC), c.rec_reg);
    EXPECT_EQ(read(MCP2515_EFLG), c.eflg);
    // The ACK error sets MERRF in each case. ERRIF joins it only when the counters moved EFLG away
    // from zero.
    EXPECT_EQ(read(MCP2515_CANINTF), MCP2515_INT_MERR | (c.eflg ? MCP2515_INT_ERR : 0));
    EXPECT_EQ(link.recoveries, c.tec > 255 ? 1 : 0) << "bus-off recovery is automatic";
}

// The values sit on both sides of the limits 96, 128 and 256. Warning sets EWARN 0x01 with TXWAR
// 0x04 or RXWAR 0x02. Passive adds 0x10 for transmit or 0x08 for receive, so TEC 128 gives 0x15.
// At 256 bus-off adds 0x20, giving 0x35, and TEC reads 255.
INSTANTIATE_TEST_SUITE_P(Mcp2515, CounterTest,
                         ::testing::Values(CounterCase{"Active", 8, 95, 8, 95, 0x00},
                                           CounterCase{"TxWarning", 96, 0, 96, 0, 0x05},
                                           CounterCase{"RxWarning", 0, 96, 0, 96, 0x03},
                                           CounterCase{"TxPassive", 128, 0, 128, 0, 0x15},
                                           CounterCase{"RxPassive", 0, 128, 0, 128, 0x0B},
                                           CounterCase{"JustBelowPassive", 127, 127, 127, 127,
                                                       0x07},
                                           CounterCase{"BusOff", 256, 0, 255, 0, 0x35}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransmitTest, Errif_NotSetAgainWhileTheErrorStateStays) {
    enter(MCP2515_MODE_NORMAL);
    cycle({0x81});
    chip.next_tx();
    link.counters = {128, 0};
    chip.tx_done(CanTxResult::kAckError);
    // Clearing the flags makes the second failure visible on its own. MERRF must return with each
    // error, but ERRIF marks a change of state and must stay clear.
    write(MCP2515_CANINTF, 0x00);
    chip.next_tx();
    chip.tx_done(CanTxResult::kAckError);  // an error-passive ACK error: TEC stays at 128
    EXPECT_EQ(read(MCP2515_CANINTF), MCP2515_INT_MERR);
}

TEST_F(TransmitTest, Loopback_FrameReachesOwnRxb0AfterItsFrameTime_NothingOnTheBus) {
    write(MCP2515_RXB0CTRL, 0x60);
    enter(MCP2515_MODE_LOOPBACK);
    load(0, std_frame(0x0C0, {1, 2, 3, 4, 5, 6, 7, 8}));
    cycle({0x81});
    // In loopback the request never reaches the bus side. The chip completes it itself as time is
    // stepped.
    EXPECT_EQ(chip.next_tx(), std::nullopt);
    // 47 + 64 bits at 500 kbit/s.
    step(222 * kMicrosecond - 1);
    EXPECT_EQ(read(MCP2515_CANINTF), 0x00);
    // The step above stops one time unit before the 111 bits at 2 microseconds each have passed.
    // This last unit must complete sending and receiving together.
    step(1);
    EXPECT_EQ(read(MCP2515_CANINTF), MCP2515_INT_TX0 | MCP2515_INT_RX0);
    EXPECT_EQ(ctrl(0), 0x00);
    // The bytes come in register order: SIDH, SIDL, two extended ID bytes, DLC and data. 0x18 is
    // 0x0C0 >> 3.
    EXPECT_EQ(read_rx_buffer(0), (Bytes{0x18, 0x00, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(TransmitTest, Loopback_SeveralBuffers_OneAfterAnotherInPriorityOrder) {
    write(MCP2515_RXB0CTRL, 0x64);  // rollover: both frames kept
    write(MCP2515_RXB1CTRL, 0x60);
    enter(MCP2515_MODE_LOOPBACK);
    load(0, ext_frame(0x1ABCDEF0));
    load(1, std_frame(0x7FF));
    cycle({0x83});
    // At 2 microseconds a bit, the empty standard frame takes 47 bits or 94 microseconds and the
    // extended one 67 bits or 134. TXB1 wins the tie and is done at 94, TXB0 at 228, so steps
    // ending at 134 and 268 see one frame and then both.
    step(67 * 2 * kMicrosecond);  // TXB1's standard frame is through, TXB0's not yet
    EXPECT_EQ(read(MCP2515_CANINTF), MCP2515_INT_TX1 | MCP2515_INT_RX0);
    step(67 * 2 * kMicrosecond);
    // 0x0F is both receive flags and the flags of TXB0 and TXB1.
    EXPECT_EQ(read(MCP2515_CANINTF), 0x0F);
    EXPECT_EQ(read(MCP2515_RXB0SIDH), 0xFF);
    // The extended frame came second and rolled over. Its SIDH is the top eight ID bits,
    // 0x1ABCDEF0 >> 21 = 0xD5, while 0x7FF >> 3 gives the 0xFF in RXB0.
    EXPECT_EQ(read(MCP2515_RXB1SIDH), 0xD5);
}

}  // namespace
}  // namespace nimbo::test
