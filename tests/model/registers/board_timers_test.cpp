// A guest program on the board's timer, watchdog and button interrupts: handler entries timed in
// clocks, the watchdog's reset of the board, and an access through the peripheral bit-band alias
// where no peripheral answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plain_builder.h"
#include "sim/board/board.h"
#include "sim/gdb/timeline_target.h"
#include "sim/run/timeline.h"

namespace nimbo {
namespace {

constexpr std::uint32_t kResults = 0x20000000;
constexpr unsigned kTimer0A = 16 + 19, kWatchdog = 16 + 18, kPortF = 16 + 30;

class Entries final : public CpuListener {
  public:
    void exception_entered(unsigned number, SimTime time) override {
        entered.push_back({number, time});
    }
    struct Entry {
        unsigned number;
        SimTime time;
    };
    std::vector<Entry> entered;
    std::vector<SimTime> of(unsigned number) const {
        std::vector<SimTime> times;
        for (const Entry& e : entered) {
            if (e.number == number) {
                times.push_back(e.time);
            }
        }
        return times;
    }
};

class BoardTimers : public ::testing::TestWithParam<EngineKind> {
  protected:
    ElfImage image = ElfImage::load_file(TIMERS_IMAGE);
    EngineChoice engine{GetParam()};
    Entries entries;
};

constexpr SimTime kClock = 62500;  // PIOSC, 16 MHz

TEST_P(BoardTimers, Timer0A_EntersItsHandlerEvery16000Clocks_WithAndWithoutIdleFastForward) {
    std::vector<SimTime> runs[2];
    for (const bool skip : {true, false}) {
        Entries seen;
        Board board(image, engine);
        board.cpu().set_idle_skip(skip);
        board.cpu().add_listener(&seen);
        board.run_until(10 * kMillisecond + 100 * kMicrosecond);
        EXPECT_EQ(board.cpu().read32(kResults), 10u);
        runs[skip ? 0 : 1] = seen.of(kTimer0A);
    }
    EXPECT_EQ(runs[0], runs[1]);
    const std::vector<SimTime>& t = runs[0];
    ASSERT_EQ(t.size(), 10u);
    for (std::size_t i = 1; i < t.size(); ++i) {
        EXPECT_EQ(t[i] - t[i - 1], 16000 * kClock) << "between entries " << i - 1 << " and " << i;
    }
}

TEST_P(BoardTimers, Sw1Press_EntersPortFsHandlerOnce) {
    Board board(image, engine);
    board.cpu().add_listener(&entries);
    board.queue().schedule_at(2500 * kMicrosecond,
                              [&] { board.chip().gpio_f.set_input(4, false); });
    board.queue().schedule_at(3500 * kMicrosecond, [&] { board.chip().gpio_f.set_input(4, true); });
    board.run_until(5 * kMillisecond);
    EXPECT_EQ(board.cpu().read32(kResults + 4), 1u);
    const auto t = entries.of(kPortF);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_GE(t[0], 2500 * kMicrosecond);
    EXPECT_LT(t[0], 2500 * kMicrosecond + kMicrosecond);
}

TEST_P(BoardTimers, WatchdogsSecondTimeout_ResetsTheBoard_WhichStartsAgainAndKeepsTime) {
    Board board(image, engine);
    board.cpu().add_listener(&entries);
    board.cpu().set_reg(15, image.address_of("watchdog"));
    board.run_until(3 * kMillisecond);
    EXPECT_EQ(board.cpu().read32(kResults + 8), 0x02u);  // RESC: power-on
    // The handler does not clear the interrupt: its line stays asserted, it runs again and again.
    EXPECT_GT(board.cpu().read32(kResults + 12), 1u);
    board.run_until(4100 * kMicrosecond);
    EXPECT_EQ(board.cpu().read32(kResults + 8), 0x0Au);  // power-on and Watchdog0
    EXPECT_EQ(board.cpu().read32(kResults + 12), 0u);    // started again
    EXPECT_GE(board.now(), 4 * kMillisecond);
    const auto watchdog = entries.of(kWatchdog);
    ASSERT_FALSE(watchdog.empty());
    EXPECT_GE(watchdog.front(), 2 * kMillisecond - kClock);  // LOAD 31999 after the start
    EXPECT_LT(watchdog.back(), 4 * kMillisecond + 2 * kMicrosecond);
    // After the reset the timer starts again from its set-up, the watchdog stays off.
    board.run_until(12 * kMillisecond);
    EXPECT_EQ(board.cpu().read32(kResults), 7u);
    EXPECT_EQ(entries.of(kWatchdog).size(), watchdog.size());
}

TEST_P(BoardTimers, SysResetReq_ResetsTheBoardAtOnce_WithSoftwareInRESC) {
    Board board(image, engine);
    board.cpu().set_reg(15, image.address_of("sysresetreq"));
    board.run_until(kMicrosecond);
    EXPECT_EQ(board.cpu().read32(kResults + 8), 0x12u);  // power-on and software
    EXPECT_EQ(board.cpu().read32(kResults + 12), 0u);    // nothing ran after the write
    board.run_until(kMillisecond + 500 * kMicrosecond);
    EXPECT_EQ(board.cpu().read32(kResults), 1u);  // the program runs from its reset vector
}

TEST_P(BoardTimers, BitBandAliasWhereNoPeripheralAnswers_IsABusFault) {
    Board board(image, engine);
    board.cpu().set_reg(15, image.address_of("bit_band_nowhere"));
    EXPECT_EQ(board.run_until(kMillisecond), Cpu::Stop::kHalted);
    EXPECT_EQ(board.cpu().halt()->handler, "FaultISR");
    const std::string m = board.cpu().halt()->message();
    EXPECT_NE(m.find("read of the bit-band alias 0x42040000 (0x40002000), where no peripheral"),
              std::string::npos)
        << m;
}

// The debugger's `monitor pin`: the press reaches the handler, and a replay after going back
// gives it again at its time.
TEST(MonitorPin, APressIsAnInputOfTheRun_GoingBackReplaysIt) {
    const ElfImage image = ElfImage::load_file(TIMERS_IMAGE);
    test_support::PlainBuilder builder(image);
    run::Timeline timeline(builder, 20 * kMillisecond);
    gdb::TimelineTarget target(timeline);
    timeline.add_breakpoint(image.address_of("idle"));
    ASSERT_EQ(timeline.forward(false).kind, run::Stop::Kind::kBreakpoint);
    timeline.remove_breakpoint(image.address_of("idle"));
    const std::pair<const char*, const char*> refused[] = {
        {"pin PG1 0", "monitor pin: no pin 'PG1' (PA0-PF7, SW1, SW2)"},
        {"pin SW1 2", "monitor pin: no level '2'"},
        {"pin SW1", "monitor pin PIN LEVEL"},
    };
    for (const auto& [command, expected] : refused) {
        EXPECT_EQ(target.monitor(command).value_or("").rfind(expected, 0), 0u)
            << target.monitor(command).value_or("");
    }
    const SimTime pressed = timeline.board().now();
    const std::string said = target.monitor("pin SW1 0").value_or("");
    EXPECT_EQ(said.rfind("SW1 (PF4) driven low at ", 0), 0u) << said;
    timeline.add_breakpoint(image.address_of("portf_isr"));
    ASSERT_EQ(timeline.forward(false).kind, run::Stop::Kind::kBreakpoint);
    const SimTime entered = timeline.board().now();
    EXPECT_GE(entered, pressed);
    EXPECT_LT(entered, pressed + kMicrosecond);
    ASSERT_EQ(timeline.reverse_step().kind, run::Stop::Kind::kStep);  // a replay from reset
    ASSERT_EQ(timeline.forward(false).kind, run::Stop::Kind::kBreakpoint);
    EXPECT_EQ(timeline.board().now(), entered);
    EXPECT_GE(builder.built(), 2);
    EXPECT_FALSE(timeline.board().chip().gpio_f.level(4));  // still pressed
}

INSTANTIATE_TEST_SUITE_P(Engines, BoardTimers,
                         ::testing::Values(EngineKind::kUnicorn, EngineKind::kInterpreter),
                         [](const auto& info) { return std::string(engine_name(info.param)); });

}  // namespace
}  // namespace nimbo
