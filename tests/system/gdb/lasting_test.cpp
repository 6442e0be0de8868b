// A debugging session that lasts, with gdb-multiarch in batch mode: the end of --time is a stop to
// look back from, a detached board waits for the next debugger, a second one is told it must wait,
// and `run` of extended-remote starts the board again from power-on after `kill`.
#include "sim/core/errors.h"
#include "tests/system/gdb/gdb_fixture.h"
#include "tests/system/gdb/plain_board.h"

namespace nimbo::gdb_test {
namespace {

using test_support::slurp;

TEST_F(GdbTest, EndOfTime_IsAStopToGoBackFrom_ThenDetachEndsTheRunWithItsOutputs) {
    // The last run of the 100 ms task before the end at 1 s is its ninth.
    PlainBoard plain(kPinToggle);
    Point last;
    for (int i = 0; i < 9; ++i) {
        last = plain.run_to("TASK_100ms");
        plain.step();
    }
    const fs::path vcd = dir_ / "plain.vcd";
    const auto r = test_support::run_captured(
        NIMBO_SIM, {"--time", "1s", "--vcd", vcd.string(), kPinToggle}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;

    const fs::path debugged = dir_ / "gdb.vcd";
    Sim sim(dir_, kPinToggle, {"--time", "1s", "--vcd", debugged.string()});
    const std::string out =
        run_gdb(dir_, kPinToggle, sim.port(),
                {"continue", "monitor time", "monitor why", "break TASK_100ms", "reverse-continue",
                 "monitor time", "delete", "continue", "monitor time", "detach"});
    EXPECT_EQ(sim.wait(), kExitOk) << sim.err() << out;
    EXPECT_EQ(out.find("exited"), std::string::npos) << "the end is not the program's exit\n"
                                                     << out;
    const auto end = out.find("No more reverse-execution history.");
    ASSERT_NE(end, std::string::npos) << out;
    EXPECT_NE(out.find("simulated time 1.000000000 s", end), std::string::npos) << out;
    EXPECT_NE(out.find("at the end of the run's time"), std::string::npos) << out;
    const auto back = out.find("Breakpoint 1, TASK_100ms", end);
    ASSERT_NE(back, std::string::npos) << out;
    EXPECT_NE(out.find(monitor_time(last), back), std::string::npos) << out;
    EXPECT_NE(out.find("simulated time 1.000000000 s", back), std::string::npos)
        << "forwards to the end again\n"
        << out;
    EXPECT_EQ(slurp(debugged), slurp(vcd)) << "the outputs are whole, each time written once";
}

TEST_F(GdbTest, Detach_TheNextDebuggerFindsTheBoardWhereItWas_ASecondOneIsToldToWait) {
    // No --time: the session lasts until the debugger ends it.
    Sim sim(dir_, kPinToggle, {});
    const std::string first =
        run_gdb(dir_, kPinToggle, sim.port(),
                {"break TASK_1000ms", "continue", "monitor time", "delete", "detach"});
    const Point task = PlainBoard(kPinToggle).run_to("TASK_1000ms");
    ASSERT_NE(first.find(monitor_time(task)), std::string::npos) << sim.err() << first;

    // While the next one is attached, a third is refused in the protocol: GDB shows why.
    const fs::path third = dir_ / "third.txt";
    const std::string next =
        run_gdb(dir_, kPinToggle, sim.port(),
                {"monitor time",
                 "shell timeout 60 gdb-multiarch -batch -nx -ex 'target remote 127.0.0.1:" +
                     std::to_string(sim.port()) + "' > " + third.string() + " 2>&1",
                 "break TASK_1000ms", "continue", "monitor time", "kill"});
    EXPECT_EQ(sim.wait(), kExitDebugger) << sim.err() << next;
    EXPECT_EQ(next.find(monitor_time(task)), next.find("simulated time")) << next;
    EXPECT_NE(next.find("simulated time 2.000006"), std::string::npos) << "a second later\n"
                                                                       << next;
    EXPECT_NE(slurp(third).find("E.another debugger is attached"), std::string::npos)
        << slurp(third);
}

TEST_F(GdbTest, ExtendedRemote_RunAfterKill_StartsTheBoardAgainFromPowerOn) {
    const Point task = PlainBoard(kPinToggle).run_to("TASK_1000ms");
    Sim sim(dir_, kPinToggle, {"--time", "3s"});
    const std::string out = run_gdb(dir_, kPinToggle, sim.port(),
                                    {"break TASK_1000ms", "continue", "continue", "monitor time",
                                     "kill", "run", "monitor time", "kill"},
                                    "extended-remote");
    EXPECT_EQ(sim.wait(), kExitDebugger) << sim.err() << out;
    const auto killed = out.find("killed]");
    ASSERT_NE(killed, std::string::npos) << out;
    EXPECT_NE(out.rfind("simulated time 2.000006", killed), std::string::npos) << out;
    EXPECT_NE(out.find(monitor_time(task), killed), std::string::npos) << "from power-on\n" << out;
}

}  // namespace
}  // namespace nimbo::gdb_test
