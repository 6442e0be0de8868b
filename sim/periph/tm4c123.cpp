#include "sim/periph/tm4c123.h"

#include <string>

#include "sim/chip/interrupts.h"
#include "sim/chip/memory_map.h"
#include "sim/chip/sysctl_registers.h"
#include "sim/chip/timer_registers.h"
#include "sim/core/errors.h"
#include "sim/core/guest_memory.h"
#include "sim/core/hex.h"

namespace nimbo {
namespace {

Uart uart(EventQueue& q, SysCtl& sysctl, ExceptionSink& sink, unsigned n) {
    return Uart(q, sysctl,
                {"UART" + std::to_string(n), chip::kUart0Base + n * RegisterBus::kPageSize,
                 uart_peripheral(n)},
                sink, chip::kIrqUart[n]);
}

}  // namespace

Tm4c123::Tm4c123(EventQueue& q, ExceptionSink& sink, std::uint32_t crystal_hz)
    : sink_(sink),
      queue(q),
      sysctl(crystal_hz, &q),
      gpio_a(q, 'A', 0, chip::kGpioPortABase, Peripheral::kGpioA),
      gpio_b(q, 'B', 1, chip::kGpioPortBBase, Peripheral::kGpioB),
      gpio_c(q, 'C', 2, chip::kGpioPortCBase, Peripheral::kGpioC),
      gpio_d(q, 'D', 3, chip::kGpioPortDBase, Peripheral::kGpioD),
      gpio_e(q, 'E', 4, chip::kGpioPortEBase, Peripheral::kGpioE),
      gpio_f(q, 'F', 5, chip::kGpioPortFBase, Peripheral::kGpioF),
      uarts{{uart(q, sysctl, sink, 0), uart(q, sysctl, sink, 1), uart(q, sysctl, sink, 2),
             uart(q, sysctl, sink, 3), uart(q, sysctl, sink, 4), uart(q, sysctl, sink, 5),
             uart(q, sysctl, sink, 6), uart(q, sysctl, sink, 7)}},
      ssi2(q, sysctl, {"SSI2", chip::kSsi2Base, Peripheral::kSsi2}),
      systick(q, sysctl, sink),
      can0(q, [this] { return sysctl.clock_hz(); }, {"CAN0", chip::kCan0Base, Peripheral::kCan0}),
      can1(q, [this] { return sysctl.clock_hz(); }, {"CAN1", chip::kCan1Base, Peripheral::kCan1}) {
    const auto page = [](std::uint32_t address) {
        return (address - chip::kPeripheralBase) / RegisterBus::kPageSize;
    };
    for (const chip::PeripheralPage& p : chip::kPeripheralPages) {
        pages_[page(p.base)].name = p.name;
    }
    pages_[page(chip::kSysCtlBase)].block = &sysctl.registers();
    for (GpioPort* port : gpio_ports()) {
        map(port->registers(), "GPIO", port->index());
    }
    for (unsigned n = 0; n < uarts.size(); ++n) {
        map(uarts[n].registers(), "UART", n);
    }
    for (std::size_t i = 0; i < timer_modules.size(); ++i) {
        const chip::TimerModule& m = chip::kTimerModules[i];
        timer_modules[i] = std::make_unique<GpTimer>(q, sysctl, m.name, m.base, m.wide);
        map(timer_modules[i]->registers(), m.wide ? "WTIMER" : "TIMER", m.gate);
    }
    for (unsigned i = 0; i < watchdogs.size(); ++i) {
        watchdogs[i] = std::make_unique<Watchdog>(q, sysctl, i, chip::kWatchdogBases[i]);
        map(watchdogs[i]->registers(), "WD", i);
    }
    map(can0.registers(), "CAN", 0);
    map(can1.registers(), "CAN", 1);
    wire_interrupts();
    sysctl.set_reset_handler(
        [this](std::string_view kind, unsigned instance) { reset_peripheral(kind, instance); });
}

void Tm4c123::map(RegisterPage& block, std::string_view gate_kind, unsigned instance) {
    Page& p = pages_[(block.base() - chip::kPeripheralBase) / RegisterBus::kPageSize];
    p.block = &block;
    for (const chip::GateKind& kind : chip::kGateKinds) {
        if (kind.name == gate_kind) {
            p.gate = &kind;
        }
    }
    p.instance = instance;
}

void Tm4c123::wire_interrupts() {
    constexpr unsigned kGpioIrq[] = {chip::kIrqGpioA, chip::kIrqGpioB, chip::kIrqGpioC,
                                     chip::kIrqGpioD, chip::kIrqGpioE, chip::kIrqGpioF};
    for (const unsigned irq : kGpioIrq) {
        gpio_lines_.emplace_back(sink_, irq);
    }
    for (GpioPort* port : gpio_ports()) {
        port->on_interrupt(
            [this, port] { gpio_lines_[port->index()].set(port->interrupt_pending()); });
    }
    for (std::size_t i = 0; i < timer_modules.size(); ++i) {
        timer_lines_.emplace_back(sink_, chip::kTimerModules[i].irq_a);
        timer_lines_.emplace_back(sink_, chip::kTimerModules[i].irq_b);
    }
    for (std::size_t i = 0; i < timer_modules.size(); ++i) {
        GpTimer& t = *timer_modules[i];
        t.on_lines([this, &t, i] {
            timer_lines_[2 * i].set(t.line(0));
            timer_lines_[2 * i + 1].set(t.line(1));
        });
    }
    watchdog_line_.emplace_back(sink_, chip::kIrqWatchdog);
    for (auto& w : watchdogs) {
        const unsigned instance = w->instance();
        w->on_interrupt([this, &w = *w, instance] {
            bool line = false;
            for (const auto& dog : watchdogs) {
                line = line || (dog->interrupt() && !dog->to_nmi());
            }
            watchdog_line_[0].set(line);
            const bool nmi = w.interrupt() && w.to_nmi();
            if (nmi && !watchdog_nmi_[instance]) {
                sink_.set_pending(2);  // the NMI
            }
            watchdog_nmi_[instance] = nmi;
        });
        w->on_reset([this, instance] { system_reset(instance == 0 ? "WDT0" : "WDT1"); });
    }
    can_lines_.emplace_back(sink_, chip::kIrqCan0);
    can_lines_.emplace_back(sink_, chip::kIrqCan1);
    can0.set_interrupt_listener([this](bool asserted) { can_lines_[0].set(asserted); });
    can1.set_interrupt_listener([this](bool asserted) { can_lines_[1].set(asserted); });
}

std::array<GpTimer*, 12> Tm4c123::timers() {
    std::array<GpTimer*, 12> all{};
    for (std::size_t i = 0; i < all.size(); ++i) {
        all[i] = timer_modules[i].get();
    }
    return all;
}

void Tm4c123::reset() {
    sysctl.reset();
    for (GpioPort* port : gpio_ports()) {
        port->reset();
    }
    for (Uart& u : uarts) {
        u.reset();
    }
    for (auto& t : timer_modules) {
        t->reset();
    }
    for (auto& w : watchdogs) {
        w->reset();
    }
    systick.reset();
    can0.reset();
    can1.reset();
}

void Tm4c123::software_reset() {
    system_reset("SW");
}

void Tm4c123::system_reset(const char* resc_field) {
    const std::uint32_t cause =
        chip::field_named(chip::register_named(chip::kSysCtlRegisters, "RESC"), resc_field).mask();
    const std::uint32_t resc = chip::offset_of(chip::kSysCtlRegisters, "RESC");
    const std::uint32_t kept = sysctl.registers().value(resc);
    reset();
    sysctl.registers().set(resc, kept | cause);
    if (system_reset_) {
        system_reset_(cause);
    }
}

GpioPort* Tm4c123::gpio_at(std::uint32_t base) {
    for (GpioPort* p : gpio_ports()) {
        if (p->base() == base) {
            return p;
        }
    }
    return nullptr;
}

GpioPort* Tm4c123::gpio_index(unsigned index) {
    for (GpioPort* p : gpio_ports()) {
        if (p->index() == index) {
            return p;
        }
    }
    return nullptr;
}

std::vector<std::uint32_t> Tm4c123::pages() const {
    std::vector<std::uint32_t> bases;
    for (std::size_t i = 0; i < pages_.size(); ++i) {
        if (pages_[i].name != nullptr) {
            bases.push_back(chip::kPeripheralBase +
                            static_cast<std::uint32_t>(i) * RegisterBus::kPageSize);
        }
    }
    return bases;
}

std::vector<const RegisterPage*> Tm4c123::register_pages() const {
    std::vector<const RegisterPage*> blocks;
    for (const Page& p : pages_) {
        if (p.block != nullptr && (blocks.empty() || blocks.back() != p.block)) {
            blocks.push_back(p.block);
        }
    }
    return blocks;
}

bool Tm4c123::gated_off(const Page& p) const {
    return p.gate != nullptr &&
           ((sysctl.registers().value(chip::kRcgcBase + p.gate->offset) >> p.instance) & 1u) == 0;
}

RegisterPage& Tm4c123::block_for(std::uint32_t address, const char* access) {
    const Page& p = pages_[(address - chip::kPeripheralBase) / RegisterBus::kPageSize];
    if (p.block == nullptr) {
        throw EmulatorLimit(std::string("the firmware made a ") + access + " " + p.name + " at " +
                            hex32(address, HexCase::kUpper) +
                            ": the emulated board models its registers only for system control, "
                            "GPIO ports A-F, UART0-7, the timers, the watchdogs and CAN0/CAN1 (the "
                            "others are reached through the ROM)");
    }
    if (gated_off(p)) {
        throw GuestFault(std::string("a bus fault: ") + access + " " + p.name + " at " +
                             hex32(address, HexCase::kUpper) + ", whose clock is off (RCGC" +
                             std::string(p.gate->name) + " bit " + std::to_string(p.instance) +
                             " is clear)",
                         address);
    }
    return *p.block;
}

std::optional<std::uint32_t> Tm4c123::peek(std::uint32_t address, unsigned size) const {
    if (address < chip::kPeripheralBase || address >= chip::kPeripheralEnd) {
        return std::nullopt;
    }
    const Page& p = pages_[(address - chip::kPeripheralBase) / RegisterBus::kPageSize];
    if (p.block == nullptr || gated_off(p)) {
        return std::nullopt;  // as the firmware's read: no registers here, or a bus fault
    }
    return p.block->peek(address - p.block->base(), size);
}

std::uint32_t Tm4c123::read(std::uint32_t address, unsigned size) {
    RegisterPage& block = block_for(address, "read of");
    return block.read(address - block.base(), size);
}

void Tm4c123::write(std::uint32_t address, unsigned size, std::uint32_t value) {
    RegisterPage& block = block_for(address, "write to");
    block.write(address - block.base(), size, value);
}

Uart* Tm4c123::uart_at(std::uint32_t base) {
    for (Uart& u : uarts) {
        if (u.base() == base) {
            return &u;
        }
    }
    return nullptr;
}

void Tm4c123::reset_peripheral(std::string_view kind, unsigned instance) {
    if (kind == "GPIO") {
        if (GpioPort* port = gpio_index(instance)) {
            port->reset();
        }
        return;
    }
    if (kind == "TIMER" || kind == "WTIMER") {
        timer_modules[instance + (kind == "WTIMER" ? 6 : 0)]->reset();
        return;
    }
    if (kind == "WD") {
        watchdogs[instance]->reset();
        return;
    }
    if (kind == "UART") {
        uarts.at(instance).reset();
        return;
    }
    if (kind == "CAN" && instance < 2) {
        (instance == 0 ? can0 : can1).reset();
        return;
    }
    const bool modelled = kind == "SSI" && instance == 2;
    if (modelled) {
        throw EmulatorLimit("a software reset of " + std::string(kind) + std::to_string(instance) +
                            " (SR" + std::string(kind) + ") is not modelled by the emulated board");
    }
}

}  // namespace nimbo
