#include "sim/cli/drive.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>

#include "sim/cli/progress.h"
#include "sim/core/errors.h"
#include "sim/gdb/timeline_target.h"

namespace nimbo::cli {
namespace {

// The progress line, brought up to date between the pieces of the run.
class Progress final : public run::FrontEnd {
  public:
    Progress(run::Timeline& timeline, SimTime end)
        : timeline_(timeline),
          line_(stderr, isatty(STDERR_FILENO) != 0, timeline.board().now(), end) {
        timeline_.add(*this);
    }
    ~Progress() override { timeline_.remove(*this); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    bool between(SimTime now, bool /*live*/) override {
        line_.update(now);
        return false;
    }

  private:
    run::Timeline& timeline_;
    ProgressLine line_;
};

// Without a debugger: to the end of time, the first halt or a signal.
int run_batch(const Options& o, run::Timeline& timeline) {
    const bool terminal = isatty(STDERR_FILENO) != 0;
    std::optional<Progress> progress;
    if (o.progress == Options::Progress::kOn ||
        (o.progress == Options::Progress::kAuto && terminal &&
         o.duration != kForever)) {  // --time forever has no end to count down to
        progress.emplace(timeline, o.duration);
    }
    timeline.run_to_end();
    return timeline.exit_status();
}

// Checkpoints for going back under a debugger: how many at once, and the host time of running
// between two, which bounds a replay from the nearest one.
constexpr std::size_t kCheckpoints = 64;
constexpr double kCheckpointEvery = 0.015;

// A checkpoint goes on with the process as it was, and the front ends carry what moved on since
// (the debugger's points, the outputs' gates, the pacing figures; pacing starts afresh from the
// wall clock at each forward run anyway). Live peers are another matter: a connection made after
// a checkpoint is not open in it at all, and the peers' sessions (their modes, what they sent
// half-way) cannot be put back into it, so runs with peers replay from power-on. A log on
// standard input never comes here: it is read once, and --gdb refuses it.
bool checkpoints_fit(const Options& o) {
    return !o.live.has_peers();
}

}  // namespace

int drive(const Options& o, run::Timeline& timeline, gdb::Server* server,
          const live::LiveSession& live, const BoardSetup& setup) {
    int status = 0;
    // The same pieces however busy the host is (with pacing, the run loop cuts them finer, on its
    // own grid), with a debugger too: a run stopped at breakpoints is cut where the run without
    // them is.
    timeline.cut_at(live::RunLoop::kChunk);
    if (server != nullptr && checkpoints_fit(o)) {
        timeline.keep_checkpoints(kCheckpoints, kCheckpointEvery);
    }
    // --stats whatever ends the run, before the message that says why.
    const auto print_stats = [&] {
        if (o.stats) {
            std::cerr << timeline.stats();
        }
    };
    try {
        status =
            server != nullptr ? gdb::debug(timeline, *server, std::cerr) : run_batch(o, timeline);
    } catch (const EmulatorLimit&) {
        timeline.finish();  // a run that ends at a limit keeps what it wrote until then
        print_stats();
        throw;
    } catch (const InputError&) {
        // Bad input found during the run (a bad line late in a log on a pipe) refuses it: the
        // outputs are given up and every file stays as it was.
        print_stats();
        throw;
    }
    timeline.finish();
    print_stats();
    if (const int signal = live.signal(); signal != 0) {
        const std::string at = format_time(timeline.board().now()) + " simulated";
        if (signal == SIGPIPE) {
            std::cerr << "nimbo-sim: stopped at " << at << ": the reader of "
                      << setup.readers_left() << " left\n";
        } else {
            std::cerr << "nimbo-sim: stopped by " << live::StopSignals::name(signal) << " at " << at
                      << '\n';
        }
        return kExitOk;
    }
    if (status == kExitHalted || status == kExitLimit) {
        std::cerr << "nimbo-sim: " << timeline.end_reason() << '\n';
    }
    return status;
}

}  // namespace nimbo::cli
