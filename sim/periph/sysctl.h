// System control of the TM4C123GH6PM: the system clock, the clock gates, ready flags and software
// resets of the peripherals, and the identification registers, behind one RegisterPage of the
// chip's system control registers (sim/chip/sysctl_registers.h). The ROM's SysCtl operations and
// the firmware's loads and stores change the same registers.
//
// Fidelity:
// - After reset the system clock is the 16 MHz precision internal oscillator (PIOSC).
// - The system clock follows RCC and RCC2 at every write to either, and ROM_SysCtlClockSet writes
//   its word's fields into them. Both are decoded alike (decode_clock_word(), the fields of the
//   datasheet): USERCC2 (bit 31), DIV400 (30), SYSDIV/SYSDIV2 (28:23), USESYSDIV/SYSDIV2LSB
//   (22), PWRDN (13), BYPASS (11, with bit 12), XTAL (10:6), OSCSRC (5:4), MOSCDIS (0). The PLL
//   runs at 400 MHz; without DIV400 the divider sees 200 MHz. Sources: main oscillator (the
//   board's crystal, which the XTAL field must name), PIOSC and PIOSC / 4. Any word outside that
//   (low-frequency oscillators, the 32.768 kHz oscillator, a clock above 80 MHz, a PLL that is
//   powered down but selected, a disabled main oscillator that is selected, an XTAL value that is
//   reserved or differs from the board's crystal, bits of no field) is an EmulatorLimit that names
//   the word, and the registers keep their values. While the PLL is bypassed, XTAL and DIV400
//   play no part in the register path (a program sets them before it clears BYPASS).
// - The clock changes at once: the PLL locks as soon as it is powered (PLLSTAT.LOCK, and
//   RIS.PLLLRIS set whenever it powers up or its input changes while powered); the ROM's own
//   settling delays take no virtual time. MISC is RIS & IMC, a 1 written there clears RIS.
// - Clock gates: RCGCxxx, one register per kind of peripheral (bit n = instance n), off at reset
//   but the hibernation module's; the legacy RCGC0-RCGC2 are views of the same gates.
//   ROM_SysCtlPeripheralEnable sets the gate's bit. A modelled peripheral takes register accesses
//   and ROM calls as soon as its gate is set.
// - Ready flags: a PRxxx bit reads 1 from kReadyCycles system clock cycles after its gate was set
//   (the datasheet's wait before the first access), 0 while the gate is off. A read that finds a
//   gate not ready yet puts an event on the queue at its ready time, so a loop polling the flag
//   sees time pass exactly (idle fast-forward stops at the event). A SysCtl without an event queue
//   (tests of other models) has no time: there a peripheral is ready at once.
// - Software resets: a 1 written to an SRxxx bit resets that peripheral (the reset handler hears
//   it); it stays in reset until the bit is cleared, as the board's models have no held state the
//   reset is applied at the write.
// - DID0/DID1 read as a TM4C123GH6PM in a 64-pin LQFP; RESC says power-on; MOSCCTL and GPIOHBCTL
//   keep what is written (the AHB apertures are not modelled).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sim/chip/sysctl_registers.h"
#include "sim/core/event_queue.h"
#include "sim/core/timer.h"
#include "sim/periph/observers.h"
#include "sim/periph/register_page.h"

namespace nimbo {

// The peripherals of the emulated board whose clock is gated.
enum class Peripheral : std::uint8_t {
    kGpioA,
    kGpioB,
    kGpioC,
    kGpioD,
    kGpioE,
    kGpioF,
    kUart0,
    kSsi2,
    kCan0,
    kUart1,
    kUart2,
    kUart3,
    kUart4,
    kUart5,
    kUart6,
    kUart7,
    kSsi0,
    kSsi1,
    kSsi3,
    kCan1,
};
constexpr std::size_t kPeripheralCount = 20;
// UART n (0-7) and SSI n (0-3).
Peripheral uart_peripheral(unsigned n);
Peripheral ssi_peripheral(unsigned n);

// "GPIO port A", "UART0", "SSI2", "CAN0", ...
const char* peripheral_name(Peripheral p);

// The peripheral that a ROM_SysCtlPeripheralEnable identifier names (0xF0000800 + port index for
// GPIO A-F, 0xF0001800 + n UART n, 0xF0001C00 + n SSI n, 0xF0003400 CAN0, 0xF0003401 CAN1). Any
// other identifier, including those of peripherals of the chip that the board does not model, is an
// EmulatorLimit naming it.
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
    static constexpr std::uint64_t kReadyCycles = 3;

    // `crystal_hz`: the board's main oscillator (16 MHz on the LaunchPad); `queue`: the board's
    // time, for the ready flags.
    explicit SysCtl(std::uint32_t crystal_hz = 16'000'000, EventQueue* queue = nullptr);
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
    void enable(Peripheral p);
    bool clocked(Peripheral p) const;
    // The PRxxx flag of `p`.
    bool ready(Peripheral p) const;

    // Every register to its reset value and the system clock to PIOSC (a system reset); the clock
    // listeners hear the change.
    void reset();

    // The system control registers: the firmware's loads and stores go here.
    RegisterPage& registers() { return regs_; }
    const RegisterPage& registers() const { return regs_; }

    // Hears the software reset of instance `instance` of the kind `kind` ("GPIO", "UART", ...,
    // the kinds of chip::kGateKinds). Throws what the reset cannot do (an EmulatorLimit).
    using ResetHandler = std::function<void(std::string_view kind, unsigned instance)>;
    void set_reset_handler(ResetHandler handler) { reset_handler_ = std::move(handler); }

  private:
    void install_hooks();
    // The clock from RCC and RCC2 as they are now; on a limit both go back to `old_rcc`,
    // `old_rcc2`.
    void follow_clock_registers(std::uint32_t old_rcc, std::uint32_t old_rcc2);
    void apply_clock(std::uint32_t hz, bool pll_was_on, std::uint32_t old_pll_input);
    void gate_written(const chip::GateKind& kind, std::uint32_t old);
    void reset_written(const chip::GateKind& kind, std::uint32_t old);
    // RCGC0-RCGC2 (`legacy`, their offset) read from and written into the per-kind gates.
    std::uint32_t legacy_gates(std::uint32_t legacy) const;
    void legacy_written(std::uint32_t legacy);
    std::uint32_t ready_flags(const chip::GateKind& kind) const;
    // After the firmware's read of the ready flags: wakes the queue at the next ready time.
    void wake_when_ready(const chip::GateKind& kind);

    std::uint32_t crystal_hz_;
    EventQueue* queue_;
    std::optional<Timer> ready_timer_;   // an event at a ready time a read waits for
    std::uint32_t clock_hz_ = kPioscHz;  // system clock; PIOSC after reset
    RegisterPage regs_;
    // When each gate was last set, per kind and instance (for the ready flags).
    std::array<std::array<SimTime, 8>, chip::kGateKinds.size()> gated_at_{};
    ResetHandler reset_handler_;
    Observers<ClockChange> clock_listeners_;
};

}  // namespace nimbo
