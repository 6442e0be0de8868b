// Which instance of a peripheral model stands where on the chip.
#pragma once

#include <cstdint>
#include <string>

#include "sim/periph/sysctl.h"

namespace nimbo {

struct PeripheralIdentity {
    std::string name;       // "UART0", "SSI2": how messages name it
    std::uint32_t base;     // the base address by which the ROM's operations name it
    Peripheral peripheral;  // its clock gate
};

}  // namespace nimbo
