// The firmware's own sequences of ROM calls, run against the board's ROM.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rom_fixture.h"
#include "sim/periph/spi_chip_select.h"

namespace nimbo {
namespace {

using Kind = RomOutcome::Kind;

// Puts a recording SPI slave on SSI2 behind a chip select on PA3, and logs what UART0 sends and
// what port F does, so that a test can run ROM calls in firmware order and then compare the calls'
// effects outside the chip.
class BringUpTest : public test::RomTest {
  protected:
    // Declared before cs because cs is constructed from it, and members are initialised in
    // declaration order.
    test::RecordingSlave mcp2515{queue};
    SpiChipSelect cs{chip.gpio_a, 3, mcp2515};
    std::string uart_text;
    std::vector<PinEvent> port_f_edges;

    // The observers go on before the first ROM call, so the log also holds the events that pin
    // set-up itself causes.
    void SetUp() override {
        chip.ssi2.attach(cs);
        chip.uart0.add_tx_observer([this](const UartByte& b) { uart_text += char(b.value); });
        chip.gpio_f.add_observer([this](const PinEvent& e) { port_f_edges.push_back(e); });
    }
    // Lets simulated time pass while the ROM call waits. ASSERT_EQ leaves only this helper, so
    // after a failed call the test body still goes on to its next line.
    void ok(std::uint32_t group, std::uint32_t slot, std::initializer_list<std::uint32_t> args) {
        const RomOutcome out = call_to_end(group, slot, args);
        ASSERT_EQ(out.kind, Kind::kReturn) << rom.operation_name(group, slot) << ": " << out.reason;
    }
    std::uint32_t clock_get() { return call(ROM_APITABLE_SYSCTL, ROM_SLOT_SYSCTL_CLOCK_GET).value; }
    std::uint8_t spi_transfer(std::uint8_t byte) {
        ok(ROM_APITABLE_SSI, ROM_SLOT_SSI_DATA_PUT, {SSI2_BASE, byte});
        // A single call() never moves time, so the loop must advance the queue itself or the
        // transfer would stay busy for ever; 50 ns is the polling step.
        while (call(ROM_APITABLE_SSI, ROM_SLOT_SSI_BUSY, {SSI2_BASE}).value == 1) {
            queue.run_until(queue.now() + 50 * kNanosecond);
        }
        // The ROM stores the received word through a pointer, here the fake memory's word at
        // 0x20000000, from which the low byte is returned.
        ok(ROM_APITABLE_SSI, ROM_SLOT_SSI_DATA_GET, {SSI2_BASE, 0x20000000});
        return static_cast<std::uint8_t>(memory.words[0x20000000]);
    }
};

TEST_F(BringUpTest, CanBridgeMain_EverySetUpCallSucceeds_BannerAndResetGoOut) {
    ok(ROM_APITABLE_SYSCTL, ROM_SLOT_SYSCTL_CLOCK_SET, {0xC1000540});
    ok(ROM_APITABLE_SYSCTL, ROM_SLOT_SYSCTL_PERIPHERAL_ENABLE, {SYSCTL_PERIPH_GPIOF});
    // Mask 0x06 is bits 1 and 2, so PF1 and PF2.
    ok(ROM_APITABLE_GPIO, ROM_SLOT_GPIO_PIN_TYPE_GPIO_OUTPUT, {GPIO_PORTF_BASE, 0x06});
    // CAN0 pins and clock (the CAN operations themselves belong to the CAN0 model).
    ok(ROM_APITABLE_SYSCTL, ROM_SLOT_SYSCTL_PERIPHERAL_ENABLE, {SYSCTL_PERIPH_GPIOE});
    ok(ROM_APITABLE_GPIO, ROM_SLOT_GPIO_PIN_TYPE_CAN, {GPIO_PORTE_BASE, 0x30});
    ok(ROM_APITABLE_GPIO, ROM_SLOT_GPIO_PIN_CONFIGURE, {GPIO_PE4_CAN0RX});
    ok(ROM_APITABLE_GPIO, ROM_SLOT_GPIO_PIN_CONFIGURE, {GPIO_PE5_CAN0TX});
    ok(ROM_APITABLE_SYSCTL, ROM_SLOT_SYSCTL_PERIPHERAL_ENABLE, {SYSCTL_PERIPH_CAN0});
    // SSI2 and the MCP2515's chip select.
    ok(ROM_APITABLE_SYSCTL, ROM_SLOT_SYSCTL_PERIPHERAL_ENABLE, {SYSCTL_PERIPH_GPIOA});
    // Mask 0x08 is bit 3, the port A pin that the fixture's chip select watches.
    ok(ROM_APITABLE_GPIO, ROM_SLOT_GPIO_PIN_TYPE_GPIO_OUTPUT, {GPIO_PORTA_BASE, 0x08});
    ok(ROM_APITABLE_SYSCTL, ROM_SLOT_SYSCTL_PERIPHERAL_ENABLE, {SYSCTL_PERIPH_GPIOB});
    // 0xD0 is bits 4, 6 and 7, matching the three pin configurations below. PB5 is left out
    // because software drives the select on PA3.
    ok(ROM_APITABLE_GPIO, ROM_SLOT_GPIO_PIN_TYPE_SSI, {GPIO_PORTB_BASE, 0xD0});
    ok(ROM_APITABLE_GPIO, ROM_SLOT_GPIO_PIN_CONFIGURE, {GPIO_PB4_SSI2CLK});
    ok(ROM_APITABLE_GPIO, ROM_SLOT_GPIO_PIN_CONFIGURE, {GPIO_PB6_SSI2RX});
    ok(ROM_APITABLE_GPIO, ROM_SLOT_GPIO_PIN_CONFIGURE, {GPIO_PB7_SSI2TX});
    ok(ROM_APITABLE_SYSCTL, ROM_SLOT_SYSCTL_PERIPHERAL_ENABLE, {SYSCTL_PERIPH_SSI2});
    ok(ROM_APITABLE_SSI, ROM_SLOT_SSI_CLOCK_SOURCE_SET, {SSI2_BASE, 0});
    // The clock is read back from the ROM, so the 10 MHz bit rate is derived from the clock set at
    // the start. Frames are 8 bits wide, which makes one put one byte at the slave.
    ok(ROM_APITABLE_SSI, ROM_SLOT_SSI_CONFIG_SET_EXP_CLK,
       {SSI2_BASE, clock_get(), 0, 0, 10'000'000, 8});
    ok(ROM_APITABLE_SSI, ROM_SLOT_SSI_ENABLE, {SSI2_BASE});
    // The driver's reset: select, RESET, deselect.
    ok(ROM_APITABLE_GPIO, ROM_SLOT_GPIO_PIN_WRITE, {GPIO_PORTA_BASE, 0x08, 0x00});
    // The byte read back is not needed, but the wait for the end of the transfer is: it keeps the
    // deselect below from cutting the byte short.
    spi_transfer(0xC0);
    // Only bit 3 of 0xFF gets through the mask, so PA3 goes high and the rest of port A stays as
    // it was.
    ok(ROM_APITABLE_GPIO, ROM_SLOT_GPIO_PIN_WRITE, {GPIO_PORTA_BASE, 0x08, 0xFF});
    // Console.
    ok(ROM_APITABLE_SYSCTL, ROM_SLOT_SYSCTL_PERIPHERAL_ENABLE, {SYSCTL_PERIPH_GPIOA});
    // Mask 0x03 covers PA0 and PA1 only; PA3 must remain the chip select's output.
    ok(ROM_APITABLE_GPIO, ROM_SLOT_GPIO_PIN_TYPE_UART, {GPIO_PORTA_BASE, 0x03});
    ok(ROM_APITABLE_GPIO, ROM_SLOT_GPIO_PIN_CONFIGURE, {GPIO_PA0_U0RX});
    ok(ROM_APITABLE_GPIO, ROM_SLOT_GPIO_PIN_CONFIGURE, {GPIO_PA1_U0TX});
    ok(ROM_APITABLE_SYSCTL, ROM_SLOT_SYSCTL_PERIPHERAL_ENABLE, {SYSCTL_PERIPH_UART0});
    ok(ROM_APITABLE_UART, ROM_SLOT_UART_CLOCK_SOURCE_SET, {UART0_BASE, 0});
    ok(ROM_APITABLE_UART, ROM_SLOT_UART_CONFIG_SET_EXP_CLK,
       {UART0_BASE, clock_get(), 115200, 0x60});
    ok(ROM_APITABLE_UART, ROM_SLOT_UART_ENABLE, {UART0_BASE});
    const SimTime banner_start = queue.now();
    // Seventeen characters are accepted without waiting, so the 18th put has to wait inside ok()
    // until one has left.
    for (char ch : std::string("Start connection:\n")) {
        ok(ROM_APITABLE_UART, ROM_SLOT_UART_CHAR_PUT, {UART0_BASE, static_cast<std::uint8_t>(ch)});
    }
    // The kernel's tick.
    ok(ROM_APITABLE_SYSTICK, ROM_SLOT_SYSTICK_PERIOD_SET, {clock_get() / 1000});
    ok(ROM_APITABLE_SYSTICK, ROM_SLOT_SYSTICK_INT_ENABLE, {});
    ok(ROM_APITABLE_SYSTICK, ROM_SLOT_SYSTICK_ENABLE, {});
    const SimTime tick_start = queue.now();
    // Two milliseconds cover both the second tick, due exactly at the end of the run, and the
    // characters still queued: 17 at about 87 us each take roughly 1.5 ms.
    queue.run_until(tick_start + 2 * kMillisecond);

    // The RESET byte reached the MCP2515 inside one chip-select cycle.
    EXPECT_EQ(mcp2515.received, (std::vector<std::uint8_t>{0xC0}));
    ASSERT_EQ(mcp2515.selects.size(), 2u);
    EXPECT_TRUE(mcp2515.selects[0].selected);
    EXPECT_FALSE(mcp2515.selects[1].selected);
    EXPECT_LT(mcp2515.selects[0].time, mcp2515.times[0]);
    // Equality is allowed here, since the deselect may fall at the very instant the byte
    // completes, whereas the select has to come strictly before it.
    EXPECT_LE(mcp2515.times[0], mcp2515.selects[1].time);
    // PF1 and PF2 are outputs at 0; nothing else happens on port F.
    EXPECT_EQ(chip.gpio_f.driven(), 0x06);
    EXPECT_EQ(chip.gpio_f.levels(), 0x00);
    // No write touched port F, so these two events come from PF1 and PF2 becoming outputs, not
    // from a change of level.
    EXPECT_EQ(port_f_edges.size(), 2u);
    // The banner went out whole; the last put returned once the first character was out.
    EXPECT_EQ(uart_text, "Start connection:\n");
    EXPECT_EQ(chip.uart0.bytes_sent(), 18u);
    EXPECT_EQ(tick_start - banner_start, 1 * chip.uart0.char_time())
        << "the 18th put returns once one slot has freed: 17 characters fit at once";
    EXPECT_EQ(sink.pending.size(), 2u);
    EXPECT_EQ(sink.pending[0].time, tick_start + kMillisecond);
}

TEST_F(BringUpTest, PinToggleTasks_EachWriteChangesOnlyItsPin) {
    ok(ROM_APITABLE_SYSCTL, ROM_SLOT_SYSCTL_CLOCK_SET, {0xC1000540});
    ok(ROM_APITABLE_SYSCTL, ROM_SLOT_SYSCTL_PERIPHERAL_ENABLE, {SYSCTL_PERIPH_GPIOF});
    ok(ROM_APITABLE_GPIO, ROM_SLOT_GPIO_PIN_TYPE_GPIO_OUTPUT, {GPIO_PORTF_BASE, 0x06});
    // Drops the events of the pin set-up, leaving only those the writes cause.
    port_f_edges.clear();
    std::uint8_t val_100 = 0;
    std::uint8_t val_1000 = 0;
    for (int t = 100; t <= 2000; t += 100) {
        // Runs to absolute times, so each write lands exactly on a multiple of 100 ms whatever the
        // set-up took.
        queue.run_until(static_cast<SimTime>(t) * kMillisecond);
        // Alternates 0xFF and 0x00; the pin mask picks the one bit that matters. The cast removes
        // the upper bits that ~ sets after promotion to int.
        val_100 = static_cast<std::uint8_t>(~val_100);
        ok(ROM_APITABLE_GPIO, ROM_SLOT_GPIO_PIN_WRITE, {GPIO_PORTF_BASE, 0x04, val_100});
        if (t % 1000 == 0) {
            val_1000 = static_cast<std::uint8_t>(~val_1000);
            ok(ROM_APITABLE_GPIO, ROM_SLOT_GPIO_PIN_WRITE, {GPIO_PORTF_BASE, 0x02, val_1000});
        }
    }
    // PF2 toggles 20 times, at 100 to 2000 ms, and PF1 twice, at 1000 and 2000 ms.
    ASSERT_EQ(port_f_edges.size(), 22u);
    for (const PinEvent& e : port_f_edges) {
        const bool pf1 = e.pin == 1;
        ASSERT_TRUE(pf1 || e.pin == 2);
        const SimTime period = pf1 ? 1000 * kMillisecond : 100 * kMillisecond;
        EXPECT_EQ(e.time % period, 0u);
        // Odd multiples of the period are high: PF2 at 300 ms gives 3, high, and at 400 ms gives
        // 4, low.
        EXPECT_EQ(e.level, (e.time / period) % 2 == 1) << "high from the first toggle on";
    }
}

}  // namespace
}  // namespace nimbo
