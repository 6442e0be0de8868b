// The MCP2515 driver against the chip model on the recording fake's SSI2: set-up, modes, flags
// and frames as the chip sees them.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "CAN.h"
#include "MCP2515.h"
#include "MCP2515_Regs.h"
#include "ROM_Api.h"
#include "sim/devices/mcp2515.h"
#include "tests/fakes/rom_fake.h"

namespace nimbo::test {
namespace {

using fake::rom;
using Bytes = std::vector<std::uint8_t>;

// A bit mask for port A, not a pin number: 0x08 is bit 3. It serves as both the pin argument and
// the mask in ROM_GPIOPinWrite.
constexpr uint8 kCsPin = 0x08;
// Row 11 of the driver's bit rate table gives 500 kbit/s, as the rate cases below check.
constexpr uint8 kBridgeRow = 11;

class FakeLink : public CanBusLink {
  public:
    // Nothing is sent on its own when a frame becomes pending; a test takes the frame with
    // next_tx() and ends it with tx_done().
    void tx_pending() override {}
    const CanErrorCounters& errors() const override { return counters; }
    CanErrorCounters counters;
};

// Joins the driver to the chip model through the recording fake, so a test can act through driver
// calls and check the result inside the chip, or put a frame on the bus side and read it through
// the driver.
class DriverWithChip : public fake::RomFakeTest {
  protected:
    void SetUp() override {
        RomFakeTest::SetUp();
        rom().attach_spi(&chip, kCsPin);
        chip.attach(&link);
        // Each byte takes 0.8 us at 10 Mbit/s, so the chip's start-up window after RESET passes
        // while the driver polls CANSTAT.
        rom().on_call = [this](const fake::RomCall& c) {
            // Only a put moves simulated time; busy polls and gets cost none. A three-byte CANSTAT
            // read therefore takes 2.4 us. Without this step the clock would stand still during
            // MCP2515_Init and the start-up window would not end.
            if (c.name == "ROM_SSIDataPut") {
                queue.run_until(queue.now() + 800 * kNanosecond);
            }
        };
        queue.run_until(kMillisecond);  // past power-on
    }

    // One chip-select cycle through the same ROM operations the driver uses.
    Bytes raw_cycle(const Bytes& in) {
        // Returns one MISO byte for each byte sent. There is no busy poll here: the get follows
        // the put directly. The puts still pass through the on_call hook, so a raw cycle also
        // costs 0.8 us per byte.
        Bytes out;
        ROM_GPIOPinWrite(GPIO_PORTA_BASE, kCsPin, 0x00);
        for (std::uint8_t b : in) {
            uint32 v = 0;
            ROM_SSIDataPut(SSI2_BASE, b);
            ROM_SSIDataGet(SSI2_BASE, &v);
            out.push_back(static_cast<std::uint8_t>(v));
        }
        ROM_GPIOPinWrite(GPIO_PORTA_BASE, kCsPin, 0xFF);
        return out;
    }

    // Init leaves the chip in configuration mode and Enable takes it to normal mode, so the order
    // matters. Tests that exchange frames call this first.
    void bring_up(uint8 row = kBridgeRow) {
        MCP2515_Init(kCsPin, row);
        MCP2515_Enable(kCsPin);
    }

    // Must stay declared before chip: members are built in declaration order, and chip is
    // constructed from queue.
    EventQueue queue;
    Mcp2515 chip{queue};
    FakeLink link;
};

// A row index for MCP2515_Init and the rate expected from it, in bit/s.
struct RowCase {
    uint8 row;
    double rate;
};

class BitRateRowTest : public DriverWithChip, public ::testing::WithParamInterface<RowCase> {};

// The rate is checked twice because the mode differs: nominal_bit_rate() while still in
// configuration mode, bit_rate() once Enable has put the chip on the bus. The tolerance is 0.1 %,
// so row 11 may be off by 500 bit/s.
TEST_P(BitRateRowTest, Init_Row_GivesTheTableRateInTheChip) {
    const auto [row, rate] = GetParam();
    MCP2515_Init(kCsPin, row);
    EXPECT_EQ(chip.mode(), MCP2515_MODE_CONFIG);
    EXPECT_NEAR(chip.nominal_bit_rate(), rate, rate * 0.001);
    MCP2515_Enable(kCsPin);
    EXPECT_NEAR(chip.bit_rate(), rate, rate * 0.001) << "the timing is valid for the bus";
}

// The rates do not rise steadily with the row: row 3 is 83.333 kbit/s, between 20 and 40. Keep
// each rate with its row number rather than sorting the list.
INSTANTIATE_TEST_SUITE_P(MCP2515, BitRateRowTest,
                         ::testing::Values(RowCase{0, 5e3}, RowCase{1, 10e3}, RowCase{2, 20e3},
                                           RowCase{3, 83.333e3}, RowCase{4, 40e3}, RowCase{5, 50e3},
                                           RowCase{6, 80e3}, RowCase{7, 100e3}, RowCase{8, 125e3},
                                           RowCase{9, 200e3}, RowCase{10, 250e3},
                                           RowCase{11, 500e3}, RowCase{12, 1000e3}));

TEST_F(DriverWithChip, Init_PollsCanstatThroughTheStartupWindow_UntilConfigurationMode) {
    MCP2515_Init(kCsPin, kBridgeRow);
    const auto& cycles = rom().spi_cycles();
    ASSERT_GE(cycles.size(), 3u);
    EXPECT_EQ(cycles[0].mosi, (Bytes{0xC0}));
    std::size_t polls = 0;
    std::size_t i = 1;
    // Each poll is READ, the CANSTAT address and a dummy byte that clocks the answer out, so the
    // answer is miso[2]. The loop stops at the first cycle that is anything else, leaving i one
    // past the last poll.
    for (; i < cycles.size() && cycles[i].mosi == Bytes{0x03, 0x0E, 0x00}; ++i) {
        ++polls;
    }
    ASSERT_GE(polls, 2u) << "the chip holds still for 8 us after RESET";
    // The last poll is left out because it is the one that ends the wait. With two polls i is 3:
    // this loop checks cycle 1, and the line after it expects configuration mode (0x80) from cycle
    // 2.
    for (std::size_t p = 1; p < i - 1; ++p) {
        EXPECT_EQ(cycles[p].miso[2], 0xFF) << "poll " << p << " inside the window";
    }
    EXPECT_EQ(cycles[i - 1].miso[2], 0x80);
    EXPECT_EQ(chip.peek(MCP2515_RXB0CTRL), 0x66) << "filters off, rollover (BUKT1 follows BUKT)";
    EXPECT_EQ(chip.peek(MCP2515_RXB1CTRL), 0x60);
}

TEST_F(DriverWithChip, InitAndEnable_NormalMode_NoInterruptEnabled) {
    bring_up();
    EXPECT_EQ(chip.mode(), MCP2515_MODE_NORMAL);
    EXPECT_EQ(chip.peek(MCP2515_CANINTE), 0x00);
    chip.rx(CanFrame{0x0A0, false, false, 1, {0x4E}});
    EXPECT_TRUE(chip.int_pin()) << "the INT pin stays high";
    // CANIntStatus reports only flags whose interrupt is enabled, so it reads zero here, while
    // CANStatusGet still shows the received frame.
    EXPECT_EQ(MCP2515_CANIntStatus(kCsPin), 0x00);
    EXPECT_EQ(MCP2515_CANStatusGet(kCsPin) & MCP2515_STATUS_RX0IF, MCP2515_STATUS_RX0IF);
}

TEST_F(DriverWithChip, InitAgainAfterTraffic_ResetsTheChipToTheNewRow) {
    bring_up();
    chip.rx(CanFrame{0x0A0, false, false, 1, {0x4E}});
    // Called straight from normal mode with a receive flag pending. The cleared CANINTF and the
    // new rate show that nothing of the earlier set-up survives.
    MCP2515_Init(kCsPin, 3);
    EXPECT_EQ(chip.mode(), MCP2515_MODE_CONFIG);
    EXPECT_EQ(chip.peek(MCP2515_CANINTF), 0x00);
    EXPECT_NEAR(chip.nominal_bit_rate(), 83.333e3, 83.333);
}

TEST_F(DriverWithChip, Disable_RequestsSleep_ChipLeavesTheBus) {
    bring_up();
    MCP2515_Disable(kCsPin);
    // The mode is read from the model rather than through the driver, which proves that the
    // request took effect in the chip.
    EXPECT_EQ(chip.mode(), MCP2515_MODE_SLEEP);
    EXPECT_FALSE(chip.on_bus());
}

TEST_F(DriverWithChip, IntEnableClearStatus_ChangeOnlyTheNamedBits) {
    bring_up();
    MCP2515_CANIntEnable(kCsPin, MCP2515_INT_RX0 | MCP2515_INT_RX1);
    MCP2515_CANIntDisable(kCsPin, MCP2515_INT_RX1);
    EXPECT_EQ(chip.peek(MCP2515_CANINTE), MCP2515_INT_RX0);
    chip.rx(CanFrame{0x0A0, false, false, 0, {}});
    chip.rx(CanFrame{0x0A1, false, false, 0, {}});  // rolls over into RXB1
    EXPECT_FALSE(chip.int_pin());
    // Both receive flags are set but only RX0 is enabled, so the interrupt status holds RX0 alone
    // while the status below holds both.
    EXPECT_EQ(MCP2515_CANIntStatus(kCsPin), MCP2515_INT_RX0);
    EXPECT_EQ(MCP2515_CANStatusGet(kCsPin), MCP2515_STATUS_RX0IF | MCP2515_STATUS_RX1IF);
    // The INT pin goes high again although the RX1 flag stays set, because a flag with its
    // interrupt disabled does not hold the pin low.
    MCP2515_CANIntClear(kCsPin, MCP2515_INT_RX0);
    EXPECT_TRUE(chip.int_pin());
    EXPECT_EQ(chip.peek(MCP2515_CANINTF), MCP2515_INT_RX1);
}

// A record with its own data bytes.
struct Message {
    strCANMsgObject msg{};
    std::array<uint8, 8> data{};

    // Points the record at this object's own array, so the record is valid only as long as the
    // Message lives.
    Message(uint32 id, uint32 flags, uint32 len, std::array<uint8, 8> bytes = {}) : data(bytes) {
        msg.ui32MsgID = id;
        msg.ui32Flags = flags;
        msg.ui32MsgLen = len;
        msg.pui8MsgData = data.data();
    }
    // A default copy would keep pui8MsgData pointing into the source's array. Going through the
    // main constructor points it at the copy's own bytes. ui32MsgIDMask is not carried over.
    Message(const Message& o)
        : Message(o.msg.ui32MsgID, o.msg.ui32Flags, o.msg.ui32MsgLen, o.data) {}
};

constexpr uint32 kExt = MSG_OBJ_EXTENDED_ID;
constexpr uint32 kRemote = MSG_OBJ_REMOTE_FRAME;

// The record given to the driver, the transmit buffer (0 to 2) it goes through, and the frame the
// bus should then see.
struct SendCase {
    const char* name;
    uint8 buffer;
    Message message;
    CanFrame frame;
};

class SendTest : public DriverWithChip, public ::testing::WithParamInterface<SendCase> {};

TEST_P(SendTest, MessageSet_ChipOffersTheFrameToTheBus) {
    const SendCase& c = GetParam();
    bring_up();
    // The parameter is const and MessageSet is given a pointer to a mutable record, so the test
    // works on a copy.
    Message m = c.message;
    MCP2515_CANMessageSet(kCsPin, c.buffer, &m.msg);
    EXPECT_EQ(chip.next_tx(), c.frame);
    chip.tx_done(CanTxResult::kOk);
    // The transmit flags sit two bits apart in the status byte, so buffer 2 shifts the TX0 flag
    // left by 4. The exact comparison also requires every other status bit to be clear.
    EXPECT_EQ(MCP2515_CANStatusGet(kCsPin), MCP2515_STATUS_TX0IF << (2 * c.buffer));
}

// Identifier bits beyond the format's width are dropped: standard 0x800 is bit 11 and goes out as
// 0, and extended 0xFFFFFFFF goes out as 0x1FFFFFFF. Remote frames keep their length but carry no
// data. Bit 18 is the lowest of the 11 identifier bits that an extended frame sends first.
INSTANTIATE_TEST_SUITE_P(
    MCP2515, SendTest,
    ::testing::Values(
        SendCase{"BridgeFrame", 0, Message(0x0C0, 0, 8, {'E', 'x', 't', 'e', 'r', 'n', 'a', 'l'}),
                 CanFrame{0x0C0, false, false, 8, {'E', 'x', 't', 'e', 'r', 'n', 'a', 'l'}}},
        SendCase{"ExtendedOnTxb1", 1, Message(0x12345678, kExt, 2, {0x01, 0x02}),
                 CanFrame{0x12345678, true, false, 2, {0x01, 0x02}}},
        SendCase{"StandardRemoteOnTxb2", 2, Message(0x123, kRemote, 8, {1, 2, 3, 4, 5, 6, 7, 8}),
                 CanFrame{0x123, false, true, 8, {}}},
        SendCase{"ExtendedRemote", 0, Message(0x1FFFFFFF, kExt | kRemote, 0),
                 CanFrame{0x1FFFFFFF, true, true, 0, {}}},
        SendCase{"StandardTopBitsDropped", 0, Message(0x800, 0, 0),
                 CanFrame{0, false, false, 0, {}}},
        SendCase{"ExtendedTopBitsDropped", 1, Message(0xFFFFFFFF, kExt, 1, {0x5A}),
                 CanFrame{0x1FFFFFFF, true, false, 1, {0x5A}}},
        SendCase{"ExtendedBit18", 2, Message(0x40000, kExt, 0),
                 CanFrame{0x40000, true, false, 0, {}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The frame put on the bus, then the identifier, flags, length and data the record must hold after
// the read.
struct ReceiveCase {
    const char* name;
    CanFrame frame;
    uint32 id, flags, len;
    std::array<uint8, 8> data;
};

class ReceiveTest : public DriverWithChip, public ::testing::WithParamInterface<ReceiveCase> {};

TEST_P(ReceiveTest, MessageGet_FrameFromTheBus_FillsTheRecord) {
    const ReceiveCase& c = GetParam();
    bring_up();
    chip.rx(c.frame);
    // The record starts with stale flags and 0xEE bytes so that anything MessageGet fails to
    // overwrite shows up. The mask and the data pointer, in contrast, must come back unchanged.
    Message m(0, MSG_OBJ_RX_INT_ENABLE | MSG_OBJ_USE_ID_FILTER, 0,
              {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE});
    m.msg.ui32MsgIDMask = 0x1234;
    MCP2515_CANMessageGet(kCsPin, 0, &m.msg);
    EXPECT_EQ(m.msg.ui32MsgID, c.id);
    EXPECT_EQ(m.msg.ui32Flags, c.flags);
    EXPECT_EQ(m.msg.ui32MsgLen, c.len);
    // Covers all eight bytes: those past the frame's length must be zeroed. The six-byte bridge
    // frame ends in 0, 0 and not 0xEE, 0xEE.
    EXPECT_EQ(m.data, c.data);
    EXPECT_EQ(m.msg.ui32MsgIDMask, 0x1234u);
    EXPECT_EQ(m.msg.pui8MsgData, m.data.data());
    EXPECT_EQ(chip.peek(MCP2515_CANINTF), 0x00) << "READ RX BUFFER freed the buffer";
}

// A length code of 15 is reported as 15 although only eight data bytes exist, so ui32MsgLen can
// exceed the size of the data array.
INSTANTIATE_TEST_SUITE_P(
    MCP2515, ReceiveTest,
    ::testing::Values(
        ReceiveCase{"BridgeFrame",
                    CanFrame{0x0A0, false, false, 6, {'N', 'a', 't', 'i', 'v', 'e'}},
                    0x0A0,
                    0,
                    6,
                    {'N', 'a', 't', 'i', 'v', 'e', 0, 0}},
        ReceiveCase{"StandardRemote", CanFrame{0x7FF, false, true, 4, {}}, 0x7FF, kRemote, 4, {}},
        ReceiveCase{
            "Extended", CanFrame{0x0ABCDEF1, true, false, 1, {0x99}}, 0x0ABCDEF1, kExt, 1, {0x99}},
        ReceiveCase{"ExtendedRemote",
                    CanFrame{0x1FFFFFFF, true, true, 0, {}},
                    0x1FFFFFFF,
                    kExt | kRemote,
                    0,
                    {}},
        ReceiveCase{"LengthCodeFifteen",
                    CanFrame{0x001, false, false, 15, {1, 2, 3, 4, 5, 6, 7, 8}},
                    0x001,
                    0,
                    15,
                    {1, 2, 3, 4, 5, 6, 7, 8}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriverWithChip, MessageGet_SecondFrameWhileRxb0Full_WaitsInRxb1) {
    bring_up();
    chip.rx(CanFrame{0x100, false, false, 1, {0x01}});
    chip.rx(CanFrame{0x200, false, false, 1, {0x02}});
    Message m(0, 0, 0);
    // RXB1 is read first to show that the buffer argument picks the buffer and that freeing one
    // leaves the other's flag and frame alone.
    MCP2515_CANMessageGet(kCsPin, 1, &m.msg);
    EXPECT_EQ(m.msg.ui32MsgID, 0x200u);
    EXPECT_EQ(MCP2515_CANStatusGet(kCsPin), MCP2515_STATUS_RX0IF);
    MCP2515_CANMessageGet(kCsPin, 0, &m.msg);
    EXPECT_EQ(m.msg.ui32MsgID, 0x100u);
    EXPECT_EQ(MCP2515_CANStatusGet(kCsPin), 0x00);
}

// Loopback: frames go from a transmit buffer to the chip's own RXB0.
class LoopbackTest : public DriverWithChip {
  protected:
    void SetUp() override {
        DriverWithChip::SetUp();
        bring_up();
        // WRITE replaces the whole of CANCTRL, so the bits outside the mode field become zero.
        // This has to follow bring_up(), whose Enable call selects normal mode.
        raw_cycle({MCP2515_INSTR_WRITE, MCP2515_CANCTRL,
                   MCP2515_MODE_LOOPBACK << MCP2515_CANCTRL_REQOP_POS});
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no round trip runs in
        // the wrong mode.
        ASSERT_EQ(chip.mode(), MCP2515_MODE_LOOPBACK);
    }

    // Sends `sent` through `buffer` and reads it back from RXB0.
    void round_trip(const Message& sent, uint8 buffer) {
        // The identifier must fit its format and the flags may only be kExt and kRemote; otherwise
        // what is read back cannot equal what was sent.
        Message out = sent;
        MCP2515_CANMessageSet(kCsPin, buffer, &out.msg);
        // One millisecond is 500 bit times at 500 kbit/s, well over the roughly 160 bits of the
        // longest stuffed frame.
        queue.run_until(queue.now() + kMillisecond);
        // The assertion leaves only this helper; the calling loop goes on with its next frame.
        ASSERT_EQ(MCP2515_CANStatusGet(kCsPin) & MCP2515_STATUS_RX0IF, MCP2515_STATUS_RX0IF)
            << "id 0x" << std::hex << sent.msg.ui32MsgID;
        Message in(0xFFFFFFFF, 0x0A, 0, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE});
        // Reading also frees RXB0. Without it the next frame of a loop would roll over into RXB1
        // and this check would see the old one.
        MCP2515_CANMessageGet(kCsPin, 0, &in.msg);
        const bool remote = sent.msg.ui32Flags & kRemote;
        // The qualified name is needed because the Message struct above hides the GoogleTest class
        // here.
        SCOPED_TRACE(::testing::Message() << "id 0x" << std::hex << sent.msg.ui32MsgID
                                          << " flags 0x" << sent.msg.ui32Flags);
        EXPECT_EQ(in.msg.ui32MsgID, sent.msg.ui32MsgID);
        EXPECT_EQ(in.msg.ui32Flags, sent.msg.ui32Flags);
        EXPECT_EQ(in.msg.ui32MsgLen, sent.msg.ui32MsgLen);
        for (unsigned i = 0; i < 8; ++i) {
            // A remote frame must read back as eight zeros, and a data frame as zeros past its
            // length: with length 3, bytes 3 to 7 are zero.
            const uint8 expected = !remote && i < sent.msg.ui32MsgLen ? sent.data[i] : 0x00;
            EXPECT_EQ(in.data[i], expected) << "data byte " << i;
        }
    }
};

TEST_F(LoopbackTest, MessageSetThenGet_EveryStandardIdentifier_ReadsBackTheSame) {
    for (uint32 id = 0; id <= 0x7FF; ++id) {
        // Lengths run through 0 to 8 and buffers through 0 to 2 as the identifier rises.
        // Identifier 10, for example, sends one byte, 70, through buffer 1.
        const uint32 len = id % 9;
        std::array<uint8, 8> data{};
        for (unsigned i = 0; i < 8; ++i) {
            data[i] = static_cast<uint8>(id * 7 + i * 31);
        }
        round_trip(Message(id, 0, len, data), static_cast<uint8>(id % 3));
    }
}

TEST_F(LoopbackTest, MessageSetThenGet_ExtendedIdentifiersAcrossTheRange_ReadBackTheSame) {
    // Besides the extremes and alternating patterns, the last two values fill only the low 11 bits
    // and only the bits above them. With the loop below this makes 65 identifiers.
    std::vector<uint32> ids = {0x00000000, 0x1FFFFFFF, 0x15555555, 0x0AAAAAAA,
                               0x12345678, 0x000007FF, 0x1FFFF800};
    for (unsigned bit = 0; bit < 29; ++bit) {
        ids.push_back(1u << bit);                   // each bit alone
        ids.push_back(0x1FFFFFFFu & ~(1u << bit));  // each bit missing
    }
    for (std::size_t n = 0; n < ids.size(); ++n) {
        round_trip(Message(ids[n], kExt, 8, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}),
                   static_cast<uint8>(n % 3));
    }
}

TEST_F(LoopbackTest, MessageSetThenGet_RemoteFrames_KeepFlagAndLengthWithoutData) {
    // The list's elements are copied into the vector, which relies on Message's copy constructor
    // to re-point each record. Some frames carry data bytes on purpose, to show that they are not
    // sent. The last one puts 0x0C0 in the top 11 of the 29 identifier bits, giving 0x03000000.
    const std::vector<Message> frames = {
        Message(0x000, kRemote, 0),
        Message(0x7FF, kRemote, 8, {1, 2, 3}),
        Message(0x123, kRemote, 3, {9, 9}),
        Message(0x00000000, kExt | kRemote, 0),
        Message(0x1FFFFFFF, kExt | kRemote, 8, {7}),
        Message(0x0C0 << 18, kExt | kRemote, 5),
    };
    for (std::size_t n = 0; n < frames.size(); ++n) {
        round_trip(frames[n], static_cast<uint8>(n % 3));
    }
}

}  // namespace
}  // namespace nimbo::test
