// The register file: reset values, access rules, BIT MODIFY, mirrors, CANSTAT.ICOD and the INT
// pin.
#include <string>
#include <utility>
#include <vector>

#include "tests/model/mcp2515/chip_fixture.h"

namespace nimbo::test {
namespace {

// Reset value as a READ returns it: CANSTAT and CANCTRL at every xE/xF, the TXnRTS pin states
// (pulled up) in TXRTSCTRL, 0x00 everywhere else.
std::uint8_t reset_value(unsigned address) {
    // The low nibble alone decides, so 0x0E, 0x1E and so on up to 0x7E all match. 0x80 is
    // operating mode 100 in the top three bits, Configuration, with an interrupt code of zero.
    if ((address & 0x0F) == 0x0E) {
        return 0x80;
    }
    // 0x87 requests Configuration mode in its top three bits and has the clock output enabled at
    // its slowest divider.
    if ((address & 0x0F) == 0x0F) {
        return 0x87;
    }
    return address == MCP2515_TXRTSCTRL ? 0x38 : 0x00;
}

enum class ResetBy { kPowerOn, kInstruction, kPin };

// Each parameter gets a new fixture, so the power-on case sees a chip that no test has written to.
class ResetTest : public ChipTest, public ::testing::WithParamInterface<ResetBy> {};

TEST_P(ResetTest, Reset_EveryRegisterReadsItsResetValue) {
    if (GetParam() != ResetBy::kPowerOn) {
        // Dirty every writable register, receive a frame and leave three transmissions pending.
        for (unsigned a = 0; a < 0x80; ++a) {
            // The xE and xF addresses are skipped because a write of 0xFF to any CANCTRL mirror
            // would ask for another mode and set ABAT. The chip has to stay in Configuration mode
            // for CNF, filters and masks to accept the 0xFF.
            const unsigned low = a & 0x0F;
            if (low != 0x0E && low != 0x0F && a != MCP2515_BFPCTRL) {
                // In TXBnCTRL the 0xFF sets TXREQ. In RXBnCTRL it turns on receive-any, so the
                // frame sent below is accepted although masks and filters are now all ones.
                write(static_cast<std::uint8_t>(a), 0xFF);
            }
        }
        // The loop also set the receive flags in CANINTF, which mark both receive buffers as full.
        // They must be cleared before a frame can be stored.
        write(MCP2515_CANINTF, 0x00);
        write(MCP2515_CANCTRL, 0x00);
        ASSERT_EQ(chip.mode(), MCP2515_MODE_NORMAL);
        chip.rx(std_frame(0x123, {1, 2, 3}));
        // 0x123 >> 3 is 0x24, so a non-zero SIDH shows that the frame landed in RXB0.
        ASSERT_NE(read(MCP2515_RXB0SIDH), 0x00);
        // INT is low because the loop left every CANINTE enable set and the frame has just raised
        // RX0IF. The check after the reset therefore sees a real change of level.
        ASSERT_FALSE(chip.int_pin());
        if (GetParam() == ResetBy::kInstruction) {
            reset();
        } else {
            chip.reset();
            step(10 * kMicrosecond);
        }
    }
    EXPECT_EQ(chip.mode(), MCP2515_MODE_CONFIG);
    EXPECT_TRUE(chip.int_pin());
    // Together with the 0x00 that the loop below reads from each TXBnCTRL, this shows that the
    // pending requests are gone and not merely held back by the mode.
    EXPECT_EQ(chip.next_tx(), std::nullopt);
    for (unsigned a = 0; a < 0x80; ++a) {
        EXPECT_EQ(read(static_cast<std::uint8_t>(a)), reset_value(a))
            << "address 0x" << std::hex << a;
    }
}

INSTANTIATE_TEST_SUITE_P(Mcp2515, ResetTest,
                         ::testing::Values(ResetBy::kPowerOn, ResetBy::kInstruction,
                                           ResetBy::kPin));

// One write and the value read back afterwards. Where the write is refused, expected is what the
// register held before, which need not be its reset value.
struct AccessCase {
    const char* name;
    std::uint8_t mode;
    std::uint8_t address;
    std::uint8_t value;
    std::uint8_t expected;
};

class AccessTest : public ChipTest, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(AccessTest, Write_FollowsRegisterAccessRules) {
    const AccessCase& c = GetParam();
    // Configuration is the mode after power-on, so those cases use the chip as it comes. The
    // others go through enter(), which leaves its own bit timing in the CNF registers: a refused
    // write to CNF2 reads 0xF0 and one to CNF3 reads 0x86, where a fresh chip has 0x00.
    if (c.mode != MCP2515_MODE_CONFIG) {
        enter(c.mode);
    }
    // Used only in the failure message, to tell a refused write from one that was masked wrongly.
    const std::uint8_t before = read(c.address);
    write(c.address, c.value);
    EXPECT_EQ(read(c.address), c.expected) << "was 0x" << std::hex << int(before);
}

constexpr std::uint8_t kConfig = MCP2515_MODE_CONFIG;
constexpr std::uint8_t kNormal = MCP2515_MODE_NORMAL;
constexpr std::uint8_t kLoop = MCP2515_MODE_LOOPBACK;
constexpr std::uint8_t kListen = MCP2515_MODE_LISTEN_ONLY;

// Writing 0xFF shows which bits exist: CNF3 returns 0xC7, so bits 3 to 5 are unimplemented.
// TXB0CTRL is given 0x73, without TXREQ, and keeps only the priority 0x03, since the status bits
// 0x70 belong to the chip. RXB0CTRL turns 0xFF into 0x66: receive mode 0x60, BUKT 0x04 and its
// read-only copy BUKT1 0x02.
INSTANTIATE_TEST_SUITE_P(Mcp2515, AccessTest,
                         ::testing::Values(
                             // Configuration-mode-only registers.
                             AccessCase{"Cnf1InConfig", kConfig, 0x2A, 0x41, 0x41},
                             AccessCase{"Cnf1InNormal", kNormal, 0x2A, 0x41, 0x00},
                             AccessCase{"Cnf2InListenOnly", kListen, 0x29, 0x12, 0xF0},
                             AccessCase{"Cnf3InLoopback", kLoop, 0x28, 0x07, 0x86},
                             AccessCase{"TxrtsctrlInConfig", kConfig, 0x0D, 0x07, 0x07},
                             AccessCase{"TxrtsctrlInNormal", kNormal, 0x0D, 0x07, 0x38},
                             AccessCase{"FilterInConfig", kConfig, 0x10, 0x5A, 0x5A},
                             AccessCase{"FilterInNormal", kNormal, 0x10, 0x5A, 0x00},
                             AccessCase{"MaskInConfig", kConfig, 0x27, 0x5A, 0x5A},
                             AccessCase{"MaskInLoopback", kLoop, 0x27, 0x5A, 0x00},
                             // Writable in every mode.
                             AccessCase{"CanintInNormal", kNormal, 0x2B, 0xA5, 0xA5},
                             AccessCase{"TxBufferDataInNormal", kNormal, 0x3D, 0xA5, 0xA5},
                             // Unimplemented and read-only bits.
                             AccessCase{"Cnf3UnimplementedBits", kConfig, 0x28, 0xFF, 0xC7},
                             AccessCase{"FilterSidl", kConfig, 0x05, 0xFF, 0xEB},
                             AccessCase{"MaskSidl", kConfig, 0x21, 0xFF, 0xE3},
                             AccessCase{"CanstatReadOnly", kConfig, 0x0E, 0x00, 0x80},
                             AccessCase{"TecReadOnly", kConfig, 0x1C, 0xFF, 0x00},
                             AccessCase{"EflgOnlyOverflowBits", kConfig, 0x2D, 0xFF, 0xC0},
                             AccessCase{"TxbctrlChipBitsReadOnly", kConfig, 0x30, 0x73, 0x03},
                             AccessCase{"TxbSidl", kConfig, 0x42, 0xFF, 0xEB},
                             AccessCase{"TxbDlc", kConfig, 0x55, 0xFF, 0x4F},
                             AccessCase{"Rxb0ctrlBukt1CopiesBukt", kConfig, 0x60, 0xFF, 0x66},
                             AccessCase{"Rxb1ctrl", kConfig, 0x70, 0xFF, 0x60},
                             AccessCase{"RxBufferReadOnly", kConfig, 0x61, 0xFF, 0x00},
                             AccessCase{"RxBufferDataReadOnly", kNormal, 0x7D, 0xFF, 0x00}),
                         [](const auto& info) { return std::string(info.param.name); });

// For a maskable register, expected is (initial & ~mask) | (data & mask). In the Caninte case 0xF0
// & ~0x3C leaves 0xC0, 0x0F & 0x3C adds 0x0C, and the result is 0xCC.
struct ModifyCase {
    const char* name;
    std::uint8_t address;
    std::uint8_t initial;
    std::uint8_t mask;
    std::uint8_t data;
    std::uint8_t expected;
};

class BitModifyTest : public ChipTest, public ::testing::WithParamInterface<ModifyCase> {};

TEST_P(BitModifyTest, BitModify_MaskedWhereAllowed_PlainWriteElsewhere) {
    const ModifyCase& c = GetParam();
    // The chip is still in Configuration mode here, which the CNF1, filter and mask cases need for
    // both the initial write and the modification.
    write(c.address, c.initial);
    modify(c.address, c.mask, c.data);
    EXPECT_EQ(read(c.address), c.expected);
}

// The two zero-mask cases show the difference best: CANINTE keeps 0x5A, while the transmit data
// byte becomes 0x12 as if the mask were not there. CanctrlOsm sends data 0xFF, yet its mask 0x08
// lets only OSM through, so the mode request stays as it was.
INSTANTIATE_TEST_SUITE_P(Mcp2515, BitModifyTest,
                         ::testing::Values(
                             // Registers that take BIT MODIFY: only the masked bits change.
                             ModifyCase{"Caninte", 0x2B, 0xF0, 0x3C, 0x0F, 0xCC},
                             ModifyCase{"CanintfClearOne", 0x2C, 0xFF, 0x01, 0x00, 0xFE},
                             ModifyCase{"Cnf1", 0x2A, 0x55, 0x0F, 0xFF, 0x5F},
                             ModifyCase{"CanctrlOsm", 0x0F, 0x87, 0x08, 0xFF, 0x8F},
                             ModifyCase{"EflgOverflow", 0x2D, 0x00, 0x40, 0xFF, 0x40},
                             ModifyCase{"Txbctrl", 0x40, 0x01, 0x03, 0x02, 0x02},
                             ModifyCase{"Rxb0ctrl", 0x60, 0x66, 0x60, 0x00, 0x06},
                             ModifyCase{"MaskZeroChangesNothing", 0x2B, 0x5A, 0x00, 0xFF, 0x5A},
                             // Registers that do not: the mask is taken as FF.
                             ModifyCase{"TxBufferSidh", 0x31, 0x55, 0x0F, 0xA0, 0xA0},
                             ModifyCase{"TxBufferDataMaskZero", 0x3D, 0x55, 0x00, 0x12, 0x12},
                             ModifyCase{"FilterSidh", 0x00, 0xFF, 0x01, 0x00, 0x00},
                             ModifyCase{"MaskEid8", 0x26, 0x0F, 0xF0, 0xF0, 0xF0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChipTest, Mirrors_CanstatAndCanctrlAnswerAtEveryXeAndXf) {
    // 0x8F is the reset value 0x87 plus OSM 0x08. The requested mode does not change, which is why
    // CANSTAT still reads 0x80 below.
    write(0x5F, 0x8F);  // CANCTRL through a mirror: OSM set
    for (unsigned high = 0; high < 8; ++high) {
        const auto base = static_cast<std::uint8_t>(high << 4);
        EXPECT_EQ(read(base | 0x0E), 0x80) << "CANSTAT at 0x" << std::hex << (base | 0x0E);
        EXPECT_EQ(read(base | 0x0F), 0x8F) << "CANCTRL at 0x" << std::hex << (base | 0x0F);
    }
}

// A plain TEST is enough because register_name is called on the class and needs no chip.
TEST(Mcp2515Names, RegisterName_DatasheetNames_MirrorsNameTheirRegister) {
    const std::vector<std::pair<std::uint8_t, std::string>> names = {
        {0x00, "RXF0SIDH"}, {0x0D, "TXRTSCTRL"}, {0x1B, "RXF5EID0"}, {0x1E, "CANSTAT"},
        {0x27, "RXM1EID0"}, {0x2A, "CNF1"},      {0x2D, "EFLG"},     {0x3F, "CANCTRL"},
        {0x40, "TXB1CTRL"}, {0x55, "TXB2DLC"},   {0x66, "RXB0D0"},   {0x7D, "RXB1D7"}};
    for (const auto& [address, name] : names) {
        EXPECT_EQ(Mcp2515::register_name(address), name) << "0x" << std::hex << int(address);
    }
    // Beyond the sampled names, every address in the 7-bit register space must give some text, so
    // that a caller can print any address.
    for (unsigned a = 0; a < 0x80; ++a) {
        EXPECT_FALSE(Mcp2515::register_name(static_cast<std::uint8_t>(a)).empty()) << a;
    }
}

// int_level is the electrical level of the active-low pin: true means no interrupt is pending.
// icod is the bare code, before it is shifted into its place in CANSTAT.
struct InterruptCase {
    const char* name;
    std::uint8_t inte;
    std::uint8_t intf;
    bool int_level;
    std::uint8_t icod;
};

class InterruptTest : public ChipTest, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(InterruptTest, IntPinAndIcod_FollowPendingEnabledFlags) {
    const InterruptCase& c = GetParam();
    write(MCP2515_CANINTE, c.inte);
    write(MCP2515_CANINTF, c.intf);
    EXPECT_EQ(chip.int_pin(), c.int_level);
    // ICOD occupies bits 3 to 1 below the mode bits. Code 7 for RXB1 therefore reads as 0x80 |
    // 0x0E = 0x8E.
    EXPECT_EQ(read(MCP2515_CANSTAT), 0x80 | (c.icod << 1));
}

// Only flags that are also enabled count, and the lowest code wins: error 1, wake 2, TXB0 to TXB2
// 3 to 5, RXB0 6, RXB1 7. In OnlyTx2Enabled 0x1C & 0x10 leaves TX2IF, hence 5. A message error
// pulls the pin low but has no code, so software that relies on ICOD alone would not see it.
INSTANTIATE_TEST_SUITE_P(
    Mcp2515, InterruptTest,
    ::testing::Values(InterruptCase{"Nothing", 0x00, 0x00, true, 0},
                      InterruptCase{"FlagsWithoutEnables", 0x00, 0xFF, true, 0},
                      InterruptCase{"EnablesWithoutFlags", 0xFF, 0x00, true, 0},
                      InterruptCase{"Rx0", 0x01, 0x01, false, 6},
                      InterruptCase{"Rx1", 0xFF, 0x02, false, 7},
                      InterruptCase{"Rx0BeforeRx1", 0xFF, 0x03, false, 6},
                      InterruptCase{"Tx0BeforeTx1AndTx2", 0xFF, 0x1C, false, 3},
                      InterruptCase{"OnlyTx2Enabled", 0x10, 0x1C, false, 5},
                      InterruptCase{"TxBeforeRx", 0xFF, 0x09, false, 4},
                      InterruptCase{"WakeBeforeTx", 0xFF, 0x44, false, 2},
                      InterruptCase{"ErrorFirst", 0xFF, 0xFF, false, 1},
                      InterruptCase{"MessageErrorHasNoCode", 0x80, 0x80, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChipTest, IntPin_FrameArrivesAndIsRead_ObserverSeesFallThenRise) {
    std::vector<bool> levels;
    // The observer is set before any register is touched. The expected lists thus also prove that
    // enabling an interrupt and changing mode report no edge while the pin stays high.
    chip.set_int_observer([&](bool level) { levels.push_back(level); });
    write(MCP2515_CANINTE, MCP2515_INT_RX0);
    // 0x60 accepts any frame, so the test does not depend on masks and filters.
    write(MCP2515_RXB0CTRL, 0x60);
    enter(kNormal);
    chip.rx(std_frame(0x0C0, {1}));
    EXPECT_EQ(levels, (std::vector<bool>{false}));
    // The READ RX BUFFER instruction clears RX0IF by itself, so the pin rises without a write to
    // CANINTF.
    read_rx_buffer(0);
    EXPECT_EQ(levels, (std::vector<bool>{false, true}));
}

using Level = Mcp2515::PinLevel;

struct RxbfCase {
    const char* name;
    std::uint8_t bfpctrl;
    Level rx0bf, rx1bf;  // with both buffers empty
    std::uint8_t reads;  // BFPCTRL as read back
};

// In BFPCTRL bits 0 and 1 select interrupt mode, bits 2 and 3 enable the pins, and bits 4 and 5
// hold the output levels, with RX0BF the lower bit of each pair.
class RxbfTest : public ChipTest, public ::testing::WithParamInterface<RxbfCase> {};

TEST_P(RxbfTest, Rxbf_BfpctrlSetsEachPin_DisabledOutputOrInterrupt) {
    const RxbfCase& c = GetParam();
    write(MCP2515_BFPCTRL, c.bfpctrl);
    EXPECT_EQ(chip.rxbf_pin(0), c.rx0bf);
    EXPECT_EQ(chip.rxbf_pin(1), c.rx1bf);
    EXPECT_EQ(read(MCP2515_BFPCTRL), c.reads);
}

// Without its enable bit a pin floats, whatever the other bits say. 0x2C enables both pins and
// sets only the level bit of RX1BF, so RX0BF is low. 0x3D puts RX0BF in interrupt mode, where its
// level bit 0x10 reads as zero, giving 0x2D.
INSTANTIATE_TEST_SUITE_P(
    Mcp2515, RxbfTest,
    ::testing::Values(RxbfCase{"ResetHighImpedance", 0x00, Level::kHighZ, Level::kHighZ, 0x00},
                      RxbfCase{"StateBitsWithoutEnable", 0x30, Level::kHighZ, Level::kHighZ, 0x30},
                      // A driver's start-up: both pins digital outputs, low.
                      RxbfCase{"BothOutputsLow", 0x0C, Level::kLow, Level::kLow, 0x0C},
                      RxbfCase{"BothOutputsHigh", 0x3C, Level::kHigh, Level::kHigh, 0x3C},
                      RxbfCase{"Rx1OutputHighRx0Low", 0x2C, Level::kLow, Level::kHigh, 0x2C},
                      // Interrupt mode: high while the buffer is empty; BnBFS reads 0.
                      RxbfCase{"BothInterrupts", 0x3F, Level::kHigh, Level::kHigh, 0x0F},
                      RxbfCase{"Rx0InterruptRx1Output", 0x3D, Level::kHigh, Level::kHigh, 0x2D},
                      RxbfCase{"ModeWithoutEnable", 0x03, Level::kHighZ, Level::kHighZ, 0x03}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChipTest, Rxbf_InterruptMode_LowWhileItsBufferIsFull_WhateverCaninte) {
    std::vector<std::pair<unsigned, Level>> edges;
    chip.set_rxbf_observer([&](unsigned b, Level l) { edges.emplace_back(b, l); });
    write(MCP2515_BFPCTRL, 0x0F);  // both pins buffer-full interrupts
    // 0x64 is receive-any plus BUKT, which lets the second frame move on to RXB1 while RXB0 is
    // still full.
    write(MCP2515_RXB0CTRL, 0x64);
    write(MCP2515_RXB1CTRL, 0x60);
    enter(kNormal);
    chip.rx(std_frame(0x100, {1}));
    chip.rx(std_frame(0x200, {2}));  // rolls over into RXB1
    EXPECT_EQ(chip.rxbf_pin(0), Level::kLow);
    EXPECT_EQ(chip.rxbf_pin(1), Level::kLow);
    EXPECT_TRUE(chip.int_pin()) << "INT follows CANINTE; RXnBF does not";
    // The buffers are freed in reverse order and by different means, here by reading and below by
    // clearing the flag with BIT MODIFY. Each pin must follow its own buffer in both cases.
    read_rx_buffer(1);
    EXPECT_EQ(chip.rxbf_pin(1), Level::kHigh);
    modify(MCP2515_CANINTF, MCP2515_INT_RX0, 0x00);
    EXPECT_EQ(chip.rxbf_pin(0), Level::kHigh);
    using E = std::pair<unsigned, Level>;
    // The first two edges come from the BFPCTRL write, when the floating pins become driven and go
    // high because the buffers are empty. After that there is one entry for each real change.
    EXPECT_EQ(edges, (std::vector<E>{{0, Level::kHigh},
                                     {1, Level::kHigh},
                                     {0, Level::kLow},
                                     {1, Level::kLow},
                                     {1, Level::kHigh},
                                     {0, Level::kHigh}}));
}

TEST_F(ChipTest, Rxbf_OutputMode_BitModifyOfBnbfsDrivesThePin) {
    write(MCP2515_BFPCTRL, 0x0C);
    // The data is 0xFF, but the mask admits only B1BFS, so RX0BF must stay low and both pins must
    // stay enabled.
    modify(MCP2515_BFPCTRL, MCP2515_BFPCTRL_B1BFS, 0xFF);
    EXPECT_EQ(chip.rxbf_pin(0), Level::kLow);
    EXPECT_EQ(chip.rxbf_pin(1), Level::kHigh);
    // One instruction moves both pins in opposite directions: the mask covers both level bits and
    // the data sets only B0BFS.
    modify(MCP2515_BFPCTRL, MCP2515_BFPCTRL_B1BFS | MCP2515_BFPCTRL_B0BFS, MCP2515_BFPCTRL_B0BFS);
    EXPECT_EQ(chip.rxbf_pin(0), Level::kHigh);
    EXPECT_EQ(chip.rxbf_pin(1), Level::kLow);
    reset();
    EXPECT_EQ(chip.rxbf_pin(0), Level::kHighZ) << "RESET disables both pins";
    EXPECT_EQ(chip.rxbf_pin(1), Level::kHighZ);
}

}  // namespace
}  // namespace nimbo::test
