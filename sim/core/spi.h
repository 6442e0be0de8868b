// An SPI slave as a master port sees it: chip select and one byte exchange at a time.
#pragma once

#include <cstdint>

namespace nimbo {

class SpiSlave {
  public:
    virtual ~SpiSlave() = default;
    // The chip-select line changed; `selected` is true while the (active-low) line is low.
    virtual void chip_select(bool selected) = 0;
    // One 8-bit exchange while selected: `mosi` goes in, the return value came out on SO.
    virtual std::uint8_t transfer(std::uint8_t mosi) = 0;
};

}  // namespace nimbo
