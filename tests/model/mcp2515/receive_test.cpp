// The receive path: buffers, rollover, overflow, acceptance filtering and the stored frame.
#include <string>

#include "sim/core/errors.h"
#include "tests/model/mcp2515/chip_fixture.h"

namespace nimbo::test {
namespace {

// Filters off in both buffers (RXM 11), rollover as given, normal mode.
class ReceiveTest : public ChipTest {
  protected:
    // The control registers are set while the chip is still in configuration mode, and enter()
    // comes last because frames are taken from then on. 0x64 is 0x60 plus BUKT (0x04), the
    // rollover bit.
    void start(bool rollover) {
        write(MCP2515_RXB0CTRL, rollover ? 0x64 : 0x60);
        write(MCP2515_RXB1CTRL, 0x60);
        enter(MCP2515_MODE_NORMAL);
    }
    // SIDH holds identifier bits 10..3 of a standard frame, which tells the test frames apart:
    // 0x100 gives 0x20, 0x200 gives 0x40 and 0x300 gives 0x60. peek() leaves RXnIF alone, so a
    // check does not free the buffer.
    std::uint8_t sidh(unsigned buffer) {
        return chip.peek(static_cast<std::uint8_t>(MCP2515_RXB0SIDH + 0x10 * buffer));
    }
};

TEST_F(ReceiveTest, Receive_SecondFrameWhileRxb0Full_RollsIntoRxb1) {
    start(true);
    chip.rx(std_frame(0x100, {1}));
    chip.rx(std_frame(0x200, {2}));
    EXPECT_EQ(read(MCP2515_CANINTF), 0x03);
    EXPECT_EQ(sidh(0), 0x20) << "RXB0 keeps the first frame";
    EXPECT_EQ(sidh(1), 0x40);
    EXPECT_EQ(read(MCP2515_RXB1CTRL) & 0x07, 0x00) << "FILHIT: rolled over through RXF0";
    EXPECT_EQ(read(MCP2515_EFLG), 0x00);
}

TEST_F(ReceiveTest, Receive_SecondFrameWhileRxb0FullWithoutRollover_IsLostWithRx0Ovr) {
    start(false);
    chip.rx(std_frame(0x100, {1}));
    // RXB1 is empty and its filters are off, yet without BUKT a frame that finds RXB0 full is not
    // passed on to it.
    chip.rx(std_frame(0x200, {2}));
    EXPECT_EQ(read(MCP2515_CANINTF), MCP2515_INT_RX0 | MCP2515_INT_ERR);
    EXPECT_EQ(read(MCP2515_EFLG), MCP2515_EFLG_RX0OVR);
    EXPECT_EQ(sidh(0), 0x20);
    EXPECT_EQ(sidh(1), 0x00) << "RXB1 untouched";
}

TEST_F(ReceiveTest, Receive_BothBuffersFullWithRollover_IsLostWithRx1Ovr) {
    start(true);
    chip.rx(std_frame(0x100));
    chip.rx(std_frame(0x200));
    chip.rx(std_frame(0x300));
    // RXB1 was the last place to go, so its overflow bit is the one set. RX0OVR stays clear
    // although RXB0 is full too.
    EXPECT_EQ(read(MCP2515_EFLG), MCP2515_EFLG_RX1OVR);
    EXPECT_EQ(sidh(1), 0x40);
}

TEST_F(ReceiveTest, Overflow_ClearedByMcu_NextOverflowSetsErrifAgain) {
    start(false);
    chip.rx(std_frame(0x100));
    chip.rx(std_frame(0x200));
    // The overflow bit and ERRIF are both cleared, so each has to be set anew. RX0IF is left set,
    // so RXB0 remains full and the next frame overflows again.
    modify(MCP2515_EFLG, MCP2515_EFLG_RX0OVR, 0x00);
    modify(MCP2515_CANINTF, MCP2515_INT_ERR, 0x00);
    EXPECT_EQ(read(MCP2515_EFLG), 0x00);
    chip.rx(std_frame(0x300));
    EXPECT_EQ(read(MCP2515_EFLG), MCP2515_EFLG_RX0OVR);
    EXPECT_EQ(read(MCP2515_CANINTF), MCP2515_INT_RX0 | MCP2515_INT_ERR);
}

TEST_F(ReceiveTest, ReadRxBuffer_ClearsRxnIfWhenCsRises_NotBefore) {
    start(false);
    chip.rx(std_frame(0x100, {1}));
    // cycle() would raise chip select before returning. The cycle is opened by hand so that a
    // frame can arrive in the middle of the read.
    chip.chip_select(true);
    for (unsigned i = 0; i < 14; ++i) {
        chip.transfer(i == 0 ? 0x90 : 0x00);
    }
    EXPECT_EQ(chip.peek(MCP2515_CANINTF), MCP2515_INT_RX0) << "still set while CS is low";
    chip.rx(std_frame(0x200, {2}));  // arrives during the read: RXB0 is still locked
    EXPECT_EQ(chip.peek(MCP2515_EFLG), MCP2515_EFLG_RX0OVR);
    chip.chip_select(false);
    EXPECT_EQ(chip.peek(MCP2515_CANINTF) & MCP2515_INT_RX0, 0);
    chip.rx(std_frame(0x300, {3}));
    EXPECT_EQ(sidh(0), 0x60) << "the freed buffer takes the next frame";
}

TEST_F(ReceiveTest, ReadRxBufferWithNoByteRead_StillClearsTheFlagAtCsRise) {
    start(false);
    chip.rx(std_frame(0x100));
    // The instruction byte alone is enough to release RXB0; the clearing does not depend on how
    // many bytes were read.
    cycle({0x90});
    EXPECT_EQ(chip.peek(MCP2515_CANINTF), 0x00);
}

TEST_F(ReceiveTest, Read_OfRxBufferWithPlainRead_LeavesTheFlag) {
    start(false);
    chip.rx(std_frame(0x100));
    // 0x61 is RXB0SIDH. Plain READ returns the same registers but does not release the buffer, so
    // an MCU using it has to clear RX0IF with a separate write.
    cycle({0x03, 0x61, 0, 0, 0, 0, 0});
    EXPECT_EQ(chip.peek(MCP2515_CANINTF), MCP2515_INT_RX0);
}

struct StoredCase {
    const char* name;
    CanFrame frame;
    Bytes registers;  // SIDH..D7 as READ RX BUFFER returns them
    // RXM 11 gives 0x60, and a remote frame of either kind adds RXRTR (0x08).
    std::uint8_t rxb0ctrl;
};

class StoredFrameTest : public ReceiveTest, public ::testing::WithParamInterface<StoredCase> {};

TEST_P(StoredFrameTest, Receive_StoresHeaderBitsAndDataAsReceived) {
    const StoredCase& c = GetParam();
    start(false);
    // A full frame first, so stale data bytes would show.
    chip.rx(std_frame(0x555, {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}));
    // Frees RXB0 by clearing RX0IF. Rollover is off, so without this the frame under test would be
    // lost as an overflow.
    read_rx_buffer(0);
    chip.rx(c.frame);
    EXPECT_EQ(read(MCP2515_RXB0CTRL), c.rxb0ctrl);
    EXPECT_EQ(read_rx_buffer(0), c.registers);
}

// The frame helpers take the DLC from the data size. Overriding it allows a remote frame with DLC
// 8 and no data, or a DLC above 8. `f` is a copy, so the caller's frame stays as it was.
CanFrame with_dlc(CanFrame f, std::uint8_t dlc) {
    f.dlc = dlc;
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Mcp2515, StoredFrameTest,
    ::testing::Values(StoredCase{"StandardData",
                                 std_frame(0x7FF, {1, 2, 3}),
                                 {0xFF, 0xE0, 0, 0, 0x03, 1, 2, 3, 0, 0, 0, 0, 0},
                                 0x60},
                      // SRR tells a standard remote frame; DLC.RTR is for extended frames only.
                      StoredCase{"StandardRemote",
                                 with_dlc(std_frame(0x123, {}, true), 8),
                                 {0x24, 0x70, 0, 0, 0x08, 0, 0, 0, 0, 0, 0, 0, 0},
                                 0x68},
                      StoredCase{"ExtendedData",
                                 ext_frame(0x12345678, {0x11, 0x22}),
                                 {0x91, 0xA8, 0x56, 0x78, 0x02, 0x11, 0x22, 0, 0, 0, 0, 0, 0},
                                 0x60},
                      StoredCase{"ExtendedBit18",
                                 ext_frame(0x40000),
                                 {0x00, 0x28, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0},
                                 0x60},
                      StoredCase{"ExtendedRemoteAllOnes",
                                 with_dlc(ext_frame(0x1FFFFFFF, {}, true), 3),
                                 {0xFF, 0xEB, 0xFF, 0xFF, 0x43, 0, 0, 0, 0, 0, 0, 0, 0},
                                 0x68},
                      StoredCase{"DlcFifteenKeepsEightBytes",
                                 with_dlc(std_frame(0x001, {8, 7, 6, 5, 4, 3, 2, 1}), 15),
                                 {0x00, 0x20, 0, 0, 0x0F, 8, 7, 6, 5, 4, 3, 2, 1},
                                 0x60},
                      StoredCase{"NoData",
                                 std_frame(0x000),
                                 {0x00, 0x00, 0, 0, 0x00, 0, 0, 0, 0, 0, 0, 0, 0},
                                 0x60}),
    [](const auto& info) { return std::string(info.param.name); });

// Acceptance set-up:
//   RXM0 all 29 bits; RXF0 extended 0x12345678, RXF1 extended 0x00000001.
//   RXM1 identifier bits 10..4 only; RXF2 standard 0x300, RXF3 extended with base 0x400,
//   RXF4 standard 0x310, RXF5 standard 0x305 (equal to RXF2 under the mask).
struct FilterCase {
    const char* name;
    CanFrame frame;
    int buffer;  // -1: not taken
    // Compared only when a buffer took the frame; in the rejected cases the value is not looked
    // at.
    unsigned filhit;
};

class FilterTest : public ReceiveTest, public ::testing::WithParamInterface<FilterCase> {
  protected:
    // Writes SIDH, SIDL, EID8 and EID0 in one auto-incrementing WRITE. `four` must hold at least
    // four bytes, and the chip must still be in configuration mode.
    void set(std::uint8_t base, Bytes four) {
        cycle({0x02, base, four[0], four[1], four[2], four[3]});
    }
};

TEST_P(FilterTest, Receive_MasksAndFilters_PickBufferAndLowestFilter) {
    const FilterCase& c = GetParam();
    set(MCP2515_RXM0SIDH, {0xFF, 0xE3, 0xFF, 0xFF});
    set(MCP2515_RXF0SIDH, {0x91, 0xA8, 0x56, 0x78});
    set(MCP2515_RXF1SIDH, {0x00, 0x08, 0x00, 0x01});
    set(MCP2515_RXM1SIDH, {0xFE, 0x00, 0x00, 0x00});
    set(MCP2515_RXF2SIDH, {0x60, 0x00, 0x00, 0x00});
    set(MCP2515_RXF3SIDH, {0x80, 0x08, 0x00, 0x00});
    set(MCP2515_RXF4SIDH, {0x62, 0x00, 0x00, 0x00});
    set(MCP2515_RXF5SIDH, {0x60, 0xA0, 0x00, 0x00});
    // RXM 00 turns the filters on. With BUKT clear, RXB1 can get a frame through its own filters
    // alone.
    write(MCP2515_RXB0CTRL, 0x00);
    write(MCP2515_RXB1CTRL, 0x00);
    enter(MCP2515_MODE_NORMAL);
    chip.rx(c.frame);
    const std::uint8_t intf = read(MCP2515_CANINTF);
    if (c.buffer < 0) {
        EXPECT_EQ(intf, 0x00);
        return;
    }
    EXPECT_EQ(intf, c.buffer == 0 ? MCP2515_INT_RX0 : MCP2515_INT_RX1);
    const std::uint8_t ctrl = read(static_cast<std::uint8_t>(MCP2515_RXB0CTRL + 0x10 * c.buffer));
    // RXB0 has two filters and reports the hit in bit 0; RXB1 reports RXF2 to RXF5 in three bits.
    // The mask drops the other control bits.
    EXPECT_EQ(ctrl & (c.buffer == 0 ? 0x01 : 0x07), c.filhit);
}

// RXM1 keeps 0x7F0 of the base identifier. 0x30F & 0x7F0 is 0x300, which is RXF2. 0x305 matches
// RXF2 and RXF5, and the lower number is reported. 0x315 becomes 0x310, RXF4. The extended frame
// has base 0x40A, masked to 0x400, and its lower 18 bits are ignored, so RXF3 takes it.
INSTANTIATE_TEST_SUITE_P(
    Mcp2515, FilterTest,
    ::testing::Values(FilterCase{"ExtendedExactRxf0", ext_frame(0x12345678), 0, 0},
                      FilterCase{"ExtendedExactRxf1", ext_frame(0x00000001), 0, 1},
                      FilterCase{"ExtendedOneBitOff", ext_frame(0x12345679), -1, 0},
                      FilterCase{"StandardUnderMaskedBits", std_frame(0x30F), 1, 2},
                      FilterCase{"LowestMatchingFilterWins", std_frame(0x305), 1, 2},
                      FilterCase{"StandardRxf4", std_frame(0x315), 1, 4},
                      FilterCase{"ExtendedBaseOnly", ext_frame((0x40Au << 18) | 0x3FFFF), 1, 3},
                      FilterCase{"StandardNotForExtendedFilter", std_frame(0x400), -1, 0},
                      FilterCase{"ExtendedNotForStandardFilter", ext_frame(0x300u << 18), -1, 0},
                      FilterCase{"NoFilterMatches", std_frame(0x012), -1, 0},
                      FilterCase{"RemoteFramesFilteredAlike", std_frame(0x301, {}, true), 1, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReceiveTest, Receive_MaskOfZero_FilterTakesEveryFrameOfItsKind) {
    write(MCP2515_RXF0SIDH + 1, 0x08);  // RXF0 and RXF1 extended; RXM0 all zero
    write(MCP2515_RXF1SIDH + 1, 0x08);
    write(MCP2515_RXB0CTRL, 0x00);
    write(MCP2515_RXB1CTRL, 0x00);  // RXM1 zero too; RXF2-RXF5 standard
    enter(MCP2515_MODE_NORMAL);
    chip.rx(ext_frame(0x1ABCDEF0));
    // RXB1 takes this frame because the filters of RXB0 ask for extended frames, not because RXB0
    // is full. Even a zero mask does not lift the check of the frame kind.
    chip.rx(std_frame(0x7FF));
    EXPECT_EQ(read(MCP2515_CANINTF), 0x03);
    EXPECT_EQ(read(MCP2515_RXB1CTRL) & 0x07, 2) << "RXF2 is the first filter of RXB1";
}

// Data-byte filtering of standard frames, as a driver's mask-and-filter example sets it up:
//   RXM0 identifier bits all, EID8 0xFF (data byte 0 all bits), EID0 0xF0 (data byte 1 high
//   nibble); RXF0 standard 0x100 with data 0x12 0x30; RXF1 standard 0x100 with data 0x55 0x00.
//   RXM1 all bits; RXF2-RXF5 extended 0x1FFFFFFF, so RXB1 takes none of these frames.
struct DataFilterCase {
    const char* name;
    CanFrame frame;
    int filter;  // -1: not taken
};

class DataFilterTest : public ReceiveTest, public ::testing::WithParamInterface<DataFilterCase> {};

TEST_P(DataFilterTest, Receive_StandardFrame_MaskEidBitsFilterTheFirstTwoDataBytes) {
    const DataFilterCase& c = GetParam();
    cycle({0x02, MCP2515_RXM0SIDH, 0xFF, 0xE0, 0xFF, 0xF0});
    cycle({0x02, MCP2515_RXF0SIDH, 0x20, 0x00, 0x12, 0x30});
    cycle({0x02, MCP2515_RXF1SIDH, 0x20, 0x00, 0x55, 0x00});
    cycle({0x02, MCP2515_RXM1SIDH, 0xFF, 0xE3, 0xFF, 0xFF});
    for (std::uint8_t f :
         {MCP2515_RXF2SIDH, MCP2515_RXF3SIDH, MCP2515_RXF4SIDH, MCP2515_RXF5SIDH}) {
        cycle({0x02, f, 0xFF, 0xEB, 0xFF, 0xFF});
    }
    write(MCP2515_RXB0CTRL, 0x00);
    write(MCP2515_RXB1CTRL, 0x00);
    enter(MCP2515_MODE_NORMAL);
    chip.rx(c.frame);
    if (c.filter < 0) {
        EXPECT_EQ(read(MCP2515_CANINTF), 0x00);
        return;
    }
    EXPECT_EQ(read(MCP2515_CANINTF), MCP2515_INT_RX0);
    // FILHIT0 is bit 0, so the masked value is the filter number itself, 0 or 1.
    EXPECT_EQ(read(MCP2515_RXB0CTRL) & MCP2515_RXB0CTRL_FILHIT0, c.filter);
}

// Byte 1 is compared under 0xF0: 0x3F becomes 0x30 and matches RXF0, 0x40 does not, and 0x0F
// becomes 0x00 for RXF1. Byte 0 is compared whole, so 0x13 misses 0x12. The remote frame has DLC 2
// but carries no data, so both bytes count as absent.
INSTANTIATE_TEST_SUITE_P(
    Mcp2515, DataFilterTest,
    ::testing::Values(DataFilterCase{"BothBytesMatchRxf0", std_frame(0x100, {0x12, 0x30, 9}), 0},
                      DataFilterCase{"LowNibbleOfByte1NotMasked", std_frame(0x100, {0x12, 0x3F}),
                                     0},
                      DataFilterCase{"Byte1HighNibbleOff", std_frame(0x100, {0x12, 0x40}), -1},
                      DataFilterCase{"Byte0OneBitOff", std_frame(0x100, {0x13, 0x30}), -1},
                      DataFilterCase{"MatchesRxf1", std_frame(0x100, {0x55, 0x0F}), 1},
                      DataFilterCase{"OtherIdentifier", std_frame(0x101, {0x12, 0x30}), -1},
                      // A byte the frame does not carry matches no mask bit that is set.
                      DataFilterCase{"OnlyOneDataByte", std_frame(0x100, {0x12}), -1},
                      DataFilterCase{"NoDataBytes", std_frame(0x100), -1},
                      DataFilterCase{"RemoteFrame", with_dlc(std_frame(0x100, {}, true), 2), -1},
                      // Extended frames use EID8/EID0 as identifier bits, not data.
                      DataFilterCase{"ExtendedFrameNotForStandardFilters",
                                     ext_frame(0x100u << 18 | 0x1230, {0x12, 0x30}), -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReceiveTest, Receive_MaskWithOnlyByte1Bits_FrameWithOneByteIsRejected_TwoBytesTaken) {
    // The mask covers no identifier bit, so 0x7FF passes and data byte 1 alone decides.
    cycle({0x02, MCP2515_RXM0SIDH, 0x00, 0x00, 0x00, 0xFF});
    cycle({0x02, MCP2515_RXF0SIDH, 0x00, 0x00, 0x00, 0xAB});
    // EXIDE makes RXF1 an extended filter, which leaves RXF0 as the one filter of RXB0 that can
    // take these standard frames.
    write(MCP2515_RXF1SIDH + MCP2515_SIDL_OFF, MCP2515_SIDL_EXIDE);
    write(MCP2515_RXB0CTRL, 0x00);
    write(MCP2515_RXB1CTRL, 0x60);  // RXB1 takes everything, so a rejected frame lands there
    enter(MCP2515_MODE_NORMAL);
    // 0xAB sits in byte 0 here, so a match would mean that the wrong byte was compared.
    chip.rx(std_frame(0x7FF, {0xAB}));
    EXPECT_EQ(read(MCP2515_CANINTF), MCP2515_INT_RX1);
    chip.rx(std_frame(0x7FF, {0x00, 0xAB}));
    // RX1 is left over from the first frame, which was not read out. RX0 is the new flag.
    EXPECT_EQ(read(MCP2515_CANINTF), MCP2515_INT_RX0 | MCP2515_INT_RX1);
}

TEST_F(ReceiveTest, Receive_ReservedRxm_IsEmulatorLimit) {
    // 0x20 is RXM 01. The write and the mode change both pass; the limit is raised once a frame
    // has to be judged.
    write(MCP2515_RXB0CTRL, 0x20);
    enter(MCP2515_MODE_NORMAL);
    EXPECT_THROW(chip.rx(std_frame(0x000)), EmulatorLimit);
}

struct ReceiveModeCase {
    const char* name;
    std::uint8_t mode;
    bool taken;
};

class ReceiveModeTest : public ReceiveTest,
                        public ::testing::WithParamInterface<ReceiveModeCase> {};

TEST_P(ReceiveModeTest, Receive_OnlyWhileOnTheBus) {
    // With its filters off RXB0 takes either kind of frame, so the mode decides the outcome.
    write(MCP2515_RXB0CTRL, 0x60);
    enter(GetParam().mode);
    chip.rx(std_frame(0x123));
    EXPECT_EQ(chip.peek(MCP2515_CANINTF), GetParam().taken ? MCP2515_INT_RX0 : 0x00);
}

INSTANTIATE_TEST_SUITE_P(
    Mcp2515, ReceiveModeTest,
    ::testing::Values(ReceiveModeCase{"Normal", MCP2515_MODE_NORMAL, true},
                      ReceiveModeCase{"ListenOnly", MCP2515_MODE_LISTEN_ONLY, true},
                      ReceiveModeCase{"Loopback", MCP2515_MODE_LOOPBACK, false},
                      ReceiveModeCase{"Sleep", MCP2515_MODE_SLEEP, false},
                      ReceiveModeCase{"Config", MCP2515_MODE_CONFIG, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReceiveTest, RxError_SetsMerrf) {
    start(false);
    chip.rx_error();
    EXPECT_EQ(read(MCP2515_CANINTF), MCP2515_INT_MERR);
}

struct ErrorFrameCase {
    const char* name;
    std::uint8_t rxb0ctrl, rxb1ctrl;
    std::uint8_t intf;  // after the erroneous frame
};

class ErrorFrameTest : public ReceiveTest, public ::testing::WithParamInterface<ErrorFrameCase> {};

// A frame that ended in an error goes only into a buffer whose filters are off (RXM 11).
TEST_P(ErrorFrameTest, Receive_FrameWithError_OnlyRxm11TakesIt) {
    const ErrorFrameCase& c = GetParam();
    write(MCP2515_RXB0CTRL, c.rxb0ctrl);
    write(MCP2515_RXB1CTRL, c.rxb1ctrl);
    enter(MCP2515_MODE_NORMAL);
    // rx_error_frame() offers the received content to the buffers, and rx_error() then sets MERRF,
    // which is expected in all three cases.
    chip.rx_error_frame(std_frame(0x7FF, {1, 2}));
    chip.rx_error();
    EXPECT_EQ(read(MCP2515_CANINTF), c.intf);
}

// The masks are still zero, so with RXM 00 a good 0x7FF frame would get into RXB0; in BothFiltered
// it is the error that keeps it out. OnlyRxb1Off shows that RXB1 is still tried when RXB0
// declines.
INSTANTIATE_TEST_SUITE_P(
    Mcp2515, ErrorFrameTest,
    ::testing::Values(ErrorFrameCase{"BothOff", 0x60, 0x60, MCP2515_INT_RX0 | MCP2515_INT_MERR},
                      ErrorFrameCase{"OnlyRxb1Off", 0x00, 0x60, MCP2515_INT_RX1 | MCP2515_INT_MERR},
                      ErrorFrameCase{"BothFiltered", 0x00, 0x00, MCP2515_INT_MERR}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nimbo::test
