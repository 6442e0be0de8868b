/*
 * Keeps the state of one GPIO port as a few registers and computes the pins from them.
 * make_output(), make_alternate() and write() change registers and then call update_pins(), which
 * derives drive and level, compares them with what was last reported and sends out only the
 * differences. New code that changes data, dir, afsel or den must end with that call too, or the
 * connected input and the observers keep a stale picture.
 */
#include "sim/periph/gpio.h"

#include <stdexcept>
#include <string>

namespace nimbo {

GpioPort::GpioPort(EventQueue& queue, char name, unsigned index, std::uint32_t base,
                   Peripheral peripheral)
    : queue_(queue),
      name_(name),
      index_(index),
      base_(base),
      peripheral_(peripheral),
      // PF0 (NMI) is the one locked pin of the modelled ports.
      commit_(name == 'F' ? 0xFE : 0xFF) {}

void GpioPort::make_output(std::uint8_t pins) {
    regs_.dir |= pins;
    // On port F commit_ is 0xFE, so make_output(0x03) after reset sets DIR to 0x03 but DEN only to
    // 0x02, and pin 0 stays undriven.
    regs_.afsel &= static_cast<std::uint8_t>(~(pins & commit_));
    regs_.den |= pins & commit_;
    update_pins();
}

void GpioPort::make_alternate(std::uint8_t pins) {
    regs_.dir &= static_cast<std::uint8_t>(~pins);
    regs_.afsel |= pins & commit_;
    regs_.den |= pins & commit_;
    update_pins();
}

// Needs no update_pins(), since driven() and levels() do not read PCTL.
void GpioPort::set_function(unsigned pin, unsigned function) {
    const unsigned shift = 4 * (pin & 7u);
    regs_.pctl = (regs_.pctl & ~(0xFu << shift)) | ((function & 0xFu) << shift);
}

void GpioPort::write(std::uint8_t pins, std::uint8_t value) {
    regs_.data = static_cast<std::uint8_t>((regs_.data & ~pins) | (value & pins));
    update_pins();
}

void GpioPort::connect(unsigned pin, PinInput& input) {
    if (pin >= inputs_.size() || inputs_[pin] != nullptr) {
        throw std::logic_error(std::string("P") + name_ + std::to_string(pin) +
                               " cannot take another connection");
    }
    inputs_[pin] = &input;
    input.pin_changed(level(pin), ((driven() >> pin) & 1u) != 0);
}

void GpioPort::disconnect(unsigned pin) {
    if (pin < inputs_.size()) {
        inputs_[pin] = nullptr;
    }
}

std::uint8_t GpioPort::driven() const {
    return static_cast<std::uint8_t>(regs_.dir & regs_.den & ~regs_.afsel);
}

std::uint8_t GpioPort::levels() const {
    return static_cast<std::uint8_t>(regs_.data & driven());
}

void GpioPort::update_pins() {
    const std::uint8_t now_driven = driven();
    const std::uint8_t now_levels = levels();
    const std::uint8_t changed = static_cast<std::uint8_t>((now_driven ^ reported_driven_) |
                                                           (now_levels ^ reported_levels_));
    // Stored before any callback runs, so a write made from inside one is compared with this state
    // and not with the older one.
    reported_driven_ = now_driven;
    reported_levels_ = now_levels;
    for (unsigned pin = 0; pin < 8; ++pin) {
        if ((changed >> pin) & 1u) {
            const bool level = ((now_levels >> pin) & 1u) != 0;
            const bool driven = ((now_driven >> pin) & 1u) != 0;
            if (inputs_[pin] != nullptr) {
                inputs_[pin]->pin_changed(level, driven);
            }
            observers_.notify(PinEvent{name_, pin, level, driven, queue_.now()});
        }
    }
}

}  // namespace nimbo
