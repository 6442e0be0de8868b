// SPI instructions as byte streams: what goes in on SI and what comes out on SO.
#include <string>

#include "sim/core/errors.h"
#include "tests/model/mcp2515/chip_fixture.h"

namespace nimbo::test {
namespace {

// Drives the chip through raw SPI byte streams and compares the bytes on SO and the registers left
// behind. The fixture leaves the chip in configuration mode past its start-up window; a test then
// sends the instruction under test and uses peek() to see registers without another SPI cycle.
// Receive cases set filters first, enter normal mode and hand frames to rx(). The start-up suite
// builds its own chip, because it needs the window that the fixture skips.
TEST_F(ChipTest, Read_AutoIncrements_AndSoIsHighDuringInstructionAndAddress) {
    cycle({0x02, 0x36, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
    // Ten bytes are clocked after the address, but the write filled eight, 0x36 to 0x3D. The
    // address runs on to 0x3E and 0x3F, where CANSTAT and CANCTRL are mirrored, so the last two
    // answers are their reset values 0x80 and 0x87.
    EXPECT_EQ(cycle({0x03, 0x36, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
              (Bytes{0xFF, 0xFF, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x80, 0x87}));
}

// Even forms start at a buffer's SIDH register and odd forms at its first data byte: 0x40 starts
// at 0x31 and 0x41 at 0x36. The next buffer lies 0x10 higher.
struct BufferInstruction {
    std::uint8_t instruction;
    std::uint8_t first_address;
};

class LoadTxBufferTest : public ChipTest,
                         public ::testing::WithParamInterface<BufferInstruction> {};

TEST_P(LoadTxBufferTest, LoadTxBuffer_WritesFromItsStartRegister) {
    const auto [instruction, first] = GetParam();
    // LOAD TX BUFFER has no address byte, so both bytes after the instruction are already data.
    // 0xA3 sets none of the bits that SIDL leaves unimplemented, so it reads back whole there too.
    EXPECT_EQ(cycle({instruction, 0xA1, 0xA3}), (Bytes{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(chip.peek(first), 0xA1);
    EXPECT_EQ(chip.peek(first + 1), 0xA3);
    EXPECT_EQ(chip.peek(first - 1), 0x00);  // nothing written before it
}

INSTANTIATE_TEST_SUITE_P(
    Mcp2515, LoadTxBufferTest,
    ::testing::Values(BufferInstruction{0x40, 0x31}, BufferInstruction{0x41, 0x36},
                      BufferInstruction{0x42, 0x41}, BufferInstruction{0x43, 0x46},
                      BufferInstruction{0x44, 0x51}, BufferInstruction{0x45, 0x56}));

// The instruction names both buffer and start: 0x90 and 0x92 read RXB0 from SIDH and from D0, and
// 0x94 and 0x96 do the same for RXB1.
struct RxBufferInstruction {
    std::uint8_t instruction;
    Bytes answer;          // two bytes from the start register
    std::uint8_t cleared;  // RXnIF cleared at CS rise
};

class ReadRxBufferTest : public ChipTest,
                         public ::testing::WithParamInterface<RxBufferInstruction> {};

TEST_P(ReadRxBufferTest, ReadRxBuffer_ReadsFromItsStartRegisterAndClearsItsFlag) {
    const RxBufferInstruction& c = GetParam();
    write(MCP2515_RXB0CTRL, 0x64);  // filters off, rollover
    enter(MCP2515_MODE_NORMAL);
    chip.rx(std_frame(0x0C0, {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17}));
    // 0x12345678 gives SIDH 0x91 from bits 28..21. Bits 20..18 are 5, which makes SIDL 0xA0, and
    // EXIDE adds 0x08 for 0xA8.
    chip.rx(ext_frame(0x12345678, {0x20, 0x21}));  // rolls into RXB1
    ASSERT_EQ(chip.peek(MCP2515_CANINTF), 0x03);
    Bytes out = cycle({c.instruction, 0, 0});
    EXPECT_EQ(Bytes(out.begin() + 1, out.end()), c.answer);
    // Chip select has risen by now, so the flag of the buffer read is gone and the other must
    // remain: after 0x94 the value is 0x03 & ~0x02 = 0x01.
    EXPECT_EQ(chip.peek(MCP2515_CANINTF), 0x03 & ~c.cleared);
}

INSTANTIATE_TEST_SUITE_P(Mcp2515, ReadRxBufferTest,
                         ::testing::Values(RxBufferInstruction{0x90, {0x18, 0x00}, 0x01},
                                           RxBufferInstruction{0x92, {0x10, 0x11}, 0x01},
                                           RxBufferInstruction{0x94, {0x91, 0xA8}, 0x02},
                                           RxBufferInstruction{0x96, {0x20, 0x21}, 0x02}));

struct RtsCase {
    std::uint8_t instruction;
    unsigned requested;  // bit n: TXBn
};

class RtsTest : public ChipTest, public ::testing::WithParamInterface<RtsCase> {};

// RTS carries one request bit per buffer in its low three bits, so 0x83 requests TXB0 and TXB1 and
// 0x80 requests none. The chip stays in configuration mode and sends nothing, which leaves TXREQ
// set for txreq() to see.
TEST_P(RtsTest, Rts_SetsTxreqOfTheNamedBuffers) {
    const auto [instruction, requested] = GetParam();
    cycle({instruction});
    for (unsigned b = 0; b < 3; ++b) {
        EXPECT_EQ(txreq(b) != 0, ((requested >> b) & 1) != 0) << "TXB" << b;
    }
}

INSTANTIATE_TEST_SUITE_P(Mcp2515, RtsTest,
                         ::testing::Values(RtsCase{0x80, 0}, RtsCase{0x81, 1}, RtsCase{0x82, 2},
                                           RtsCase{0x84, 4}, RtsCase{0x83, 3}, RtsCase{0x87, 7}));

// Bits 0 and 1 of the status byte are RX0IF and RX1IF; then each transmit buffer has its TXREQ
// followed by its TXnIF. TX1IF is 0x08 in CANINTF but shows as 0x20 here.
struct StatusCase {
    const char* name;
    std::uint8_t canintf;
    unsigned pending;  // bit n: TXBn.TXREQ
    std::uint8_t status;
};

class ReadStatusTest : public ChipTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ReadStatusTest, ReadStatus_ReportsFlagsAndRequests_RepeatedWhileClocked) {
    const StatusCase& c = GetParam();
    // Writing the flags straight into CANINTF saves any bus traffic. WAKIF in 0xE0 and 0xFF wakes
    // nothing, because the chip is not asleep.
    write(MCP2515_CANINTF, c.canintf);
    for (unsigned b = 0; b < 3; ++b) {
        if ((c.pending >> b) & 1) {
            write(static_cast<std::uint8_t>(MCP2515_TXB0CTRL + 0x10 * b), MCP2515_TXBCTRL_TXREQ);
        }
    }
    EXPECT_EQ(cycle({0xA0, 0, 0, 0}), (Bytes{0xFF, c.status, c.status, c.status}));
}

INSTANTIATE_TEST_SUITE_P(
    Mcp2515, ReadStatusTest,
    ::testing::Values(StatusCase{"Nothing", 0x00, 0, 0x00}, StatusCase{"Rx0", 0x01, 0, 0x01},
                      StatusCase{"Rx1", 0x02, 0, 0x02}, StatusCase{"Tx0Request", 0x00, 1, 0x04},
                      StatusCase{"Tx0Flag", 0x04, 0, 0x08}, StatusCase{"Tx1Request", 0x00, 2, 0x10},
                      StatusCase{"Tx1Flag", 0x08, 0, 0x20}, StatusCase{"Tx2Request", 0x00, 4, 0x40},
                      StatusCase{"Tx2Flag", 0x10, 0, 0x80},
                      StatusCase{"OtherFlagsNotShown", 0xE0, 0, 0x00},
                      StatusCase{"Everything", 0xFF, 7, 0xFF}),
    [](const auto& info) { return std::string(info.param.name); });

// Status bits 7..6 tell which buffers are full, bits 4..3 the frame type (remote 0x08, extended
// 0x10) and bits 2..0 the filter. Codes 6 and 7 are RXF0 and RXF1 after a rollover: 0x9E is RXB1
// (0x80), extended remote (0x18) and code 6.
struct RxStatusCase {
    const char* name;
    std::uint8_t rxb0ctrl;
    std::uint8_t rxb1ctrl;
    std::vector<CanFrame> frames;
    bool empty_rxb0_first;  // read RXB0 out before asking
    std::uint8_t status;
};

class RxStatusTest : public ChipTest, public ::testing::WithParamInterface<RxStatusCase> {};

TEST_P(RxStatusTest, RxStatus_DescribesTheBuffersAndTheFirstFrame) {
    const RxStatusCase& c = GetParam();
    // RXF1 takes standard 0x100 through RXM0 (all 11 bits); RXF0 matches nothing sent here.
    write(0x00, 0xFF);
    write(0x01, 0xE0);
    write(0x04, 0x20);
    write(0x20, 0xFF);
    write(0x21, 0xE0);
    write(MCP2515_RXB0CTRL, c.rxb0ctrl);
    write(MCP2515_RXB1CTRL, c.rxb1ctrl);
    // Filter and mask registers can be written only in configuration mode, so the mode change has
    // to follow them and precede the first frame.
    enter(MCP2515_MODE_NORMAL);
    for (const CanFrame& f : c.frames) {
        chip.rx(f);
    }
    // With both buffers full the status describes RXB0. Reading RXB0 out clears RX0IF, so the
    // answer turns to the frame that rolled into RXB1.
    if (c.empty_rxb0_first) {
        read_rx_buffer(0);
    }
    EXPECT_EQ(cycle({0xB0, 0, 0}), (Bytes{0xFF, c.status, c.status}));
}

INSTANTIATE_TEST_SUITE_P(
    Mcp2515, RxStatusTest,
    ::testing::Values(
        RxStatusCase{"NoFrame", 0x60, 0x60, {}, false, 0x00},
        RxStatusCase{"StandardData", 0x60, 0x60, {std_frame(0x7FF, {1})}, false, 0x40},
        RxStatusCase{"StandardRemote", 0x60, 0x60, {std_frame(0x7FF, {}, true)}, false, 0x48},
        RxStatusCase{"ExtendedData", 0x60, 0x60, {ext_frame(0x1FFFFFFF, {1})}, false, 0x50},
        RxStatusCase{"ExtendedRemote", 0x60, 0x60, {ext_frame(1, {}, true)}, false, 0x58},
        RxStatusCase{"ThroughRxf1", 0x00, 0x00, {std_frame(0x100)}, false, 0x41},
        RxStatusCase{"OnlyRxb1ThroughItsFilters", 0x00, 0x60, {std_frame(0x101)}, false, 0x82},
        RxStatusCase{"BothFullDescribesRxb0",
                     0x64,
                     0x60,
                     {std_frame(0x10), ext_frame(0x20, {}, true)},
                     false,
                     0xC0},
        RxStatusCase{"RolledOverThroughRxf0",
                     0x64,
                     0x60,
                     {std_frame(0x10), ext_frame(0x20, {}, true)},
                     true,
                     0x9E},
        RxStatusCase{"RolledOverThroughRxf1",
                     0x04,
                     0x60,
                     {std_frame(0x100), std_frame(0x100, {}, true)},
                     true,
                     0x8F}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadStream {
    const char* name;
    Bytes bytes;
    const char* names;  // part of the message
};

class BadStreamTest : public ChipTest, public ::testing::WithParamInterface<BadStream> {};

TEST_P(BadStreamTest, Stream_NotModelled_IsEmulatorLimitNamingIt) {
    const BadStream& c = GetParam();
    // Chip select is driven by hand because the exception ends the stream at the offending byte,
    // before the cycle could be closed.
    chip.chip_select(true);
    try {
        // Leading bytes may be valid. In ReadPast7F the first 0x00 reads address 0x7F, and the
        // second asks for the address after it.
        for (std::uint8_t b : c.bytes) {
            chip.transfer(b);
        }
        FAIL() << "no EmulatorLimit";
    } catch (const EmulatorLimit& e) {
        EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("MCP2515"), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Mcp2515, BadStreamTest,
    ::testing::Values(
        BadStream{"UnknownInstruction", {0x01}, "0x01"}, BadStream{"RtsWithBit3", {0x88}, "0x88"},
        BadStream{"LoadTxBufferSix", {0x46}, "0x46"},
        BadStream{"ReadRxBufferOddForm", {0x91}, "0x91"},
        BadStream{"ReadAddressAbove7F", {0x03, 0x80}, "0x80"},
        BadStream{"BitModifyAddressAbove7F", {0x05, 0xFF}, "0xFF"},
        BadStream{"ReadPast7F", {0x03, 0x7F, 0x00, 0x00}, "past address 0x7F"},
        BadStream{"WritePast7F", {0x02, 0x7F, 0x87, 0x00}, "past address 0x7F"},
        BadStream{"ByteAfterRts", {0x81, 0x00}, "after a complete"},
        BadStream{"ByteAfterBitModify", {0x05, 0x2B, 0xFF, 0xFF, 0x00}, "after a complete"}),
    [](const auto& info) { return std::string(info.param.name); });

// 0x7F mirrors CANCTRL, hence the reset value 0x87. Together with ReadPast7F this fixes the
// boundary: the top address answers, and the limit starts one byte later.
TEST_F(ChipTest, Read_LastRegister_Answers) {
    EXPECT_EQ(cycle({0x03, 0x7F, 0x00}), (Bytes{0xFF, 0xFF, 0x87}));
}

// 128 cycles last 8 us at 16 MHz and 16 us at 8 MHz. The 16 MHz cases sit 1 ns before the end and
// exactly on it, so the chip has to answer at the end itself.
struct StartupCase {
    std::uint32_t osc_hz;
    SimTime after_reset;
    bool ready;
};

class StartupTest : public ::testing::TestWithParam<StartupCase> {};

TEST_P(StartupTest, Reset_StartupTimer_IgnoresSpiFor128OscillatorCycles) {
    const auto [osc, after, ready] = GetParam();
    EventQueue queue;
    Mcp2515 chip(queue, osc);
    auto cycle = [&](const Bytes& in) { return spi_cycle(chip, in); };
    // Power-on opens the same window as RESET.
    queue.run_until(after);
    EXPECT_EQ(cycle({0x03, 0x0E, 0x00})[2], ready ? 0x80 : 0xFF);
    queue.run_until(queue.now() + kMillisecond);
    cycle({0xC0, 0x02, 0x2B, 0xFF});  // the rest of the RESET cycle is ignored
    const SimTime reset_at = queue.now();
    queue.run_until(reset_at + after);
    // This write reaches CANINTE if the window is over and is dropped if not. The read a full
    // millisecond after RESET tells the two apart without being blocked itself.
    cycle({0x02, 0x2B, 0x01});
    EXPECT_EQ(chip.starting_up(), !ready);
    queue.run_until(reset_at + kMillisecond);
    EXPECT_EQ(cycle({0x03, 0x2B, 0x00})[2], ready ? 0x01 : 0x00);
}

INSTANTIATE_TEST_SUITE_P(Mcp2515, StartupTest,
                         ::testing::Values(StartupCase{16'000'000, 7'999 * kNanosecond, false},
                                           StartupCase{16'000'000, 8 * kMicrosecond, true},
                                           StartupCase{8'000'000, 15 * kMicrosecond, false},
                                           StartupCase{8'000'000, 16 * kMicrosecond, true}));

struct FaultCase {
    Mcp2515::SoFault fault;
    std::uint8_t reads;
};

class SoFaultTest : public ChipTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(SoFaultTest, SoFault_AnswersAreLost_InstructionsStillExecute) {
    chip.set_so_fault(GetParam().fault);
    // The write already runs with the broken SO line. Its effect is checked with peek(), since an
    // SPI read would return the fault value.
    write(MCP2515_CANINTE, 0x5A);
    EXPECT_EQ(cycle({0x03, 0x0E, 0x00}), Bytes(3, GetParam().reads));
    EXPECT_EQ(chip.peek(MCP2515_CANINTE), 0x5A);
}

INSTANTIATE_TEST_SUITE_P(Mcp2515, SoFaultTest,
                         ::testing::Values(FaultCase{Mcp2515::SoFault::kStuckHigh, 0xFF},
                                           FaultCase{Mcp2515::SoFault::kStuckLow, 0x00}));

TEST_F(ChipTest, SpiObserver_ReportsEachCompletedCycle) {
    std::vector<Mcp2515::SpiCycle> seen;
    chip.set_spi_observer([&](const Mcp2515::SpiCycle& c) { seen.push_back(c); });
    cycle({0x03, 0x0E, 0x00});
    cycle({0xA0, 0x00});
    // A cycle without bytes still counts: it is reported with both byte lists empty.
    chip.chip_select(true);
    EXPECT_EQ(seen.size(), 2u) << "a cycle is reported when CS rises";
    chip.chip_select(false);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], (Mcp2515::SpiCycle{{0x03, 0x0E, 0x00}, {0xFF, 0xFF, 0x80}}));
    EXPECT_EQ(seen[1], (Mcp2515::SpiCycle{{0xA0, 0x00}, {0xFF, 0x00}}));
    EXPECT_EQ(seen[2], (Mcp2515::SpiCycle{}));
}

}  // namespace
}  // namespace nimbo::test
