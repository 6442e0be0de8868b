// nimbo-sim stopped from outside, as a shell, a CI host or an IDE stops it: a stop signal, with or
// without a debugger attached, or a reader that leaves standard output or a FIFO output. The run
// ends with exit status 0 and says what stopped it and when; every output file is complete up to
// that moment and readable by other people's readers (python-can, sigrok-cli, Python's json), and
// no temporary file is left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/firmware_image.h"
#include "tests/support/process.h"
#include "tests/support/test_dir.h"
#include "tests/support/tool_installed.h"

namespace nimbo {
namespace {

namespace fs = std::filesystem;

using test_support::Process;
using test_support::quote;
using test_support::slurp;

// Reads the CAN log and the JSON outputs back and checks that each ends where the run stopped.
const char kCheckOutputs[] = R"(
import can, json, sys
can_log, trace, stats, stop_ns = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
frames = list(can.CanutilsLogReader(can_log))
assert frames, "no frame in the CAN log"
assert frames[-1].timestamp * 1e9 <= stop_ns, "a frame after the stop"
events = json.load(open(trace))["traceEvents"]
assert events[-1]["name"] == "end of run", events[-1]
assert round(events[-1]["ts"] * 1000) == stop_ns, (events[-1], stop_ns)
figures = json.load(open(stats))
assert round(figures["simulated_time"] * 1e9) == stop_ns, (figures["simulated_time"], stop_ns)
print(len(frames), "frames")
)";

class StopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test_support::image_built(BRIDGE_IMAGE));
        dir_ = test_support::test_dir("nimbo_stop");
        std::ofstream(dir_ / "check.py") << kCheckOutputs;
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path at(const std::string& name) const { return dir_ / name; }

    // The file outputs of every run here, with the bridge image last.
    std::vector<std::string> with_outputs(std::vector<std::string> args) const {
        for (const char* name : {"--can-log", "can.log", "--vcd", "pins.vcd", "--trace",
                                 "trace.json", "--stats-json", "stats.json"}) {
            args.push_back(name[0] == '-' ? name : at(name).string());
        }
        args.push_back(BRIDGE_IMAGE);
        return args;
    }

    // Waits (at most 20 s) until `file` holds `text`.
    static void wait_for_text(const fs::path& file, const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (slurp(file).find(text) == std::string::npos) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << "no '" << text << "' in " << file << ":\n"
                << slurp(file);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Waits until the run has its outputs open (a temporary of the CAN log is there).
    void wait_for_outputs() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (temporaries().empty()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the run opened no output";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::vector<std::string> temporaries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) {
            if (e.path().filename().string().find(".nimbo-") != std::string::npos) {
                names.push_back(e.path().filename().string());
            }
        }
        return names;
    }

    // The run's last line on standard error is `prefix` TIME " s simulated" `suffix`; every file
    // output ends at TIME, and no temporary is left. Returns TIME in nanoseconds.
    unsigned long long expect_complete(const std::string& err, const std::string& prefix,
                                       const std::string& suffix) {
        const std::size_t line = err.rfind("nimbo-sim: ");
        EXPECT_NE(line, std::string::npos) << err;
        if (line == std::string::npos) {
            return 0;
        }
        const std::string last = err.substr(line);
        unsigned long long seconds = 0;
        unsigned long long nanoseconds = 0;
        int used = 0;
        const bool parsed =
            last.rfind(prefix, 0) == 0 &&
            std::sscanf(last.c_str() + prefix.size(), "%llu.%9llu s simulated%n", &seconds,
                        &nanoseconds, &used) == 2 &&
            last.substr(prefix.size() + static_cast<std::size_t>(used)) == suffix + "\n";
        EXPECT_TRUE(parsed) << "last line: " << last;
        const unsigned long long stop_ns = seconds * 1'000'000'000ull + nanoseconds;
        EXPECT_GT(stop_ns, 0u) << err;

        // The VCD ends with the stop time, and sigrok-cli reads all of it.
        const std::string vcd = slurp(at("pins.vcd"));
        EXPECT_EQ(vcd.substr(vcd.rfind('#')), "#" + std::to_string(stop_ns) + "\n");
        EXPECT_TRUE(test_support::tool_installed(!std::string(SIGROK_CLI).empty(), "sigrok-cli",
                                                 "sigrok-cli"));
        const std::string sigrok = quote(SIGROK_CLI) + " -I vcd:downsample=100000000 -i " +
                                   quote(at("pins.vcd").string()) + " -O csv:header=false";
        EXPECT_NE(test_support::run_or_throw(sigrok).find('\n'), std::string::npos);
        // The CAN log, the trace and the statistics.
        const std::string check = "/usr/bin/python3 " + quote(at("check.py").string()) + " " +
                                  quote(at("can.log").string()) + " " +
                                  quote(at("trace.json").string()) + " " +
                                  quote(at("stats.json").string()) + " " + std::to_string(stop_ns);
        EXPECT_NO_THROW(test_support::run_or_throw(check));
        EXPECT_EQ(temporaries(), std::vector<std::string>{});
        return stop_ns;
    }

    fs::path dir_;
};

struct SignalCase {
    int number;
    const char* name;
};
constexpr SignalCase kSignals[] = {{SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGINT, "SIGINT"}};

// A closed terminal (SIGHUP), a service manager or CI (SIGTERM), Ctrl-C (SIGINT): the run without
// a debugger ends where it was, with the UART file and every other output in place.
TEST_F(StopTest, StopSignal_WithoutDebugger_EveryOutputCompleteUpToThatMoment) {
    for (const SignalCase& s : kSignals) {
        SCOPED_TRACE(s.name);
        const fs::path sim_dir = at(std::string(s.name) + "_sim");
        fs::create_directories(sim_dir);
        Process sim(NIMBO_SIM,
                    with_outputs({"--time", "forever", "--uart", at("uart.txt").string()}),
                    sim_dir);
        wait_for_outputs();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // tens of seconds simulated
        sim.signal(s.number);
        ASSERT_EQ(sim.wait(), 0) << sim.err();
        expect_complete(sim.err(), std::string("nimbo-sim: stopped by ") + s.name + " at ", "");
        EXPECT_NE(slurp(at("uart.txt")).find("CANID"), std::string::npos);
    }
}

// An IDE ends its debug session with SIGTERM while GDB has the board running: the outputs are
// written as without a debugger, and GDB hears that the program was terminated by the signal.
TEST_F(StopTest, StopSignal_WithDebuggerRunningTheBoard_EveryOutputCompleteAndGdbTold) {
    for (const SignalCase& s : kSignals) {
        SCOPED_TRACE(s.name);
        // Each run's own folders for what it prints: the file of a run before is never read.
        const fs::path sim_dir = at(std::string(s.name) + "_sim");
        const fs::path gdb_dir = at(std::string(s.name) + "_gdb");
        fs::create_directories(sim_dir);
        fs::create_directories(gdb_dir);
        Process sim(
            NIMBO_SIM,
            with_outputs({"--time", "forever", "--gdb", "0", "--uart", at("uart.txt").string()}),
            sim_dir);
        const std::string line = sim.wait_for_line("waiting for GDB on ");
        const std::string address = test_support::word_after(line, "GDB on ");
        Process gdb(
            "/usr/bin/gdb-multiarch",
            {"-batch", "-nx", BRIDGE_IMAGE, "-ex", "target remote " + address, "-ex", "continue"},
            gdb_dir);
        wait_for_text(gdb_dir / "stdout", "ResetISR");  // attached; `continue` comes next
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        sim.signal(s.number);
        ASSERT_EQ(sim.wait(), 0) << sim.err();
        expect_complete(sim.err(), std::string("nimbo-sim: stopped by ") + s.name + " at ", "");
        gdb.wait();
        EXPECT_NE(gdb.out().find(std::string("Program terminated with signal ") + s.name),
                  std::string::npos)
            << gdb.out() << gdb.err();
    }
}

// A signal while nimbo-sim still waits for GDB to connect ends it too, with its outputs at time 0.
TEST_F(StopTest, StopSignal_WhileWaitingForGdb_EndsTheRunAtItsStart) {
    fs::create_directories(at("sim"));
    Process sim(NIMBO_SIM, with_outputs({"--time", "forever", "--gdb", "0"}), at("sim"));
    sim.wait_for_line("waiting for GDB on ");
    sim.signal(SIGTERM);
    ASSERT_EQ(sim.wait(), 0) << sim.err();
    EXPECT_NE(sim.err().find("nimbo-sim: stopped by SIGTERM at 0.000000000 s simulated\n"),
              std::string::npos)
        << sim.err();
    EXPECT_NE(slurp(at("pins.vcd")).find("$enddefinitions $end"), std::string::npos);
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

// `nimbo-sim ... | head -c 300`, and a FIFO output whose reader quits: the reader got its bytes,
// the run ended soon after, and says which output's reader left.
TEST_F(StopTest, ReaderLeaves_RunEndsWithEveryFileOutputComplete) {
    ASSERT_EQ(::mkfifo(at("uart.fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::string shell;  // runs nimbo-sim with the arguments `args`
        std::string who;    // the output named in the message
    };
    const std::string status = quote(at("status").string());
    const std::string err = quote(at("err").string());
    const std::string got = quote(at("got").string());
    const std::string fifo = quote(at("uart.fifo").string());
    const Case cases[] = {
        {"standard output into head",
         "(SIM 2>" + err + "; echo $? >" + status + ") | head -c 300 >" + got,
         "standard output (the UART output)"},
        {"a FIFO whose reader quits",
         "head -c 300 " + fifo + " >" + got + " & SIM --uart " + fifo + " 2>" + err +
             "; echo $? >" + status + "; wait",
         "'" + at("uart.fifo").string() + "' (the UART file)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string sim = quote(NIMBO_SIM);
        for (const std::string& a : with_outputs({"--time", "100s"})) {
            sim += " " + quote(a);
        }
        std::string shell = c.shell;
        shell.replace(shell.find("SIM"), 3, sim);
        ASSERT_EQ(std::system(shell.c_str()), 0) << shell;
        EXPECT_EQ(slurp(at("status")), "0\n") << slurp(at("err"));
        EXPECT_EQ(slurp(at("got")).size(), 300u);
        const unsigned long long stop_ns = expect_complete(
            slurp(at("err")), "nimbo-sim: stopped at ", ": the reader of " + c.who + " left");
        EXPECT_LT(stop_ns, 10'000'000'000ull);  // soon after the reader left, not at 100 s
    }
}

}  // namespace
}  // namespace nimbo
