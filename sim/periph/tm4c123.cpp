#include "sim/periph/tm4c123.h"

#include "sim/chip/memory_map.h"

namespace nimbo {

Tm4c123::Tm4c123(EventQueue& q, ExceptionSink& sink, std::uint32_t crystal_hz)
    : queue(q),
      sysctl(crystal_hz),
      gpio_a(q, 'A', 0, chip::kGpioPortABase, Peripheral::kGpioA),
      gpio_b(q, 'B', 1, chip::kGpioPortBBase, Peripheral::kGpioB),
      gpio_e(q, 'E', 4, chip::kGpioPortEBase, Peripheral::kGpioE),
      gpio_f(q, 'F', 5, chip::kGpioPortFBase, Peripheral::kGpioF),
      uart0(q, sysctl, {"UART0", chip::kUart0Base, Peripheral::kUart0}),
      ssi2(q, sysctl, {"SSI2", chip::kSsi2Base, Peripheral::kSsi2}),
      systick(q, sysctl, sink) {}

GpioPort* Tm4c123::gpio_at(std::uint32_t base) {
    for (GpioPort* p : {&gpio_a, &gpio_b, &gpio_e, &gpio_f}) {
        if (p->base() == base) {
            return p;
        }
    }
    return nullptr;
}

GpioPort* Tm4c123::gpio_index(unsigned index) {
    for (GpioPort* p : {&gpio_a, &gpio_b, &gpio_e, &gpio_f}) {
        if (p->index() == index) {
            return p;
        }
    }
    return nullptr;
}

}  // namespace nimbo
