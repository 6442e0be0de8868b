// Prints the --stats figures of the CAN bridge on the emulated board with its CAN half on the
// shared bus: stack high-water mark, SysTick handler time (mean and longest), simulated seconds
// per host second, and what went over the bus and the serial line; once with every instruction
// run by the engine and once with idle fast-forward. A program that prints figures,
// not a test.
//
//   bridge-bench [FIRMWARE.elf [DURATION]]   (default: the CAN bridge image, 10 s)
#include <chrono>
#include <cstdio>
#include <string>

#include "bench/common/board_bench.h"
#include "sim/board/board.h"
#include "sim/board/can_half.h"

namespace {

using namespace nimbo;

void measure(const std::string& image, SimTime duration, bool idle_skip) {
    const auto t0 = std::chrono::steady_clock::now();
    Board board(image);
    CanHalf& can = board.add_part<CanHalf>();
    board.cpu().set_idle_skip(idle_skip);
    std::size_t frames = 0;
    can.can0_bus().add_frame_observer([&](const CanBusFrame&) { ++frames; });
    std::size_t chars = 0;
    board.chip().uart0.add_tx_observer([&](const UartByte&) { ++chars; });
    const double setup =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    board.run_until(duration);
    const BoardStats s = board.stats();
    const double us = 1e-6 * kSecond;
    const double mean = s.systick_entries > 0 ? static_cast<double>(s.systick_total) / us /
                                                    static_cast<double>(s.systick_entries)
                                              : 0;
    bench::print_run(board, s, idle_skip);
    std::printf("  stack high-water          %u of %u bytes\n", s.stack_high_water, s.stack_size);
    std::printf("  SysTick handler           %llu runs, mean %.3f us, longest %.3f us\n",
                static_cast<unsigned long long>(s.systick_entries), mean,
                static_cast<double>(s.systick_max) / us);
    std::printf("  traffic                   %zu CAN frames, %zu serial characters\n", frames,
                chars);
    bench::print_speed(board, s, setup);
}

}  // namespace

int main(int argc, char** argv) {
    return nimbo::bench::bench_main(argc, argv, "bridge-bench", BRIDGE_IMAGE, measure);
}
