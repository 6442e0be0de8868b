#include "sim/periph/gpio.h"

#include <stdexcept>
#include <string>

namespace nimbo {

using namespace gpio_reg;

GpioPort::GpioPort(EventQueue& queue, char name, unsigned index, std::uint32_t base,
                   Peripheral peripheral)
    : queue_(queue),
      name_(name),
      index_(index),
      peripheral_(peripheral),
      regs_(std::string("GPIO port ") + name, base, chip::kGpioPageSize, chip::kGpioRegisters) {
    const chip::GpioPortResets r = chip::gpio_port_resets(index);
    regs_.set_reset(kAfsel, r.afsel);
    regs_.set_reset(kDen, r.den);
    regs_.set_reset(kPur, r.pur);
    regs_.set_reset(kCr, r.commit);
    regs_.set_reset(kPctl, r.pctl);
    regs_.reset();
    install_hooks();
    reported_levels_ = levels();
    reported_driven_ = driven();
    input_buffer_ = static_cast<std::uint8_t>(levels() & den());
}

void GpioPort::install_hooks() {
    const auto pins = [this](std::uint32_t, std::uint32_t) { update_pins(); };
    regs_.on_read(kData, [this] { return data_read(); });
    regs_.on_write(kData, pins);
    regs_.on_write(kDir, pins);
    regs_.on_write(kOdr, pins);
    for (const std::uint32_t guarded : {kAfsel, kDen}) {
        regs_.on_write(guarded, [this, guarded](std::uint32_t old, std::uint32_t) {
            keep_uncommitted(guarded, old);
            update_pins();
        });
    }
    // A pull-up set clears the pull-down, and the other way round.
    for (const auto& pull : {std::pair{kPur, kPdr}, std::pair{kPdr, kPur}}) {
        const std::uint32_t reg = pull.first;
        const std::uint32_t other = pull.second;
        regs_.on_write(reg, [this, reg, other](std::uint32_t old, std::uint32_t) {
            keep_uncommitted(reg, old);
            const std::uint32_t set = regs_.value(reg) & ~old;
            regs_.set(other, regs_.value(other) & ~set);
            update_pins();
        });
    }
    // A drive strength set clears the pin in the other two.
    for (const std::uint32_t strength : {kDr2r, kDr4r, kDr8r}) {
        regs_.on_write(strength, [this, strength](std::uint32_t, std::uint32_t written) {
            for (const std::uint32_t other : {kDr2r, kDr4r, kDr8r}) {
                if (other != strength) {
                    regs_.set(other, regs_.value(other) & ~written);
                }
            }
        });
    }
    regs_.on_write(kLock, [this](std::uint32_t, std::uint32_t) {
        regs_.set(kLock, regs_.value(kLock) == chip::kGpioLockKey ? 0u : 1u);
    });
    regs_.on_write(kCr, [this](std::uint32_t old, std::uint32_t) {
        if (regs_.value(kLock) != 0) {
            regs_.set(kCr, old);
        }
    });
    install_interrupt_hooks();
}

void GpioPort::install_interrupt_hooks() {
    regs_.on_write(kIm, [this](std::uint32_t old, std::uint32_t) {
        interrupts_after(static_cast<std::uint8_t>(old & raw_interrupts()));
    });
    const auto redetect = [this](std::uint32_t, std::uint32_t) {
        detect(input_buffer_, input_buffer_);
    };
    regs_.on_write(kIs, redetect);
    regs_.on_write(kIbe, redetect);
    regs_.on_write(kIev, redetect);
    regs_.on_write(kIcr, [this](std::uint32_t, std::uint32_t written) {
        const std::uint8_t masked = masked_interrupts();
        set8(kRis, raw_interrupts() & ~written);
        detect(input_buffer_, input_buffer_);
        interrupts_after(masked);
    });
    regs_.on_read(kMis, [this] { return std::uint32_t{masked_interrupts()}; });
}

void GpioPort::interrupts_after(std::uint8_t masked_before) const {
    if (interrupt_changed_ && masked_before != masked_interrupts()) {
        interrupt_changed_();
    }
}

void GpioPort::reset() {
    regs_.reset();
    input_buffer_ = static_cast<std::uint8_t>(levels() & den());  // a reset is no edge
    update_pins();
    if (interrupt_changed_) {
        interrupt_changed_();
    }
}

void GpioPort::keep_uncommitted(std::uint32_t offset, std::uint32_t old) {
    const std::uint32_t commit = regs_.value(kCr);
    regs_.set(offset, (regs_.value(offset) & commit) | (old & ~commit));
}

void GpioPort::make_output(std::uint8_t pins) {
    const std::uint8_t commit = reg8(kCr);
    set8(kDir, dir() | pins);
    set8(kAfsel, afsel() & ~(pins & commit));
    set8(kDen, den() | (pins & commit));
    update_pins();
}

void GpioPort::make_alternate(std::uint8_t pins) {
    const std::uint8_t commit = reg8(kCr);
    set8(kDir, dir() & ~pins);
    set8(kAfsel, afsel() | (pins & commit));
    set8(kDen, den() | (pins & commit));
    update_pins();
}

void GpioPort::set_function(unsigned pin, unsigned function) {
    const unsigned shift = 4 * (pin & 7u);
    regs_.set(kPctl, (pctl() & ~(0xFu << shift)) | ((function & 0xFu) << shift));
}

void GpioPort::write(std::uint8_t pins, std::uint8_t value) {
    set8(kData, (data() & ~pins) | (value & pins));
    update_pins();
}

void GpioPort::set_input(unsigned pin, std::optional<bool> level) {
    const auto bit = static_cast<std::uint8_t>(1u << (pin & 7u));
    outside_driven_ =
        static_cast<std::uint8_t>(level ? (outside_driven_ | bit) : (outside_driven_ & ~bit));
    outside_levels_ = static_cast<std::uint8_t>(level.value_or(false) ? (outside_levels_ | bit)
                                                                      : (outside_levels_ & ~bit));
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
    const std::uint8_t released = reg8(kOdr) & data();  // open drain at 1
    return static_cast<std::uint8_t>(dir() & den() & ~afsel() & ~released);
}

std::uint8_t GpioPort::levels() const {
    const std::uint8_t drive = driven();
    const std::uint8_t outside = static_cast<std::uint8_t>((outside_levels_ & outside_driven_) |
                                                           (reg8(kPur) & ~outside_driven_));
    return static_cast<std::uint8_t>((data() & drive) | (outside & ~drive & ~afsel()));
}

std::uint8_t GpioPort::data_read() const {
    return static_cast<std::uint8_t>(((data() & dir()) | (levels() & ~dir())) & den());
}

void GpioPort::update_pins() {
    const std::uint8_t now_driven = driven();
    const std::uint8_t now_levels = levels();
    const std::uint8_t changed = static_cast<std::uint8_t>((now_driven ^ reported_driven_) |
                                                           (now_levels ^ reported_levels_));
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
    const auto buffer = static_cast<std::uint8_t>(now_levels & den());
    const std::uint8_t before = input_buffer_;
    input_buffer_ = buffer;
    detect(before, buffer);
}

void GpioPort::detect(std::uint8_t before, std::uint8_t now) {
    const std::uint8_t level_sensitive = reg8(kIs);
    const std::uint8_t both = reg8(kIbe);
    const std::uint8_t high = reg8(kIev);  // rising edge, high level
    const auto changed = static_cast<std::uint8_t>(before ^ now);
    const auto edges = static_cast<std::uint8_t>(changed & ~level_sensitive &
                                                 (both | (now & high) | (~now & ~high & ~both)));
    const auto asserted = static_cast<std::uint8_t>(level_sensitive & ~(now ^ high));
    const std::uint8_t masked = masked_interrupts();
    set8(kRis, (raw_interrupts() & ~level_sensitive) | edges | asserted);
    interrupts_after(masked);
}

}  // namespace nimbo
