// Where and how the debugger stops the board, with gdb-multiarch in batch mode: a watchpoint hits
// every access that overlaps its bytes, stopping at breakpoints changes nothing of the run, and a
// reverse step after an IT block goes back one stop of stepi at a time.
#include <regex>

#include "tests/system/gdb/gdb_fixture.h"
#include "tests/system/gdb/plain_board.h"

namespace nimbo::gdb_test {
namespace {

using test_support::slurp;

// The function GDB names in the line of each watchpoint or breakpoint stop of `out`, in order.
std::vector<std::string> stop_functions(const std::string& out) {
    std::vector<std::string> names;
    const std::regex stop("(?:^|\n)(?:0x[0-9a-f]+ in )?([A-Za-z_][A-Za-z0-9_:]*) \\([^)]*\\) at ");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), stop); it != std::sregex_iterator();
         ++it) {
        names.push_back((*it)[1]);
    }
    return names;
}

TEST_F(GdbTest, Watchpoint_HitsAnAccessThatStartsBelowTheWatchedBytes) {
    // Alarms[0].increment is a half-word: the start-up's word copy of .data and the tick's
    // half-word accesses reach its high byte from below; so does the copy for the whole table.
    struct Case {
        std::string watch;
        std::vector<std::string> stops;  // where the first stops are, in order
    };
    const std::vector<Case> cases = {
        {"awatch *((unsigned char *)&Alarms[0].increment + 1)", {"_c_int00", "Update_OS_Alarms"}},
        {"rwatch *((unsigned char *)&Alarms[0].increment + 1)", {"Update_OS_Alarms"}},
        {"watch Alarms", {"_c_int00"}},
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const Case& k = cases[c];
        const fs::path dir = dir_ / std::to_string(c);  // each run its own files
        fs::create_directories(dir);
        Sim sim(dir, kPinToggle, {"--time", "1s"});
        std::vector<std::string> commands = {k.watch};
        for (std::size_t i = 0; i < k.stops.size(); ++i) {
            commands.push_back("continue");
        }
        commands.push_back("kill");
        const std::string out = run_gdb(dir, kPinToggle, sim.port(), commands);
        EXPECT_EQ(sim.wait(), kExitDebugger) << sim.err();
        std::vector<std::string> got = stop_functions(out);
        got.erase(got.begin());  // where GDB found the board when it attached
        EXPECT_EQ(got, k.stops) << k.watch << ":\n" << out;
    }
}

// The "tasks" and "systick" figures of a --stats-json file.
std::string task_figures(const std::string& json) {
    const auto tasks = json.find("\"tasks\":");
    const auto systick = json.find("\"systick\":");
    if (tasks == std::string::npos || systick == std::string::npos) {
        return "<no task figures in " + json + ">";
    }
    return json.substr(tasks, json.find(']', tasks) - tasks) +
           json.substr(systick, json.find('}', systick) - systick);
}

TEST_F(GdbTest, StopsAtABreakpoint_OneToAHundred_LeaveTheRunAsWithoutADebugger) {
    // The pin toggle image with a busy log on both buses that it never acknowledges: frames are
    // repeated all run long, so every piece of the run has events in it.
    const fs::path log = dir_ / "frames.log";
    {
        std::ofstream out(log);
        for (int i = 0; i < 200; ++i) {
            char line[80];
            std::snprintf(line, sizeof line, "(%.6f) can%d %03X#%02X\n", 1700000000.0 + i * 0.0137,
                          i % 2, (i * 37) % 0x800, i);
            out << line;
        }
    }
    const std::vector<std::string> common = {"--time", "12s", "--inject", log.string()};
    const auto outputs = [&](const std::string& name) {
        return std::vector<std::string>{"--uart",       (dir_ / (name + ".uart")).string(),
                                        "--can-log",    (dir_ / (name + ".log")).string(),
                                        "--vcd",        (dir_ / (name + ".vcd")).string(),
                                        "--stats-json", (dir_ / (name + ".json")).string()};
    };
    std::vector<std::string> plain_args = common;
    for (const auto& a : outputs("plain")) {
        plain_args.push_back(a);
    }
    plain_args.push_back(kPinToggle);
    const auto plain = test_support::run_captured(NIMBO_SIM, plain_args, dir_);
    ASSERT_EQ(plain.status, 0) << plain.err;
    const std::string plain_figures = task_figures(slurp(dir_ / "plain.json"));
    ASSERT_NE(plain_figures.find("\"activations\":119"), std::string::npos) << plain_figures;

    for (const int stops : {1, 20, 40, 50, 55, 100}) {
        std::vector<std::string> args = common;
        for (const auto& a : outputs("gdb")) {
            args.push_back(a);
        }
        const fs::path dir = dir_ / std::to_string(stops);  // each run its own files
        fs::create_directories(dir);
        Sim sim(dir, kPinToggle, args);
        const std::string out = run_gdb(
            dir, kPinToggle, sim.port(),
            {"break TASK_100ms", "set $i = 0", "while $i < " + std::to_string(stops), "continue",
             "set $i = $i + 1", "end", "info breakpoints", "delete", "continue"});
        EXPECT_EQ(sim.wait(), kExitOk) << sim.err();
        EXPECT_NE(out.find("already hit " + std::to_string(stops) + " time"), std::string::npos)
            << out;
        const std::string at = std::to_string(stops) + " stops: ";
        EXPECT_EQ(slurp(dir_ / "gdb.vcd"), slurp(dir_ / "plain.vcd")) << at << "VCD";
        EXPECT_EQ(slurp(dir_ / "gdb.uart"), slurp(dir_ / "plain.uart")) << at << "UART";
        EXPECT_EQ(slurp(dir_ / "gdb.log"), slurp(dir_ / "plain.log")) << at << "CAN log";
        EXPECT_EQ(task_figures(slurp(dir_ / "gdb.json")), plain_figures) << at << "figures";
    }
}

TEST_F(GdbTest, Breakpoints_KeepIdleFastForward) {
    // A breakpoint that is never reached, set all run long: the idle loop is still skipped.
    const fs::path stats = dir_ / "stats.json";
    Sim sim(dir_, kPinToggle, {"--time", "10s", "--stats-json", stats.string()});
    const std::string out = run_gdb(dir_, kPinToggle, sim.port(), {"break *0x3fff0", "continue"});
    EXPECT_EQ(sim.wait(), kExitOk) << sim.err() << out;
    const std::string json = slurp(stats);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(json, m, std::regex("\"idle_skipped_instructions\":([0-9]+)")))
        << json;
    // The firmware idles over 99 % of the time: most of the 800 million instructions are skipped.
    EXPECT_GT(std::stoull(m[1]), 700000000ull) << json;
}

TEST_F(GdbTest, ReverseStepAfterAnItBlock_GoesBackOneStepiAtATime) {
    // TerminateTask of the bridge guards its store with IT blocks: a step goes into a block one
    // instruction at a time, as on the chip, and reverse steps come back out the same way.
    PlainBoard plain(kBridge);
    const std::uint32_t task = plain.address_of("TerminateTask") & ~1u;
    std::uint32_t it = 0;
    for (std::uint32_t a = task; a < task + 32 && it == 0; a += 2) {
        const unsigned half = plain.cpu().read8(a) | plain.cpu().read8(a + 1) << 8;
        if ((half & 0xFF00u) == 0xBF00u && (half & 0xFu) != 0) {
            it = a;
        }
    }
    ASSERT_NE(it, 0u) << "no IT instruction in TerminateTask";
    std::vector<Point> forward = {plain.run_to(it)};
    for (int i = 0; i < 3; ++i) {
        forward.push_back(plain.step());
    }
    for (std::size_t i = 1; i < forward.size(); ++i) {
        ASSERT_EQ(forward[i].instructions - forward[i - 1].instructions, 1u) << "step " << i;
    }
    ASSERT_EQ(forward[1].pc, it + 2) << "stepped into the block";

    Sim sim(dir_, kBridge, {"--time", "1s"});
    std::vector<std::string> commands = {"break *0x" + hex_digits(it), "continue", "stepi 3"};
    for (const char* back : {"reverse-stepi", "reverse-stepi", "reverse-nexti"}) {
        commands.insert(commands.end(), {back, "info registers pc", "monitor time"});
    }
    commands.push_back("kill");
    const std::string out = run_gdb(dir_, kBridge, sim.port(), commands);
    EXPECT_EQ(sim.wait(), kExitDebugger) << sim.err();
    std::size_t at = 0;
    for (int i = 2; i >= 0; --i) {
        const Point& p = forward[static_cast<std::size_t>(i)];
        const std::regex pc("pc +0x" + hex_digits(p.pc) + " ");
        std::smatch m;
        const std::string rest = out.substr(at);
        ASSERT_TRUE(std::regex_search(rest, m, pc)) << "back to step " << i << ":\n" << out;
        at += static_cast<std::size_t>(m.position(0));
        EXPECT_EQ(out.find(monitor_time(p), at), out.find("simulated time", at)) << out;
    }
}

}  // namespace
}  // namespace nimbo::gdb_test
