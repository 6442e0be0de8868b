// The MCP2515 driver's public operations, checked byte for byte on the SPI link: every chip-select
// cycle, what is sent in it, and what the driver makes of the chip's answers.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CAN.h"
#include "MCP2515.h"
#include "ROM_Api.h"
#include "tests/fakes/rom_fake.h"
#include "tests/unit/mcp2515/spi_script.h"

namespace {

using nimbo::fake::rom;
using nimbo::test::Bytes;
using nimbo::test::hex;
using nimbo::test::mosi_cycles;
using nimbo::test::SpiScriptTest;

// A frame to send, with its data bytes kept on the heap so that a read past them is caught by
// AddressSanitizer.
struct TxFrame {
    // Handed to the driver unmasked, so a row can hold more bits than an identifier has.
    std::uint32_t id;
    // Bit 0x04 asks for an extended frame and bit 0x40 for a remote one; the other bits must not
    // reach the header.
    std::uint32_t flags;
    // Kept apart from data.size() so that a row can claim more bytes than it has, such as 9 or
    // 0xFFFFFFFF with eight behind them.
    std::uint32_t len;
    Bytes data;

    void send(std::uint8_t pin, std::uint8_t buffer) const {
        std::vector<std::uint8_t> heap(data);
        // A frame without data gets a null pointer, so the driver must not touch the data when the
        // length is 0.
        strCANMsgObject msg{id, 0u, flags, len, heap.empty() ? nullptr : heap.data()};
        MCP2515_CANMessageSet(pin, buffer, &msg);
    }
};

const Bytes kExternal = {0x45, 0x78, 0x74, 0x65, 0x72, 0x6E, 0x61, 0x6C};  // "External"
// Holds eight bytes. Rows that claim a length of 9 or more use it, so reading a ninth byte would
// run past the end of the heap copy.
const Bytes kNine = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

// Takes `a` by value and extends the copy, so the shared constants passed in stay as they are.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---- One table: every public operation on the wire ----------------------------------------------

struct WireCase {
    std::string name;
    // Gets the pin from the test parameter, so one row serves both chip-select pins.
    std::function<std::optional<std::uint8_t>(std::uint8_t pin)> run;
    std::vector<Bytes> expected;      // MOSI of each chip-select cycle
    std::vector<Bytes> answers = {};  // SO of each cycle
    // Stays empty for operations that return nothing, and is compared even then.
    std::optional<std::uint8_t> result = std::nullopt;
};

template <typename F>
std::function<std::optional<std::uint8_t>(std::uint8_t)> op(F f) {
    // Holds `f` by value, because the table keeps the wrapper long after the lambda passed in is
    // gone.
    return [f](std::uint8_t pin) -> std::optional<std::uint8_t> {
        f(pin);
        return std::nullopt;
    };
}

std::function<std::optional<std::uint8_t>(std::uint8_t)> send(TxFrame frame, std::uint8_t buffer) {
    // The frame is copied into the closure for the same reason: the argument is gone by the time
    // the test runs.
    return op([frame, buffer](std::uint8_t pin) { frame.send(pin, buffer); });
}

// The record is local and thrown away, as these rows look only at what goes out on the link. What
// the driver puts into the record is checked by the receive tests further down.
std::function<std::optional<std::uint8_t>(std::uint8_t)> receive(std::uint8_t buffer) {
    return op([buffer](std::uint8_t pin) {
        std::array<std::uint8_t, 8> data{};
        strCANMsgObject msg{0u, 0u, 0u, 0u, data.data()};
        MCP2515_CANMessageGet(pin, buffer, &msg);
    });
}

// RESET, then CANSTAT read until it says configuration mode.
const std::vector<Bytes> kResetReady = {{0xC0}, {0x03, 0x0E, 0x00}};
// In a register read the value comes with the third byte, so 0x80 stands in that place.
const Bytes kReadStatusReady = {0x00, 0x00, 0x80};
const Bytes kReceiveCycle = concat({0x00}, Bytes(13, 0x00));

// The seven cycles of a set-up whose first poll succeeds. The order matters: the chip accepts
// writes to the CNF registers only in configuration mode, so the CANSTAT read has to come before
// them. CNF1, CNF2 and CNF3 sit at falling addresses 2A, 29 and 28, and the two receive set-up
// writes close the sequence.
std::vector<Bytes> init_cycles(std::uint8_t cnf1, std::uint8_t cnf2, std::uint8_t cnf3) {
    return {{0xC0},
            {0x03, 0x0E, 0x00},
            {0x02, 0x2A, cnf1},
            {0x02, 0x29, cnf2},
            {0x02, 0x28, cnf3},
            {0x02, 0x60, 0x64},
            {0x02, 0x70, 0x60}};
}

// The load instruction is 0x40 plus twice the buffer number, followed by five header bytes and the
// data, then a send request in a cycle of its own. A standard identifier is split 8 and 3: 0x123
// gives 0x24 and 0x60. An extended one puts its top 11 bits there and the rest below: 0x12345678
// has 0x48D on top, giving 0x91 and 0xA0, then 0x08 marks it as extended, which makes 0xA8, and
// 0x56 and 0x78 follow. Lengths above 8 are sent as 8.
const std::vector<WireCase>& wire_cases() {
    static const std::vector<WireCase> cases = {
        // Reset and set-up.
        {"SwReset_ReadyAtFirstPoll_OneRead",
         op([](auto p) { MCP2515_SW_Reset(p); }),
         kResetReady,
         {{}, kReadStatusReady}},
        {"SwReset_ReadyAfterThreePolls_OneFullReadPerPoll",
         op([](auto p) { MCP2515_SW_Reset(p); }),
         {{0xC0}, {0x03, 0x0E, 0x00}, {0x03, 0x0E, 0x00}, {0x03, 0x0E, 0x00}, {0x03, 0x0E, 0x00}},
         // Not yet answering, then configuration mode with an interrupt code, then a wrong mode:
         // only exactly 0x80 ends the wait.
         {{}, {0xFF, 0xFF, 0xFF}, {0x00, 0x00, 0x8E}, {0x00, 0x00, 0xC0}, kReadStatusReady}},
        {"Init_Row11_WritesCnf1Cnf2Cnf3ThenReceiveSetup",
         op([](auto p) { MCP2515_Init(p, 11); }),
         init_cycles(0x00, 0xF0, 0x86),
         {{}, kReadStatusReady}},
        {"Init_Row3_WritesItsOwnRow",
         op([](auto p) { MCP2515_Init(p, 3); }),
         init_cycles(0x85, 0xF1, 0x85),
         {{}, kReadStatusReady}},
        {"Init_CanstatLate_PollsBeforeTheCnfWrites",
         op([](auto p) { MCP2515_Init(p, 0); }),
         [] {
             auto c = init_cycles(0x3F, 0xFF, 0x87);
             // One more CANSTAT read goes in right behind the reset, so eight cycles are expected.
             // It matches the answers, where the first poll gives 0x00 and the second 0x80.
             c.insert(c.begin() + 1, Bytes{0x03, 0x0E, 0x00});
             return c;
         }(),
         {{}, {0x00, 0x00, 0x00}, kReadStatusReady}},
        {"Init_Row13_SendsNothing", op([](auto p) { MCP2515_Init(p, 13); }), {}},
        {"Init_Row255_SendsNothing", op([](auto p) { MCP2515_Init(p, 255); }), {}},

        // Mode control.
        {"Enable_RequestsNormalMode", op([](auto p) { MCP2515_Enable(p); }), {{0x02, 0x0F, 0x00}}},
        {"Disable_RequestsSleepMode", op([](auto p) { MCP2515_Disable(p); }), {{0x02, 0x0F, 0x20}}},
        {"DisableThenEnable_OnlyTheTwoModeWrites",
         op([](auto p) {
             // Changing the mode needs neither a reset nor a new set-up, so the two register
             // writes are all that may appear.
             MCP2515_Disable(p);
             MCP2515_Enable(p);
         }),
         {{0x02, 0x0F, 0x20}, {0x02, 0x0F, 0x00}}},

        // Status byte and interrupt flags.
        {"StatusGet_KeepsTheByteAfterA0",
         [](auto p) -> std::optional<std::uint8_t> { return MCP2515_CANStatusGet(p); },
         {{0xA0, 0x00}},
         {{0xFF, 0x5A}},
         0x5A},
        {"IntEnable_SetsTheGivenCanintBits",
         op([](auto p) { MCP2515_CANIntEnable(p, 0x03); }),
         {{0x05, 0x2B, 0x03, 0xFF}}},
        {"IntEnable_NoFlags_StillAFullBitModify",
         op([](auto p) { MCP2515_CANIntEnable(p, 0x00); }),
         {{0x05, 0x2B, 0x00, 0xFF}}},
        {"IntDisable_ClearsTheGivenCanintBits",
         op([](auto p) { MCP2515_CANIntDisable(p, 0xA4); }),
         {{0x05, 0x2B, 0xA4, 0x00}}},
        {"IntClear_ClearsTheGivenCanintfBits",
         op([](auto p) { MCP2515_CANIntClear(p, 0x01); }),
         {{0x05, 0x2C, 0x01, 0x00}}},
        {"IntClear_NoFlags_StillAFullBitModify",
         op([](auto p) { MCP2515_CANIntClear(p, 0x00); }),
         {{0x05, 0x2C, 0x00, 0x00}}},
        {"IntStatus_PendingAndEnabledOnly",
         [](auto p) -> std::optional<std::uint8_t> { return MCP2515_CANIntStatus(p); },
         {{0x03, 0x2B, 0x00}, {0x03, 0x2C, 0x00}},
         {{0xFF, 0xFF, 0x0F}, {0xFF, 0xFF, 0x35}},
         0x05},
        {"IntStatus_NothingEnabled_ZeroWhileFramesWait",
         [](auto p) -> std::optional<std::uint8_t> { return MCP2515_CANIntStatus(p); },
         {{0x03, 0x2B, 0x00}, {0x03, 0x2C, 0x00}},
         {{0x00, 0x00, 0x00}, {0x00, 0x00, 0x03}},
         0x00},

        // Sending.
        {"Send_BridgeExternalFrame",
         send({0xC0, 0x00, 8, kExternal}, 0),
         {concat({0x40, 0x18, 0x00, 0x00, 0x00, 0x08}, kExternal), {0x81}}},
        {"Send_Extended12345678OnBuffer1",
         send({0x12345678, 0x04, 2, {0xAB, 0xCD}}, 1),
         {{0x42, 0x91, 0xA8, 0x56, 0x78, 0x02, 0xAB, 0xCD}, {0x82}}},
        {"Send_StandardRemoteStillLoadsItsDataOnBuffer2",
         send({0x123, 0x40, 8, kNine}, 2),
         {concat({0x44, 0x24, 0x60, 0x00, 0x00, 0x48}, kNine), {0x84}}},
        {"Send_Standard7FF_HighestStandard",
         send({0x7FF, 0x00, 0, {}}, 0),
         {{0x40, 0xFF, 0xE0, 0x00, 0x00, 0x00}, {0x81}}},
        {"Send_Standard800_DropsBit11",
         send({0x800, 0x00, 0, {}}, 0),
         {{0x40, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x81}}},
        {"Send_StandardAllOnes_KeepsBits10To0",
         send({0xFFFFFFFF, 0x00, 0, {}}, 0),
         {{0x40, 0xFF, 0xE0, 0x00, 0x00, 0x00}, {0x81}}},
        {"Send_ExtendedAllOnes_DropsBits31To29",
         send({0xFFFFFFFF, 0x04, 0, {}}, 0),
         {{0x40, 0xFF, 0xEB, 0xFF, 0xFF, 0x00}, {0x81}}},
        {"Send_Extended1FFFFFFF_HighestExtended",
         send({0x1FFFFFFF, 0x04, 0, {}}, 0),
         {{0x40, 0xFF, 0xEB, 0xFF, 0xFF, 0x00}, {0x81}}},
        {"Send_Extended40000_Bit18InSidlBit5",
         send({0x40000, 0x04, 0, {}}, 0),
         {{0x40, 0x00, 0x28, 0x00, 0x00, 0x00}, {0x81}}},
        {"Send_Extended30000_Bits17And16InSidlBits1And0",
         send({0x30000, 0x04, 0, {}}, 0),
         {{0x40, 0x00, 0x0B, 0x00, 0x00, 0x00}, {0x81}}},
        {"Send_ExtendedZero_OnlyExide",
         send({0x0, 0x04, 0, {}}, 0),
         {{0x40, 0x00, 0x08, 0x00, 0x00, 0x00}, {0x81}}},
        {"Send_ExtendedRemote_RtrAndExide",
         send({0x1ABCDEF, 0x44, 1, {0x99}}, 0),
         {{0x40, 0x0D, 0x4B, 0xCD, 0xEF, 0x41, 0x99}, {0x81}}},
        {"Send_LengthZero_HeaderOnlyThenRts",
         send({0x0C0, 0x00, 0, {}}, 1),
         {{0x42, 0x18, 0x00, 0x00, 0x00, 0x00}, {0x82}}},
        {"Send_OtherFlagBits_LeaveHeaderAlone",
         send({0x123, 0xFFFFFFBB, 1, {0x5A}}, 0),
         {{0x40, 0x24, 0x60, 0x00, 0x00, 0x01, 0x5A}, {0x81}}},
        {"Send_Length9_EightBytesLengthCode8",
         send({0x123, 0x00, 9, kNine}, 0),
         {concat({0x40, 0x24, 0x60, 0x00, 0x00, 0x08}, kNine), {0x81}}},
        {"Send_Length16_EightBytesLengthCode8",
         send({0x123, 0x00, 16, kNine}, 0),
         {concat({0x40, 0x24, 0x60, 0x00, 0x00, 0x08}, kNine), {0x81}}},
        {"Send_LengthAllOnesRemote_EightBytesLengthCode8",
         send({0x123, 0x40, 0xFFFFFFFF, kNine}, 0),
         {concat({0x40, 0x24, 0x60, 0x00, 0x00, 0x48}, kNine), {0x81}}},
        {"Send_Buffer3_SendsNothing", send({0x123, 0x00, 8, kNine}, 3), {}},
        {"Send_Buffer255_SendsNothing", send({0x123, 0x00, 8, kNine}, 255), {}},

        // Receiving: the instruction, then 13 bytes clocked out with 00.
        {"Receive_Buffer0_Sends90ThenThirteenZeros", receive(0), {concat({0x90}, Bytes(13, 0x00))}},
        {"Receive_Buffer1_Sends94ThenThirteenZeros", receive(1), {concat({0x94}, Bytes(13, 0x00))}},
        {"Receive_Buffer2_SendsNothing", receive(2), {}},
        {"Receive_Buffer255_SendsNothing", receive(255), {}},
    };
    return cases;
}

void PrintTo(const WireCase& c, std::ostream* os) {
    *os << c.name;
}

// The parameter is a pair of a table row and a chip-select pin.
class Mcp2515WireTest : public SpiScriptTest,
                        public ::testing::WithParamInterface<std::tuple<WireCase, std::uint8_t>> {};

TEST_P(Mcp2515WireTest, ExactCyclesOnTheLink) {
    const auto& [c, pin] = GetParam();
    attach(pin);
    // The answers have to be in place before the operation runs, because a reset polls until it
    // reads 0x80.
    slave_.script(c.answers);

    const std::optional<std::uint8_t> result = c.run(pin);

    EXPECT_EQ(hex(mosi_cycles()), hex(c.expected));
    EXPECT_EQ(result, c.result);
    // The bytes alone do not show which pin was driven, so that is checked separately.
    expect_framing(pin);
}

// Each row runs once on PA3 and once on PA6. GoogleTest needs unique test names made of letters,
// digits and underscores, hence the pin suffix after the row's own name.
INSTANTIATE_TEST_SUITE_P(EveryOperation, Mcp2515WireTest,
                         ::testing::Combine(::testing::ValuesIn(wire_cases()),
                                            ::testing::Values(0x08, 0x40)),
                         [](const auto& info) {
                             return std::get<0>(info.param).name + "_Pin" +
                                    (std::get<1>(info.param) == 0x08 ? "PA3" : "PA6");
                         });

// ---- Link timing and chip select ----------------------------------------------------------------

using Mcp2515LinkTest = SpiScriptTest;

TEST_F(Mcp2515LinkTest, Transfer_PortStillShifting_WaitsBeforeTakingTheByte) {
    // SSIBusy says 1 three times during the first byte and once during the second.
    rom().script("ROM_SSIBusy", {1, 1, 1, 0, 1, 0});
    // The first byte answers the instruction and is dropped; the second, 0x37, is the status.
    slave_.script({{0x00, 0x37}});

    EXPECT_EQ(MCP2515_CANStatusGet(0x08), 0x37);

    std::vector<std::string> names;
    for (const auto& c : rom().calls()) {
        names.push_back(c.name);
    }
    // The script 1, 1, 1, 0 makes four busy polls for the first byte, and 1, 0 makes two for the
    // second. Each ROM_SSIDataGet must come right after the poll that said 0, and the chip stays
    // selected across both bytes, with one pin write at each end.
    const std::vector<std::string> expected = {
        "ROM_GPIOPinWrite", "ROM_SSIDataPut", "ROM_SSIBusy",    "ROM_SSIBusy",
        "ROM_SSIBusy",      "ROM_SSIBusy",    "ROM_SSIDataGet", "ROM_SSIDataPut",
        "ROM_SSIBusy",      "ROM_SSIBusy",    "ROM_SSIDataGet", "ROM_GPIOPinWrite"};
    EXPECT_EQ(names, expected);
}

TEST_F(Mcp2515LinkTest, StatusGet_OtherPin_DrivesOnlyThatPin) {
    // The chip on PA3 was addressed last; the status read of the chip on PA6 must not touch PA3.
    MCP2515_Enable(0x08);
    // Forgets the calls made by Enable, so that the ones examined below come from the status read
    // alone.
    rom().reset();
    attach(0x08);

    MCP2515_CANStatusGet(0x40);

    // The slave sits on PA3, so a recorded cycle would mean that it had been selected.
    EXPECT_TRUE(rom().spi_cycles().empty()) << hex(mosi_cycles());
    for (const auto& c : rom().calls_named("ROM_GPIOPinWrite")) {
        // The argument at index 1 is the pin mask. Comparing it for equality also rules out a
        // write that covers both pins at once, such as 0x48.
        EXPECT_EQ(c.args.at(1), 0x40u) << c;
    }
}

// ---- Receiving: the record made from the buffer ------------------------------------------------

struct RxCase {
    std::string name;
    Bytes header;  // SIDH SIDL EID8 EID0 DLC as the chip gives them
    std::uint32_t id;
    // Bit 0x04 is set for an extended frame and bit 0x40 for a remote one.
    std::uint32_t flags;
    // The low four bits of the length byte, not cut down to 8: 0x4F gives 15. A caller must not
    // take it as the number of bytes stored.
    std::uint32_t len;
};

void PrintTo(const RxCase& c, std::ostream* os) {
    *os << c.name;
}

// For a standard frame SIDH gives the upper eight bits and the top of SIDL the lower three: 24 60
// is 0x120 plus 3, or 0x123. For an extended one, 0D 4B CD EF gives 0x6A in the same way; shifted
// up by 18 that is 0x1A80000, the low two bits of SIDL add 0x30000, and the last two bytes add
// 0xCDEF, which makes 0x1ABCDEF.
const std::vector<RxCase>& rx_cases() {
    static const std::vector<RxCase> cases = {
        {"Standard7FF", {0xFF, 0xE0, 0x00, 0x00, 0x08}, 0x7FF, 0x00, 8},
        {"StandardC0Length8", {0x18, 0x00, 0x00, 0x00, 0x08}, 0x0C0, 0x00, 8},
        {"Standard_IgnoresEid8AndEid0", {0x24, 0x60, 0xAB, 0xCD, 0x02}, 0x123, 0x00, 2},
        {"Standard_SrrGivesRemote_EidBitsOfSidlIgnored",
         {0x24, 0x77, 0xFF, 0xFF, 0x02},
         0x123,
         0x40,
         2},
        // A standard remote frame is told by SIDL.SRR; DLC.RTR is defined for extended frames only.
        {"StandardSrrSetRtrClear_Remote", {0x24, 0x70, 0x00, 0x00, 0x08}, 0x123, 0x40, 8},
        {"StandardRtrSetSrrClear_Data", {0x24, 0x60, 0x00, 0x00, 0x48}, 0x123, 0x00, 8},
        {"StandardDlc4F_Length15RtrIgnored", {0x24, 0x60, 0x00, 0x00, 0x4F}, 0x123, 0x00, 15},
        {"ExtendedDlc4F_Length15AndRemote", {0x24, 0x68, 0x00, 0x00, 0x4F}, 0x048C0000, 0x44, 15},
        {"DlcBits7And5And4_Ignored", {0x24, 0x60, 0x00, 0x00, 0xB5}, 0x123, 0x00, 5},
        {"StandardDlcAllOnes_Length15RtrIgnored", {0x00, 0x00, 0x00, 0x00, 0xFF}, 0x000, 0x00, 15},
        {"Extended12345678", {0x91, 0xA8, 0x56, 0x78, 0x02}, 0x12345678, 0x04, 2},
        {"Extended1FFFFFFF", {0xFF, 0xEB, 0xFF, 0xFF, 0x00}, 0x1FFFFFFF, 0x04, 0},
        {"Extended_SidlBits4And2NotInIdentifier", {0x00, 0x1C, 0x00, 0x00, 0x00}, 0x0, 0x04, 0},
        {"Extended40000_FromSidlBit5", {0x00, 0x28, 0x00, 0x00, 0x01}, 0x40000, 0x04, 1},
        {"Extended30000_FromSidlBits1And0", {0x00, 0x0B, 0x00, 0x00, 0x01}, 0x30000, 0x04, 1},
        {"ExtendedRemote", {0x0D, 0x4B, 0xCD, 0xEF, 0x41}, 0x1ABCDEF, 0x44, 1},
        {"ExtendedSrrSetRtrClear_Data", {0x0D, 0x5B, 0xCD, 0xEF, 0x01}, 0x1ABCDEF, 0x04, 1},
    };
    return cases;
}

class Mcp2515ReceiveTest : public SpiScriptTest, public ::testing::WithParamInterface<RxCase> {};

TEST_P(Mcp2515ReceiveTest, FillsTheRecordFromTheBuffer) {
    const RxCase& c = GetParam();
    const Bytes data = {0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7};
    // Fourteen bytes as on the link: 0xFF arrives while the instruction goes out and must be
    // dropped, then come five header bytes and eight data bytes.
    slave_.script({concat(concat({0xFF}, c.header), data)});
    // The bridge's receive record, with stale contents and two guard bytes after the 8 data bytes.
    std::array<std::uint8_t, 10> area;
    // The marker 0xEE differs from all the data bytes, so any write into the guard bytes shows.
    area.fill(0xEE);
    // Each field starts with a value that is wrong for the frame. Identifier, flags and length
    // must be replaced outright, so no old flag bit may survive, while the mask and the data
    // pointer are the caller's and must stay.
    strCANMsgObject msg{0xDEADBEEF, 0x1234567, 0x0A | 0xFFFF0000u, 99, area.data()};

    MCP2515_CANMessageGet(0x08, 0, &msg);

    EXPECT_EQ(msg.ui32MsgID, c.id);
    EXPECT_EQ(msg.ui32Flags, c.flags);
    EXPECT_EQ(msg.ui32MsgLen, c.len);
    EXPECT_EQ(msg.ui32MsgIDMask, 0x1234567u);
    EXPECT_EQ(msg.pui8MsgData, area.data());
    // All eight bytes are stored whatever the length says, even for the row with length 0. The
    // caller's buffer therefore needs room for eight bytes in every case.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), area.begin())) << "all 8 data bytes stored";
    EXPECT_EQ(area[8], 0xEE) << "stored past 8 data bytes";
    EXPECT_EQ(area[9], 0xEE) << "stored past 8 data bytes";
}

INSTANTIATE_TEST_SUITE_P(Frames, Mcp2515ReceiveTest, ::testing::ValuesIn(rx_cases()),
                         [](const auto& info) { return info.param.name; });

using Mcp2515RecordTest = SpiScriptTest;

TEST_F(Mcp2515RecordTest, Receive_AnyHeader_FlagsOnlyExtendedAndRemote) {
    // Every SIDL value against a few length-code bytes, and every length-code byte against a few
    // SIDL values, into a record whose flag word had every bit set.
    std::vector<std::pair<std::uint8_t, std::uint8_t>> headers;  // SIDL, DLC
    for (unsigned v = 0; v < 256; ++v) {
        // No bits, bit 6 alone, all bits but bit 6, and all bits. As length bytes these show that
        // the remote flag of an extended frame follows bit 6 and nothing else.
        for (std::uint8_t other : {0x00, 0x40, 0xBF, 0xFF}) {
            headers.emplace_back(static_cast<std::uint8_t>(v), other);
            headers.emplace_back(other, static_cast<std::uint8_t>(v));
        }
    }
    for (const auto& [sidl, dlc] : headers) {
        // Each header needs a fresh script and an empty record of cycles.
        restart();
        // SIDL and the length byte sit at index 2 and index 5, behind the byte that answers the
        // instruction. The other three header bytes are fixed, as only the identifier depends on
        // them.
        slave_.script({{0x00, 0xA5, sidl, 0x5A, 0xC3, dlc}});
        std::array<std::uint8_t, 8> data{};
        strCANMsgObject msg{0u, 0u, 0xFFFFFFFFu, 0u, data.data()};

        MCP2515_CANMessageGet(0x08, 0, &msg);

        const std::uint32_t f = msg.ui32Flags;
        ASSERT_TRUE(f == 0x00 || f == 0x04 || f == 0x40 || f == 0x44)
            << "SIDL " << unsigned{sidl} << " DLC " << unsigned{dlc} << " gave flags " << f;
        // SIDL bit 3 marks an extended frame and alone decides the flag 0x04.
        ASSERT_EQ((f & 0x04) != 0, (sidl & 0x08) != 0) << "SIDL " << unsigned{sidl};
        // Remote: SIDL.SRR for a standard frame, DLC.RTR for an extended one.
        const bool remote = (sidl & 0x08) ? (dlc & 0x40) != 0 : (sidl & 0x10) != 0;
        ASSERT_EQ((f & 0x40) != 0, remote) << "SIDL " << unsigned{sidl} << " DLC " << unsigned{dlc};
        ASSERT_EQ(msg.ui32MsgLen, dlc & 0x0Fu) << "DLC " << unsigned{dlc};
        // The identifier must fit its kind, 29 bits for an extended frame and 11 for a standard
        // one, whatever the unused header bits hold.
        ASSERT_LE(msg.ui32MsgID, (sidl & 0x08) ? 0x1FFFFFFFu : 0x7FFu);
    }
}

TEST_F(Mcp2515RecordTest, Receive_BufferOutOfRange_LeavesTheRecordAlone) {
    // The chip has receive buffers 0 and 1, so 2 is the first number past them.
    for (std::uint8_t buffer : {2, 3, 255}) {
        std::array<std::uint8_t, 8> data;
        data.fill(0xEE);
        strCANMsgObject msg{0x123, 0x7FF, 0x0A, 3, data.data()};

        MCP2515_CANMessageGet(0x08, buffer, &msg);

        EXPECT_EQ(msg.ui32MsgID, 0x123u) << "buffer " << unsigned{buffer};
        EXPECT_EQ(msg.ui32MsgIDMask, 0x7FFu);
        EXPECT_EQ(msg.ui32Flags, 0x0Au);
        EXPECT_EQ(msg.ui32MsgLen, 3u);
        EXPECT_EQ(msg.pui8MsgData, data.data());
        EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](auto b) { return b == 0xEE; }));
    }
    // Checked once for all three rounds: a refused buffer number must not even move the
    // chip-select pin.
    EXPECT_TRUE(rom().calls().empty());
}

TEST_F(Mcp2515RecordTest, Send_LeavesTheRecordAlone) {
    Bytes data = kExternal;
    // The flags hold bits 0x0A besides the two the driver reads, so the expected 0x4E shows that
    // the word is neither masked nor rewritten.
    strCANMsgObject msg{0x12345678, 0x55, 0x44 | 0x0A, 8, data.data()};

    MCP2515_CANMessageSet(0x08, 0, &msg);

    EXPECT_EQ(msg.ui32MsgID, 0x12345678u);
    EXPECT_EQ(msg.ui32MsgIDMask, 0x55u);
    EXPECT_EQ(msg.ui32Flags, 0x4Eu);
    EXPECT_EQ(msg.ui32MsgLen, 8u);
    EXPECT_EQ(msg.pui8MsgData, data.data());
    EXPECT_EQ(data, kExternal);
}

// ---- Sending then receiving the same header ---------------------------------------------------

struct RoundTrip {
    std::uint32_t id;
    std::uint32_t flags;
};

TEST_F(Mcp2515RecordTest, SendThenReceive_SameIdentifierAndFlags) {
    // The values sit at the seams of the split identifier: 0x3FFFF fills the low 18 bits, 0x40000
    // is the first bit above them, and 0x10000 lands in the low bits of SIDL. The alternating
    // patterns would reveal swapped or shifted bits.
    const std::vector<RoundTrip> frames = {
        {0x000, 0x00},      {0x001, 0x00},      {0x555, 0x00},      {0x2AA, 0x40},
        {0x7FF, 0x00},      {0x7FF, 0x40},      {0x00000000, 0x04}, {0x00000001, 0x04},
        {0x0003FFFF, 0x04}, {0x00040000, 0x04}, {0x00010000, 0x04}, {0x15555555, 0x04},
        {0x0AAAAAAA, 0x44}, {0x1FFFFFFF, 0x04}, {0x1FFFFFFF, 0x44}, {0x10000000, 0x04},
    };
    for (const RoundTrip& f : frames) {
        restart();
        TxFrame{f.id, f.flags, 3, {1, 2, 3}}.send(0x08, 0);
        // The buffer load and the send request; the header is taken from the first.
        ASSERT_EQ(rom().spi_cycles().size(), 2u);
        const Bytes sent = rom().spi_cycles()[0].mosi;  // instruction, header, data
        // Skips the instruction byte and takes the five header bytes behind it.
        Bytes header(sent.begin() + 1, sent.begin() + 6);
        // The chip stores a standard frame's remote request in SIDL.SRR, not in DLC.RTR.
        if (!(header[1] & 0x08) && (header[4] & 0x40)) {
            // For the remote frame 0x2AA the driver sends SIDL 0x40 and length byte 0x43; after
            // this step they read 0x50 and 0x03, as the receive side expects them. Without it the
            // remote flag would be lost on the way back.
            header[1] |= 0x10;
            header[4] &= 0xBF;
        }

        restart();
        slave_.script({concat(concat({0x00}, header), Bytes(8, 0x00))});
        std::array<std::uint8_t, 8> data{};
        // Starts with flag bits that no frame sets, so a match also proves that the old word was
        // replaced.
        strCANMsgObject msg{0u, 0u, 0x0A, 0u, data.data()};
        MCP2515_CANMessageGet(0x08, 0, &msg);

        EXPECT_EQ(msg.ui32MsgID, f.id) << "header " << hex({header});
        EXPECT_EQ(msg.ui32Flags, f.flags) << "identifier " << std::hex << f.id;
        EXPECT_EQ(msg.ui32MsgLen, 3u);
    }
}

// ---- The bit-timing table -----------------------------------------------------------------------

struct RateRow {
    // The row number as passed to MCP2515_Init; 12 is the last one it accepts.
    std::uint8_t row;
    double kbit;            // at a 16 MHz oscillator
    double sample_percent;  // sample point
};

// Works the rate back from the bytes on the link instead of comparing register values. Row 11
// sends 00 F0 86: the prescaler field is 0 and the segments are 1, 7 and 7, which with the sync
// quantum make 16 quanta. That gives 16000 / (2 * 1 * 16) = 500 kbit/s, with the sample point at 9
// / 16 = 56.25 percent.
TEST_F(Mcp2515RecordTest, Init_EveryRow_GivesItsBitRateAndSamplePoint) {
    const std::vector<RateRow> rows = {
        {0, 5, 68},      {1, 10, 68},      {2, 20, 68},      {3, 83.333, 62.5}, {4, 40, 68},
        {5, 50, 60},     {6, 80, 68},      {7, 100, 60},     {8, 125, 56.25},   {9, 200, 60},
        {10, 250, 62.5}, {11, 500, 56.25}, {12, 1000, 62.5},
    };
    for (const RateRow& r : rows) {
        SCOPED_TRACE("row " + std::to_string(r.row));
        restart();
        // The reset cycle needs no answer; the first poll then succeeds, which fixes the number of
        // cycles.
        slave_.script({{}, kReadStatusReady});
        MCP2515_Init(0x08, r.row);
        const auto& cycles = rom().spi_cycles();
        ASSERT_EQ(cycles.size(), 7u);
        // Cycles 0 and 1 are the reset and the poll. CNF1 to CNF3 follow in the order of the
        // writes, each with its data in the third byte.
        const std::uint8_t cnf1 = cycles[2].mosi.at(2);
        const std::uint8_t cnf2 = cycles[3].mosi.at(2);
        const std::uint8_t cnf3 = cycles[4].mosi.at(2);

        // The chip stores the jump width and the segment lengths as one less than their value,
        // hence the + 1 here and below.
        const unsigned sjw = (cnf1 >> 6) + 1;
        const unsigned brp = cnf1 & 0x3F;
        const unsigned prop = (cnf2 & 0x07) + 1;
        const unsigned ph1 = ((cnf2 >> 3) & 0x07) + 1;
        const unsigned ph2 = (cnf3 & 0x07) + 1;
        // The leading 1 is the sync segment, which has a fixed length and no register field.
        const unsigned quanta = 1 + prop + ph1 + ph2;
        // One quantum lasts 2 * (brp + 1) oscillator periods. With the oscillator written as 16000
        // kHz the result is in kbit/s.
        const double kbit = 16000.0 / (2.0 * (brp + 1) * quanta);
        EXPECT_NEAR(kbit, r.kbit, 0.001);
        // The sample point lies at the end of phase segment 1, so phase segment 2 is left out
        // above the line.
        EXPECT_NEAR(100.0 * (1 + prop + ph1) / quanta, r.sample_percent, 0.001);

        EXPECT_EQ(cnf2 & 0xC0, 0xC0) << "BTLMODE and SAM set";
        EXPECT_EQ(cnf3 & 0xC0, 0x80) << "SOF set, WAKFIL clear";
        EXPECT_EQ(cnf3 & 0x38, 0x00) << "unused CNF3 bits clear";
        // The chip's own timing rules.
        EXPECT_GE(ph2, 2u);
        // The part before the sample point may not be shorter than phase segment 2, and phase
        // segment 2 must exceed the jump width. Row 3 has segments 2, 7 and 6 with a jump width of
        // 3, so both hold.
        EXPECT_GE(prop + ph1, ph2);
        EXPECT_GT(ph2, sjw);
    }
}

}  // namespace
