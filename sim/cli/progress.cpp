/*
 * Shows how far a run has come, on one rewritten terminal line or as separate lines. update() may
 * be called often: it derives the speed from host time and, after a quiet start, prints at most
 * once per kInterval. finish() wipes a terminal line and silences later calls.
 */
#include "sim/cli/progress.h"

#include <algorithm>
#include <string>

namespace nimbo::cli {
namespace {

// Keeps the two largest units: 3725 gives "1 h 02 min" and 125 gives "2 min 05 s".
std::string duration_text(double seconds) {
    char buf[64];
    if (seconds >= 3600) {
        std::snprintf(buf, sizeof buf, "%d h %02d min", static_cast<int>(seconds / 3600),
                      static_cast<int>(seconds / 60) % 60);
    } else if (seconds >= 60) {
        std::snprintf(buf, sizeof buf, "%d min %02d s", static_cast<int>(seconds / 60),
                      static_cast<int>(seconds) % 60);
    } else {
        std::snprintf(buf, sizeof buf, "%.0f s", seconds);
    }
    return buf;
}

}  // namespace

// An end at least one tick past the start keeps the percentage from dividing by zero.
ProgressLine::ProgressLine(std::FILE* out, bool terminal, SimTime start, SimTime end)
    : out_(out), terminal_(terminal), start_(start), end_(std::max(end, start + 1)) {}

void ProgressLine::update(SimTime now) {
    const auto host_now = Clock::now();
    const double host = std::chrono::duration<double>(host_now - began_).count();
    if (done_ || host_now - began_ < kQuiet || (shown_ && host_now - last_ < kInterval)) {
        return;
    }
    const double done = to_seconds(now - start_);
    const double all = to_seconds(end_ - start_);
    const double speed = host > 0 ? done / host : 0;
    const double left = speed > 0 ? (all - done) / speed : 0;
    // A run expected to be short shows nothing. With 2 of 10 simulated s done after 4 host s,
    // speed is 0.5 and left is 16, so 20 s is compared with kWorthIt.
    if (!shown_ && host + left < std::chrono::duration<double>(kWorthIt).count()) {
        return;
    }
    // On a terminal the line is rewritten in place; elsewhere (forced with --progress) each
    // update is a line of its own.
    std::fprintf(out_,
                 "%snimbo-sim: %.3f of %.3f simulated s (%.1f %%), %.2f x real time, %s left%s",
                 terminal_ ? "\r\033[K" : "", to_seconds(now), to_seconds(end_), 100.0 * done / all,
                 speed, duration_text(left).c_str(), terminal_ ? "" : "\n");
    std::fflush(out_);
    shown_ = true;
    last_ = host_now;
}

void ProgressLine::finish() {
    if (shown_ && !done_ && terminal_) {
        std::fprintf(out_, "\r\033[K");
        std::fflush(out_);
    }
    done_ = true;
}

}  // namespace nimbo::cli
