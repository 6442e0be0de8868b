// Board wiring of an SPI slave's chip-select input to a GPIO pin (active low): a connection of
// the pin (GpioPort::connect), not an observer of it.
//
// The slave is selected while the pin is driven low by its port; an undriven pin (not an output)
// counts as deselected, as if the board held the line up. Every change of that state reaches the
// slave's chip_select(). Attached to an SSI port in the slave's place, it passes each frame to the
// slave while selected and answers 0xFF (MISO not driven) otherwise.
#pragma once

#include <cstdint>

#include "sim/core/spi.h"
#include "sim/periph/gpio.h"

namespace nimbo {

class SpiChipSelect final : public SpiSlave, public PinInput {
  public:
    // Connects itself to `pin` of `port` until destroyed; `slave` and `port` must outlive it. If
    // the pin already selects the slave, chip_select(true) is called at once.
    SpiChipSelect(GpioPort& port, unsigned pin, SpiSlave& slave);
    ~SpiChipSelect() override;
    SpiChipSelect(const SpiChipSelect&) = delete;
    SpiChipSelect& operator=(const SpiChipSelect&) = delete;

    bool selected() const { return selected_; }

    // The SSI port does not drive this line; the call is ignored.
    void chip_select(bool) override {}
    std::uint8_t transfer(std::uint8_t mosi) override;

    void pin_changed(bool level, bool driven) override { follow(driven && !level); }

  private:
    void follow(bool selected);

    GpioPort& port_;
    unsigned pin_;
    SpiSlave& slave_;
    bool selected_ = false;
};

}  // namespace nimbo
