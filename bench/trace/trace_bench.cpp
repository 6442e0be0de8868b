// Prints how fast both images run on the emulated board plainly, with the task monitor that
// --stats uses, and with the whole --trace timeline (written to a discarding stream), over the
// same simulated time. A program that prints figures, not a test.
//
//   trace-bench [FIRMWARE.elf [DURATION]]   (default: both images, 20 s)
#include <chrono>
#include <cstdio>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "bench/common/bench_args.h"
#include "sim/board/board.h"
#include "sim/board/can_half.h"
#include "sim/cli/options.h"
#include "sim/trace/task_monitor.h"
#include "sim/trace/timeline_trace.h"

namespace {

using namespace nimbo;

// Counts what it is given and keeps none of it.
class CountingBuf final : public std::streambuf {
  public:
    std::size_t bytes = 0;

  protected:
    int overflow(int c) override {
        ++bytes;
        return c;
    }
    std::streamsize xsputn(const char*, std::streamsize n) override {
        bytes += static_cast<std::size_t>(n);
        return n;
    }
};

enum class Watch { kNothing, kTasks, kTimeline };

void measure(const std::string& image, SimTime duration, Watch watch) {
    Board board(image);
    CanHalf& can = board.add_part<CanHalf>();
    CountingBuf sink;
    std::ostream out(&sink);
    std::unique_ptr<TaskMonitor> tasks;
    std::unique_ptr<TraceDocument> doc;
    std::unique_ptr<TimelineTrace> trace;
    if (watch != Watch::kNothing) {
        tasks = std::make_unique<TaskMonitor>(board.cpu());
    }
    if (watch == Watch::kTimeline) {
        doc = std::make_unique<TraceDocument>(out, "UART0", std::vector<std::string>{"CAN bus"});
        trace = std::make_unique<TimelineTrace>(*doc, board.cpu(), *tasks, board.chip().uart0);
        trace->add_bus(can.can0_bus(), 0);
    }
    board.run_until(duration);
    if (trace) {
        trace->finish(board.now());
        doc->close(board.now());
    }
    const BoardStats s = board.stats();
    const char* what = watch == Watch::kNothing ? "plain"
                       : watch == Watch::kTasks ? "task monitor (--stats)"
                                                : "timeline (--trace)";
    std::printf("  %-24s %7.3f host s  %8.2f simulated s per host s", what, s.host_seconds,
                s.sim_per_host());
    if (trace) {
        std::printf("  %.1f KiB of trace per simulated s",
                    static_cast<double>(sink.bytes) / 1024.0 / to_seconds(s.sim_time));
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    return bench::run_bench("trace-bench", [&] {
        const auto args = bench::arguments(argc, argv, 2, "trace-bench [FIRMWARE.elf [DURATION]]");
        const SimTime duration = args.size() > 1 ? cli::parse_duration(args[1]) : 20 * kSecond;
        const std::vector<std::string> images =
            args.empty() ? std::vector<std::string>{PIN_TOGGLE_IMAGE, BRIDGE_IMAGE}
                         : std::vector<std::string>{args[0]};
        for (const std::string& image : images) {
            std::printf("%s, %g simulated s\n", image.c_str(), to_seconds(duration));
            for (Watch w : {Watch::kNothing, Watch::kTasks, Watch::kTimeline}) {
                measure(image, duration, w);
            }
        }
    });
}
