// The MCP2515 driver's module-private layer: the register primitives and the stored chip-select
// pin. The driver source is compiled into this test so that its private functions and MCP2515_CS
// can be reached; the test links no other build of the driver.
#include "MCP2515.cpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fakes/rom_fake.h"
#include "tests/unit/mcp2515/spi_script.h"

namespace {

using nimbo::fake::rom;
using nimbo::test::Bytes;
using nimbo::test::hex;
using nimbo::test::mosi_cycles;
using nimbo::test::SpiScriptTest;

// Runs driver calls against a scripted SPI slave and compares the bytes of each chip-select cycle,
// the returned value and the framing on the pin. One table covers the primitives, which take no
// pin and use the one stored in MCP2515_CS. A second table runs public operations with another pin
// stored beforehand, then sends one primitive to show which pin is stored now; the status read is
// tested apart because it stores none. MCP2515_CS is a global that outlives a test, so each test
// sets it, directly or through an operation, before it relies on it.
struct PrimitiveCase {
    std::string name;
    std::function<std::optional<std::uint8_t>()> run;
    std::vector<Bytes> expected;
    std::vector<Bytes> answers = {};
    std::optional<std::uint8_t> result = std::nullopt;
};

// Adapts a call without a return value to the type of `run`. Its nullopt equals the default
// `result`, so such rows need not name one.
template <typename F>
std::function<std::optional<std::uint8_t>()> op(F f) {
    return [f]() -> std::optional<std::uint8_t> {
        f();
        return std::nullopt;
    };
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failure would print the raw bytes of the case.
void PrintTo(const PrimitiveCase& c, std::ostream* os) {
    *os << c.name;
}

// A register read takes three bytes: while 03 0E 00 goes out, 11 22 80 comes in, and only the
// last, 0x80, is the result. A send request is 0x80 with bit `buffer` set, so buffer 2 gives 0x84.
// An empty expected list means that the chip is not selected at all.
const std::vector<PrimitiveCase>& primitive_cases() {
    static const std::vector<PrimitiveCase> cases = {
        {"WriteReg_SendsAddressAndData",
         op([] { MCP2515_WriteReg(0x2A, 0x5A); }),
         {{0x02, 0x2A, 0x5A}}},
        {"ReadReg_ThirdByteIsZeroAndItsAnswerKept",
         [] { return std::optional<std::uint8_t>(MCP2515_ReadReg(0x0E)); },
         {{0x03, 0x0E, 0x00}},
         {{0x11, 0x22, 0x80}},
         0x80},
        {"SetBits_DataFF", op([] { MCP2515_SetBits(0x2B, 0x81); }), {{0x05, 0x2B, 0x81, 0xFF}}},
        {"ClearBits_Data00", op([] { MCP2515_ClearBits(0x2C, 0x81); }), {{0x05, 0x2C, 0x81, 0x00}}},
        {"RequestSend_Buffer0_81", op([] { MCP2515_RequestSend(0); }), {{0x81}}},
        {"RequestSend_Buffer1_82", op([] { MCP2515_RequestSend(1); }), {{0x82}}},
        {"RequestSend_Buffer2_84", op([] { MCP2515_RequestSend(2); }), {{0x84}}},
        // 0x88 and above, or 0x80 alone for a shift past 8 bits, request no existing buffer.
        {"RequestSend_Buffer3_SendsNothing", op([] { MCP2515_RequestSend(3); }), {}},
        {"RequestSend_Buffer8_SendsNothing", op([] { MCP2515_RequestSend(8); }), {}},
        {"RequestSend_Buffer255_SendsNothing", op([] { MCP2515_RequestSend(255); }), {}},
    };
    return cases;
}

class Mcp2515PrimitiveTest : public SpiScriptTest,
                             public ::testing::WithParamInterface<PrimitiveCase> {};

TEST_P(Mcp2515PrimitiveTest, ExactCycleThroughTheStoredPin) {
    const PrimitiveCase& c = GetParam();
    attach(0x40);
    // Must be the pin the slave is attached to, since the primitive takes its pin from here.
    MCP2515_CS = 0x40;
    slave_.script(c.answers);

    const std::optional<std::uint8_t> result = c.run();

    EXPECT_EQ(hex(mosi_cycles()), hex(c.expected));
    EXPECT_EQ(result, c.result);
    expect_framing(0x40);
}

INSTANTIATE_TEST_SUITE_P(Primitives, Mcp2515PrimitiveTest, ::testing::ValuesIn(primitive_cases()),
                         [](const auto& info) { return info.param.name; });

// ---- The stored pin -----------------------------------------------------------------------------

struct PinCase {
    std::string name;
    // Gets the pin as an argument, so that one test body can serve all the operations.
    std::function<void(std::uint8_t pin)> run;
};

void PrintTo(const PinCase& c, std::ostream* os) {
    *os << c.name;
}

// The message and its data are static because the test bodies run long after this function has
// returned; being static, they also need no capture in the lambdas. The row with index 13 belongs
// here too: that Init call sends nothing, yet it still has to store the pin.
const std::vector<PinCase>& pin_cases() {
    static std::array<std::uint8_t, 8> data{};
    static strCANMsgObject msg{0x123, 0, 0, 2, data.data()};
    static const std::vector<PinCase> cases = {
        {"SwReset", [](auto p) { MCP2515_SW_Reset(p); }},
        {"Init", [](auto p) { MCP2515_Init(p, 11); }},
        {"InitRowOutOfRange", [](auto p) { MCP2515_Init(p, 13); }},
        {"Enable", [](auto p) { MCP2515_Enable(p); }},
        {"Disable", [](auto p) { MCP2515_Disable(p); }},
        {"IntEnable", [](auto p) { MCP2515_CANIntEnable(p, 1); }},
        {"IntDisable", [](auto p) { MCP2515_CANIntDisable(p, 1); }},
        {"IntClear", [](auto p) { MCP2515_CANIntClear(p, 1); }},
        {"IntStatus", [](auto p) { MCP2515_CANIntStatus(p); }},
        {"MessageSet", [](auto p) { MCP2515_CANMessageSet(p, 0, &msg); }},
        {"MessageGet", [](auto p) { MCP2515_CANMessageGet(p, 0, &msg); }},
    };
    return cases;
}

class Mcp2515PinTest : public SpiScriptTest, public ::testing::WithParamInterface<PinCase> {};

TEST_P(Mcp2515PinTest, LaterPrimitivesSelectThePinItWasGiven) {
    // Starts from a different pin, so the check below passes only if the operation itself stored
    // 0x40.
    MCP2515_CS = 0x08;
    attach(0x40);
    // Configuration mode at the first CANSTAT read, for the operations that reset the chip.
    slave_.script({{}, {0x00, 0x00, 0x80}});

    GetParam().run(0x40);
    ASSERT_EQ(MCP2515_CS, 0x40);

    // Drops the operation's own traffic, which leaves the single cycle of the WriteReg below to
    // compare.
    restart();
    MCP2515_WriteReg(0x2B, 0x01);
    EXPECT_EQ(hex(mosi_cycles()), hex({{0x02, 0x2B, 0x01}}));
    expect_framing(0x40);
}

INSTANTIATE_TEST_SUITE_P(EveryOperationButTheStatusRead, Mcp2515PinTest,
                         ::testing::ValuesIn(pin_cases()),
                         [](const auto& info) { return info.param.name; });

using Mcp2515StatusPinTest = SpiScriptTest;

TEST_F(Mcp2515StatusPinTest, StatusGet_BetweenOperations_LeavesTheStoredPin) {
    attach(0x08);
    MCP2515_Enable(0x08);

    EXPECT_EQ(MCP2515_CANStatusGet(0x40), 0xFF);  // nobody on PA6: the line idles high

    // The status read drives the pin it is given without storing it, so it can come between two
    // operations on another chip and the next primitive still goes to PA3.
    EXPECT_EQ(MCP2515_CS, 0x08);
    restart();
    MCP2515_WriteReg(0x0F, 0x00);
    EXPECT_EQ(hex(mosi_cycles()), hex({{0x02, 0x0F, 0x00}}));
    expect_framing(0x08);
}

}  // namespace
