#include "sim/cli/stats.h"

#include <cstdio>

namespace nimbo::cli {

std::string format_stats(const BoardStats& s) {
    char buf[1024];
    const double us = 1e-6 * kSecond;
    const double host_ips =
        s.host_seconds > 0 ? static_cast<double>(s.instructions) / s.host_seconds : 0;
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
        static_cast<unsigned long long>(s.systick_entries),
        static_cast<double>(s.systick_total) / us, static_cast<double>(s.systick_max) / us,
        s.stack_high_water, s.stack_size, s.stack_base, s.stack_base + s.stack_size,
        s.sim_per_host(), host_ips / 1e6,
        s.instructions > 0
            ? 100.0 * static_cast<double>(s.idle_skipped) / static_cast<double>(s.instructions)
            : 0.0);
    return buf;
}

}  // namespace nimbo::cli
