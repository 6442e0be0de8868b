// The CAN0 controller and the bus from frame and timing sequences: CAN0 configured and fed through
// the operations the ROM drives it with, on a bus with two external nodes (one at a bit rate of
// the script's choice) that send frames at chosen times, go off and on the bus, while the system
// clock changes and time passes. An EmulatorLimit ends the script as it ends a run of the board;
// nothing else may escape.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "sim/bus/can_bus.h"
#include "sim/bus/can_external_node.h"
#include "sim/core/errors.h"
#include "sim/periph/can_module.h"
#include "tests/fuzz/support/fuzz_input.h"
#include "tests/support/scripted_frames.h"

namespace {

using namespace nimbo;

constexpr std::uint32_t kClocks[] = {16'000'000, 80'000'000, 50'000'000, 8'000'000};
constexpr std::uint32_t kRates[] = {500'000, 1'000'000, 250'000, 125'000, 83'333, 10'000};
constexpr double kNodeRates[] = {500'000, 495'000, 250'000, 1'000'000, 100, 10'000'000};

CanMsgRecord record_from(fuzz::FuzzInput& in) {
    CanMsgRecord r;
    r.id = in.flag() ? in.u32() : in.u16() & 0x7FF;
    r.mask = in.flag() ? in.u32() : 0;
    r.flags = in.u16() & 0x1FF;
    r.len = in.u8() % 16;
    for (auto& b : r.data) {
        b = in.u8();
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput in(data, size);
    EventQueue queue;
    std::uint32_t clock = kClocks[0];
    CanBus bus(queue);
    CanModule can0(queue, [&clock] { return clock; });
    CanExternalNode ack(queue, 500'000);
    CanExternalNode other(queue, in.pick(kNodeRates));
    bus.attach(can0);
    bus.attach(ack);
    bus.attach(other);
    std::vector<std::unique_ptr<FrameFeed>> feeds;  // frames due later, one feed each
    try {
        for (unsigned step = 0; step < 2048 && !in.empty(); ++step) {
            switch (in.u8() % 11) {
                case 0:
                    can0.bit_rate_set(clock, in.flag() ? in.pick(kRates) : in.u32());
                    break;
                case 1:
                    can0.enable();
                    break;
                case 2:
                    can0.disable();
                    break;
                case 3: {
                    const unsigned object = in.u8() % 34;
                    const CanMsgRecord r = record_from(in);
                    can0.message_set(object, r, static_cast<CanMsgType>(in.u8() % 6));
                    break;
                }
                case 4:
                    (void)can0.message_get(in.u8() % 34, in.flag());
                    break;
                case 5:
                    (void)can0.status_get(static_cast<CanStatusReg>(in.u8() % 5));
                    break;
                case 6: {
                    CanExternalNode& node = in.flag() ? ack : other;
                    const SimTime at = queue.now() + in.u16() % 4096 * kMicrosecond;
                    feeds.push_back(test_support::feed(queue, node, {{at, in.frame()}}));
                    break;
                }
                case 7:
                    (in.flag() ? ack : other).set_on_bus(in.flag());
                    break;
                case 8:
                    clock = in.pick(kClocks);
                    break;
                default:
                    queue.run_until(queue.now() + in.u16() % 4096 * kMicrosecond);
                    break;
            }
        }
        queue.run_until(queue.now() + 5 * kMillisecond);
    } catch (const EmulatorLimit&) {
        // outside what the model covers: a run of the board ends here too
    }
    return 0;
}
