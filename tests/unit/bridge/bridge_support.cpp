#include "tests/unit/bridge/bridge_support.h"

#include "MCP2515_Regs.h"
#include "NimboOS.h"
#include "ROM_Api.h"

// main.cpp is compiled with its entry renamed to bridge_main and its call of NimboOS_StartOS
// renamed to bridge_test_StartOS: the real kernel's NimboOS_Init still starts the (fake) tick, and
// the background loop, which would never return, is replaced by a record of the call.
int bridge_main(void);

extern "C" void bridge_test_StartOS(AppModeType Mode) {
    nimbo::fake::rom().record("NimboOS_StartOS", {Mode});
}

namespace nimbo::bridge_test {

int run_main() {
    return bridge_main();
}

std::vector<fake::RomCall> calls_with_spi_folded() {
    std::vector<fake::RomCall> out;
    bool in_cycle = false;
    for (const fake::RomCall& c : fake::rom().calls()) {
        const bool port_a_write = c.name == "ROM_GPIOPinWrite" && c.args.at(0) == GPIO_PORTA_BASE;
        if (port_a_write && c.args.at(2) == 0) {
            out.push_back({"SPI", {c.args.at(1)}});
            in_cycle = true;
        } else if (port_a_write && in_cycle && c.args.at(1) == out.back().args.front()) {
            in_cycle = false;
        } else if (c.name == "ROM_SSIDataPut" && in_cycle) {
            out.back().args.push_back(c.args.at(1));
        } else if (c.name == "ROM_SSIBusy" || c.name == "ROM_SSIDataGet") {
            // The port's own handshake of each byte.
        } else {
            out.push_back(c);
        }
    }
    return out;
}

void ResetReadySlave::chip_select(bool selected) {
    if (selected) {
        cycle_.clear();
    }
}

std::uint8_t ResetReadySlave::transfer(std::uint8_t mosi) {
    cycle_.push_back(mosi);
    const bool canstat_read =
        cycle_.size() == 3 && cycle_[0] == MCP2515_INSTR_READ && cycle_[1] == MCP2515_CANSTAT;
    return canstat_read ? MCP2515_CANSTAT_RESET : 0x00;
}

}  // namespace nimbo::bridge_test
