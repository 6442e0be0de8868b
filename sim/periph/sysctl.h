// System control of the TM4C123GH6PM: the system clock and the clock gates of the peripherals.
//
// Fidelity:
// - After reset the system clock is the 16 MHz precision internal oscillator (PIOSC).
// - set_clock() decodes the configuration word of ROM_SysCtlClockSet from the RCC/RCC2 fields of
//   the datasheet: USERCC2 (bit 31), DIV400 (30), SYSDIV/SYSDIV2 (28:23), USESYSDIV/SYSDIV2LSB
//   (22), PWRDN (13), BYPASS (11, with bit 12), XTAL (10:6), OSCSRC (5:4), MOSCDIS (0). The PLL
//   runs at 400 MHz; without DIV400 the divider sees 200 MHz. Sources: main oscillator (the
//   board's crystal, which the XTAL field must name), PIOSC and PIOSC / 4. Any word outside that
//   (low-frequency oscillators, the 32.768 kHz oscillator, a clock above 80 MHz, a PLL that is
//   powered down but selected, a disabled main oscillator that is selected, an XTAL value that is
//   reserved or differs from the board's crystal, bits of no field) is an EmulatorLimit that names
//   the word.
// - The clock changes at once: the PLL lock time and the ROM's own settling delays take no
//   virtual time.
// - Clock gates: one bit per modelled peripheral, off at reset, set by enable(); a peripheral is
//   usable as soon as enable() returns. There is no way to gate a clock off again (the firmware
//   has none).
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "sim/periph/observers.h"

namespace nimbo {

// The peripherals of the emulated board whose clock is gated.
enum class Peripheral : std::uint8_t { kGpioA, kGpioB, kGpioE, kGpioF, kUart0, kSsi2, kCan0 };
constexpr std::size_t kPeripheralCount = 7;

// "GPIO port A", "UART0", "SSI2", "CAN0", ...
const char* peripheral_name(Peripheral p);

// The peripheral that a ROM_SysCtlPeripheralEnable identifier names (0xF0000800 + port index for
// GPIO, 0xF0001800 UART0, 0xF0001C02 SSI2, 0xF0003400 CAN0). Any other identifier, including
// those of peripherals of the chip that the board does not model, is an EmulatorLimit naming it.
Peripheral peripheral_from_id(std::uint32_t id);

// The system clock that a ROM_SysCtlClockSet word selects on a board with a `crystal_hz` main
// oscillator; EmulatorLimit (naming the word) for a word the board does not model.
std::uint32_t decode_clock_word(std::uint32_t word, std::uint32_t crystal_hz);

struct ClockChange {
    std::uint32_t old_hz;
    std::uint32_t new_hz;
};

class SysCtl {
  public:
    static constexpr std::uint32_t kPioscHz = 16'000'000;

    // `crystal_hz`: the board's main oscillator (16 MHz on the LaunchPad).
    explicit SysCtl(std::uint32_t crystal_hz = 16'000'000) : crystal_hz_(crystal_hz) {}
    SysCtl(const SysCtl&) = delete;
    SysCtl& operator=(const SysCtl&) = delete;

    // ROM_SysCtlClockSet. Throws EmulatorLimit for a word it does not model (the clock stays).
    // Notifies the clock listeners when the frequency changes.
    void set_clock(std::uint32_t word);
    // The system clock in Hz (ROM_SysCtlClockGet).
    std::uint32_t clock_hz() const { return clock_hz_; }
    std::uint32_t crystal_hz() const { return crystal_hz_; }

    // Called after every change of the system clock, with the old and the new frequency. The CPU
    // converts its cycles to time with it; SysTick rescales the period under way.
    ObserverId add_clock_listener(Observers<ClockChange>::Callback cb) {
        return clock_listeners_.add(std::move(cb));
    }
    void remove_clock_listener(ObserverId id) { clock_listeners_.remove(id); }

    // ROM_SysCtlPeripheralEnable.
    void enable(Peripheral p) { clocked_[static_cast<std::size_t>(p)] = true; }
    bool clocked(Peripheral p) const { return clocked_[static_cast<std::size_t>(p)]; }

  private:
    std::uint32_t crystal_hz_;
    std::uint32_t clock_hz_ = kPioscHz;             // system clock; PIOSC after reset
    std::array<bool, kPeripheralCount> clocked_{};  // clock gate per Peripheral, off at reset
    Observers<ClockChange> clock_listeners_;
};

}  // namespace nimbo
