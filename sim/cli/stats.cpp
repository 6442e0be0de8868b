#include "sim/cli/stats.h"

#include <cstdio>

#include "sim/formats/json.h"

namespace nimbo::cli {
namespace {

// A simulated duration in microseconds, for the figures.
double us(SimTime t) {
    // The divisor is 1e6, the picoseconds in a microsecond: 2500000 gives 2.5.
    return static_cast<double>(t) / (1e-6 * kSecond);
}

double share(SimTime part, SimTime whole) {
    // With no time passed the share is 0 instead of a division by zero.
    return whole > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

// Seconds with picosecond digits: exact for any simulated time.
std::string seconds_json(SimTime t) {
    char buf[40];
    // The fraction must be padded to 12 digits: 1250000000000 ps gives 1.250000000000, and 5 ps
    // gives 0.000000000005. Integer division and remainder avoid the rounding of a double.
    std::snprintf(buf, sizeof buf, "%llu.%012llu", static_cast<unsigned long long>(t / kSecond),
                  static_cast<unsigned long long>(t % kSecond));
    return buf;
}

std::string number_json(double v) {
    char buf[40];
    // Six significant digits, with an exponent for large values (1234567 gives 1.23457e+06), which
    // JSON accepts. The value must be finite, as JSON has no infinity or NaN.
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

SimTime mean_latency(const TaskFigures& f) {
    return f.started > 0 ? f.latency_total / f.started : 0;
}

}  // namespace

SimTime RunReport::idle_time() const {
    SimTime busy = handler_time;
    for (const auto& t : tasks) {
        busy += t.figures.total;
    }
    // SimTime is unsigned, so a busy sum above the simulated time would wrap to a huge number; it
    // gives 0 instead.
    return board.sim_time > busy ? board.sim_time - busy : 0;
}

std::string format_stats(const BoardStats& s) {
    char buf[1024];
    const double host_ips =
        s.host_seconds > 0 ? static_cast<double>(s.instructions) / s.host_seconds : 0;
    // The casts match %llu whatever type std::uint64_t is on the host. The second stack address is
    // one past the end: base plus size.
    std::snprintf(
        buf, sizeof buf,
        "simulated time    %s\n"
        "cycles            %llu (%llu instructions)\n"
        "SysTick taken     %llu\n"
        "SysTick handler   %.3f us in all, %.3f us at most\n"
        "stack high-water  %u of %u bytes (0x%08x-0x%08x)\n"
        "speed             %.2f simulated s per host s, %.1f million instructions per host s\n"
        "                  (%.1f %% of the instructions fast-forwarded over idle loops)\n",
        format_time(s.sim_time).c_str(), static_cast<unsigned long long>(s.cycles),
        static_cast<unsigned long long>(s.instructions),
        static_cast<unsigned long long>(s.systick_entries), us(s.systick_total), us(s.systick_max),
        s.stack_high_water, s.stack_size, s.stack_base, s.stack_base + s.stack_size,
        s.sim_per_host(), host_ips / 1e6,
        s.instructions > 0
            ? 100.0 * static_cast<double>(s.idle_skipped) / static_cast<double>(s.instructions)
            : 0.0);
    return buf;
}

std::string format_task_stats(const RunReport& r) {
    const SimTime all = r.board.sim_time;
    std::string out =
        "tasks             activations       runs    total us  longest us    CPU %"
        "  latency us: worst     mean  refused\n";
    char buf[256];
    for (const auto& t : r.tasks) {
        const TaskFigures& f = t.figures;
        const std::string refused = r.refused_seen ? std::to_string(f.refused) : "-";
        std::snprintf(
            buf, sizeof buf, "  %-16s %11llu %10llu %11.3f %11.3f %8.4f %18.3f %8.3f %8s\n",
            t.name.c_str(), static_cast<unsigned long long>(f.activations),
            static_cast<unsigned long long>(f.runs), us(f.total), us(f.longest),
            share(f.total, all), us(f.latency_worst), us(mean_latency(f)), refused.c_str());
        out += buf;
    }
    std::snprintf(buf, sizeof buf,
                  "  %-16s %11llu %10llu %11.3f %11.3f %8.4f\n"
                  "  %-16s %11s %10s %11.3f %11s %8.4f\n",
                  "SysTick", static_cast<unsigned long long>(r.board.systick_entries),
                  static_cast<unsigned long long>(r.board.systick_entries),
                  us(r.board.systick_total), us(r.board.systick_max),
                  share(r.board.systick_total, all), "idle (loop)", "", "", us(r.idle_time()), "",
                  share(r.idle_time(), all));
    out += buf;
    return out;
}

std::string format_stats_json(const RunReport& r) {
    const BoardStats& s = r.board;
    std::string j = "{";
    j += "\"simulated_time\":" + seconds_json(s.sim_time);
    j += ",\"cycles\":" + std::to_string(s.cycles);
    j += ",\"instructions\":" + std::to_string(s.instructions);
    j += ",\"idle_skipped_instructions\":" + std::to_string(s.idle_skipped);
    j += ",\"systick\":{\"entries\":" + std::to_string(s.systick_entries) +
         ",\"handler_total\":" + seconds_json(s.systick_total) +
         ",\"handler_max\":" + seconds_json(s.systick_max) + "}";
    j += ",\"stack\":{\"base\":" + std::to_string(s.stack_base) +
         ",\"size\":" + std::to_string(s.stack_size) +
         ",\"high_water\":" + std::to_string(s.stack_high_water) + "}";
    j += ",\"speed\":{\"host_seconds\":" + number_json(s.host_seconds) +
         ",\"simulated_per_host_second\":" + number_json(s.sim_per_host()) +
         (r.live_host_json.empty() ? "" : "," + r.live_host_json) + "}";
    j += ",\"peak_memory_mib\":" + number_json(r.peak_memory_mib);
    j += ",\"frames_injected\":" + std::to_string(r.frames_injected);
    if (r.tasks_watched) {
        j += ",\"tasks\":[";
        for (std::size_t i = 0; i < r.tasks.size(); ++i) {
            const TaskFigures& f = r.tasks[i].figures;
            j += (i == 0 ? "" : ",");
            j += "{\"name\":" + json_string(r.tasks[i].name) +
                 ",\"activations\":" + std::to_string(f.activations) +
                 ",\"runs\":" + std::to_string(f.runs) + ",\"total\":" + seconds_json(f.total) +
                 ",\"longest\":" + seconds_json(f.longest) +
                 ",\"cpu_percent\":" + number_json(share(f.total, s.sim_time)) +
                 ",\"latency_worst\":" + seconds_json(f.latency_worst) +
                 ",\"latency_mean\":" + seconds_json(mean_latency(f)) +
                 (r.refused_seen ? ",\"refused\":" + std::to_string(f.refused) : "") + "}";
        }
        j += "],\"handlers_total\":" + seconds_json(r.handler_time);
        j += ",\"idle\":{\"time\":" + seconds_json(r.idle_time()) +
             ",\"cpu_percent\":" + number_json(share(r.idle_time(), s.sim_time)) + "}";
    }
    j += ",\"pins\":{";
    for (std::size_t i = 0; i < r.pins.size(); ++i) {
        j += (i == 0 ? "" : ",") + json_string(r.pins[i].pin) + ":" +
             std::to_string(r.pins[i].edges);
    }
    j += "},\"buses\":[";
    for (std::size_t i = 0; i < r.buses.size(); ++i) {
        const BusReport& b = r.buses[i];
        j += (i == 0 ? "" : ",");
        j += "{\"name\":" + json_string(b.name) + ",\"frames\":" + std::to_string(b.frames) +
             ",\"ack_errors\":" + std::to_string(b.ack_errors) +
             ",\"destroyed\":" + std::to_string(b.destroyed) + "}";
    }
    j += "]";
    if (!r.live_json.empty()) {
        j += "," + r.live_json;
    }
    j += "}\n";
    return j;
}

}  // namespace nimbo::cli
