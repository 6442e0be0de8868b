// One GPIO port of the TM4C123GH6PM (the board models ports A-F), its registers as the chip has
// them (sim/chip/gpio_registers.h) behind one RegisterPage: the firmware's loads and stores and
// the ROM's GPIO operations change the same registers.
//
// Fidelity:
// - GPIODATA through the address mask (bits 9:2 of the address): a write changes only the masked
//   bits, a read returns 0 for the others. A read returns, for each digitally enabled pin (DEN),
//   its output latch when it is an output (DIR) and the level on the pin when it is an input; 0
//   for a pin whose DEN is clear.
// - DIR, AFSEL, PCTL, DEN, PUR/PDR (setting a bit in one clears it in the other), ODR, DR2R/DR4R/
//   DR8R (setting a bit in one clears it in the other two), SLR, AMSEL, ADCCTL and DMACTL are
//   kept as written; drive strength, slew rate, analog mode and the ADC and DMA triggers have no
//   further effect.
// - GPIOLOCK and GPIOCR: GPIOCR accepts writes only while GPIOLOCK holds the key 0x4C4F434B
//   (GPIOLOCK reads 0 then, 1 when locked; any other value written locks it); only the pins set
//   in GPIOCR take writes to AFSEL, PUR, PDR and DEN. PC0-PC3 (the debug port, given to their
//   alternate function with pull-ups at reset), PD7 and PF0 are locked after reset.
// - Interrupt detection as state: IS (1 = level), IBE (both edges), IEV (1 = rising edge or high
//   level), IM, RIS, MIS (= RIS & IM) and ICR (a 1 clears an edge's RIS bit). A level-sensitive
//   pin's RIS bit follows the level: it is set while the level is present, whatever ICR says, and
//   clear when it is gone. Detection sees the input buffer (pins with DEN set). The port's
//   interrupt line carries interrupt_pending(); on_interrupt() hears every change of RIS or IM.
//
// Pin levels:
// - A pin is *driven* by the port while it is an output (DIR), digitally enabled (DEN), not given
//   to a peripheral (AFSEL) and not an open-drain output at 1 (ODR with its GPIODATA bit set:
//   released). Its level is then its GPIODATA bit.
// - An undriven pin not given to a peripheral has the level an outside source gives it
//   (set_input(): a button, a scripted input), else 1 with its pull-up (PUR), else 0 (with its
//   pull-down, or floating). A pin that a peripheral controls reads 0: UART, SSI and CAN traffic
//   is seen on those models' own observers. An outside level on a driven pin takes effect when the
//   port stops driving it.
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
#include <functional>
#include <optional>

#include "sim/chip/gpio_registers.h"
#include "sim/core/event_queue.h"
#include "sim/core/time.h"
#include "sim/periph/observers.h"
#include "sim/periph/register_page.h"
#include "sim/periph/sysctl.h"

namespace nimbo {

struct PinEvent {
    char port;     // 'A'..'F'
    unsigned pin;  // 0-7
    bool level;    // level on the pin
    bool driven;   // the port drives the pin (an enabled output)
    SimTime time;  // when it changed
    bool operator==(const PinEvent&) const = default;
};

// An input of a device that the board wires to a GPIO pin.
class PinInput {
  public:
    virtual ~PinInput() = default;
    // The pin's level or whether the port drives it changed.
    virtual void pin_changed(bool level, bool driven) = 0;
};

// Offsets of the port's registers.
namespace gpio_reg {
inline constexpr std::uint32_t kData = chip::offset_of(chip::kGpioRegisters, "GPIODATA");
inline constexpr std::uint32_t kDir = chip::offset_of(chip::kGpioRegisters, "GPIODIR");
inline constexpr std::uint32_t kIs = chip::offset_of(chip::kGpioRegisters, "GPIOIS");
inline constexpr std::uint32_t kIbe = chip::offset_of(chip::kGpioRegisters, "GPIOIBE");
inline constexpr std::uint32_t kIev = chip::offset_of(chip::kGpioRegisters, "GPIOIEV");
inline constexpr std::uint32_t kIm = chip::offset_of(chip::kGpioRegisters, "GPIOIM");
inline constexpr std::uint32_t kRis = chip::offset_of(chip::kGpioRegisters, "GPIORIS");
inline constexpr std::uint32_t kMis = chip::offset_of(chip::kGpioRegisters, "GPIOMIS");
inline constexpr std::uint32_t kIcr = chip::offset_of(chip::kGpioRegisters, "GPIOICR");
inline constexpr std::uint32_t kAfsel = chip::offset_of(chip::kGpioRegisters, "GPIOAFSEL");
inline constexpr std::uint32_t kDr2r = chip::offset_of(chip::kGpioRegisters, "GPIODR2R");
inline constexpr std::uint32_t kDr4r = chip::offset_of(chip::kGpioRegisters, "GPIODR4R");
inline constexpr std::uint32_t kDr8r = chip::offset_of(chip::kGpioRegisters, "GPIODR8R");
inline constexpr std::uint32_t kOdr = chip::offset_of(chip::kGpioRegisters, "GPIOODR");
inline constexpr std::uint32_t kPur = chip::offset_of(chip::kGpioRegisters, "GPIOPUR");
inline constexpr std::uint32_t kPdr = chip::offset_of(chip::kGpioRegisters, "GPIOPDR");
inline constexpr std::uint32_t kDen = chip::offset_of(chip::kGpioRegisters, "GPIODEN");
inline constexpr std::uint32_t kLock = chip::offset_of(chip::kGpioRegisters, "GPIOLOCK");
inline constexpr std::uint32_t kCr = chip::offset_of(chip::kGpioRegisters, "GPIOCR");
inline constexpr std::uint32_t kPctl = chip::offset_of(chip::kGpioRegisters, "GPIOPCTL");
}  // namespace gpio_reg

class GpioPort {
  public:
    // `name` 'A'..'F', `index` the port index of identifiers and pin-config words (A 0 ... F 5).
    GpioPort(EventQueue& queue, char name, unsigned index, std::uint32_t base,
             Peripheral peripheral);
    GpioPort(const GpioPort&) = delete;
    GpioPort& operator=(const GpioPort&) = delete;

    char name() const { return name_; }
    unsigned index() const { return index_; }
    std::uint32_t base() const { return regs_.base(); }
    Peripheral peripheral() const { return peripheral_; }

    // The port's registers: the firmware's loads and stores go here.
    RegisterPage& registers() { return regs_; }
    // Every register to its reset value (a software reset); the pins report what changed.
    void reset();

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

    std::uint8_t data() const { return reg8(gpio_reg::kData); }
    std::uint8_t dir() const { return reg8(gpio_reg::kDir); }
    std::uint8_t afsel() const { return reg8(gpio_reg::kAfsel); }
    std::uint8_t den() const { return reg8(gpio_reg::kDen); }
    std::uint32_t pctl() const { return regs_.value(gpio_reg::kPctl); }
    unsigned function(unsigned pin) const { return (pctl() >> (4 * pin)) & 0xFu; }
    std::uint8_t raw_interrupts() const { return reg8(gpio_reg::kRis); }
    std::uint8_t masked_interrupts() const {
        return static_cast<std::uint8_t>(raw_interrupts() & reg8(gpio_reg::kIm));
    }
    // The port's interrupt line: some masked interrupt is set.
    bool interrupt_pending() const { return masked_interrupts() != 0; }
    // Called after every change of RIS or IM (and after a reset).
    void on_interrupt(std::function<void()> cb) { interrupt_changed_ = std::move(cb); }

    // Pins the port drives, and the level of every pin (bit n = pin n).
    std::uint8_t driven() const;
    std::uint8_t levels() const;
    bool level(unsigned pin) const { return (levels() >> pin) & 1u; }

    // An outside source drives `pin` (0-7) to `level`, or lets it go (nullopt).
    void set_input(unsigned pin, std::optional<bool> level);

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
    std::uint8_t reg8(std::uint32_t offset) const {
        return static_cast<std::uint8_t>(regs_.value(offset));
    }
    void set8(std::uint32_t offset, unsigned value) { regs_.set(offset, value & 0xFFu); }
    void install_hooks();
    void install_interrupt_hooks();
    // Tells the interrupt's listener when the masked interrupts differ from `masked_before`.
    void interrupts_after(std::uint8_t masked_before) const;
    // A write to AFSEL, PUR, PDR or DEN keeps the old bits of the pins GPIOCR does not commit.
    void keep_uncommitted(std::uint32_t offset, std::uint32_t old);
    // The value GPIODATA reads: latches of outputs, levels of inputs, of the enabled pins.
    std::uint8_t data_read() const;
    // Reports every pin whose level or drive differs from what was last reported, then detects
    // the interrupts of the input buffer's change.
    void update_pins();
    // RIS after the input buffer went from `before` to `now` (edges) and for the levels of `now`.
    void detect(std::uint8_t before, std::uint8_t now);

    EventQueue& queue_;
    char name_;
    unsigned index_;
    Peripheral peripheral_;
    RegisterPage regs_;

    std::uint8_t outside_driven_ = 0;  // pins an outside source drives (set_input)
    std::uint8_t outside_levels_ = 0;  // and their levels
    std::uint8_t reported_levels_ = 0;
    std::uint8_t reported_driven_ = 0;
    std::uint8_t input_buffer_ = 0;      // what detection last saw: levels of the DEN pins
    std::array<PinInput*, 8> inputs_{};  // the device input wired to each pin, if any
    Observers<PinEvent> observers_;
    std::function<void()> interrupt_changed_;
};

}  // namespace nimbo
