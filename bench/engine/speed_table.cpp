// Prints the board's table of speed figures, each measured on whole nimbo-sim processes, for a
// program before a change and the program after it, their runs interleaved (before, after, before,
// ...) so that both meet the same load; each figure is the median of RUNS runs, by wall clock and
// by CPU time, with the machine's load average at the start and at the end (the wall-clock figures
// suffer most on a busy machine). The two loops' millions of instructions per host second come
// from isa-bench (this build's interpreter alone). A program that prints figures, not a test.
//
//   speed-table [RUNS [BEFORE [AFTER [FIRMWARE_DIR]]]]
//
// RUNS defaults to 5; BEFORE is the nimbo-sim to compare with, with its default engine ("-", the
// default: none); AFTER this build's nimbo-sim.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <istream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/common/bench_args.h"
#include "bench/common/process.h"
#include "bench/common/traffic_log.h"

namespace {

using nimbo::bench::Process;
using nimbo::bench::spawn;

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return in ? one + " " + five + " " + fifteen : "unknown";
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A whole-process measurement: its command line after the program, and what it simulates.
struct Row {
    std::string name;
    std::vector<std::string> args;
    double simulated_s = 0;  // 0: a start-up row (milliseconds and memory)
};

struct Figures {
    std::vector<double> wall, cpu;
    long rss_kib = 0;
    void add(const Process& p) {
        wall.push_back(p.seconds);
        cpu.push_back(p.cpu);
        rss_kib = std::max(rss_kib, p.rss_kib);
    }
};

// The full-load log of `seconds` simulated seconds, written to `path`.
void write_full_load_log(const std::string& path, double seconds) {
    nimbo::bench::TrafficLog traffic(1, false);
    std::istream lines(&traffic);
    std::ofstream out(path);
    std::string line;
    // Each line starts with its time in seconds: stop past `seconds`.
    while (std::getline(lines, line) && std::atof(line.c_str() + 1) <= seconds) {
        out << line << '\n';
    }
    if (!out.flush()) {
        throw std::runtime_error("cannot write the full-load log " + path);
    }
}

// Millions of instructions per host second of isa-bench's two loops, as it prints them.
std::vector<std::string> isa_figures() {
    const Process p = spawn({"/bin/sh", "-c", "exec \"$0\" 100 >&2", NIMBO_ISA_BENCH});
    std::vector<std::string> mips;
    std::istringstream lines(p.stats);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t unit = line.find(" MIPS");
        if (unit != std::string::npos) {
            const std::size_t from = line.find_last_of(' ', unit - 1) + 1;
            mips.push_back(line.substr(from, unit - from));
        }
    }
    return mips;
}

struct Table {
    std::vector<Row> rows;
    std::vector<std::string> programs;          // before (if any), then after
    std::vector<std::vector<Figures>> figures;  // per row, per program
    std::vector<bool> fits;                     // per program: runs under 256 MiB
    std::vector<std::string> mips;              // isa-bench's two loops
    std::string load_at_start, load_at_end;
};

Table collect(unsigned runs, const std::vector<std::string>& programs, const std::string& dir) {
    const std::string toggle = dir + "/NimboOS_Example/NimboOS_Example.elf";
    const std::string bridge = dir + "/NimboCANBp_Example/NimboCANBp_Example.elf";
    char log_path[] = "/tmp/speed-table-XXXXXX";
    const int fd = mkstemp(log_path);
    if (fd < 0) {
        throw std::runtime_error("cannot make a temporary file");
    }
    close(fd);
    const std::string log = log_path;
    const std::string trace = log + ".json";
    write_full_load_log(log, 60);

    Table t;
    t.programs = programs;
    t.rows = {
        {"pin toggle, 100 s", {"--time", "100s", toggle}, 100},
        {"CAN bridge, shared bus, 100 s", {"--time", "100s", bridge}, 100},
        {"bridge at 100 % bus load, 60 s", {"--time", "60s", "--inject", log, bridge}, 60},
        {"stuck MCP2515 (all ROM calls), 1 s", {"--time", "1s", "--mcp2515", "absent", bridge}, 1},
        {"pin toggle, 100 s, --stats", {"--stats", "--time", "100s", toggle}, 100},
        {"pin toggle, 100 s, --trace", {"--trace", trace, "--time", "100s", toggle}, 100},
        {"CAN bridge, 100 s, --stats", {"--stats", "--time", "100s", bridge}, 100},
        {"CAN bridge, 100 s, --trace", {"--trace", trace, "--time", "100s", bridge}, 100},
        {"start-up (a run of 1 us), memory", {"--time", "1us", toggle}, 0},
    };
    t.load_at_start = load_average();
    t.figures.assign(t.rows.size(), std::vector<Figures>(programs.size()));
    for (unsigned run = 0; run < runs; ++run) {
        for (std::size_t r = 0; r < t.rows.size(); ++r) {
            for (std::size_t p = 0; p < programs.size(); ++p) {
                std::vector<std::string> args = {programs[p]};
                args.insert(args.end(), t.rows[r].args.begin(), t.rows[r].args.end());
                t.figures[r][p].add(spawn(args));
            }
        }
    }
    for (const std::string& program : programs) {
        const Process p = spawn({"/bin/sh", "-c", "ulimit -v 262144 && exec \"$0\" \"$@\"", program,
                                 "--time", "1s", toggle},
                                true);
        t.fits.push_back(WIFEXITED(p.status) && WEXITSTATUS(p.status) == 0);
    }
    t.mips = isa_figures();
    t.load_at_end = load_average();
    std::remove(log.c_str());
    std::remove(trace.c_str());
    return t;
}

void print_speeds(const Table& t) {
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
        std::printf("%-40s", t.rows[r].name.c_str());
        for (const Figures& f : t.figures[r]) {
            char cell[64];
            if (t.rows[r].simulated_s == 0) {
                std::snprintf(cell, sizeof cell, "%.1f ms, %.1f MiB", median(f.wall) * 1e3,
                              static_cast<double>(f.rss_kib) / 1024.0);
            } else {
                std::snprintf(cell, sizeof cell, "%.2fx, %.2fx",
                              t.rows[r].simulated_s / median(f.wall),
                              t.rows[r].simulated_s / median(f.cpu));
            }
            std::printf(" %22s", cell);
        }
        std::printf("\n");
    }
    // Shares of plain speed: the --stats and --trace rows against the plain ones.
    const std::vector<std::pair<std::size_t, std::size_t>> shares = {
        {4, 0}, {5, 0}, {6, 1}, {7, 1}};
    for (const auto& [with, plain] : shares) {
        std::printf("%-40s", (t.rows[with].name + ", share").c_str());
        for (std::size_t p = 0; p < t.programs.size(); ++p) {
            const Figures& a = t.figures[plain][p];
            const Figures& b = t.figures[with][p];
            char cell[64];
            std::snprintf(cell, sizeof cell, "%.2f, %.2f", median(a.wall) / median(b.wall),
                          median(a.cpu) / median(b.cpu));
            std::printf(" %22s", cell);
        }
        std::printf("\n");
    }
}

void print(const Table& t, unsigned runs) {
    std::printf(
        "speed-table: medians of %u interleaved runs; load average %s at the start, %s at "
        "the end (%ld cores)\n",
        runs, t.load_at_start.c_str(), t.load_at_end.c_str(), sysconf(_SC_NPROCESSORS_ONLN));
    const std::size_t n = t.programs.size();
    for (std::size_t p = 0; p < n; ++p) {
        std::printf("  %s: %s\n", p + 1 == n ? "after " : "before", t.programs[p].c_str());
    }
    std::printf("\n%-40s", "figure (simulated s per host s: wall, CPU)");
    for (std::size_t p = 0; p < n; ++p) {
        std::printf(" %22s", p + 1 == n ? "after" : "before");
    }
    std::printf("\n");
    print_speeds(t);
    std::printf("%-40s", "under a 256 MiB address-space limit");
    for (const bool fits : t.fits) {
        std::printf(" %22s", fits ? "runs" : "refused");
    }
    std::printf("\n");
    const char* loops[] = {"compute loop, MIPS (isa-bench)", "loop with stores, MIPS (isa-bench)"};
    for (std::size_t i = 0; i < t.mips.size() && i < 2; ++i) {
        std::printf("%-40s", loops[i]);
        for (std::size_t p = 0; p + 1 < n; ++p) {
            std::printf(" %22s", "-");
        }
        std::printf(" %22s\n", t.mips[i].c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    return nimbo::bench::run_bench("speed-table", [&] {
        const auto args = nimbo::bench::arguments(
            argc, argv, 4, "speed-table [RUNS [BEFORE [AFTER [FIRMWARE_DIR]]]]");
        const unsigned runs = args.empty() ? 5 : nimbo::bench::parse_count(args[0], "runs", 99);
        std::vector<std::string> programs;
        if (args.size() > 1 && args[1] != "-") {
            programs.push_back(args[1]);
        }
        programs.push_back(args.size() > 2 ? args[2] : NIMBO_SIM);
        print(collect(runs, programs, args.size() > 3 ? args[3] : NIMBO_ARM_FIRMWARE_DIR), runs);
    });
}
