// Shared pieces of the CAN bridge's host tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/core/spi.h"
#include "tests/fakes/rom_fake.h"

namespace nimbo::bridge_test {

// main compiled for the host (its entry renamed so a test can call it).
int run_main();

// The recorded calls with the driver's SPI traffic folded: each chip-select cycle on port A becomes
// one entry {"SPI", {cs_mask, bytes sent...}}; the byte-level SSI calls inside it (put, busy polls,
// get) are left out, so the list shows what went to the chip, not how often the port was polled.
std::vector<fake::RomCall> calls_with_spi_folded();

// An MCP2515 that is out of reset at once: every READ of CANSTAT answers 0x80 (configuration
// mode), everything else reads 0. Enough for a bring-up that only writes set-up registers.
class ResetReadySlave : public SpiSlave {
  public:
    void chip_select(bool selected) override;
    std::uint8_t transfer(std::uint8_t mosi) override;

  private:
    std::vector<std::uint8_t> cycle_;
};

}  // namespace nimbo::bridge_test
