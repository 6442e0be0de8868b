// The MCP2515 model from SPI byte streams: chip-select edges, bytes clocked in, frames arriving
// from the bus and time passing, in any order. The chip sits on a bus with an acknowledging node,
// so whatever it is made to send goes out and ends. An EmulatorLimit (something the model does
// not cover) ends the script as it ends a run of the board; nothing else may escape.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "sim/bus/can_bus.h"
#include "sim/bus/can_external_node.h"
#include "sim/core/errors.h"
#include "sim/devices/mcp2515.h"
#include "tests/fuzz/support/fuzz_input.h"
#include "tests/support/scripted_frames.h"

namespace {

using namespace nimbo;

// Instruction bytes of the chip, so that most cycles start with one.
constexpr std::uint8_t kInstructions[] = {0xC0, 0x03, 0x02, 0x05, 0xA0, 0xB0, 0x90,
                                          0x92, 0x94, 0x96, 0x40, 0x41, 0x42, 0x43,
                                          0x44, 0x45, 0x81, 0x82, 0x84, 0x87};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput in(data, size);
    EventQueue queue;
    CanBus bus(queue);
    Mcp2515 chip(queue);
    CanExternalNode node(queue, 500'000);
    bus.attach(chip);
    bus.attach(node);
    std::vector<std::unique_ptr<FrameFeed>> feeds;  // frames due later, one feed each
    try {
        for (unsigned step = 0; step < 4096 && !in.empty(); ++step) {
            switch (in.u8() % 8) {
                case 0:
                    chip.chip_select(true);
                    break;
                case 1:
                    chip.chip_select(false);
                    break;
                case 2:
                    chip.transfer(in.pick(kInstructions));
                    break;
                case 3:
                case 4:
                    chip.transfer(in.u8());
                    break;
                case 5: {
                    const SimTime at = queue.now() + in.u8() * kMicrosecond;
                    feeds.push_back(test_support::feed(queue, node, {{at, in.frame()}}));
                    break;
                }
                case 6:
                    queue.run_until(queue.now() + in.u16() % 4096 * kMicrosecond);
                    break;
                default:
                    chip.reset();
                    break;
            }
            (void)chip.peek(static_cast<std::uint8_t>(step & 0x7F));
        }
        queue.run_until(queue.now() + 5 * kMillisecond);
    } catch (const EmulatorLimit&) {
        // outside what the model covers: a run of the board ends here too
    }
    return 0;
}
