// nimbo-sim --gdb with the real gdb-multiarch in batch mode on the built ARM images: breakpoints,
// stepping, watchpoints, changing variables, faults, load and reset, and reverse execution.
#include <regex>
#include <sstream>

#include "sim/core/errors.h"
#include "tests/system/gdb/gdb_fixture.h"
#include "tests/system/gdb/plain_board.h"

namespace nimbo::gdb_test {
namespace {

using test_support::slurp;

// TASK_100ms keeps the level it last wrote to PF2 in its static `val`, which GDB calls
// 'TASK_100ms::val': its symbol in the image.
const std::string kValSymbol = "_ZZ10TASK_100msE3val";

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

// The number of the first frame of backtrace `bt` that matches `pattern`; -1 if none does.
int frame_of(const std::string& bt, const std::string& pattern) {
    const std::regex frame("#([0-9]+) +(.*)");
    const std::regex wanted(pattern);
    std::istringstream lines(bt);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_search(line, m, frame) && std::regex_search(m[2].str(), wanted)) {
            return std::stoi(m[1]);
        }
    }
    return -1;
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

// The times of the edges of PF2 in a VCD of ports A, B, E and F (wire 8 * 3 + 2: '!' + 26).
std::vector<double> pf2_edges(const std::string& vcd) {
    std::vector<double> edges;
    std::istringstream lines(vcd);
    std::string line;
    double t = 0;
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] == '#') {
            t = std::stod(line.substr(1)) / 1e9;
        } else if (t > 0 && line.size() == 2 && line[1] == static_cast<char>('!' + 26)) {
            edges.push_back(t);
        }
    }
    return edges;
}

TEST_F(GdbTest, PinToggle_BreakAtTheTickStepAndFinishAsOnARealTarget) {
    // Where and when the core first enters TASK_100ms, and where one instruction takes it.
    PlainBoard plain(kPinToggle);
    const Point entry = plain.run_to("TASK_100ms");
    const Point stepped = plain.step();
    const BoardStats stack = plain.board().stats();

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
    const std::string at = hex_digits(entry.pc);
    EXPECT_TRUE(
        std::regex_search(hit, std::regex("pc +0x" + at + " +0x" + at + " <TASK_100ms\\(\\)>")))
        << hit;
    // On the stack the start-up set up, as the board without a debugger has it there.
    const auto sp = all(hit, "sp +0x([0-9a-f]+)");
    ASSERT_EQ(sp.size(), 1u) << hit;
    EXPECT_EQ(std::stoul(sp[0], nullptr, 16), entry.sp) << hit;
    EXPECT_GE(entry.sp, stack.stack_base);
    EXPECT_LE(entry.sp, stack.stack_base + stack.stack_size);
    // At the simulated time, cycle and instruction of the task's first run.
    EXPECT_NE(hit.find(monitor_time(entry)), std::string::npos) << hit;
    // Alarms[0] = {increment, cycle = 100, task}: read by its symbol.
    const std::string alarms = section(out, "alarms");
    EXPECT_NE(alarms.find("<Alarms>:"), std::string::npos) << alarms;
    EXPECT_NE(alarms.find("= 0x64"), std::string::npos) << alarms;
    EXPECT_TRUE(
        std::regex_search(section(out, "stepi"),
                          std::regex("pc +0x" + hex_digits(stepped.pc) + " .*<TASK_100ms\\(\\)\\+" +
                                     std::to_string(stepped.pc - entry.pc) + ">")))
        << section(out, "stepi");
    // finish returns into the scheduler, which called the task.
    EXPECT_TRUE(
        std::regex_search(section(out, "finish"), std::regex("pc .*<Schedule\\(\\)\\+[0-9]+>")))
        << section(out, "finish");
    EXPECT_NE(section(out, "finish").find(" NimboOS_StartOS ("), std::string::npos);
    // next runs to the scheduler's next source line, as GDB does on the chip.
    EXPECT_TRUE(
        std::regex_search(section(out, "next"), std::regex("pc .*<Schedule\\(\\)\\+[0-9]+>")))
        << out;
}

// The system and peripheral registers as GDB reads them: the models' values, and a read has no
// side effect (COUNTFLAG, set by the tick's wraps and never read by the firmware, stays set), so
// the run reads alike however often the debugger looked.
TEST_F(GdbTest, PinToggle_SystemAndPeripheralRegistersReadWithoutSideEffects) {
    const Outputs plain = plain_run(dir_, kPinToggle, {"--time", "1s"});
    std::vector<std::string> args = output_args(dir_);
    args.insert(args.end(), {"--time", "1s"});
    Sim sim(dir_, kPinToggle, args);
    // The read of an address without a register is an error, which ends GDB's batch: last.
    std::vector<std::string> commands = {"break *TASK_100ms", "continue", open("regs")};
    for (int twice = 0; twice < 2; ++twice) {
        commands.insert(commands.end(), {"x/wx 0xE000ED00", "x/wx 0xE000E010", "x/wx 0xE000E014",
                                         "x/wx 0xE000ED28", "x/wx 0x400FE000", "x/wx 0x400FEA08",
                                         "x/wx 0x40025400", "x/bx 0x400253FF"});
    }
    commands.insert(commands.end(), {close("regs"), "delete", "continue", "x/wx 0x40002000"});
    const std::string out = run_gdb(dir_, kPinToggle, sim.port(), commands);
    EXPECT_EQ(sim.wait(), kExitOk) << sim.err();
    const std::string regs = section(out, "regs");
    for (const char* seen : {
             "0xe000ed00:\t0x410fc241",  // CPUID: a Cortex-M4 r0p1
             "0xe000e010:\t0x00010007",  // SysTick on, COUNTFLAG set
             "0xe000e014:\t0x0001387f",  // its reload: 80000 - 1
             "0xe000ed28:\t0x00000000",  // CFSR: no fault
             "0x400fe000:\t0x10050102",  // DID0 of the TM4C123GH6PM
             "0x400fea08:\t0x00000020",  // PRGPIO: port F ready
             "0x40025400:\t0x00000006",  // GPIODIR of port F: PF1, PF2 outputs
             "0x400253ff:\t0x00",        // GPIODATA's high byte: nothing there
         }) {
        EXPECT_EQ(all(regs, std::string("(") + seen + ")").size(), 2u) << seen << "\n" << regs;
    }
    EXPECT_NE(out.find("Cannot access memory at address 0x40002000"), std::string::npos) << out;
    const Outputs looked = gdb_outputs(dir_);
    EXPECT_EQ(looked.vcd, plain.vcd);
    EXPECT_EQ(looked.uart, plain.uart);
}

TEST_F(GdbTest, PinToggle_WriteWatchpointStopsAtTheStoreWithOldAndNewValues) {
    // The task's first store to `val`, after the start-up's.
    PlainBoard plain(kPinToggle);
    const std::uint32_t val = plain.address_of(kValSymbol);
    plain.next_change(val);
    const Store store = plain.next_change(val);

    Sim sim(dir_, kPinToggle, {"--time", "1s"});
    const std::string out =
        run_gdb(dir_, kPinToggle, sim.port(),
                {"watch *(unsigned char *) &'TASK_100ms::val'", "continue", "continue", open("w"),
                 "info registers pc", "x/i 0x" + hex_digits(store.at.pc), "monitor time",
                 close("w"), "delete", "continue"});
    EXPECT_EQ(sim.wait(), kExitOk) << sim.err() << out;
    // First the start-up clears .bss, then the task drives PF2 high.
    EXPECT_NE(out.find("Old value = 165 '\\245'\nNew value = 0 '\\000'"), std::string::npos) << out;
    EXPECT_NE(out.find("Old value = 0 '\\000'\nNew value = 255 '\\377'"), std::string::npos) << out;
    const std::string w = section(out, "w");
    // GDB shows the instruction after the store, as on the chip, at the time the store ended; the
    // store is in the toggle that both tasks share.
    EXPECT_TRUE(std::regex_search(w, std::regex("pc +0x" + hex_digits(store.after.pc) + " "))) << w;
    EXPECT_TRUE(std::regex_search(
        w, std::regex("0x" + hex_digits(store.at.pc) + " <[^>]*toggle[^>]*\\+[0-9]+>:\\s+strb")))
        << w;
    EXPECT_NE(w.find(monitor_time(store.after)), std::string::npos) << w;
}

TEST_F(GdbTest, PinToggle_SetVarOfAnAlarmCycleChangesTheRhythmInTheVcd) {
    const fs::path vcd = dir_ / "pins.vcd";
    Sim sim(dir_, kPinToggle, {"--time", "1s", "--vcd", vcd.string()});
    const std::string out =
        run_gdb(dir_, kPinToggle, sim.port(),
                {"break *TASK_100ms", "continue",
                 "set var *(unsigned short *)((char *)&Alarms + 2) = 50", "delete", "continue"});
    EXPECT_EQ(sim.wait(), kExitOk) << sim.err() << out;
    const std::string trace = slurp(vcd);
    const std::vector<double> edges = pf2_edges(trace);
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
    // After the reset the bridge's 1000 ms task first runs when it does from power-on.
    const Point task = PlainBoard(kBridge).run_to("TASK_1000ms");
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
    EXPECT_NE(section(out, "t").find(monitor_time(task)), std::string::npos) << out;
    EXPECT_NE(out.find("Loading section .text"), std::string::npos) << out;
    // The pin toggle program's 1000 ms task runs, and toggles PF1.
    EXPECT_NE(section(out, "p").find("<TASK_1000ms()>"), std::string::npos) << out;
    EXPECT_NE(out.find("PF2: 10 edges"), std::string::npos) << out;
}

TEST_F(GdbTest, MonitorPin_PutsALevelOnAPin_TheVcdShowsItOnce_AStepBackAndForthGivesItAgain) {
    const fs::path vcd = dir_ / "pins.vcd";
    Sim sim(dir_, kPinToggle, {"--time", "300ms", "--vcd", vcd.string()});
    const std::string out = run_gdb(
        dir_, kPinToggle, sim.port(),
        {"break *TASK_100ms", "continue", "delete", "monitor pin PF4 1", "monitor pin PG1 0",
         "reverse-stepi", "stepi", "stepi", "x/wx 0x400253FC", "continue"});
    EXPECT_EQ(sim.wait(), kExitOk) << sim.err() << out;
    EXPECT_NE(out.find("PF4 driven high at "), std::string::npos) << out;
    EXPECT_NE(out.find("monitor pin: no pin 'PG1'"), std::string::npos) << out;
    const std::string text = slurp(vcd);
    // PF4 is "=" in the trace: high once, at the time of the monitor command.
    EXPECT_EQ(all(text, "\n(1=)\n").size(), 1u) << text;
}

TEST_F(GdbTest, Fault_StopsWithSigsegvAndTheBoardStaysInspectable) {
    // TASK_100ms passes the address of its static to the toggle in r0, and the toggle loads the
    // static through it: at the toggle's entry from the task, point r0 at unmapped memory. The
    // board without a debugger, given the same change there, halts when GDB's should.
    PlainBoard plain(kPinToggle);
    const std::uint32_t toggle = function_named_like(plain.board().image(), "toggle");
    plain.run_to("TASK_100ms");
    plain.run_to(toggle);
    plain.cpu().set_reg(0, kUnmapped);
    const SimTime halt = plain.run_to_halt();

    Sim sim(dir_, kPinToggle, {"--time", "1s"});
    const std::string out =
        run_gdb(dir_, kPinToggle, sim.port(),
                {"break *TASK_100ms", "continue", "delete", "break *0x" + hex_digits(toggle),
                 "continue", "delete", "set $r0 = 0x" + hex_digits(kUnmapped), "continue",
                 open("bt"), "bt", close("bt"), "monitor why", "x/2xw &Alarms", "kill"});
    EXPECT_EQ(sim.wait(), kExitDebugger) << sim.err();
    EXPECT_NE(out.find("Program received signal SIGSEGV"), std::string::npos) << out;
    // The core in the fault handler, entered from the toggle that TASK_100ms called.
    const std::string bt = section(out, "bt");
    const int fault_frame = frame_of(bt, "FaultISR \\(");
    const int signal_frame = frame_of(bt, "<signal handler called>");
    EXPECT_EQ(fault_frame, 0) << bt;
    EXPECT_GT(signal_frame, fault_frame) << bt;
    EXPECT_EQ(frame_of(bt, "toggle \\("), signal_frame + 1) << bt;
    EXPECT_EQ(frame_of(bt, "TASK_100ms \\("), signal_frame + 2) << bt;
    EXPECT_NE(out.find("halted in FaultISR at " + format_time(halt)), std::string::npos) << out;
    EXPECT_NE(out.find("read of unmapped address 0x" + hex_digits(kUnmapped)), std::string::npos)
        << out;
    EXPECT_NE(out.find("<Alarms>:"), std::string::npos) << out;
}

// Fault analysis as on the chip: at the HardFault GDB reads CFSR, HFSR and BFAR, twice (a
// debugger's read clears nothing), with the architecture's values: CFSR 0x00008200 (PRECISERR,
// BFARVALID) with BFAR the address for the load, 0x00010000 (UNDEFINSTR) for the undefined
// instruction, and HFSR 0x40000000 (FORCED: neither fault's own handler is enabled) for both.
TEST_F(GdbTest, HardFault_TheFaultStatusRegistersReadAsTheCoreSetsThem) {
    const struct {
        const char* what;
        std::string image;
        const char* cfsr;
        const char* hfsr;
        std::string bfar;
    } cases[] = {
        {"a load from unmapped memory", BUS_FAULT_IMAGE, "0x00008200", "0x40000000", "0x30000010"},
        {"an undefined instruction", USAGE_FAULT_IMAGE, "0x00010000", "0x40000000", "0x00000000"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(test_support::image_built(c.image));
        const fs::path dir = dir_ / fs::path(c.image).stem();  // each run its own files
        fs::create_directories(dir);
        Sim sim(dir, c.image, {"--time", "1s"});
        const std::string out = run_gdb(
            dir, c.image, sim.port(),
            {"continue", open("status"), "x/wx 0xE000ED28", "x/wx 0xE000ED2C", "x/wx 0xE000ED38",
             "x/wx 0xE000ED28", close("status"), "info registers pc", "kill"});
        EXPECT_EQ(sim.wait(), kExitDebugger) << sim.err();
        EXPECT_NE(out.find("Program received signal SIGSEGV"), std::string::npos) << c.what << out;
        EXPECT_NE(out.find("<FaultISR>"), std::string::npos) << c.what << "\n" << out;
        const std::string status = section(out, "status");
        EXPECT_EQ(all(status, std::string("0xe000ed28:\t(") + c.cfsr + ")").size(), 2u)
            << c.what << "\n"
            << status;
        EXPECT_NE(status.find(std::string("0xe000ed2c:\t") + c.hfsr), std::string::npos)
            << c.what << "\n"
            << status;
        EXPECT_NE(status.find(std::string("0xe000ed38:\t") + c.bfar), std::string::npos)
            << c.what << "\n"
            << status;
    }
}

TEST_F(GdbTest, Reverse_ContinueStepAndWatchReturnToTheExactPastState) {
    // The task's second store to `val` (255 -> 0), after the start-up's and its first.
    PlainBoard plain(kPinToggle);
    const std::uint32_t val = plain.address_of(kValSymbol);
    plain.next_change(val);
    plain.next_change(val);
    const Store store = plain.next_change(val);

    Sim sim(dir_, kPinToggle, {"--time", "2s"});
    const std::string state = "info registers";
    // Two instructions of the task by nexti, over a call should it make one that early, so that
    // reverse-finish starts in the task's frame.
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
                                     "nexti",
                                     "nexti",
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
    EXPECT_TRUE(std::regex_search(section(out, "caller"), std::regex("<Schedule\\(\\)\\+[0-9]+>")))
        << out;
    // The watch catches 0 -> 255 at 100 ms, 255 -> 0 at 200 ms; going back over the last write
    // shows the state before it, at the store, at the time the core reached it.
    const std::string w = section(out, "watch");
    EXPECT_NE(w.find("$1 = 255"), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(
        w, std::regex("=> 0x" + hex_digits(store.at.pc) + " <[^>]*toggle[^>]*\\+[0-9]+>:\\s+strb")))
        << w;
    EXPECT_NE(w.find(monitor_time(store.at)), std::string::npos) << w;
    EXPECT_NE(out.find("No more reverse-execution history."), std::string::npos) << out;
    EXPECT_NE(section(out, "start").find("simulated time 0.000000000 s, 0 cycles"),
              std::string::npos)
        << out;
}

// The simulated time in seconds of the one `monitor time` answer in `text`; -1 without one.
double time_in(const std::string& text) {
    const auto times = all(text, "simulated time ([0-9.]+) s");
    return times.size() == 1 ? std::stod(times[0]) : -1;
}

TEST_F(GdbTest, Reverse_ChangesInThePastAreReplayed_AndANewChangeThereDropsTheOldFuture) {
    // TASK_100ms's alarm cycle. A change takes effect after the next run of the task: the alarm
    // was reloaded with the old cycle before the task was entered.
    const std::string cycle = "*(unsigned short *)((char *)&Alarms + 2)";
    auto at = [](const std::string& marker, const std::string& more = "") {
        std::vector<std::string> c = {open(marker), "monitor time"};
        if (!more.empty()) {
            c.push_back(more);
        }
        c.push_back(close(marker));
        return c;
    };
    std::vector<std::string> script = {"break *TASK_100ms", "continue",  // 100 ms
                                       "set var " + cycle + " = 50", "continue"};
    auto add = [&](const std::vector<std::string>& more) {
        script.insert(script.end(), more.begin(), more.end());
    };
    // The first pass: 100 ms, 200 ms, 250 ms, there cycle 20: 300 ms, 320 ms.
    add(at("p200"));
    add({"continue"});
    add(at("p250"));
    add({"set var " + cycle + " = 20", "continue"});
    add(at("p300"));
    add({"continue"});
    add(at("p320"));
    // Back to the first stop, and forwards again over both changes.
    add({"reverse-continue", "reverse-continue", "reverse-continue", "reverse-continue"});
    add(at("back", "print " + cycle));
    for (const char* marker : {"r200", "r250", "r300", "r320"}) {
        add({"continue"});
        add(at(marker, "print " + cycle));
    }
    // Back to 200 ms and another change there: the one made at 250 ms is gone.
    add({"reverse-continue", "reverse-continue", "reverse-continue"});
    add(at("again"));
    add({"set var " + cycle + " = 40", "continue"});
    add(at("n250", "print " + cycle));
    add({"continue"});
    add(at("n290"));
    add({"delete", "continue"});

    const fs::path vcd = dir_ / "pins.vcd";
    Sim sim(dir_, kPinToggle, {"--time", "1s", "--vcd", vcd.string()});
    const std::string out = run_gdb(dir_, kPinToggle, sim.port(), script);
    ASSERT_EQ(sim.wait(), kExitOk) << sim.err() << out;

    struct Expected {
        const char* first;
        const char* replayed;
        double time;
        const char* cycle;  // when replayed: with the changes made at that stop
    };
    const std::vector<Expected> passes = {{"p200", "r200", 0.200, "= 50"},
                                          {"p250", "r250", 0.250, "= 20"},
                                          {"p300", "r300", 0.300, "= 20"},
                                          {"p320", "r320", 0.320, "= 20"}};
    for (const Expected& e : passes) {
        const std::string first = section(out, e.first);
        EXPECT_NEAR(time_in(first), e.time, 0.001) << e.first << out;
        // At the same time, cycle and instruction as in the first pass.
        EXPECT_EQ(time_in(first), time_in(section(out, e.replayed))) << e.replayed;
        EXPECT_NE(section(out, e.replayed).find(first.substr(0, first.find('\n'))),
                  std::string::npos)
            << e.replayed << out;
        EXPECT_NE(section(out, e.replayed).find(e.cycle), std::string::npos) << e.replayed << out;
    }
    EXPECT_NEAR(time_in(section(out, "back")), 0.100, 0.001) << out;
    EXPECT_NE(section(out, "back").find("= 50"), std::string::npos) << "the change made there";
    EXPECT_EQ(section(out, "again"), section(out, "p200"));
    EXPECT_EQ(time_in(section(out, "n250")), time_in(section(out, "p250")));
    EXPECT_NE(section(out, "n250").find("= 40"), std::string::npos)
        << "the old future's change came back: " << section(out, "n250");
    EXPECT_NEAR(time_in(section(out, "n290")), 0.290, 0.001) << out;

    // The outputs hold each time once: the first pass up to the furthest time it reached (the
    // stop at 320 ms, before that run's edge), then the last future, every 40 ms.
    const std::vector<double> edges = pf2_edges(slurp(vcd));
    std::vector<double> expected = {0.100, 0.200, 0.250, 0.300};
    for (double t = 0.330; t < 1.0; t += 0.040) {
        expected.push_back(t);
    }
    ASSERT_EQ(edges.size(), expected.size()) << slurp(vcd).substr(0, 3000);
    for (std::size_t i = 0; i < edges.size(); ++i) {
        EXPECT_NEAR(edges[i], expected[i], 0.001) << "edge " << i;
    }
}

// Going back deep in a run starts from a checkpoint taken on the way; the state it reaches is
// the state the replay from power-on reaches (registers, SRAM, time and counts), and the run
// goes on to the same outputs. The injected log is read by every checkpoint from its own place.
// Also paced (--speed): a woken checkpoint goes on with the pacing figures of the process it
// takes over from, and the wall clock is taken afresh at each forward run.
TEST_F(GdbTest, Reverse_FromACheckpointReachesTheStateOfTheReplayFromPowerOn) {
    const fs::path frames = dir_ / "frames.log";
    std::ofstream(frames) << "(1700000000.000000) can0 123#1122334455667788\n"
                             "(1700000005.000000) can0 1A5#CAFE\n"
                             "(1700000020.000000) can0 321#01\n";
    const std::vector<std::string> common = {"--time", "40s", "--inject", frames.string()};
    const Outputs plain = plain_run(dir_, kBridge, common);

    for (const std::vector<std::string>& pacing :
         {std::vector<std::string>{}, std::vector<std::string>{"--speed", "200"}}) {
        const fs::path dir = dir_ / (pacing.empty() ? "flat" : "paced");  // its own files
        fs::create_directories(dir);
        const std::string how = pacing.empty() ? "flat out: " : "paced: ";
        std::vector<std::string> args = common;
        const auto more = output_args(dir);
        args.insert(args.end(), more.begin(), more.end());
        args.insert(args.end(), pacing.begin(), pacing.end());
        Sim sim(dir, kBridge, args);
        // Back three instructions from the task's 25th second, then to the last tick task before.
        const auto back = [&](const std::string& name) {
            const std::string sram = (dir / (name + ".sram")).string();
            return std::vector<std::string>{"reverse-stepi",
                                            "reverse-stepi",
                                            "reverse-stepi",
                                            open(name + " step"),
                                            "info registers",
                                            "monitor time",
                                            close(name + " step"),
                                            "dump binary memory " + sram + " 0x20000000 0x20008000",
                                            "break *TASK_100ms",
                                            "reverse-continue",
                                            open(name + " continue"),
                                            "info registers",
                                            "monitor time",
                                            close(name + " continue"),
                                            "delete"};
        };
        std::vector<std::string> commands = {
            "break *TASK_1000ms", "ignore 1 24",         "continue",   "delete",
            open("kept"),         "monitor checkpoints", close("kept")};
        const auto add = [&](const std::vector<std::string>& more_commands) {
            commands.insert(commands.end(), more_commands.begin(), more_commands.end());
        };
        add(back("checkpoint"));
        add({"monitor checkpoints off", "break *TASK_1000ms", "continue", "delete"});
        add(back("power-on"));
        add({"continue"});
        const std::string out = run_gdb(dir, kBridge, sim.port(), commands);
        EXPECT_EQ(sim.wait(), kExitOk) << how << sim.err() << out;
        EXPECT_NE(section(out, "kept").find(" checkpoints from "), std::string::npos) << how << out;
        for (const std::string what : {" step", " continue"}) {
            const std::string through = section(out, "checkpoint" + what);
            EXPECT_NE(through.find("instructions"), std::string::npos) << how << out;
            EXPECT_EQ(through, section(out, "power-on" + what)) << how << out;
        }
        EXPECT_NE(section(out, "checkpoint step").find("simulated time 25.000"), std::string::npos)
            << how << out;
        const std::string sram = slurp(dir / "checkpoint.sram");
        EXPECT_EQ(sram.size(), 0x8000u) << how;
        EXPECT_EQ(sram, slurp(dir / "power-on.sram")) << how;
        const Outputs debugged = gdb_outputs(dir);
        EXPECT_EQ(debugged.uart, plain.uart) << how;
        EXPECT_EQ(debugged.can_log, plain.can_log) << how;
        EXPECT_EQ(debugged.vcd, plain.vcd) << how;
    }
}

}  // namespace
}  // namespace nimbo::gdb_test
