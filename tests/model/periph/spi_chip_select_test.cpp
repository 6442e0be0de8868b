/*
 * Checks the adapter that puts an SPI slave behind a GPIO pin used as an active-low chip select.
 * Pin changes on the port become select and deselect calls on the slave, and transfer passes a
 * byte on only while the slave is selected. The recording slave answers each byte with its
 * complement, which tells a real answer from the 0xFF of an idle line. The last test puts the
 * adapter on an SSI port, so selection and byte timing run on the same queue.
 */
#include "sim/periph/spi_chip_select.h"

#include <gtest/gtest.h>

#include <vector>

#include "ROM_Api.h"
#include "sim/periph/ssi.h"
#include "test_support.h"

namespace nimbo {
namespace {

using Select = test::RecordingSlave::Select;

class SpiChipSelectTest : public ::testing::Test {
  protected:
    EventQueue queue;
    GpioPort port_a{queue, 'A', 0, GPIO_PORTA_BASE, Peripheral::kGpioA};
    test::RecordingSlave slave{queue};
};

TEST_F(SpiChipSelectTest, UndrivenPin_LeavesTheSlaveDeselected) {
    SpiChipSelect cs{port_a, 3, slave};
    port_a.write(0x08, 0x00);  // latched only: PA3 is not an output yet
    EXPECT_FALSE(cs.selected());
    EXPECT_TRUE(slave.selects.empty());
    // A selected slave would have answered 0xC0 with 0x3F, so 0xFF shows that the byte did not
    // reach it.
    EXPECT_EQ(cs.transfer(0xC0), 0xFF);
    EXPECT_TRUE(slave.received.empty()) << "a deselected slave sees no byte";
}

TEST_F(SpiChipSelectTest, FollowsThePinActiveLow) {
    SpiChipSelect cs{port_a, 3, slave};
    port_a.make_output(0x08);  // drives its latch, 0: the line goes low
    queue.run_until(1 * kMicrosecond);
    port_a.write(0x08, 0xFF);
    queue.run_until(2 * kMicrosecond);
    port_a.write(0x08, 0x00);
    port_a.write(0x07, 0xFF);  // other pins of the port do not matter
    port_a.write(0x08, 0x00);  // no change, no call
    const std::vector<Select> expected = {
        {true, 0}, {false, 1 * kMicrosecond}, {true, 2 * kMicrosecond}};
    EXPECT_EQ(slave.selects, expected);
    EXPECT_EQ(cs.transfer(0x03), 0xFC);
    EXPECT_EQ(slave.received, (std::vector<std::uint8_t>{0x03}));
}

TEST_F(SpiChipSelectTest, PinThatStopsBeingDriven_Deselects) {
    SpiChipSelect cs{port_a, 3, slave};
    port_a.make_output(0x08);
    port_a.make_alternate(0x08);  // undriven: reads 0, but nothing holds the line low
    EXPECT_FALSE(cs.selected());
    EXPECT_EQ(slave.selects, (std::vector<Select>{{true, 0}, {false, 0}}));
}

TEST_F(SpiChipSelectTest, PinAlreadyLowWhenWired_SelectsAtOnce) {
    port_a.make_output(0x08);
    // Wiring reports the pin's present state, so a line that is already low selects without
    // waiting for an edge.
    SpiChipSelect cs{port_a, 3, slave};
    EXPECT_TRUE(cs.selected());
    EXPECT_EQ(slave.selects, (std::vector<Select>{{true, 0}}));
}

TEST_F(SpiChipSelectTest, Destroyed_StopsFollowingThePin) {
    port_a.make_output(0x08);
    { SpiChipSelect cs{port_a, 3, slave}; }
    port_a.write(0x08, 0xFF);
    // The single call is the selection on wiring. Destroying the adapter while selected sends no
    // deselect, and the rising edge afterwards goes unheard.
    EXPECT_EQ(slave.selects.size(), 1u);
}

// The driver's byte exchange on SSI2 with the MCP2515 behind PA3, as the board wires it.
TEST_F(SpiChipSelectTest, OnSsi_SlaveSeesOnlyTheBytesOfItsChipSelectCycle) {
    SysCtl sysctl;
    sysctl.set_clock(0xC1000540);
    Ssi ssi{queue, sysctl, {"SSI2", SSI2_BASE, Peripheral::kSsi2}};
    ssi.configure(sysctl.clock_hz(), 0, 0, 10'000'000, 8);
    ssi.enable();
    SpiChipSelect cs{port_a, 3, slave};
    ssi.attach(cs);
    port_a.make_output(0x08);
    // Between these two calls the line is low, so the slave is briefly selected; no byte is sent
    // in that time.
    port_a.write(0x08, 0xFF);  // rest high

    const auto exchange = [&](std::uint8_t byte) {
        ssi.try_put(byte);
        // The received byte exists only at the end of the frame, so the queue has to run one whole
        // frame time before the peek.
        queue.run_until(queue.now() + ssi.frame_time());
        const auto got = ssi.peek_received();
        // Empties the receive FIFO, so that the next exchange peeks its own byte and not this one.
        ssi.pop_received();
        // A missing byte becomes 0, which none of the expected answers equals, so it fails the
        // test.
        return got.value_or(0);
    };
    EXPECT_EQ(exchange(0x11), 0xFF) << "before selection";
    port_a.write(0x08, 0x00);
    EXPECT_EQ(exchange(0x03), 0xFC);
    EXPECT_EQ(exchange(0x0E), 0xF1);
    port_a.write(0x08, 0xFF);
    EXPECT_EQ(exchange(0x22), 0xFF) << "after deselection";
    EXPECT_EQ(slave.received, (std::vector<std::uint8_t>{0x03, 0x0E}));
}

}  // namespace
}  // namespace nimbo
