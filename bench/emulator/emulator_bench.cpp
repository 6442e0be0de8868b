// Prints how fast the emulated board runs a firmware image: simulated seconds per host second and
// instructions per host second. A program that prints figures, not a test.
//
//   emulator-bench [FIRMWARE.elf [SECONDS]]   (default: the pin toggle image, 10 s)
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "sim/board/board.h"

int main(int argc, char** argv) {
    using namespace nimbo;
    const std::string image = argc > 1 ? argv[1] : PIN_TOGGLE_IMAGE;
    const double seconds = argc > 2 ? std::stod(argv[2]) : 10.0;
    try {
        const auto t0 = std::chrono::steady_clock::now();
        Board board(image);
        const double setup =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        board.run_until(static_cast<SimTime>(seconds * kSecond));
        const BoardStats s = board.stats();
        std::printf("image                     %s\n", image.c_str());
        std::printf("simulated                 %.3f s at %.0f MHz\n", to_seconds(s.sim_time),
                    board.cpu().clock_hz() / 1e6);
        std::printf("host                      %.3f s (+ %.3f s to set up the board)\n",
                    s.host_seconds, setup);
        std::printf("simulated s per host s    %.2f\n", s.sim_per_host());
        std::printf("instructions per host s   %.1f million\n",
                    s.instructions / s.host_seconds / 1e6);
        std::printf("SysTick entries           %llu\n",
                    static_cast<unsigned long long>(s.systick_entries));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "emulator-bench: %s\n", e.what());
        return 1;
    }
}
