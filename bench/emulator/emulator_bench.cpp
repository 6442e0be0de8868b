// Prints how fast the emulated board runs a firmware image: simulated seconds per host second and
// instructions per host second, once with every instruction run by the engine and once with idle
// fast-forward (the default of the board). A program that prints figures, not a test.
//
//   emulator-bench [FIRMWARE.elf [DURATION]]   (default: the pin toggle image, 10 s)
#include <chrono>
#include <string>

#include "bench/common/board_bench.h"
#include "sim/board/board.h"

namespace {

void measure(const std::string& image, nimbo::SimTime duration, bool idle_skip) {
    using namespace nimbo;
    const auto t0 = std::chrono::steady_clock::now();
    Board board(image);
    const double setup =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    board.cpu().set_idle_skip(idle_skip);
    board.run_until(duration);
    const BoardStats s = board.stats();
    bench::print_run(board, s, idle_skip);
    bench::print_speed(board, s, setup);
}

}  // namespace

int main(int argc, char** argv) {
    return nimbo::bench::bench_main(argc, argv, "emulator-bench", PIN_TOGGLE_IMAGE, measure);
}
