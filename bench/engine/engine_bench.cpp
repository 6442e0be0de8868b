// Prints the figures of the board as users run it, each from fresh nimbo-sim processes, for each
// CPU engine (--engine unicorn and interpreter, one run after the other): start-up time and
// resident memory of one board; whole-process speed over 10 and 100 simulated seconds of both
// images, with and without fast-forward; the stuck-MCP2515 poll (all ROM calls); SysTick ticks per
// host second; whether a run fits an address space limit of 256 MiB. Wall-clock figures suffer
// when the machine is busy; the CPU-time ones less so. A program that prints figures, not a test.
//
//   engine-bench [NIMBO_SIM [FIRMWARE_DIR]]   (default: this build's nimbo-sim and arm images)
//
// nimbo-sim has only the interpreter; the rows of Unicorn run this build's nimbo-sim-unicorn, the
// same program with the tests' reference engine linked in.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/common/bench_args.h"
#include "bench/common/process.h"

namespace {

constexpr const char* kEngines[] = {"unicorn", "interpreter"};

using nimbo::bench::Process;
using nimbo::bench::spawn;

// The program and its --engine option for `engine`.
std::vector<std::string> on(const std::string& sim, const char* engine) {
    return {std::string(engine) == "unicorn" ? NIMBO_SIM_UNICORN : sim, "--engine", engine};
}
std::vector<std::string> on(const std::string& sim, const char* engine,
                            std::initializer_list<std::string> args) {
    std::vector<std::string> all = on(sim, engine);
    all.insert(all.end(), args);
    return all;
}

// The image `name` in the firmware folder of the command line, which must have it.
std::string image_in(const std::string& dir, const std::string& name) {
    std::string image = dir + "/" + name + "/" + name + ".elf";
    if (access(image.c_str(), R_OK) != 0) {
        throw nimbo::InputError("firmware folder " + nimbo::quote_excerpt(dir) + " has no " + name +
                                "/" + name + ".elf (give the arm build's firmware folder)");
    }
    return image;
}

// KiB (as getrusage gives them) in MiB.
double mib(long kib) {
    return static_cast<double>(kib) / 1024.0;
}

unsigned long long stat_value(const std::string& stats, const std::string& label) {
    const auto at = stats.find(label);
    return at == std::string::npos ? 0
                                   : std::strtoull(stats.c_str() + at + label.size(), nullptr, 10);
}

// Start-up: a run of 1 us is all start-up and exit.
void startup(const std::string& sim, const std::string& toggle) {
    std::printf("start-up of one board (whole process, 21 runs of 1 us)\n");
    for (const char* engine : kEngines) {
        std::vector<double> times;
        std::vector<double> cpu;
        long rss = 0;
        for (int i = 0; i < 21; ++i) {
            const Process p = spawn(on(sim, engine, {"--time", "1us", toggle}));
            times.push_back(p.seconds);
            cpu.push_back(p.cpu);
            rss = std::max(rss, p.rss_kib);
        }
        std::sort(times.begin(), times.end());
        std::sort(cpu.begin(), cpu.end());
        std::printf(
            "  %-12s median %.1f ms (%.1f ms of CPU), longest %.1f ms, resident %.1f MiB at "
            "most\n",
            engine, times[times.size() / 2] * 1e3, cpu[cpu.size() / 2] * 1e3, times.back() * 1e3,
            mib(rss));
    }
}

void speed(const std::string& sim, const std::string& toggle, const std::string& bridge) {
    std::printf("\nwhole-process speed (simulated s per host s of wall clock and of CPU time)\n");
    std::printf("  %-22s %-8s %-14s %-12s %10s %10s %8s %14s\n", "image", "time", "mode", "engine",
                "wall", "CPU", "MiB", "ticks/CPU s");
    struct Case {
        const char* name;
        std::string image;
    };
    const std::vector<Case> cases = {
        {"pin toggle", toggle},
        {"CAN bridge, shared bus", bridge},
    };
    for (const Case& c : cases) {
        for (const char* seconds : {"10", "100"}) {
            for (bool fast : {true, false}) {
                for (const char* engine : kEngines) {
                    std::vector<std::string> args =
                        on(sim, engine, {"--stats", "--time", std::string(seconds) + "s"});
                    if (!fast) {
                        args.push_back("--no-fast-forward");
                    }
                    args.push_back(c.image);
                    const Process p = spawn(args);
                    const double sim_s = std::atof(seconds);
                    const auto ticks = stat_value(p.stats, "SysTick taken");
                    std::printf("  %-22s %-8s %-14s %-12s %9.1fx %9.1fx %8.1f %14.0f\n", c.name,
                                (std::string(seconds) + " s").c_str(),
                                fast ? "fast-forward" : "every insn", engine, sim_s / p.seconds,
                                sim_s / p.cpu, mib(p.rss_kib), static_cast<double>(ticks) / p.cpu);
                }
            }
        }
    }
}

void stuck_and_limit(const std::string& sim, const std::string& toggle, const std::string& bridge) {
    std::printf("\nstuck MCP2515 (--mcp2515 absent, 1 s: the CANSTAT poll, all ROM calls)\n");
    // --stats watches the tasks with code hooks, which end the engine's run at every ROM call.
    for (const bool stats : {true, false}) {
        for (const char* engine : kEngines) {
            std::vector<std::string> args =
                on(sim, engine, {"--time", "1s", "--mcp2515", "absent"});
            if (stats) {
                args.push_back("--stats");
            }
            args.push_back(bridge);
            const Process stuck = spawn(args);
            std::printf("  %-12s %-14s %.2f simulated s per host s (%.2f per CPU s), %.1f MiB\n",
                        engine, stats ? "with --stats" : "plain", 1.0 / stuck.seconds,
                        1.0 / stuck.cpu, mib(stuck.rss_kib));
        }
    }

    // The limit through the shell's ulimit: posix_spawn cannot set one.
    std::printf("\nunder ulimit -v 262144 (256 MiB of address space), pin toggle 1 s\n");
    for (const char* engine : kEngines) {
        std::vector<std::string> args = {"/bin/sh", "-c", "ulimit -v 262144 && exec \"$0\" \"$@\""};
        const std::vector<std::string> run = on(sim, engine, {"--time", "1s", toggle});
        args.insert(args.end(), run.begin(), run.end());
        const Process p = spawn(args, true);
        const bool ran = WIFEXITED(p.status) && WEXITSTATUS(p.status) == 0;
        std::printf("  %-12s %s\n", engine,
                    ran ? "runs"
                        : ("refused, exit status " +
                           std::to_string(WIFEXITED(p.status) ? WEXITSTATUS(p.status) : -1))
                              .c_str());
    }
}

void measure(const std::string& sim, const std::string& dir) {
    const std::string toggle = image_in(dir, "NimboOS_Example");
    const std::string bridge = image_in(dir, "NimboCANBp_Example");
    startup(sim, toggle);
    speed(sim, toggle, bridge);
    stuck_and_limit(sim, toggle, bridge);
}

}  // namespace

int main(int argc, char** argv) {
    return nimbo::bench::run_bench("engine-bench", [&] {
        const auto args =
            nimbo::bench::arguments(argc, argv, 2, "engine-bench [NIMBO_SIM [FIRMWARE_DIR]]");
        measure(args.size() > 0 ? args[0] : NIMBO_SIM,
                args.size() > 1 ? args[1] : NIMBO_ARM_FIRMWARE_DIR);
    });
}
