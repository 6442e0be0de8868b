// Prints the figures of the board as users run it, each from fresh nimbo-sim processes: start-up
// time and resident memory of one board; whole-process speed over 10 and 100 simulated seconds
// of both images, with and without fast-forward; the stuck-MCP2515 poll (all ROM calls); SysTick
// ticks per host second. Wall-clock figures suffer when the machine is busy; the CPU-time ones
// less so. A program that prints figures, not a test.
//
//   engine-bench [NIMBO_SIM [FIRMWARE_DIR]]   (default: this build's nimbo-sim and arm images)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Process {
    double seconds = 0;  // wall time, start to exit
    double cpu = 0;      // user and system time
    long rss_kib = 0;    // peak resident memory
    int status = -1;
    std::string stats;  // standard error (--stats)
};

// Runs `args` with standard output to /dev/null and standard error captured.
Process spawn(const std::vector<std::string>& args) {
    char path[] = "/tmp/engine-bench-XXXXXX";
    const int err = mkstemp(path);
    if (err < 0) {
        std::perror("engine-bench: mkstemp");
        std::exit(1);
    }
    unlink(path);
    // Built before the fork: the child only redirects and executes.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(err, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    Process p;
    rusage usage{};
    wait4(pid, &p.status, 0, &usage);
    p.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    p.rss_kib = usage.ru_maxrss;
    p.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    lseek(err, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(err, buf, sizeof buf)) > 0) {
        p.stats.append(buf, static_cast<std::size_t>(n));
    }
    close(err);
    if (!WIFEXITED(p.status) || WEXITSTATUS(p.status) != 0) {
        std::fprintf(stderr, "engine-bench: %s failed:\n%s", args[0].c_str(), p.stats.c_str());
        std::exit(1);
    }
    return p;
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

}  // namespace

int main(int argc, char** argv) {
    const std::string sim = argc > 1 ? argv[1] : NIMBO_SIM;
    const std::string dir = argc > 2 ? argv[2] : NIMBO_ARM_FIRMWARE_DIR;
    const std::string toggle = dir + "/NimboOS_Example/NimboOS_Example.elf";
    const std::string bridge = dir + "/NimboCANBp_Example/NimboCANBp_Example.elf";

    // Start-up: a run of 1 us is all start-up and exit.
    std::vector<double> times;
    std::vector<double> cpu;
    long rss = 0;
    for (int i = 0; i < 21; ++i) {
        const Process p = spawn({sim, "--time", "1us", toggle});
        times.push_back(p.seconds);
        cpu.push_back(p.cpu);
        rss = std::max(rss, p.rss_kib);
    }
    std::sort(times.begin(), times.end());
    std::sort(cpu.begin(), cpu.end());
    std::printf("start-up of one board (whole process, 21 runs of 1 us)\n");
    std::printf("  median %.1f ms (%.1f ms of CPU), longest %.1f ms, resident %.1f MiB at most\n\n",
                times[times.size() / 2] * 1e3, cpu[cpu.size() / 2] * 1e3, times.back() * 1e3,
                mib(rss));

    std::printf("whole-process speed (simulated s per host s of wall clock and of CPU time)\n");
    std::printf("  %-22s %-8s %-14s %10s %10s %8s %14s\n", "image", "time", "mode", "wall", "CPU",
                "MiB", "ticks/CPU s");
    struct Case {
        const char* name;
        std::string image;
        std::vector<std::string> extra;
    };
    const std::vector<Case> cases = {
        {"pin toggle", toggle, {}},
        {"CAN bridge, shared bus", bridge, {}},
    };
    for (const Case& c : cases) {
        for (const char* seconds : {"10", "100"}) {
            for (bool fast : {true, false}) {
                std::vector<std::string> args = {sim, "--stats", "--time",
                                                 std::string(seconds) + "s"};
                if (!fast) {
                    args.push_back("--no-fast-forward");
                }
                args.insert(args.end(), c.extra.begin(), c.extra.end());
                args.push_back(c.image);
                const Process p = spawn(args);
                const double sim_s = std::atof(seconds);
                const auto ticks = stat_value(p.stats, "SysTick taken");
                std::printf("  %-22s %-8s %-14s %9.1fx %9.1fx %8.1f %14.0f\n", c.name,
                            (std::string(seconds) + " s").c_str(),
                            fast ? "fast-forward" : "every insn", sim_s / p.seconds, sim_s / p.cpu,
                            mib(p.rss_kib), static_cast<double>(ticks) / p.cpu);
            }
        }
    }
    const Process stuck = spawn({sim, "--stats", "--time", "1s", "--mcp2515", "absent", bridge});
    std::printf("\nstuck MCP2515 (--mcp2515 absent, 1 s: the CANSTAT poll, all ROM calls)\n");
    std::printf("  %.2f simulated s per host s (%.2f per CPU s), %.1f MiB\n", 1.0 / stuck.seconds,
                1.0 / stuck.cpu, mib(stuck.rss_kib));
    return 0;
}
