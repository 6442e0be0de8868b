#include "sim/periph/tm4c123.h"

#include <string>

#include "sim/chip/memory_map.h"
#include "sim/core/errors.h"
#include "sim/core/guest_memory.h"
#include "sim/core/hex.h"

namespace nimbo {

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
      uart0(q, sysctl, {"UART0", chip::kUart0Base, Peripheral::kUart0}),
      ssi2(q, sysctl, {"SSI2", chip::kSsi2Base, Peripheral::kSsi2}),
      systick(q, sysctl, sink) {
    const auto page = [](std::uint32_t address) {
        return (address - chip::kPeripheralBase) / RegisterBus::kPageSize;
    };
    for (const chip::PeripheralPage& p : chip::kPeripheralPages) {
        pages_[page(p.base)].name = p.name;
    }
    pages_[page(chip::kSysCtlBase)].block = &sysctl.registers();
    for (GpioPort* port : gpio_ports()) {
        pages_[page(port->base())].block = &port->registers();
        pages_[page(port->base())].gated = port;
    }
    sysctl.set_reset_handler(
        [this](std::string_view kind, unsigned instance) { reset_peripheral(kind, instance); });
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

RegisterPage& Tm4c123::block_for(std::uint32_t address, const char* access) {
    const Page& p = pages_[(address - chip::kPeripheralBase) / RegisterBus::kPageSize];
    if (p.block == nullptr) {
        throw EmulatorLimit(std::string("the firmware made a ") + access + " " + p.name + " at " +
                            hex32(address, HexCase::kUpper) +
                            ": the emulated board models its registers only for system control "
                            "and GPIO ports A-F (the others are reached through the ROM)");
    }
    if (p.gated != nullptr && !sysctl.clocked(p.gated->peripheral())) {
        throw GuestFault(std::string("a bus fault: ") + access + " " + p.name + " at " +
                             hex32(address, HexCase::kUpper) +
                             ", whose clock is off (RCGCGPIO bit " +
                             std::to_string(p.gated->index()) + " is clear)",
                         address);
    }
    return *p.block;
}

std::optional<std::uint32_t> Tm4c123::peek(std::uint32_t address, unsigned size) const {
    if (address < chip::kPeripheralBase || address >= chip::kPeripheralEnd) {
        return std::nullopt;
    }
    const Page& p = pages_[(address - chip::kPeripheralBase) / RegisterBus::kPageSize];
    if (p.block == nullptr || (p.gated != nullptr && !sysctl.clocked(p.gated->peripheral()))) {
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

void Tm4c123::reset_peripheral(std::string_view kind, unsigned instance) {
    if (kind == "GPIO") {
        if (GpioPort* port = gpio_index(instance)) {
            port->reset();
        }
        return;
    }
    const bool modelled = (kind == "UART" && instance == 0) || (kind == "SSI" && instance == 2) ||
                          (kind == "CAN" && instance == 0);
    if (modelled) {
        throw EmulatorLimit("a software reset of " + std::string(kind) + std::to_string(instance) +
                            " (SR" + std::string(kind) + ") is not modelled by the emulated board");
    }
}

}  // namespace nimbo
