// Shows that an injected log costs constant memory however long it runs: the CAN bridge on the
// emulated board (shared bus) gets seeded random traffic near full bus load (standard, extended
// and remote frames, length codes 0-15) as a candump log made on the fly and read as simulated time
// reaches it, the way `nimbo-sim --inject -` reads a generator on a pipe. At each doubling of
// simulated time it prints the frames injected so far, the peak resident memory of the process
// and the speed. A program that prints figures, not a test.
//
// With --overfull the log offers more than the bus can carry (each frame stamped at the end of the
// one before without its stuff bits and intermission): the log then runs late, and the figures
// show how far behind it is while memory stays flat.
//
//   inject-bench [--overfull] [FIRMWARE.elf [DURATION]]   (default: the CAN bridge image, 160 s)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <istream>
#include <memory>
#include <random>
#include <streambuf>
#include <string>
#include <vector>

#include "bench/common/bench_args.h"
#include "bench/common/traffic_log.h"
#include "sim/board/board.h"
#include "sim/board/can_half.h"
#include "sim/cli/options.h"
#include "sim/formats/candump.h"

namespace {

using namespace nimbo;

using bench::TrafficLog;

double peak_memory_mib() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void run(const std::string& image, SimTime duration, bool overfull) {
    Board board(image);
    CanHalf& can = board.add_part<CanHalf>();
    TrafficLog traffic(1, overfull);
    auto log = std::make_unique<std::istream>(&traffic);
    can.inject(std::make_unique<CandumpReplay>(std::move(log), "traffic", kSecond));
    std::size_t bus_frames = 0;
    can.can0_bus().add_frame_observer([&](const CanBusFrame&) { ++bus_frames; });
    std::printf("image %s\n", image.c_str());
    std::printf("%s\n",
                overfull ? "log offers more than the bus carries" : "log near full bus load");
    std::printf(
        "  simulated s   frames injected   frames on the bus   log behind by   peak memory"
        "   sim s per host s\n");
    const auto start = std::chrono::steady_clock::now();
    for (SimTime t = std::min(10 * kSecond, duration);; t = std::min(2 * t, duration)) {
        board.run_until(t);
        const double host =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("  %11.0f   %15zu   %17zu   %11.3f s   %7.1f MiB   %16.2f\n", to_seconds(t),
                    can.injected(), bus_frames, to_seconds(can.injected_most_behind()),
                    peak_memory_mib(), to_seconds(t) / host);
        std::fflush(stdout);
        if (t == duration) {
            break;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool overfull = argc > 1 && std::string(argv[1]) == "--overfull";
    if (overfull) {
        --argc;  // the positional arguments follow it
        ++argv;
    }
    return bench::run_bench("inject-bench", [&] {
        const auto args =
            bench::arguments(argc, argv, 2, "inject-bench [--overfull] [FIRMWARE.elf [DURATION]]");
        run(args.size() > 0 ? args[0] : BRIDGE_IMAGE,
            args.size() > 1 ? cli::parse_duration(args[1]) : 160 * kSecond, overfull);
    });
}
