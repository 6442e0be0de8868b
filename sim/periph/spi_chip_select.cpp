/*
 * Reduces pin changes to select edges for one slave and gates its transfers with the same flag.
 */
#include "sim/periph/spi_chip_select.h"

namespace nimbo {

SpiChipSelect::SpiChipSelect(GpioPort& port, unsigned pin, SpiSlave& slave)
    : port_(port), pin_(pin), slave_(slave) {
    port_.connect(pin_, *this);
}

SpiChipSelect::~SpiChipSelect() {
    port_.disconnect(pin_);
}

void SpiChipSelect::follow(bool selected) {
    // Going from undriven to driven high changes the pin but not the selection.
    if (selected == selected_) {
        return;
    }
    selected_ = selected;
    slave_.chip_select(selected);
}

std::uint8_t SpiChipSelect::transfer(std::uint8_t mosi) {
    return selected_ ? slave_.transfer(mosi) : 0xFF;
}

}  // namespace nimbo
