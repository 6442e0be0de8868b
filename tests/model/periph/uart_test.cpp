#include "sim/periph/uart.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ROM_Api.h"
#include "sim/core/errors.h"
#include "test_support.h"

namespace nimbo {
namespace {

constexpr std::uint32_t k80MHz = 0xC1000540;

// One clock and rate with the divisor expected for them. The divisor is clock / (16 × baud), or
// clock / (8 × baud) with hse set; ibrd is its whole part and fbrd its fraction in 64ths, rounded
// to nearest.
struct DivisorCase {
    std::uint32_t clock;
    std::uint32_t baud;
    std::uint32_t ibrd;
    std::uint32_t fbrd;
    bool hse;
};

// The rounding carry is the delicate case: 2'509'000 baud gives 1.9928, whose fraction is 63.54 /
// 64 and rounds to 64, so the result is 2 and 0 rather than 1 and an fbrd that does not fit in six
// bits.
TEST(UartDivisor, IntegerAndFractionalParts_AsTheHardwareComputesThem) {
    const DivisorCase cases[] = {
        {80'000'000, 115200, 43, 26, false},   // BRD 43.4028: fraction 25.78 rounds to 26
        {16'000'000, 115200, 8, 44, false},    // BRD 8.6806
        {80'000'000, 9600, 520, 53, false},    // BRD 520.8333
        {16'000'000, 9600, 104, 11, false},    // BRD 104.1667
        {80'000'000, 5'000'000, 1, 0, false},  // fastest without high speed
        {80'000'000, 2'509'000, 2, 0, false},  // BRD 1.9928: fraction rounds up into IBRD
        {16'000'000, 1'500'000, 1, 21, true},  // 16 × baud above the clock: HSE, half rate
        {80'000'000, 77, 64935, 4, false},     // near the largest divisor
    };
    for (const auto& c : cases) {
        const UartDivisor d = uart_divisor(c.clock, c.baud);
        EXPECT_EQ(d.ibrd, c.ibrd) << c.clock << " Hz " << c.baud << " baud";
        EXPECT_EQ(d.fbrd, c.fbrd) << c.clock << " Hz " << c.baud << " baud";
        EXPECT_EQ(d.hse, c.hse) << c.clock << " Hz " << c.baud << " baud";
    }
}

// The pair with 76 baud sits just past the edge: 80'000'000 / (16 × 76) is 65789, while 77 baud in
// the test above gives 64935 and still fits 16 bits.
TEST(UartDivisor, RatesTheUartCannotMake_AreEmulatorLimits) {
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {80'000'000, 0},           // no rate
        {80'000'000, 20'000'000},  // above clock / 8
        {80'000'000, 1},           // IBRD above 65535
        {80'000'000, 76},         {16'000'000, 1},
    };
    for (const auto& [clock, baud] : cases) {
        EXPECT_THROW(uart_divisor(clock, baud), EmulatorLimit) << clock << " Hz " << baud;
    }
}

class UartTest : public ::testing::Test {
  protected:
    EventQueue queue;
    SysCtl sysctl;
    test::RecordingSink sink{queue};
    Uart uart{queue, sysctl, {"UART0", UART0_BASE, Peripheral::kUart0}, sink, 5};
    std::vector<UartByte> sent;

    void SetUp() override {
        uart.add_tx_observer([this](const UartByte& b) { sent.push_back(b); });
    }
    // The CAN bridge's set-up: 80 MHz, 115200 baud 8N1.
    void bring_up() {
        sysctl.set_clock(k80MHz);
        // The divisor is computed from the clock passed here, so the system clock has to be
        // switched first. A failed ASSERT leaves only this helper, with the UART still stopped.
        ASSERT_TRUE(uart.configure(sysctl.clock_hz(), 115200, 0x60));
        uart.enable();
    }
};

// 10 bits of 16 × 2778 / 64 clocks at 80 MHz.
constexpr SimTime kCharAt115200 = 86'812'500;

// The divisor 43 + 26/64 is 2778/64, so a bit lasts 694.5 clocks of 12.5 ns and ten bits last
// 86812.5 ns, written in picoseconds. The actual rate is 80'000'000 / 694.5, slightly below the
// 115200 asked for.
TEST_F(UartTest, Character_Takes10BitTimesOfTheRealDivisor) {
    bring_up();
    EXPECT_EQ(uart.ibrd(), 43u);
    EXPECT_EQ(uart.fbrd(), 26u);
    EXPECT_EQ(uart.frame_bits(), 10u);
    EXPECT_EQ(uart.char_time(), kCharAt115200);
    EXPECT_NEAR(uart.actual_baud(), 115190.78, 0.01);

    queue.run_until(1 * kMillisecond);
    ASSERT_TRUE(uart.try_put('N'));
    // One time unit before the end nothing may be reported yet; the next run reaches the exact
    // end.
    queue.run_until(1 * kMillisecond + kCharAt115200 - 1);
    EXPECT_TRUE(sent.empty()) << "a character is heard only once its stop bit is out";
    queue.run_until(1 * kMillisecond + kCharAt115200);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value, 'N');
    EXPECT_EQ(sent[0].start, 1 * kMillisecond);
    EXPECT_EQ(sent[0].end, 1 * kMillisecond + kCharAt115200);
}

TEST_F(UartTest, FullFifo_RefusesUntilTheNextCharacterLeaves) {
    bring_up();
    // One character in the shift register, sixteen in the FIFO.
    for (int i = 0; i < 17; ++i) {
        ASSERT_TRUE(uart.try_put(static_cast<std::uint8_t>('a' + i))) << i;
    }
    EXPECT_FALSE(uart.try_put('x'));
    EXPECT_EQ(uart.fifo_level(), 16u);
    // ASSERT, because the optional is dereferenced below.
    ASSERT_EQ(uart.room_time(), kCharAt115200);

    queue.run_until(kCharAt115200 - 1);
    EXPECT_FALSE(uart.try_put('x'));
    queue.run_until(*uart.room_time());
    // The end of the first character moves one from the FIFO to the shift register and frees a
    // single slot. 'x' takes it, so 'y' is refused until the second character ends.
    EXPECT_TRUE(uart.try_put('x'));
    EXPECT_FALSE(uart.try_put('y'));
    EXPECT_EQ(uart.room_time(), 2 * kCharAt115200);
}

// The text has 18 characters and 17 fit at once, so the last one has to go through the refusal
// path.
TEST_F(UartTest, Characters_GoOutBackToBack_InOrder) {
    bring_up();
    const std::string text = "Start connection:\n";
    std::size_t next = 0;
    // Put as the firmware does: retry at the time the model names.
    while (next < text.size()) {
        if (uart.try_put(static_cast<std::uint8_t>(text[next]))) {
            ++next;
        } else {
            // A refused put changes nothing and next stays put, so the same character is offered
            // again once there is room.
            queue.run_until(*uart.room_time());
        }
    }
    queue.run_until(*uart.idle_time());
    ASSERT_EQ(sent.size(), text.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].value, static_cast<std::uint8_t>(text[i]));
        EXPECT_EQ(sent[i].start, i * kCharAt115200);
        EXPECT_EQ(sent[i].end, (i + 1) * kCharAt115200);
    }
    EXPECT_FALSE(uart.busy());
    EXPECT_EQ(uart.bytes_sent(), text.size());
}

// At 16 MHz the divisor is 8 + 44/64, or 556/64. At 80 MHz the same 1390 clocks take 17'375'000
// instead of 86'875'000.
TEST_F(UartTest, BitTime_FollowsTheClockNotTheRequestedRate) {
    // Configured for 115200 at 16 MHz, then the system clock goes to 80 MHz: the divisor stays,
    // so the line runs five times faster.
    ASSERT_TRUE(uart.configure(16'000'000, 115200, 0x60));
    uart.enable();
    const SimTime at_16mhz = uart.char_time();
    EXPECT_EQ(at_16mhz, 86'875'000u);  // 10 × 16 × 556 / 64 = 1390 clocks at 16 MHz
    sysctl.set_clock(k80MHz);
    EXPECT_EQ(uart.char_time(), at_16mhz / 5);
}

// With this source the character time stays at its 16 MHz value after the switch to 80 MHz. Source
// 1 is refused with an exception.
TEST_F(UartTest, PioscClockSource_KeepsTheRateWhenTheSystemClockChanges) {
    uart.set_clock_source(5);
    ASSERT_TRUE(uart.configure(16'000'000, 115200, 0x60));
    uart.enable();
    sysctl.set_clock(k80MHz);
    EXPECT_EQ(uart.char_time(), 86'875'000u);
    EXPECT_THROW(uart.set_clock_source(1), EmulatorLimit);
}

// A configuration word, the frame length including start, parity and stop bits, and the value
// heard after 0xFF is put, which shows the data width.
struct FormatCase {
    std::uint32_t word;
    unsigned bits;
    std::uint8_t sent_of_0xff;
};

TEST_F(UartTest, FrameFormat_SetsBitsPerCharacterAndDataWidth) {
    sysctl.set_clock(k80MHz);
    const FormatCase cases[] = {
        {0x60, 10, 0xFF},  // 8N1
        {0x62, 11, 0xFF},  // 8O1
        {0x66, 11, 0xFF},  // 8E1
        {0x68, 11, 0xFF},  // 8N2
        {0x6A, 12, 0xFF},  // 8O2
        {0x40, 9, 0x7F},   // 7N1
        {0x00, 7, 0x1F},   // 5N1
        {0xE2, 11, 0xFF},  // stick parity
    };
    for (const auto& c : cases) {
        sent.clear();
        // configure() refuses while characters are going out, so each pass ends by running to
        // idle_time(). It also stops the UART, hence enable() every time.
        ASSERT_TRUE(uart.configure(sysctl.clock_hz(), 115200, c.word));
        uart.enable();
        EXPECT_EQ(uart.frame_bits(), c.bits) << std::hex << c.word;
        // A bit lasts 8'681'250, a whole number, so the division loses nothing; 7N1 with its 9
        // bits takes 78'131'250.
        EXPECT_EQ(uart.char_time(), kCharAt115200 / 10 * c.bits) << std::hex << c.word;
        ASSERT_TRUE(uart.try_put(0xFF));
        queue.run_until(*uart.idle_time());
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].value, c.sent_of_0xff) << std::hex << c.word;
    }
    EXPECT_THROW(uart.configure(sysctl.clock_hz(), 115200, 0x61), EmulatorLimit);  // break
    EXPECT_THROW(uart.configure(sysctl.clock_hz(), 115200, 0x160), EmulatorLimit);
}

TEST_F(UartTest, Configure_WhileSending_WaitsForTheTransmitter) {
    bring_up();
    ASSERT_TRUE(uart.try_put('a'));
    ASSERT_TRUE(uart.try_put('b'));
    EXPECT_FALSE(uart.configure(sysctl.clock_hz(), 9600, 0x60));
    EXPECT_EQ(uart.ibrd(), 43u) << "nothing changes while it refuses";
    // Both characters must leave first, the one shifting and the one in the FIFO, so the wait is
    // two character times.
    ASSERT_EQ(uart.idle_time(), 2 * kCharAt115200);
    queue.run_until(*uart.idle_time());
    EXPECT_TRUE(uart.configure(sysctl.clock_hz(), 9600, 0x60));
    EXPECT_EQ(uart.ibrd(), 520u);
    EXPECT_FALSE(uart.enabled()) << "the UART stays stopped until it is enabled";
    EXPECT_EQ(sent.size(), 2u);
}

// While stopped, the UART takes one character and not the 17 it takes when running. No event will
// free the slot, so both times are nullopt, and a caller must not dereference them.
TEST_F(UartTest, Disabled_HoldsOneCharacter_AndNeverFreesTheSlot) {
    sysctl.set_clock(k80MHz);
    ASSERT_TRUE(uart.configure(sysctl.clock_hz(), 115200, 0x60));
    ASSERT_TRUE(uart.try_put('a'));
    EXPECT_FALSE(uart.try_put('b'));
    EXPECT_EQ(uart.room_time(), std::nullopt);
    EXPECT_EQ(uart.idle_time(), std::nullopt);
    queue.run_until(10 * kMillisecond);
    EXPECT_TRUE(sent.empty());

    uart.enable();  // starts at once with what it holds
    queue.run_until(10 * kMillisecond + kCharAt115200);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].start, 10 * kMillisecond);
}

// The received count covers every character offered: 1 ignored, 16 kept and 4 overrun make 21.
TEST_F(UartTest, Receive_KeepsSixteenCharacters_ThenOverruns_AndIgnoresTheLineWhileDisabled) {
    uart.receive('x');  // before bring-up: the receiver is off
    bring_up();
    for (int i = 0; i < 20; ++i) {
        uart.receive(static_cast<std::uint8_t>('a' + i));
    }
    EXPECT_EQ(uart.rx_level(), Uart::kFifoDepth);
    EXPECT_EQ(uart.rx_counts().received, 21u);
    EXPECT_EQ(uart.rx_counts().ignored, 1u);
    EXPECT_EQ(uart.rx_counts().overrun, 4u);
    std::string taken;
    // The loop ends on an empty optional, not on a zero byte.
    while (auto b = uart.take_received()) {
        taken += static_cast<char>(*b);
    }
    EXPECT_EQ(taken, "abcdefghijklmnop") << "the oldest sixteen stay, later ones are lost";
    // An overrun does not block the receiver: once drained, it accepts characters again.
    uart.receive('z');
    EXPECT_EQ(uart.take_received(), std::optional<std::uint8_t>('z'));
    EXPECT_TRUE(sent.empty()) << "receiving sends nothing";
}

TEST_F(UartTest, Enable_BeforeTheBaudRateIsSet_IsAnEmulatorLimit) {
    EXPECT_THROW(uart.enable(), EmulatorLimit);
}

TEST(UartLifetime, DestroyedWhileACharacterIsSent_LeavesNoEventBehind) {
    EventQueue q;
    SysCtl s;
    test::RecordingSink sink{q};
    {
        Uart port{q, s, {"UART0", UART0_BASE, Peripheral::kUart0}, sink, 5};
        ASSERT_TRUE(port.configure(s.clock_hz(), 115200, 0x60));
        port.enable();
        ASSERT_TRUE(port.try_put('A'));
        ASSERT_FALSE(q.empty());
    }
    EXPECT_TRUE(q.empty());
}

}  // namespace
}  // namespace nimbo
