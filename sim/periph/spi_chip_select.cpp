#include "sim/periph/spi_chip_select.h"

namespace nimbo {

SpiChipSelect::SpiChipSelect(GpioPort& port, unsigned pin, SpiSlave& slave)
    : port_(port), pin_(pin), slave_(slave) {
    observer_ = port_.add_observer([this](const PinEvent& e) {
        if (e.pin == pin_) {
            follow(e.driven && !e.level);
        }
    });
    const bool driven_low = ((port_.driven() >> pin_) & 1u) != 0 && !port_.level(pin_);
    follow(driven_low);
}

SpiChipSelect::~SpiChipSelect() {
    port_.remove_observer(observer_);
}

void SpiChipSelect::follow(bool selected) {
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
