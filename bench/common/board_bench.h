// What the board benches share: the lines about a run's speed, and the command line
//   NAME [FIRMWARE.elf [DURATION]]
// that measures the image once with every instruction run by the engine and once with idle
// fast-forward. DURATION is simulated time as nimbo-sim's --time takes it (10s, 1500ms), read by
// the same parser with the same messages.
#pragma once

#include <cstdio>
#include <string>

#include "bench/common/bench_args.h"
#include "sim/board/board.h"
#include "sim/cli/options.h"

namespace nimbo::bench {

// Which of the two runs this is, and how long it simulated.
inline void print_run(Board& board, const BoardStats& s, bool idle_skip) {
    std::printf("%s\n", idle_skip ? "with idle fast-forward (default)"
                                  : "every instruction run by the engine");
    std::printf("  simulated                 %.3f s at %.0f MHz, %llu instructions\n",
                to_seconds(s.sim_time), static_cast<double>(board.cpu().clock_hz()) / 1e6,
                static_cast<unsigned long long>(s.instructions));
}

// How fast the host ran it; `setup` is the host seconds it took to set up the board.
inline void print_speed(Board& board, const BoardStats& s, double setup) {
    std::printf("  host                      %.3f s (+ %.3f s to set up the board)\n",
                s.host_seconds, setup);
    std::printf("  simulated s per host s    %.2f\n", s.sim_per_host());
    std::printf("  instructions per host s   %.1f million (%.1f %% counted by fast-forward)\n",
                static_cast<double>(s.instructions) / s.host_seconds / 1e6,
                100.0 * static_cast<double>(board.cpu().idle_skipped()) /
                    static_cast<double>(s.instructions));
}

// Runs `measure(image, duration, idle_skip)` without and then with idle fast-forward, on the
// image and simulated time of the command line (by default `default_image` and 10 s). A bad
// command line or image exits with 2, as nimbo-sim does.
template <typename Measure>
int bench_main(int argc, char** argv, const char* name, const std::string& default_image,
               Measure measure) {
    return run_bench(name, [&] {
        const auto args =
            arguments(argc, argv, 2, std::string(name) + " [FIRMWARE.elf [DURATION]]");
        const std::string image = args.size() > 0 ? args[0] : default_image;
        const SimTime duration = args.size() > 1 ? cli::parse_duration(args[1]) : 10 * kSecond;
        std::printf("image %s\n", image.c_str());
        measure(image, duration, false);
        measure(image, duration, true);
    });
}

}  // namespace nimbo::bench
