// Prints what debugging the CAN bridge costs on the emulated board, through the same debug target
// nimbo-sim --gdb serves (without the socket, whose share is one poll() per piece of the run,
// which the "attached" figure includes):
// - host time of `continue` to a breakpoint one simulated second ahead;
// - host time of one reverse step (a replay from power-on) at 1, 10 and 100 simulated seconds;
// - with checkpoints, as nimbo-sim --gdb keeps them: reverse steps, and reverse-continues to the
//   last second's task, at 1 s, 100 s, 1 h and 24 h simulated depth (or up to DEPTH), the worst
//   of three each, and the checkpoints' memory (read outside the commands timed);
// - speed of a run with a debugger attached and no breakpoint, against the same run without;
// - speed with a write watchpoint set, against without.
// A program that prints figures, not a test.
//
//   gdb-bench [FIRMWARE.elf [DEPTH]]   (default: the CAN bridge image, 24h)
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <sys/wait.h>

#include "bench/common/bench_args.h"
#include "sim/cli/options.h"
#include "sim/board/board.h"
#include "sim/board/can_half.h"
#include "sim/gdb/timeline_target.h"
#include "sim/run/timeline.h"
#include "tests/support/plain_builder.h"

namespace {

using namespace nimbo;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A run's timeline with the debugger's view of it, as nimbo-sim --gdb serves it.
struct Debugged {
    Debugged(const ElfImage& image, SimTime end)
        : builder(image), timeline(builder, end), target(timeline) {}
    Board& board() { return timeline.board(); }
    test_support::PlainBuilder builder;
    run::Timeline timeline;
    gdb::TimelineTarget target;
};

std::unique_ptr<Debugged> debug_board(const ElfImage& image, SimTime end) {
    return std::make_unique<Debugged>(image, end);
}

// What the server asks between pieces: is there a byte from the debugger? A pipe that nothing
// writes to stands for the socket.
class QuietSocket {
  public:
    QuietSocket() {
        if (pipe(fds_) != 0) {
            throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
        }
    }
    ~QuietSocket() {
        close(fds_[0]);
        close(fds_[1]);
    }
    QuietSocket(const QuietSocket&) = delete;
    QuietSocket& operator=(const QuietSocket&) = delete;

    std::function<bool()> poll_for_input() const {
        return [fd = fds_[0]] {
            pollfd p{fd, POLLIN, 0};
            return poll(&p, 1, 0) > 0;
        };
    }

  private:
    int fds_[2] = {-1, -1};
};

void continue_to_breakpoint(const ElfImage& image, const std::function<bool()>& polled) {
    auto d = debug_board(image, 3 * kSecond);
    const std::uint32_t task = image.address_of("TASK_1000ms");
    d->target.insert_point(gdb::PointKind::kHardware, task, 2);
    d->target.resume(gdb::ResumeKind::kContinue, polled);  // the first run, at 1 s
    const auto t0 = Clock::now();
    d->target.resume(gdb::ResumeKind::kContinue, polled);  // the next, 1 s later
    std::printf("continue to a breakpoint 1 simulated s ahead   %.4f host s (at %s)\n", since(t0),
                format_time(d->board().now()).c_str());
}

void reverse_steps(const ElfImage& image, const std::function<bool()>& polled) {
    std::printf("one reverse step (replay from power-on):\n");
    for (const double s : {1.0, 10.0, 100.0}) {
        const SimTime at = static_cast<SimTime>(s * kSecond);
        auto d = debug_board(image, at);
        d->target.resume(gdb::ResumeKind::kContinue, polled);  // to the end of its time
        const auto before = d->board().cpu().instructions();
        const auto t0 = Clock::now();
        d->target.resume(gdb::ResumeKind::kReverseStep, polled);
        const double host = since(t0);
        std::printf(
            "  at %5.0f simulated s                         %.4f host s (%llu -> "
            "%llu instructions)\n",
            s, host, static_cast<unsigned long long>(before),
            static_cast<unsigned long long>(d->board().cpu().instructions()));
    }
}

// The run with checkpoints is served by a child process that reads one command at a time from a
// pipe and answers on another, as nimbo-sim --gdb serves GDB from its socket: a woken checkpoint
// answers the command under way and reads the next one.
struct Command {
    enum class Kind : std::uint8_t { kForward, kReverseStep, kReverseContinue, kCount, kQuit };
    Kind kind = Kind::kQuit;
    SimTime to = 0;
};
struct Answer {
    SimTime now = 0;
    std::uint64_t instructions = 0;
    std::uint64_t checkpoints = 0;
    std::uint64_t memory = 0;
};

// Stops a forward run at a time.
class StopAt final : public run::FrontEnd {
  public:
    SimTime at = 0;
    SimTime limit(SimTime /*now*/, SimTime until) override { return std::min(until, at); }
    bool between(SimTime now, bool /*live*/) override { return now >= at; }
};

[[noreturn]] void serve_checkpointed(const ElfImage& image, SimTime end, int commands,
                                     int answers) {
    test_support::PlainBuilder builder(image);
    run::Timeline timeline(builder, end);
    StopAt stop_at;
    timeline.add(stop_at);
    timeline.keep_checkpoints(64, 0.015);
    const std::uint32_t task = image.address_of("TASK_1000ms") & ~1u;  // without the Thumb bit
    for (;;) {
        Command c;
        if (read(commands, &c, sizeof c) != static_cast<ssize_t>(sizeof c)) {
            _exit(1);
        }
        // Set up before the command, never after it: a woken checkpoint goes on after the
        // command it was taken in, not after this one.
        if (c.kind == Command::Kind::kReverseContinue) {
            timeline.add_breakpoint(task);
        } else {
            timeline.remove_breakpoint(task);
        }
        stop_at.at = c.to;
        switch (c.kind) {
            case Command::Kind::kForward:
                timeline.forward(false);
                break;
            case Command::Kind::kReverseStep:
                timeline.reverse_step();
                break;
            case Command::Kind::kReverseContinue:
                timeline.reverse_continue();
                break;
            case Command::Kind::kCount:
                break;
            case Command::Kind::kQuit:
                _exit(0);
        }
        // The checkpoints' memory is read from every copy's page tables (milliseconds): only
        // when asked for, outside the commands timed.
        const run::Checkpoints* kept = timeline.checkpoints();
        const bool count = c.kind == Command::Kind::kCount && kept != nullptr;
        const Answer a{timeline.board().now(), timeline.board().cpu().instructions(),
                       count ? kept->marks().size() : 0, count ? kept->memory() : 0};
        if (write(answers, &a, sizeof a) != static_cast<ssize_t>(sizeof a)) {
            _exit(1);
        }
    }
}

// The worst of a few: each step and each continue goes on back from where the last one stopped
// (the continues a simulated second at a time).
struct Worst {
    double step = 0;
    double back = 0;
    SimTime first_continue = 0;  // where the first continue stopped
};
template <typename Ask>
Worst worst_of(const Ask& ask, int repeats) {
    Worst w;
    for (int i = 0; i < repeats; ++i) {
        const auto t0 = Clock::now();
        ask({Command::Kind::kReverseStep, 0});
        w.step = std::max(w.step, since(t0));
    }
    for (int i = 0; i < repeats; ++i) {
        const auto t0 = Clock::now();
        const Answer a = ask({Command::Kind::kReverseContinue, 0});
        w.back = std::max(w.back, since(t0));
        w.first_continue = i == 0 ? a.now : w.first_continue;
    }
    return w;
}

void checkpointed_reverse(const ElfImage& image, SimTime deepest) {
    int commands[2];
    int answers[2];
    if (pipe(commands) != 0 || pipe(answers) != 0) {
        throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    std::fflush(nullptr);
    const pid_t server = fork();
    if (server < 0) {
        throw std::runtime_error(std::string("cannot fork: ") + std::strerror(errno));
    }
    if (server == 0) {
        serve_checkpointed(image, deepest + kSecond, commands[0], answers[1]);
    }
    const auto ask = [&](Command c) {
        if (write(commands[1], &c, sizeof c) != static_cast<ssize_t>(sizeof c)) {
            throw std::runtime_error("the board's process is gone");
        }
        Answer a;
        if (read(answers[0], &a, sizeof a) != static_cast<ssize_t>(sizeof a)) {
            throw std::runtime_error("the board's process is gone");
        }
        return a;
    };
    constexpr int kRepeats = 3;
    std::printf(
        "with checkpoints (at most 64, one per 15 ms of host time running), the worst of %d:\n",
        kRepeats);
    for (const SimTime depth : {kSecond, 100 * kSecond, 3600 * kSecond, 86400 * kSecond}) {
        if (depth > deepest) {
            break;
        }
        const auto t0 = Clock::now();
        ask({Command::Kind::kForward, depth});
        const double forward = since(t0);
        const Worst w = worst_of(ask, kRepeats);
        const Answer kept = ask({Command::Kind::kCount, 0});
        std::printf(
            "  at %-8s reverse step %.4f host s, reverse-continue (first to %s) %.4f host s; "
            "%llu checkpoints, %.1f MiB (forward there %.2f s)\n",
            format_time(depth).c_str(), w.step, format_time(w.first_continue).c_str(), w.back,
            static_cast<unsigned long long>(kept.checkpoints),
            static_cast<double>(kept.memory) / (1 << 20), forward);
    }
    const Command quit{Command::Kind::kQuit, 0};
    if (write(commands[1], &quit, sizeof quit) == static_cast<ssize_t>(sizeof quit)) {
        waitpid(server, nullptr, 0);
    }
    for (const int fd : {commands[0], commands[1], answers[0], answers[1]}) {
        close(fd);
    }
}

void debugger_attached(const ElfImage& image, const std::function<bool()>& polled) {
    const SimTime span = 20 * kSecond;
    Board alone(image);
    alone.add_part<CanHalf>();
    const auto t0 = Clock::now();
    alone.run_until(span);
    const double without = since(t0);
    auto d = debug_board(image, span);
    const auto t1 = Clock::now();
    d->target.resume(gdb::ResumeKind::kContinue, polled);
    const double with = since(t1);
    std::printf("20 simulated s without a debugger             %.4f host s\n", without);
    std::printf("20 simulated s, debugger attached, no points  %.4f host s (%+.1f %%)\n", with,
                100.0 * (with - without) / without);
}

// A write watchpoint on a word at the top of SRAM, which the bridge never touches: the cost of
// the engine's memory hook alone, on every load and store; with idle fast-forward (the default)
// and with every instruction run by the engine (as in a busy loop that stores).
void watchpoint(const ElfImage& image) {
    for (const bool idle_skip : {true, false}) {
        const SimTime watched = 2 * kSecond;
        double host[2] = {0, 0};
        for (const bool watch : {false, true}) {
            Board board(image);
            board.add_part<CanHalf>();
            board.cpu().set_idle_skip(idle_skip);
            if (watch) {
                board.cpu().add_watchpoint(Cpu::kSramBase + Cpu::kSramSize - 4, 4,
                                           Cpu::WatchKind::kWrite);
            }
            const auto t0 = Clock::now();
            board.run_until(watched);
            host[watch ? 1 : 0] = since(t0);
        }
        std::printf(
            "2 simulated s, %-28s %.4f host s, %.4f with a write watchpoint "
            "(%.1f x)\n",
            idle_skip ? "idle fast-forward" : "every instruction run", host[0], host[1],
            host[1] / host[0]);
    }
}

}  // namespace

int main(int argc, char** argv) {
    return bench::run_bench("gdb-bench", [&] {
        const auto args = bench::arguments(argc, argv, 2, "gdb-bench [FIRMWARE.elf [DEPTH]]");
        const std::string path = args.empty() ? BRIDGE_IMAGE : args[0];
        const SimTime deepest = args.size() > 1 ? cli::parse_duration(args[1]) : 86400 * kSecond;
        const ElfImage image = ElfImage::load_file(path);
        const QuietSocket socket;
        const auto polled = socket.poll_for_input();
        std::printf("image %s\n", path.c_str());
        continue_to_breakpoint(image, polled);
        reverse_steps(image, polled);
        checkpointed_reverse(image, deepest);
        debugger_attached(image, polled);
        watchpoint(image);
    });
}
