#include "sim/live/run_loop.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <ostream>

#include "sim/run/checkpoints.h"

namespace nimbo::live {
namespace {

// The signal handler can only set a flag: the one piece of state of the program outside any
// object.
volatile std::sig_atomic_t g_signal = 0;

extern "C" void on_stop_signal(int number) {
    if (g_signal == 0) {
        g_signal = number;
    }
}

}  // namespace

StopSignals::StopSignals() {
    g_signal = 0;
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;  // no SA_RESTART: a sleeping poll() wakes with EINTR
    for (std::size_t i = 0; i < std::size(kCaught); ++i) {
        sigaction(kCaught[i], &sa, &old_[i]);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &old_pipe_);
}

StopSignals::~StopSignals() {
    for (std::size_t i = 0; i < std::size(kCaught); ++i) {
        sigaction(kCaught[i], &old_[i], nullptr);
    }
    sigaction(SIGPIPE, &old_pipe_, nullptr);
}

int StopSignals::caught() {
    return g_signal;
}

void StopSignals::request(int number) {
    if (g_signal == 0) {
        g_signal = number;
    }
}

std::string StopSignals::name(int number) {
    switch (number) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        case SIGPIPE:
            return "SIGPIPE";
        default:
            return "signal " + std::to_string(number);
    }
}

std::size_t PollSet::want(int fd, short events) {
    fds_.push_back(pollfd{fd, events, 0});
    return fds_.size() - 1;
}

RunLoop::RunLoop(std::optional<double> speed, std::ostream& notices)
    : speed_(speed), notices_(notices) {}

// The set is rebuilt on each call, because what an endpoint waits for changes as its queues fill;
// an index from want() is good only for the serve() of the same call.
void RunLoop::poll_endpoints(int timeout_us) {
    PollSet set;
    for (Endpoint* e : endpoints_) {
        e->watch(set);
    }
    // Nothing to wait on and no time to sleep: a batch run makes no system call here.
    if (!set.fds_.empty() || timeout_us > 0) {
        // ppoll() takes seconds and nanoseconds, finer than poll()'s milliseconds: 2500 us becomes
        // 0 s and 2,500,000 ns.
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

void RunLoop::start(SimTime now) {
    using Clock = PacingClock::Clock;
    // Adds the run before to the totals while its marks still stand. It ends at last_, so the halt
    // between then and now is not counted.
    if (pacing_) {
        wall_paced_ += std::chrono::duration<double>(last_ - run_started_).count();
        sim_paced_ += last_sim_ - run_sim_started_;
    }
    run_started_ = last_ = Clock::now();
    run_sim_started_ = last_sim_ = now;
    if (!speed_) {
        return;
    }
    if (pacing_) {
        pacing_->rebase(now, run_started_);
    } else {
        pacing_.emplace(*speed_, now, run_started_);
    }
}

SimTime RunLoop::limit(SimTime now, SimTime until) {
    using Clock = PacingClock::Clock;
    // Pieces end on a grid of simulated time (every kChunk, or every pacing quantum), wherever the
    // wall clock is: two runs of the same inputs are cut alike, and so count alike (the idle
    // fast-forward of a piece depends on where it ends).
    const SimTime grid = pacing_ ? std::max(pacing_->quantum(), kMicrosecond) : kChunk;
    until = std::min(until, (now / grid + 1) * grid);
    if (!pacing_) {
        return StopSignals::caught() != 0 ? now : until;
    }
    for (;;) {
        if (StopSignals::caught() != 0) {
            return now;
        }
        const Clock::time_point wall = Clock::now();
        if (pacing_->limit(wall) >= until) {
            return until;
        }
        // Ahead of the wall clock: sleep until the piece is allowed (at most 10 ms at a time, so
        // that a signal that just missed the poll is seen soon).
        const auto wake = pacing_->wall_at(until) - PacingClock::kLead;
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(wake - wall).count();
        poll_endpoints(static_cast<int>(std::clamp<long long>(us, 1, 10'000)));
    }
}

bool RunLoop::between(SimTime now) {
    // Taken before the endpoints are served, so that time spent on peers does not count against
    // the piece just run.
    last_ = PacingClock::Clock::now();
    last_sim_ = now;
    if (pacing_) {
        if (auto message = pacing_->check(now, last_)) {
            const std::string line = "nimbo-sim: " + *message + "\n";
            notices_.write(line.data(), static_cast<std::streamsize>(line.size()));
            notices_.flush();
        }
    }
    poll_endpoints(0);
    return StopSignals::caught() != 0;
}

void RunLoop::drain() {
    const auto end = PacingClock::Clock::now() + kDrain;
    // One turn without waiting comes first, as it may already empty the queues; after it, each
    // turn waits at most 1 ms, so the deadline is looked at often.
    poll_endpoints(0);
    while (PacingClock::Clock::now() < end &&
           std::any_of(endpoints_.begin(), endpoints_.end(),
                       [](const Endpoint* e) { return e->pending(); })) {
        poll_endpoints(1000);
    }
}

std::string RunLoop::stats_json(bool host) const {
    if (!pacing_) {
        return {};
    }
    const double wall = wall_paced_ + std::chrono::duration<double>(last_ - run_started_).count();
    const double sim = to_seconds(sim_paced_ + (last_sim_ - run_sim_started_));
    char text[300];
    if (host) {
        std::snprintf(text, sizeof text, "\"paced_wall_seconds\":%.6f,\"max_behind_ms\":%.3f", wall,
                      std::chrono::duration<double, std::milli>(pacing_->max_behind()).count());
    } else {
        std::snprintf(text, sizeof text,
                      "\"pacing\":{\"speed\":%g,\"simulated_seconds\":%.6f,\"lead_ms\":%.0f}",
                      pacing_->speed(), sim,
                      std::chrono::duration<double, std::milli>(PacingClock::kLead).count());
    }
    return text;
}

std::string RunLoop::stats() const {
    if (!pacing_) {
        return {};
    }
    const double wall = wall_paced_ + std::chrono::duration<double>(last_ - run_started_).count();
    const double sim = to_seconds(sim_paced_ + (last_sim_ - run_sim_started_));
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

std::string RunLoop::carried() const {
    run::Pack p;
    p.put<std::uint8_t>(pacing_ ? 1 : 0);
    if (pacing_) {
        p.put(wall_paced_ + std::chrono::duration<double>(last_ - run_started_).count())
            .put(sim_paced_ + (last_sim_ - run_sim_started_))
            .put(pacing_->max_behind().count())
            .put(pacing_->fell_behind());
    }
    return p.bytes();
}

void RunLoop::carry(const std::string& kept) {
    run::Unpack u(kept);
    if (u.get<std::uint8_t>() == 0 || !speed_) {
        return;
    }
    wall_paced_ = u.get<double>();
    sim_paced_ = u.get<SimTime>();
    const auto behind = PacingClock::Clock::duration(u.get<PacingClock::Clock::rep>());
    const bool reported = u.get<bool>();
    run_started_ = last_ = PacingClock::Clock::now();
    run_sim_started_ = last_sim_;
    if (!pacing_) {
        pacing_.emplace(*speed_, last_sim_, run_started_);
    }
    pacing_->take_over(behind, reported);
}

}  // namespace nimbo::live
