// Prints how fast the emulated board runs a firmware image: simulated seconds per host second and
// instructions per host second, once with every instruction run by the engine and once with idle
// fast-forward (the default of the board). A program that prints figures, not a test.
//
//   emulator-bench [FIRMWARE.elf [SECONDS]]   (default: the pin toggle image, 10 s)
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "sim/board/board.h"

namespace {

void measure(const std::string& image, double seconds, bool idle_skip) {
    using namespace nimbo;
    const auto t0 = std::chrono::steady_clock::now();
    Board board(image);
    const double setup =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    board.cpu().set_idle_skip(idle_skip);
    board.run_until(static_cast<SimTime>(seconds * kSecond));
    const BoardStats s = board.stats();
    std::printf("%s\n", idle_skip ? "with idle fast-forward (default)"
                                  : "every instruction run by the engine");
    std::printf("  simulated                 %.3f s at %.0f MHz, %llu instructions\n",
                to_seconds(s.sim_time), board.cpu().clock_hz() / 1e6,
                static_cast<unsigned long long>(s.instructions));
    std::printf("  host                      %.3f s (+ %.3f s to set up the board)\n",
                s.host_seconds, setup);
    std::printf("  simulated s per host s    %.2f\n", s.sim_per_host());
    std::printf("  instructions per host s   %.1f million (%.1f %% counted by fast-forward)\n",
                s.instructions / s.host_seconds / 1e6,
                100.0 * board.cpu().idle_skipped() / static_cast<double>(s.instructions));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string image = argc > 1 ? argv[1] : PIN_TOGGLE_IMAGE;
    const double seconds = argc > 2 ? std::stod(argv[2]) : 10.0;
    try {
        std::printf("image %s\n", image.c_str());
        measure(image, seconds, false);
        measure(image, seconds, true);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "emulator-bench: %s\n", e.what());
        return 1;
    }
}
