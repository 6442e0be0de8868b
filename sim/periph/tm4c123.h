// The on-chip peripherals of the TM4C123GH6PM that the emulated board models, in one object, and
// the peripheral region as the firmware's loads and stores reach it (RegisterBus).
//
// The region, page by page (chip::kPeripheralPages):
// - system control, GPIO ports A-F, UART0-7, the general-purpose timers Timer0-5 and WTimer0-5,
//   the watchdogs and CAN0/CAN1 answer with their registers (RegisterPage); an access to one whose
//   clock gate is off is refused as the chip's bus refuses it (GuestFault);
// - every other peripheral of the chip is reached only through the ROM: a load or store there is
//   an EmulatorLimit naming the peripheral and the address;
// - an address outside the pages belongs to no peripheral: the core faults it (not a page here).
//
// CAN1 has no transceiver on the board; CAN0 is attached to the board's bus by the CAN half
// (sim/board/can_half.*).
//
// Interrupt lines (InterruptLine): each GPIO port, each timer of a timer module, the watchdogs
// (one line for both, or the NMI with WDTCTL.INTTYPE) and CAN0/CAN1 at the chip's interrupt
// numbers.
//
// A watchdog's second timeout with RESEN, or the core's AIRCR.SYSRESETREQ (software_reset()),
// resets the chip (reset(): every modelled peripheral to its reset state), adds the cause to RESC
// and then calls the handler of on_system_reset(), which resets the core.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <cstdint>
#include <string_view>
#include <vector>

#include "sim/chip/memory_map.h"
#include "sim/core/event_queue.h"
#include "sim/core/irq.h"
#include "sim/core/register_bus.h"
#include "sim/periph/can_module.h"
#include "sim/periph/gpio.h"
#include "sim/periph/gptimer.h"
#include "sim/periph/ssi.h"
#include "sim/periph/sysctl.h"
#include "sim/periph/systick.h"
#include "sim/periph/uart.h"
#include "sim/periph/uart_line.h"
#include "sim/periph/watchdog.h"

namespace nimbo {

class Tm4c123 final : public RegisterBus {
  public:
    // `crystal_hz`: the board's main oscillator.
    Tm4c123(EventQueue& queue, ExceptionSink& sink, std::uint32_t crystal_hz = 16'000'000);
    Tm4c123(const Tm4c123&) = delete;
    Tm4c123& operator=(const Tm4c123&) = delete;

    // The modelled GPIO port with this (APB) base or port index; nullptr for any other.
    GpioPort* gpio_at(std::uint32_t base);
    GpioPort* gpio_index(unsigned index);
    // Ports A-F in port order.
    std::array<GpioPort*, 6> gpio_ports() {
        return {&gpio_a, &gpio_b, &gpio_c, &gpio_d, &gpio_e, &gpio_f};
    }

    // Where the peripherals' interrupt lines (InterruptLine) and SysTick's exception go.
    ExceptionSink& exceptions() { return sink_; }

    // The register page of every peripheral the firmware reaches by its registers, by address.
    std::vector<const RegisterPage*> register_pages() const;

    // Timer0-5 then WTimer0-5.
    std::array<GpTimer*, 12> timers();

    // Every modelled peripheral of the chip to its reset state (a system reset).
    void reset();
    // A system reset asked for by software (the core's AIRCR.SYSRESETREQ): RESC gains SW.
    void software_reset();
    // `cb` hears a system reset (a watchdog's or software's), with its bit of RESC, after the
    // chip's reset.
    void on_system_reset(std::function<void(std::uint32_t cause)> cb) {
        system_reset_ = std::move(cb);
    }

    // The UART with this base; nullptr for any other.
    Uart* uart_at(std::uint32_t base);

    // RegisterBus.
    std::vector<std::uint32_t> pages() const override;
    std::uint32_t read(std::uint32_t address, unsigned size) override;
    void write(std::uint32_t address, unsigned size, std::uint32_t value) override;
    std::optional<std::uint32_t> peek(std::uint32_t address, unsigned size) const override;

  private:
    ExceptionSink& sink_;  // before the models that hold lines to it

  public:
    EventQueue& queue;
    SysCtl sysctl;
    GpioPort gpio_a;
    GpioPort gpio_b;
    GpioPort gpio_c;
    GpioPort gpio_d;
    GpioPort gpio_e;
    GpioPort gpio_f;
    std::array<Uart, 8> uarts;  // UART0-UART7
    Uart& uart0 = uarts[0];
    UartRxLine uart0_rx{queue, uart0};  // UART0's receive line from outside the board
    Ssi ssi2;
    SysTick systick;
    std::array<std::unique_ptr<GpTimer>, 12> timer_modules;
    std::array<std::unique_ptr<Watchdog>, 2> watchdogs;
    CanModule can0;
    CanModule can1;

  private:
    struct Page {
        const char* name = nullptr;            // nullptr: no peripheral there
        RegisterPage* block = nullptr;         // nullptr: reached through the ROM only
        const chip::GateKind* gate = nullptr;  // the clock gate that must be on
        unsigned instance = 0;                 // its bit
    };
    // The page of `address` ready for an access, or a limit or fault naming the access.
    RegisterPage& block_for(std::uint32_t address, const char* access);
    // The page's clock gate is off: an access is a bus fault.
    bool gated_off(const Page& p) const;
    void reset_peripheral(std::string_view kind, unsigned instance);
    void map(RegisterPage& block, std::string_view gate_kind, unsigned instance);
    void wire_interrupts();
    void system_reset(const char* resc_field);

    std::function<void(std::uint32_t)> system_reset_;
    std::vector<InterruptLine> gpio_lines_;     // ports A-F
    std::vector<InterruptLine> timer_lines_;    // A and B of each module, in module order
    std::vector<InterruptLine> watchdog_line_;  // one
    std::vector<InterruptLine> can_lines_;      // CAN0, CAN1
    std::array<bool, 2> watchdog_nmi_{};        // each watchdog's NMI request, for its edge

    std::array<Page, (chip::kPeripheralEnd - chip::kPeripheralBase) / RegisterBus::kPageSize>
        pages_{};
};

}  // namespace nimbo
