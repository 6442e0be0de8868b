// The board's ROM as the firmware meets it: any sequence of ROM calls, with arguments taken from
// the values the firmware uses (peripheral identifiers, bases, pins, clocks, pointers into SRAM)
// or arbitrary words, on the chip's peripherals with CAN0 and the MCP2515 wired as on the board.
// A call that waits is resumed as the CPU resumes it, with time advanced. A modelled fault, a
// GuestFault (a bad pointer) and an EmulatorLimit are sound outcomes; nothing else may escape.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <tuple>

#include "ROM_Api.h"
#include "sim/bus/can_bus.h"
#include "sim/bus/can_external_node.h"
#include "sim/core/errors.h"
#include "sim/core/guest_memory.h"
#include "sim/devices/mcp2515.h"
#include "sim/periph/spi_chip_select.h"
#include "sim/periph/tm4c123.h"
#include "sim/rom/rom_api.h"
#include "tests/fuzz/support/fuzz_input.h"
#include "tests/model/periph/test_support.h"

namespace {

using namespace nimbo;

constexpr std::uint32_t kRecord = 0x20000100;  // a message record the script fills
constexpr std::uint32_t kData = 0x20000200;    // its data bytes

// Argument words the firmware passes, so that most calls get past the checks.
constexpr std::uint32_t kValues[] = {
    GPIO_PORTA_BASE,
    GPIO_PORTB_BASE,
    GPIO_PORTE_BASE,
    GPIO_PORTF_BASE,
    SSI2_BASE,
    UART0_BASE,
    CAN0_BASE,
    SYSCTL_PERIPH_GPIOA,
    SYSCTL_PERIPH_GPIOB,
    SYSCTL_PERIPH_GPIOE,
    SYSCTL_PERIPH_GPIOF,
    SYSCTL_PERIPH_UART0,
    SYSCTL_PERIPH_SSI2,
    SYSCTL_PERIPH_CAN0,
    SYSCTL_SYSDIV_2_5 | SYSCTL_XTAL_16MHZ,
    GPIO_PA0_U0RX,
    GPIO_PA1_U0TX,
    GPIO_PB4_SSI2CLK,
    GPIO_PB6_SSI2RX,
    GPIO_PB7_SSI2TX,
    GPIO_PE4_CAN0RX,
    GPIO_PE5_CAN0TX,
    UART_CONFIG_WLEN_8,
    16'000'000,
    80'000'000,
    115'200,
    10'000'000,
    500'000,
    80'000,
    8,
    0x08,
    0x30,
    0xD0,
    kRecord,
    kData,
    0,
    1,
    2,
    3,
};

std::uint32_t arg(fuzz::FuzzInput& in) {
    const std::uint8_t how = in.u8();
    if (how < 200) {
        return kValues[how % std::size(kValues)];
    }
    return how < 230 ? in.u8() : in.u32();
}

class NoExceptions : public ExceptionSink {
  public:
    void set_pending(unsigned) override {}
    void set_line(unsigned, bool) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput in(data, size);
    EventQueue queue;
    NoExceptions exceptions;
    Tm4c123 chip(queue, exceptions);
    RomApi rom(chip);
    CanBus bus(queue);
    Mcp2515 mcp2515(queue);
    SpiChipSelect chip_select(chip.gpio_a, 3, mcp2515);
    chip.ssi2.attach(chip_select);
    CanExternalNode node(queue, 500'000);
    bus.attach(chip.can0);
    bus.attach(mcp2515);
    bus.attach(node);
    test::FakeMemory memory;
    // Every operation the board provides, the CAN group's included, in a fixed order.
    const auto operations = rom.provided();
    try {
        for (unsigned step = 0; step < 512 && !in.empty(); ++step) {
            const std::uint8_t what = in.u8();
            if (what >= 240) {  // the script changes the message record or sends a frame
                memory.write32(kRecord + 4 * (what % 5), in.flag() ? in.u32() : in.u8());
                memory.write32(kData + 4 * (what % 2), in.u32());
                CanFrame f;
                f.id = in.u16() & 0x7FF;
                f.dlc = in.u8() % 9;
                node.send(f);
                continue;
            }
            RomCall call;
            if (what < 230) {
                std::tie(call.group, call.slot) = operations[what % operations.size()];
            } else {
                call.group = in.flag() ? operations[in.pick(operations.size())].first : in.u32();
                call.slot = in.u8();
            }
            for (auto& a : call.args) {
                a = arg(in);
            }
            for (unsigned tries = 0; tries < 64; ++tries) {
                const RomOutcome out = rom.call(call, memory);
                if (out.kind != RomOutcome::Kind::kWait || out.until == kWaitForever) {
                    break;  // done, faulted, or waiting for an interrupt: the script goes on
                }
                queue.run_until(std::min(out.until, queue.now() + 10 * kMillisecond));
            }
            queue.run_until(queue.now() + in.u8() * kMicrosecond);
        }
        queue.run_until(queue.now() + 10 * kMillisecond);
    } catch (const EmulatorLimit&) {
        // outside what the board models: a run ends here too
    } catch (const GuestFault&) {
        // a pointer argument outside memory: the board turns it into the firmware's HardFault
    }
    chip.ssi2.detach(chip_select);
    return 0;
}
