#include "sim/live/run_loop.h"

#include <algorithm>
#include <cstdio>
#include <ostream>

namespace nimbo::live {
namespace {

// The signal handler can only set a flag: the one piece of state of the program outside any
// object.
volatile std::sig_atomic_t g_signal = 0;

extern "C" void on_stop_signal(int number) {
    g_signal = number;
}

// Catches SIGINT and SIGTERM for the length of a run; the handler resets itself, so a second
// signal ends the program at once, as without us.
class StopSignals {
  public:
    StopSignals() {
        g_signal = 0;
        struct sigaction sa {};
        sa.sa_handler = on_stop_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESETHAND;  // no SA_RESTART: a sleeping poll() wakes with EINTR
        sigaction(SIGINT, &sa, &old_int_);
        sigaction(SIGTERM, &sa, &old_term_);
    }
    ~StopSignals() {
        sigaction(SIGINT, &old_int_, nullptr);
        sigaction(SIGTERM, &old_term_, nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    int caught() const { return g_signal; }

  private:
    struct sigaction old_int_ {};
    struct sigaction old_term_ {};
};

}  // namespace

std::size_t PollSet::want(int fd, short events) {
    fds_.push_back(pollfd{fd, events, 0});
    return fds_.size() - 1;
}

RunLoop::RunLoop(Board& board, std::optional<double> speed, std::ostream& notices)
    : board_(board), speed_(speed), notices_(notices) {}

void RunLoop::poll_endpoints(int timeout_us) {
    PollSet set;
    for (Endpoint* e : endpoints_) {
        e->watch(set);
    }
    // Nothing to wait on and no time to sleep: a batch run makes no system call here.
    if (!set.fds_.empty() || timeout_us > 0) {
        timespec ts{timeout_us / 1'000'000, (timeout_us % 1'000'000) * 1000L};
        if (::ppoll(set.fds_.data(), set.fds_.size(), &ts, nullptr) < 0) {
            for (pollfd& p : set.fds_) {
                p.revents = 0;  // interrupted by a signal: nothing is ready
            }
        }
    }
    for (Endpoint* e : endpoints_) {
        e->serve(set);
    }
}

RunEnd RunLoop::run(SimTime end) {
    using Clock = PacingClock::Clock;
    StopSignals signals;
    started_ = Clock::now();
    sim_started_ = board_.now();
    if (speed_) {
        pacing_.emplace(*speed_, board_.now(), started_);
    }
    RunEnd result;
    bool held = false;
    while (board_.now() < end) {
        if (signals.caught() != 0) {
            break;
        }
        if (std::any_of(endpoints_.begin(), endpoints_.end(),
                        [](const Endpoint* e) { return e->holds_board(); })) {
            held = true;
            poll_endpoints(10'000);
            continue;
        }
        if (held && pacing_) {
            pacing_->rebase(board_.now(), Clock::now());
        }
        held = false;
        SimTime target = end - board_.now() > kChunk ? board_.now() + kChunk : end;
        int sleep_us = 0;
        if (pacing_) {
            const Clock::time_point wall = Clock::now();
            target = std::max(target, std::min(end, board_.now() + pacing_->quantum()));
            const SimTime limit = pacing_->limit(wall);
            const SimTime step = std::min(pacing_->quantum(), end - board_.now());
            if (limit < board_.now() + step) {
                // Ahead of the wall clock: sleep until one more step is allowed (at most 10 ms at a
                // time, so that a signal that just missed the poll is seen soon).
                const auto until = pacing_->wall_at(board_.now() + step) - PacingClock::kLead;
                const auto us =
                    std::chrono::duration_cast<std::chrono::microseconds>(until - wall).count();
                sleep_us = static_cast<int>(std::clamp<long long>(us, 1, 10'000));
                target = board_.now();
            } else {
                target = std::min(target, limit);
            }
        }
        if (target > board_.now()) {
            result.stop = board_.run_until(target);
            if (result.stop != Cpu::Stop::kTime) {
                break;
            }
            if (pacing_) {
                if (auto message = pacing_->check(board_.now(), Clock::now())) {
                    notices_ << "nimbo-sim: " << *message << std::endl;
                }
            }
        }
        poll_endpoints(sleep_us);
    }
    // Last turns hand peers what the final chunks produced, while they take it.
    const auto drain_end = Clock::now() + kDrain;
    poll_endpoints(0);
    while (Clock::now() < drain_end &&
           std::any_of(endpoints_.begin(), endpoints_.end(),
                       [](const Endpoint* e) { return e->pending(); })) {
        poll_endpoints(1000);
    }
    ended_ = Clock::now();
    result.signal = signals.caught();
    if (result.signal != 0 && result.stop == Cpu::Stop::kTime) {
        result.stop = Cpu::Stop::kStopRequested;
    }
    return result;
}

std::string RunLoop::stats() const {
    if (!pacing_) {
        return {};
    }
    const double wall = std::chrono::duration<double>(ended_ - started_).count();
    const double sim = to_seconds(board_.now() - sim_started_);
    const double behind_ms =
        std::chrono::duration<double, std::milli>(pacing_->max_behind()).count();
    char text[300];
    std::snprintf(
        text, sizeof text,
        "pacing            --speed %g: %.3f simulated s in %.3f wall-clock s (%.3f times);\n"
        "                  at most %.0f ms ahead of the wall clock (the bound), at most "
        "%.1f ms behind\n",
        pacing_->speed(), sim, wall, wall > 0 ? sim / wall : 0.0,
        std::chrono::duration<double, std::milli>(PacingClock::kLead).count(), behind_ms);
    return text;
}

}  // namespace nimbo::live
