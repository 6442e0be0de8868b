// The serial console of the CAN bridge: UART0 set-up, counted runs and the frame report, checked
// byte for byte against what a terminal on UART0 receives.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ROM_Api.h"
#include "main.h"
#include "tests/fakes/rom_fake.h"

namespace {

using nimbo::fake::rom;
using nimbo::fake::RomCall;
using nimbo::fake::RomFakeTest;

// 78 bytes with the line feed; a report carries it twice, which makes 156 of its bytes.
const std::string kSeparator = std::string(77, '*') + "\n";

// Base of the console tests: a test calls the console code, then uart_only() both checks the
// recorded calls and hands back the text they produced.
class ConsoleTest : public RomFakeTest {
  protected:
    // Every byte of the console goes out through ROM_UARTCharPut on UART0 and nothing else is
    // touched; returns the bytes.
    std::string uart_only() const {
        for (const RomCall& c : rom().calls()) {
            // EXPECT rather than ASSERT, because the fatal form needs a function that returns
            // void; a stray call is reported and the remaining ones are still checked.
            EXPECT_EQ(c.name, "ROM_UARTCharPut");
            EXPECT_EQ(c.args.at(0), UART0_BASE) << c;
        }
        return rom().uart_text();
    }
};

TEST_F(ConsoleTest, Report_WorkedExample_IsFiveLinesOf229Bytes) {
    // These bytes are the ASCII letters of "Native"; the report must show them as hex groups, not
    // as text.
    std::uint8_t data[] = {0x4E, 0x61, 0x74, 0x69, 0x76, 0x65};
    UART0_Write_CAN_Msg(1, 0xA0, data, sizeof data);
    const std::string expected = kSeparator +
                                 "RX from CAN1\n"
                                 "CANID : 0x000000A0\n"
                                 "CANData :  0x4E 0x61 0x74 0x69 0x76 0x65\n" +
                                 kSeparator;
    EXPECT_EQ(uart_only(), expected);
    // Checks the expected text itself: 156 for the separators, 13 for the heading, 19 for the
    // identifier line and 41 for the data line.
    EXPECT_EQ(expected.size(), 229u);
}

// One row per report: the three variable pieces as a terminal shows them, and the total size.
struct ReportCase {
    // Becomes the test's name suffix, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    // The rows expect CAN0 for 0 and CAN1 for the other values tried, 1, 7 and 255.
    std::uint8_t controller;
    std::uint32_t id;
    std::vector<std::uint8_t> data;
    const char* heading;
    const char* id_digits;
    // Starts with one blank that is there even without data; each byte then adds five characters,
    // a blank and its 0x group. That is why rows with data begin with two blanks.
    const char* data_groups;  // everything between "CANData :" and the line feed
    // Written out by hand as 199 plus 5 per data byte, so three bytes give 214. It guards against
    // a slip in the row's own strings.
    std::size_t size;
};

const ReportCase kReportCases[] = {
    {"EmptyFrame_DataLineEndsInBlank", 1, 0xA0, {}, "RX from CAN1\n", "000000A0", " ", 199},
    {"EightBytes",
     1,
     0xC0,
     {0x45, 0x78, 0x74, 0x65, 0x72, 0x6E, 0x61, 0x6C},
     "RX from CAN1\n",
     "000000C0",
     "  0x45 0x78 0x74 0x65 0x72 0x6E 0x61 0x6C",
     239},
    {"Controller0_IsCan0", 0, 0x123, {0x01}, "RX from CAN0\n", "00000123", "  0x01", 204},
    {"Controller7_IsCan1", 7, 0x123, {0x01}, "RX from CAN1\n", "00000123", "  0x01", 204},
    {"Controller255_IsCan1", 255, 0x123, {}, "RX from CAN1\n", "00000123", " ", 199},
    {"IdentifierZero_EightZeroDigits", 0, 0x0, {}, "RX from CAN0\n", "00000000", " ", 199},
    {"StandardMax_FiveLeadingZeros", 0, 0x7FF, {}, "RX from CAN0\n", "000007FF", " ", 199},
    {"Extended_AllEightDigits", 1, 0x1ABCDE01, {}, "RX from CAN1\n", "1ABCDE01", " ", 199},
    {"AllOnes_BitsAbove29Printed", 1, 0xFFFFFFFF, {}, "RX from CAN1\n", "FFFFFFFF", " ", 199},
    {"EveryDigitUpperCase", 0, 0x89ABCDEF, {}, "RX from CAN0\n", "89ABCDEF", " ", 199},
    {"DataBytes_ZeroTenAndMax",
     0,
     0x1,
     {0x00, 0x0A, 0xFF},
     "RX from CAN0\n",
     "00000001",
     "  0x00 0x0A 0xFF",
     214},
    {"DataBytes_EachNibblePosition",
     0,
     0x1,
     {0xA0, 0x0B, 0x5C},
     "RX from CAN0\n",
     "00000001",
     "  0xA0 0x0B 0x5C",
     214},
};

// Found through the namespace of ReportCase, so it has to stay beside the type; failures then show
// the row's name instead of a dump of the struct.
void PrintTo(const ReportCase& c, std::ostream* os) {
    *os << c.name;
}

class ReportLayout : public ConsoleTest, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(ReportLayout, WholeReportMatches) {
    const ReportCase& c = GetParam();
    // The data sits in a buffer of exactly its own size, so a read past it is caught.
    std::vector<std::uint8_t> data = c.data;
    // For an empty row data() may be null, so a length of 0 also requires that the pointer is not
    // read.
    UART0_Write_CAN_Msg(c.controller, c.id, data.data(), static_cast<std::uint8_t>(data.size()));
    const std::string expected = kSeparator + c.heading + "CANID : 0x" + c.id_digits +
                                 "\nCANData :" + c.data_groups + "\n" + kSeparator;
    EXPECT_EQ(uart_only(), expected);
    EXPECT_EQ(expected.size(), c.size);
}

INSTANTIATE_TEST_SUITE_P(Report, ReportLayout, ::testing::ValuesIn(kReportCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A report that treated the data as a C string would stop at the first byte here and lose the 0x41
// behind the two zeros.
TEST_F(ConsoleTest, Report_ZeroBytesInsideTheData_AreReportedAsGroups) {
    std::uint8_t data[] = {0x00, 0x00, 0x41, 0x00};
    UART0_Write_CAN_Msg(0, 0x10, data, sizeof data);
    EXPECT_EQ(uart_only(), kSeparator + "RX from CAN0\nCANID : 0x00000010\n" +
                               "CANData :  0x00 0x00 0x41 0x00\n" + kSeparator);
}

TEST_F(ConsoleTest, Report_LengthShorterThanBuffer_ReadsOnlyThatMany) {
    std::uint8_t data[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    // The length argument alone sets the end: 0x33 and the bytes after it are valid memory but
    // must not show up in the text.
    UART0_Write_CAN_Msg(0, 0x10, data, 2);
    EXPECT_EQ(uart_only(),
              kSeparator + "RX from CAN0\nCANID : 0x00000010\nCANData :  0x11 0x22\n" + kSeparator);
}

// Lengths of 128 and more: every one of the caller's bytes is reported once, in order, and none
// outside them is read (the buffer is exactly u8MsgLen long, so the sanitizer build catches it).
class LongReport : public ConsoleTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(LongReport, ReportsExactlyTheCallersBytes) {
    const unsigned len = GetParam();
    std::vector<std::uint8_t> data(len);
    for (unsigned i = 0; i < len; ++i) {
        // Counts down from 0xFF, so even 255 bytes, ending at 0x01, are all different; a skipped,
        // repeated or swapped byte changes the text.
        data[i] = static_cast<std::uint8_t>(0xFF - i);
    }
    UART0_Write_CAN_Msg(1, 0x7FF, data.data(), static_cast<std::uint8_t>(len));

    // The expected groups are built here digit by digit, high nibble first, so the check does not
    // lean on the code under test: 0xFE becomes " 0xFE".
    std::string groups;
    const char* digits = "0123456789ABCDEF";
    for (std::uint8_t b : data) {
        groups += std::string(" 0x") + digits[b >> 4] + digits[b & 0xF];
    }
    const std::string text = uart_only();
    // Checked before the text because a wrong count is easier to read than two long strings: 127
    // bytes give 834 characters, 255 give 1474.
    EXPECT_EQ(text.size(), 199u + 5u * len);
    EXPECT_EQ(text, kSeparator + "RX from CAN1\nCANID : 0x000007FF\nCANData : " + groups + "\n" +
                        kSeparator);
}

// 127 and 128 lie on either side of the signed 8-bit limit, where a signed counter would turn
// negative; 255 is the largest length the 8-bit argument can hold.
INSTANTIATE_TEST_SUITE_P(Report, LongReport, ::testing::Values(127u, 128u, 129u, 200u, 255u));

// Counted runs.
struct RunCase {
    const char* name;
    // May be longer than len, which shows that the count and not the buffer ends the run.
    std::vector<std::uint8_t> buffer;
    std::uint8_t len;
    std::vector<std::uint8_t> sent;
};

// The rows cover a count of zero, zero bytes that must not end the run, a count below the buffer
// size, and a lone line feed that must go out without a carriage return or terminator added.
const RunCase kRunCases[] = {
    {"LengthZero_SendsNothing", {0x41}, 0, {}},
    {"ZeroBytesInside_AllSent", {0x41, 0x00, 0x42, 0x00}, 4, {0x41, 0x00, 0x42, 0x00}},
    {"ShorterThanBuffer_StopsAtLength", {0x31, 0x32, 0x33, 0x34}, 2, {0x31, 0x32}},
    {"NothingAppended", {0x0A}, 1, {0x0A}},
};

void PrintTo(const RunCase& c, std::ostream* os) {
    *os << c.name;
}

class CountedRun : public ConsoleTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(CountedRun, SendsExactlyTheCountedBytes) {
    const RunCase& c = GetParam();
    std::vector<std::uint8_t> buffer = c.buffer;
    UART0_SendString_Blocking(buffer.data(), c.len);
    // Called for its checks on the recorded calls; the text it returns is not needed, as the raw
    // bytes are compared next.
    uart_only();
    EXPECT_EQ(rom().uart(), c.sent);
}

INSTANTIATE_TEST_SUITE_P(SendString, CountedRun, ::testing::ValuesIn(kRunCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConsoleTest, SendString_LongestRun_Sends255BytesAndStops) {
    std::vector<std::uint8_t> buffer(255);
    for (unsigned i = 0; i < buffer.size(); ++i) {
        // Values run from 0 to 254, so each byte names its own position and the run begins with a
        // zero byte.
        buffer[i] = static_cast<std::uint8_t>(i);
    }
    // 255 is the top of an 8-bit count: a loop that let its counter pass the limit would wrap to 0
    // and never finish.
    UART0_SendString_Blocking(buffer.data(), 255);
    uart_only();
    EXPECT_EQ(rom().uart(), buffer);
}

TEST_F(ConsoleTest, Init_SetsUpPinsThenUartFromTheReportedClock) {
    // An unusual clock and rate show that both reach the divisor set-up unchanged.
    rom().script("ROM_SysCtlClockGet", {50000000u});
    UART0_Init(9600);
    // The order matters as much as the arguments: a peripheral is enabled before its registers are
    // written, and the UART itself is enabled last, once its rate is set. Pin mask 0x03 is bits 0
    // and 1, the PA0 and PA1 configured after it.
    const std::vector<RomCall> expected = {
        {"ROM_SysCtlPeripheralEnable", {SYSCTL_PERIPH_GPIOA}},
        {"ROM_GPIOPinTypeUART", {GPIO_PORTA_BASE, 0x03}},
        {"ROM_GPIOPinConfigure", {GPIO_PA0_U0RX}},
        {"ROM_GPIOPinConfigure", {GPIO_PA1_U0TX}},
        {"ROM_SysCtlPeripheralEnable", {SYSCTL_PERIPH_UART0}},
        {"ROM_UARTClockSourceSet", {UART0_BASE, 0}},
        {"ROM_SysCtlClockGet", {}},
        {"ROM_UARTConfigSetExpClk", {UART0_BASE, 50000000u, 9600, 0x60}},
        {"ROM_UARTEnable", {UART0_BASE}},
    };
    EXPECT_EQ(rom().calls(), expected);
    // Set-up alone must put nothing on the line, or a terminal would show stray characters before
    // the first real output.
    EXPECT_TRUE(rom().uart().empty());
}

}  // namespace
