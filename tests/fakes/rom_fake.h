// Recording fake of the ROM driver library for host unit tests of single firmware modules.
//
// Every ROM_* call is logged with its arguments in order. Results are scripted per operation (a
// queue of answers, then a default). An SPI slave can be attached to SSI2 with its chip select on a
// GPIO port A pin: ROM_GPIOPinWrite drives the line, ROM_SSIDataPut exchanges a byte with the slave
// and ROM_SSIDataGet returns what came back. UART0 bytes are collected.
//
// The ROM operations are free C functions, so the fake is one process-wide object: call reset() at
// the start of every test (the RomFakeTest fixture does).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CAN.h"
#include "sim/core/spi.h"

namespace nimbo::fake {

struct RomCall {
    std::string name;                 // "ROM_GPIOPinWrite"
    std::vector<std::uint64_t> args;  // in order; pointers as their address
    bool operator==(const RomCall&) const = default;
};
std::ostream& operator<<(std::ostream& os, const RomCall& call);

// One chip-select cycle on SSI2 as the slave saw it.
struct SpiCycle {
    std::vector<std::uint8_t> mosi;
    std::vector<std::uint8_t> miso;
};

class RomFake {
  public:
    void reset();

    const std::vector<RomCall>& calls() const { return calls_; }
    // The calls with this name only.
    std::vector<RomCall> calls_named(const std::string& name) const;

    // Answers for an operation with a result: taken in order, then `fallback` for ever.
    void script(const std::string& name, std::vector<std::uint32_t> answers);
    void set_default(const std::string& name, std::uint32_t fallback);

    // ROM_CANMessageGet fills the record through this hook (object number, record).
    std::function<void(std::uint32_t, strCANMsgObject*)> on_can_message_get;
    // Called on every call after it was logged; lets a test act at a chosen moment.
    std::function<void(const RomCall&)> on_call;

    // Attaches `slave` to SSI2 with chip select on port A pins `cs_mask` (active low). Without a
    // slave, or while it is not selected, SSI2 reads 0xFF (an idle, pulled-up SO line).
    void attach_spi(SpiSlave* slave, std::uint8_t cs_mask);
    const std::vector<SpiCycle>& spi_cycles() const { return spi_cycles_; }

    const std::vector<std::uint8_t>& uart() const { return uart_; }
    std::string uart_text() const { return std::string(uart_.begin(), uart_.end()); }

    // Used by the fake ROM functions themselves.
    void record(std::string name, std::vector<std::uint64_t> args);
    std::uint32_t answer(const std::string& name);
    void gpio_write(std::uint32_t port, std::uint8_t mask, std::uint8_t value);
    void ssi_put(std::uint32_t data);
    std::uint32_t ssi_get();
    void uart_put(std::uint8_t byte) { uart_.push_back(byte); }

  private:
    std::vector<RomCall> calls_;
    std::map<std::string, std::deque<std::uint32_t>> answers_;
    std::map<std::string, std::uint32_t> defaults_;
    SpiSlave* slave_ = nullptr;
    std::uint8_t cs_mask_ = 0;
    bool selected_ = false;
    std::uint8_t port_a_ = 0xFF;
    std::deque<std::uint32_t> ssi_rx_;
    std::vector<SpiCycle> spi_cycles_;
    std::vector<std::uint8_t> uart_;
};

RomFake& rom();

// Fixture that starts every test with a fresh fake.
class RomFakeTest : public ::testing::Test {
  protected:
    void SetUp() override { rom().reset(); }
    void TearDown() override { rom().reset(); }
};

}  // namespace nimbo::fake
