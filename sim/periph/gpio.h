// One GPIO port of the TM4C123GH6PM (the board models ports A, B, E and F).
//
// Fidelity: the registers that the ROM's GPIO operations touch are modelled: GPIODATA (through
// the address mask, so a write changes only the masked pins), GPIODIR, GPIOAFSEL, GPIODEN,
// GPIOPCTL, and the commit lock of PF0 (GPIOCR bit 0 is 0 after reset, so the AFSEL and DEN bits
// of PF0 ignore writes; the board has no unlock operation). Pad drive strength, open drain,
// pull-ups/downs, analog mode and interrupts are not modelled: every pin that the port drives is
// a push-pull output, and no pin has a pull.
//
// Pin levels:
// - A pin is *driven* by the port while it is an output (DIR = 1), digitally enabled (DEN = 1)
//   and not given to a peripheral (AFSEL = 0). Its level is then its GPIODATA bit.
// - Any other pin is undriven and its level reads 0: an input without pull, or a pin that a
//   peripheral controls (UART, SSI and CAN traffic is seen on those models' own observers).
// - GPIODATA bits are kept for every pin (writes to a non-output pin are latched), so a pin that
//   becomes an output drives the last value written to it; after reset that is 0.
// - Every change of a pin's level or of whether it is driven is reported to the observers, with
//   the virtual time at which it happened. An event that repeats the previous level reports only
//   a change of drive (e.g. an output that starts driving 0).
//
// Wiring: a device input on the board (a chip select) is connected to its pin with connect().
// It is part of the board, not an observer: it hears each change of its pin before the observers
// do, and the board behaves differently without it. Observers only watch.
#pragma once

#include <array>
#include <cstdint>

#include "sim/core/event_queue.h"
#include "sim/core/time.h"
#include "sim/periph/observers.h"
#include "sim/periph/sysctl.h"

namespace nimbo {

struct PinEvent {
    char port;     // 'A', 'B', 'E', 'F'
    unsigned pin;  // 0-7
    bool level;    // level on the pin (0 when undriven)
    bool driven;   // the port drives the pin (an enabled output)
    SimTime time;  // when it changed
    bool operator==(const PinEvent&) const = default;
};

// An input of a device that the board wires to a GPIO pin.
class PinInput {
  public:
    virtual ~PinInput() = default;
    // The pin's level (0 when undriven) or whether the port drives it changed.
    virtual void pin_changed(bool level, bool driven) = 0;
};

class GpioPort {
  public:
    // `name` 'A'..'F', `index` the port index of identifiers and pin-config words (A 0 ... F 5).
    GpioPort(EventQueue& queue, char name, unsigned index, std::uint32_t base,
             Peripheral peripheral);
    GpioPort(const GpioPort&) = delete;
    GpioPort& operator=(const GpioPort&) = delete;

    char name() const { return name_; }
    unsigned index() const { return index_; }
    std::uint32_t base() const { return base_; }
    Peripheral peripheral() const { return peripheral_; }

    // ROM_GPIOPinTypeGPIOOutput: the pins become push-pull outputs (DIR = 1, AFSEL = 0, DEN = 1).
    void make_output(std::uint8_t pins);
    // ROM_GPIOPinTypeUART / SSI / CAN: the pins go to their peripheral (DIR = 0 as the hardware
    // controls direction, AFSEL = 1, DEN = 1). Which peripheral is chosen by set_function().
    void make_alternate(std::uint8_t pins);
    // ROM_GPIOPinConfigure for one pin of this port: the GPIOPCTL field of `pin` (0-7) becomes
    // `function` (0-15).
    void set_function(unsigned pin, unsigned function);
    // ROM_GPIOPinWrite: GPIODATA bits under `pins` take the bits of `value`; no other pin changes.
    void write(std::uint8_t pins, std::uint8_t value);

    std::uint8_t data() const { return regs_.data; }
    std::uint8_t dir() const { return regs_.dir; }
    std::uint8_t afsel() const { return regs_.afsel; }
    std::uint8_t den() const { return regs_.den; }
    std::uint32_t pctl() const { return regs_.pctl; }
    unsigned function(unsigned pin) const { return (regs_.pctl >> (4 * pin)) & 0xFu; }

    // Pins the port drives, and the level of every pin (bit n = pin n; 0 where undriven).
    std::uint8_t driven() const;
    std::uint8_t levels() const;
    bool level(unsigned pin) const { return (levels() >> pin) & 1u; }

    // Wires `input` to `pin` (0-7), which must not be wired yet (std::logic_error); `input` hears
    // the pin's present state at once, then every change, until disconnect(pin). It must outlive
    // the connection.
    void connect(unsigned pin, PinInput& input);
    void disconnect(unsigned pin);

    ObserverId add_observer(Observers<PinEvent>::Callback cb) {
        return observers_.add(std::move(cb));
    }
    void remove_observer(ObserverId id) { observers_.remove(id); }

  private:
    // Reports every pin whose level or drive differs from what was last reported.
    void update_pins();

    EventQueue& queue_;
    char name_;
    unsigned index_;
    std::uint32_t base_;
    Peripheral peripheral_;
    std::uint8_t commit_;  // GPIOCR: pins whose AFSEL and DEN bits accept writes

    // Registers in address order, reset values.
    struct Registers {
        std::uint8_t data = 0;   // 0x000-0x3FC GPIODATA: output latch
        std::uint8_t dir = 0;    // 0x400 GPIODIR: 1 = output
        std::uint8_t afsel = 0;  // 0x420 GPIOAFSEL: 1 = controlled by a peripheral
        std::uint8_t den = 0;    // 0x51C GPIODEN: 1 = digital function enabled
        std::uint32_t pctl = 0;  // 0x52C GPIOPCTL: 4-bit function number per pin
    } regs_;

    std::uint8_t reported_levels_ = 0;
    std::uint8_t reported_driven_ = 0;
    std::array<PinInput*, 8> inputs_{};  // the device input wired to each pin, if any
    Observers<PinEvent> observers_;
};

}  // namespace nimbo
