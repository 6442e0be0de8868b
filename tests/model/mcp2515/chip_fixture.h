// A fresh MCP2515 per test, past its power-on start-up window, with byte-level SPI helpers and a
// fake bus link whose error counters the test sets.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "MCP2515_Regs.h"
#include "sim/devices/mcp2515.h"
#include "tests/support/can_frames.h"

namespace nimbo::test {

using Bytes = std::vector<std::uint8_t>;

class FakeLink : public CanBusLink {
  public:
    void tx_pending() override { ++notices; }
    const CanErrorCounters& errors() const override { return counters; }
    void recover_from_bus_off() override { ++recoveries; }

    int notices = 0;
    int recoveries = 0;
    CanErrorCounters counters;
};

inline CanFrame std_frame(std::uint32_t id, Bytes data = {}, bool remote = false) {
    return test_support::can_frame(id, false, remote, static_cast<std::uint8_t>(data.size()), data);
}

inline CanFrame ext_frame(std::uint32_t id, Bytes data = {}, bool remote = false) {
    CanFrame f = std_frame(id, std::move(data), remote);
    f.extended = true;
    return f;
}

// One chip-select cycle on `chip`: `in` shifted in on SI; returns the bytes that came out on SO.
inline Bytes spi_cycle(Mcp2515& chip, const Bytes& in) {
    chip.chip_select(true);
    Bytes out;
    for (std::uint8_t b : in) {
        out.push_back(chip.transfer(b));
    }
    chip.chip_select(false);
    return out;
}

class ChipTest : public ::testing::Test {
  protected:
    ChipTest() {
        step(10 * kMicrosecond);  // past the power-on start-up window
        chip.attach(&link);
    }

    void step(SimTime t) { queue.run_until(queue.now() + t); }

    // One chip-select cycle; returns the bytes that came out on SO.
    Bytes cycle(const Bytes& in) { return spi_cycle(chip, in); }

    std::uint8_t read(std::uint8_t address) { return cycle({0x03, address, 0x00})[2]; }
    void write(std::uint8_t address, std::uint8_t value) { cycle({0x02, address, value}); }
    void modify(std::uint8_t address, std::uint8_t mask, std::uint8_t data) {
        cycle({0x05, address, mask, data});
    }
    std::uint8_t status() { return cycle({0xA0, 0x00})[1]; }
    std::uint8_t rx_status() { return cycle({0xB0, 0x00})[1]; }

    // RESET, then wait out the start-up timer.
    void reset() {
        cycle({0xC0});
        step(10 * kMicrosecond);
    }

    // 500 kbit/s at 16 MHz (CNF1 00, CNF2 F0, CNF3 86), then the mode asked for.
    void enter(std::uint8_t mode) {
        write(MCP2515_CNF1, 0x00);
        write(MCP2515_CNF2, 0xF0);
        write(MCP2515_CNF3, 0x86);
        write(MCP2515_CANCTRL, static_cast<std::uint8_t>(mode << 5));
        ASSERT_EQ(chip.mode(), mode);
    }

    // Loads TXBn with a frame through LOAD TX BUFFER (header image as the driver builds it).
    void load(unsigned buffer, const CanFrame& f) {
        Bytes in{static_cast<std::uint8_t>(0x40 | (buffer << 1))};
        if (f.extended) {
            in.push_back(static_cast<std::uint8_t>(f.id >> 21));
            in.push_back(
                static_cast<std::uint8_t>(((f.id >> 18) & 7) << 5 | 0x08 | ((f.id >> 16) & 3)));
            in.push_back(static_cast<std::uint8_t>(f.id >> 8));
            in.push_back(static_cast<std::uint8_t>(f.id));
        } else {
            in.push_back(static_cast<std::uint8_t>(f.id >> 3));
            in.push_back(static_cast<std::uint8_t>((f.id & 7) << 5));
            in.push_back(0);
            in.push_back(0);
        }
        in.push_back(static_cast<std::uint8_t>((f.remote ? 0x40 : 0) | f.dlc));
        for (unsigned i = 0; i < 8; ++i) {
            in.push_back(f.data[i]);
        }
        cycle(in);
    }

    // The 13 header and data registers of RXBn, read with READ RX BUFFER (clears RXnIF).
    Bytes read_rx_buffer(unsigned buffer) {
        Bytes in(14, 0x00);
        in[0] = static_cast<std::uint8_t>(0x90 | (buffer << 2));
        Bytes out = cycle(in);
        return Bytes(out.begin() + 1, out.end());
    }

    std::uint8_t txreq(unsigned buffer) {
        return chip.peek(static_cast<std::uint8_t>(MCP2515_TXB0CTRL + 0x10 * buffer)) &
               MCP2515_TXBCTRL_TXREQ;
    }

    EventQueue queue;
    Mcp2515 chip{queue};
    FakeLink link;
};

}  // namespace nimbo::test
