// Prints the --stats figures of the CAN bridge on the emulated board with its CAN half on the
// shared bus: stack high-water mark, SysTick handler time (mean and longest), simulated seconds
// per host second, and what went over the bus and the serial line; once with every instruction
// run by the engine and once with idle fast-forward. A program that prints figures,
// not a test.
//
//   bridge-bench [FIRMWARE.elf [SECONDS]]   (default: the CAN bridge image, 10 s)
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "sim/board/board.h"
#include "sim/board/can_half.h"

namespace {

using namespace nimbo;

void measure(const std::string& image, double seconds, bool idle_skip) {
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

    board.run_until(static_cast<SimTime>(seconds * kSecond));
    const BoardStats s = board.stats();
    const double us = 1e-6 * kSecond;
    const double mean =
        s.systick_entries > 0 ? s.systick_total / us / static_cast<double>(s.systick_entries) : 0;
    std::printf("%s\n", idle_skip ? "with idle fast-forward (default)"
                                  : "every instruction run by the engine");
    std::printf("  simulated                 %.3f s at %.0f MHz, %llu instructions\n",
                to_seconds(s.sim_time), board.cpu().clock_hz() / 1e6,
                static_cast<unsigned long long>(s.instructions));
    std::printf("  stack high-water          %u of %u bytes\n", s.stack_high_water, s.stack_size);
    std::printf("  SysTick handler           %llu runs, mean %.3f us, longest %.3f us\n",
                static_cast<unsigned long long>(s.systick_entries), mean, s.systick_max / us);
    std::printf("  traffic                   %zu CAN frames, %zu serial characters\n", frames,
                chars);
    std::printf("  host                      %.3f s (+ %.3f s to set up the board)\n",
                s.host_seconds, setup);
    std::printf("  simulated s per host s    %.2f\n", s.sim_per_host());
    std::printf("  instructions per host s   %.1f million (%.1f %% counted by fast-forward)\n",
                s.instructions / s.host_seconds / 1e6,
                100.0 * board.cpu().idle_skipped() / static_cast<double>(s.instructions));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string image = argc > 1 ? argv[1] : BRIDGE_IMAGE;
    const double seconds = argc > 2 ? std::stod(argv[2]) : 10.0;
    try {
        std::printf("image %s\n", image.c_str());
        measure(image, seconds, false);
        measure(image, seconds, true);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bridge-bench: %s\n", e.what());
        return 1;
    }
}
