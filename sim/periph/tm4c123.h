// The on-chip peripherals of the TM4C123GH6PM that the emulated board models, in one object.
//
// The CAN0 controller is a model of its own (sim/bus); its clock gate is here (Peripheral::kCan0).
#pragma once

#include <cstdint>

#include "sim/core/event_queue.h"
#include "sim/core/irq.h"
#include "sim/periph/gpio.h"
#include "sim/periph/ssi.h"
#include "sim/periph/sysctl.h"
#include "sim/periph/systick.h"
#include "sim/periph/uart.h"

namespace nimbo {

class Tm4c123 {
  public:
    // `crystal_hz`: the board's main oscillator.
    Tm4c123(EventQueue& queue, ExceptionSink& sink, std::uint32_t crystal_hz = 16'000'000);
    Tm4c123(const Tm4c123&) = delete;
    Tm4c123& operator=(const Tm4c123&) = delete;

    // The modelled GPIO port with this (APB) base or port index; nullptr for any other.
    GpioPort* gpio_at(std::uint32_t base);
    GpioPort* gpio_index(unsigned index);

    EventQueue& queue;
    SysCtl sysctl;
    GpioPort gpio_a;
    GpioPort gpio_b;
    GpioPort gpio_e;
    GpioPort gpio_f;
    Uart uart0;
    Ssi ssi2;
    SysTick systick;
};

}  // namespace nimbo
