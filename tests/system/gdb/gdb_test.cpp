// nimbo-sim --gdb with the real gdb-multiarch in batch mode on the built ARM images: breakpoints,
// stepping, watchpoints, changing variables, faults, load and reset, and reverse execution.
#include <regex>
#include <sstream>

#include "sim/core/errors.h"
#include "tests/system/gdb/gdb_fixture.h"

namespace nimbo::gdb_test {
namespace {

using test_support::slurp;

// Every match of the first group of `pattern` in `text`, in order.
std::vector<std::string> all(const std::string& text, const std::string& pattern) {
    std::vector<std::string> out;
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
         ++it) {
        out.push_back((*it)[1]);
    }
    return out;
}

// The text between the lines `marker` and `marker end` echoed into gdb's output.
std::string section(const std::string& text, const std::string& marker) {
    const std::string begin = "<<" + marker + ">>\n";
    const std::string end = "<</" + marker + ">>";
    const auto a = text.find(begin);
    const auto b = text.find(end, a == std::string::npos ? 0 : a);
    if (a == std::string::npos || b == std::string::npos) {
        return "<no section " + marker + ">";
    }
    return text.substr(a + begin.size(), b - a - begin.size());
}
std::string open(const std::string& marker) {
    return "echo <<" + marker + ">>\\n";
}
std::string close(const std::string& marker) {
    return "echo <</" + marker + ">>\\n";
}

// The run of `image` without a debugger: its UART bytes, CAN log and VCD.
struct Outputs {
    std::string uart, can_log, vcd;
};
Outputs plain_run(const fs::path& dir, const std::string& image,
                  const std::vector<std::string>& args) {
    std::vector<std::string> a = args;
    a.insert(a.end(), {"--uart", (dir / "plain.uart").string(), "--can-log",
                       (dir / "plain.log").string(), "--vcd", (dir / "plain.vcd").string(), image});
    const auto r = test_support::run_captured(NIMBO_SIM, a, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    return {slurp(dir / "plain.uart"), slurp(dir / "plain.log"), slurp(dir / "plain.vcd")};
}
std::vector<std::string> output_args(const fs::path& dir) {
    return {"--uart", (dir / "gdb.uart").string(), "--can-log", (dir / "gdb.log").string(),
            "--vcd",  (dir / "gdb.vcd").string()};
}
Outputs gdb_outputs(const fs::path& dir) {
    return {slurp(dir / "gdb.uart"), slurp(dir / "gdb.log"), slurp(dir / "gdb.vcd")};
}

TEST_F(GdbTest, PinToggle_BreakAtTheTickStepAndFinishAsOnARealTarget) {
    Sim sim(dir_, kPinToggle, {"--time", "1s"});
    const std::string out = run_gdb(dir_, kPinToggle, sim.port(),
                                    {"break *TASK_100ms",
                                     "continue",
                                     open("hit"),
                                     "info registers pc sp",
                                     "monitor time",
                                     close("hit"),
                                     open("alarms"),
                                     "x/6xb &Alarms",
                                     "print/x *(unsigned short *)((char *)&Alarms + 2)",
                                     close("alarms"),
                                     "stepi",
                                     open("stepi"),
                                     "info registers pc",
                                     close("stepi"),
                                     "finish",
                                     open("finish"),
                                     "info registers pc",
                                     "bt",
                                     close("finish"),
                                     "next",
                                     open("next"),
                                     "info registers pc",
                                     close("next")});
    EXPECT_EQ(sim.wait(), kExitOk) << sim.err();

    const std::string hit = section(out, "hit");
    EXPECT_TRUE(std::regex_search(hit, std::regex("pc +0x[0-9a-f]+ +0x[0-9a-f]+ <TASK_100ms>")))
        << hit;
    const auto sp = all(hit, "sp +0x([0-9a-f]+)");
    ASSERT_EQ(sp.size(), 1u) << hit;
    EXPECT_GE(std::stoul(sp[0], nullptr, 16), 0x20000000u);
    EXPECT_LE(std::stoul(sp[0], nullptr, 16), 0x20000200u);
    // The first run of TASK_100ms follows the tick at 100 ms by a few microseconds.
    EXPECT_TRUE(std::regex_search(hit, std::regex("simulated time 0\\.1000[0-9]{5} s, ([0-9]+) "
                                                  "cycles, ([0-9]+) instructions")))
        << hit;
    // Alarms[0] = {increment, cycle = 100, task}: read by its symbol.
    const std::string alarms = section(out, "alarms");
    EXPECT_NE(alarms.find("<Alarms>:"), std::string::npos) << alarms;
    EXPECT_NE(alarms.find("= 0x64"), std::string::npos) << alarms;
    EXPECT_TRUE(std::regex_search(section(out, "stepi"), std::regex("<TASK_100ms\\+2>")))
        << section(out, "stepi");
    // finish returns into the scheduler, which called the task.
    EXPECT_TRUE(std::regex_search(section(out, "finish"), std::regex("pc .*<Schedule\\+[0-9]+>")))
        << section(out, "finish");
    EXPECT_NE(section(out, "finish").find("in NimboOS_StartOS"), std::string::npos);
    // next without line information runs to the end of the function, as GDB does on the chip.
    EXPECT_TRUE(
        std::regex_search(section(out, "next"), std::regex("pc .*<NimboOS_StartOS\\+[0-9]+>")))
        << out;
}

TEST_F(GdbTest, PinToggle_WriteWatchpointStopsAtTheStoreWithOldAndNewValues) {
    Sim sim(dir_, kPinToggle, {"--time", "1s"});
    // TASK_100ms keeps the level it last wrote to PF2 in its static `val`.
    const std::string out =
        run_gdb(dir_, kPinToggle, sim.port(),
                {"watch *(unsigned char *) &'TASK_100ms::val'", "continue", "continue", open("w"),
                 "x/i $pc - 2", "monitor time", close("w"), "delete", "continue"});
    EXPECT_EQ(sim.wait(), kExitOk) << sim.err() << out;
    // First the start-up clears .bss, then the task drives PF2 high.
    EXPECT_NE(out.find("Old value = 165 '\\245'\nNew value = 0 '\\000'"), std::string::npos) << out;
    EXPECT_NE(out.find("Old value = 0 '\\000'\nNew value = 255 '\\377'"), std::string::npos) << out;
    const std::string w = section(out, "w");
    // GDB shows the instruction after the store, as on the chip; the store is in the toggle that
    // both tasks share.
    EXPECT_TRUE(std::regex_search(w, std::regex("<[^>]*toggle[^>]*\\+[0-9]+>:\\s+strb"))) << w;
    EXPECT_NE(w.find("simulated time 0.1000"), std::string::npos) << w;
}

TEST_F(GdbTest, PinToggle_SetVarOfAnAlarmCycleChangesTheRhythmInTheVcd) {
    const fs::path vcd = dir_ / "pins.vcd";
    Sim sim(dir_, kPinToggle, {"--time", "1s", "--vcd", vcd.string()});
    const std::string out =
        run_gdb(dir_, kPinToggle, sim.port(),
                {"break *TASK_100ms", "continue",
                 "set var *(unsigned short *)((char *)&Alarms + 2) = 50", "delete", "continue"});
    EXPECT_EQ(sim.wait(), kExitOk) << sim.err() << out;
    // PF2 is wire 8 * 3 + 2 of ports A, B, E, F: identifier '!' + 26.
    const std::string trace = slurp(vcd);
    std::vector<double> edges;
    std::istringstream lines(trace);
    std::string line;
    double t = 0;
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] == '#') {
            t = std::stod(line.substr(1)) / 1e9;
        } else if (t > 0 && line.size() == 2 && line[1] == static_cast<char>('!' + 26)) {
            edges.push_back(t);
        }
    }
    // The change is made in the first run at 100 ms, after the tick reloaded the alarm with the
    // old cycle: one more edge 100 ms later, then every 50 ms.
    ASSERT_GE(edges.size(), 10u) << trace.substr(0, 2000);
    EXPECT_NEAR(edges[0], 0.100, 0.001);
    EXPECT_NEAR(edges[1], 0.200, 0.001);
    for (std::size_t i = 2; i < edges.size(); ++i) {
        EXPECT_NEAR(edges[i] - edges[i - 1], 0.050, 0.0005) << "edge " << i;
    }
}

TEST_F(GdbTest, Bridge_BreakInTheReportThenContinue_GivesTheOutputsOfARunWithoutGdb) {
    const fs::path frames = dir_ / "frames.log";
    std::ofstream(frames) << "(1700000000.000000) can0 123#1122334455667788\n"
                             "(1700000000.300000) can0 1A5#CAFE\n";
    const std::vector<std::string> common = {"--time", "3s", "--inject", frames.string()};
    const Outputs plain = plain_run(dir_, kBridge, common);
    ASSERT_NE(plain.uart.find("0x11 0x22 0x33"), std::string::npos) << plain.uart;

    std::vector<std::string> args = common;
    const auto more = output_args(dir_);
    args.insert(args.end(), more.begin(), more.end());
    Sim sim(dir_, kBridge, args);
    // A hundred stops on the way (the tick task, every 100 ms), two in the report path.
    const std::string out =
        run_gdb(dir_, kBridge, sim.port(),
                {"break *UART0_Write_CAN_Msg if $r1 == 0x123", "continue", open("frame"),
                 "x/8xb &RXCAN_Msg_Data", close("frame"), "break *TASK_100ms", "set $i = 0",
                 "while $i < 100", "continue", "set $i = $i + 1", "end", "delete", "continue"});
    EXPECT_EQ(sim.wait(), kExitOk) << sim.err() << out;
    EXPECT_NE(section(out, "frame").find("0x11\t0x22\t0x33\t0x44\t0x55\t0x66\t0x77\t0x88"),
              std::string::npos)
        << out;
    const Outputs debugged = gdb_outputs(dir_);
    EXPECT_EQ(debugged.uart, plain.uart);
    EXPECT_EQ(debugged.can_log, plain.can_log);
    EXPECT_EQ(debugged.vcd, plain.vcd);
}

TEST_F(GdbTest, Bridge_MonitorResetShowsTheBannerAgainAndLoadRunsTheOtherImage) {
    const fs::path uart = dir_ / "uart.txt";
    Sim sim(dir_, kBridge, {"--time", "2s", "--uart", uart.string()});
    const std::string out =
        run_gdb(dir_, kBridge, sim.port(),
                {"break *TASK_1000ms", "continue", "monitor reset", "continue", open("t"),
                 "monitor time", close("t"), "delete", "load " + kPinToggle, "monitor reset",
                 "file " + kPinToggle, "break *TASK_1000ms", "continue", open("p"),
                 "info registers pc", close("p"), "monitor stats", "delete", "continue"});
    EXPECT_EQ(sim.wait(), kExitOk) << sim.err() << out;
    const std::string text = slurp(uart);
    EXPECT_EQ(all(text, "(Start connection:)").size(), 2u) << text;
    EXPECT_NE(section(out, "t").find("simulated time 1.000"), std::string::npos) << out;
    EXPECT_NE(out.find("Loading section .text"), std::string::npos) << out;
    // The pin toggle program's 1000 ms task runs, and toggles PF1.
    EXPECT_NE(section(out, "p").find("<TASK_1000ms>"), std::string::npos) << out;
    EXPECT_NE(out.find("PF2: 10 edges"), std::string::npos) << out;
}

TEST_F(GdbTest, Fault_StopsWithSigsegvAndTheBoardStaysInspectable) {
    Sim sim(dir_, kPinToggle, {"--time", "1s"});
    // TASK_100ms loads the address of its static into r0 and calls the toggle, which loads the
    // static through it: point r0 at unmapped memory between the two.
    const std::string out = run_gdb(
        dir_, kPinToggle, sim.port(),
        {"break *TASK_100ms", "continue", "delete", "stepi 2", "set $r0 = 0x30000000", "continue",
         open("bt"), "bt", close("bt"), "monitor why", "x/2xw &Alarms", "kill"});
    EXPECT_EQ(sim.wait(), kExitDebugger) << sim.err();
    EXPECT_NE(out.find("Program received signal SIGSEGV"), std::string::npos) << out;
    const std::string bt = section(out, "bt");
    EXPECT_TRUE(std::regex_search(bt, std::regex("#0 .* in FaultISR")));
    EXPECT_NE(bt.find("<signal handler called>"), std::string::npos) << bt;
    EXPECT_TRUE(std::regex_search(bt, std::regex("#2 .* in .*toggle"))) << bt;
    EXPECT_TRUE(std::regex_search(bt, std::regex("#3 .* in TASK_100ms"))) << bt;
    EXPECT_NE(out.find("halted in FaultISR at 0.1000"), std::string::npos) << out;
    EXPECT_NE(out.find("read of unmapped address 0x30000000"), std::string::npos) << out;
    EXPECT_NE(out.find("<Alarms>:"), std::string::npos) << out;
}

TEST_F(GdbTest, Reverse_ContinueStepAndWatchReturnToTheExactPastState) {
    Sim sim(dir_, kPinToggle, {"--time", "2s"});
    const std::string state = "info registers";
    const std::string out = run_gdb(dir_, kPinToggle, sim.port(),
                                    {"break *TASK_100ms",
                                     "continue",
                                     open("first"),
                                     state,
                                     "monitor time",
                                     close("first"),
                                     "continue",
                                     "reverse-continue",
                                     open("back"),
                                     state,
                                     "monitor time",
                                     close("back"),
                                     "stepi",
                                     "stepi",
                                     open("two"),
                                     state,
                                     "monitor time",
                                     close("two"),
                                     "reverse-stepi",
                                     "stepi",
                                     open("again"),
                                     state,
                                     "monitor time",
                                     close("again"),
                                     "delete",
                                     "reverse-finish",
                                     open("caller"),
                                     "info registers pc",
                                     close("caller"),
                                     "watch *(unsigned char *) &'TASK_100ms::val'",
                                     "continue",
                                     "continue",
                                     "reverse-continue",
                                     open("watch"),
                                     "print/u *(unsigned char *) &'TASK_100ms::val'",
                                     "x/i $pc",
                                     "monitor time",
                                     close("watch"),
                                     "delete",
                                     "reverse-continue",
                                     open("start"),
                                     "monitor time",
                                     close("start"),
                                     "continue"});
    EXPECT_EQ(sim.wait(), kExitOk) << sim.err() << out;
    // The first hit again, register for register, at the same instruction count.
    EXPECT_EQ(section(out, "back"), section(out, "first")) << out;
    EXPECT_EQ(section(out, "again"), section(out, "two"));
    EXPECT_NE(section(out, "again"), section(out, "back"));
    // reverse-finish: back to the call of the task in the scheduler.
    EXPECT_TRUE(std::regex_search(section(out, "caller"), std::regex("<Schedule\\+[0-9]+>")))
        << out;
    // The watch catches 0 -> 255 at 100 ms, 255 -> 0 at 200 ms; going back over the last write
    // shows the state before it, at the store.
    const std::string w = section(out, "watch");
    EXPECT_NE(w.find("$1 = 255"), std::string::npos) << out;
    EXPECT_TRUE(
        std::regex_search(w, std::regex("=> 0x[0-9a-f]+ <[^>]*toggle[^>]*\\+[0-9]+>:\\s+strb")))
        << w;
    EXPECT_NE(w.find("simulated time 0.2000"), std::string::npos) << w;
    EXPECT_NE(out.find("No more reverse-execution history."), std::string::npos) << out;
    EXPECT_NE(section(out, "start").find("simulated time 0.000000000 s, 0 cycles"),
              std::string::npos)
        << out;
}

}  // namespace
}  // namespace nimbo::gdb_test
