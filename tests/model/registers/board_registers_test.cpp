// A guest program on the board: the LED by direct register writes, SW1 read after a scripted
// press, and the faults and limits of accesses the board refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plain_builder.h"
#include "sim/board/board.h"
#include "sim/cli/pin_script.h"
#include "sim/core/errors.h"
#include "sim/run/timeline.h"

namespace nimbo {
namespace {

constexpr std::uint32_t kResults = 0x20000000;

struct Edge {
    unsigned pin;
    bool level;
    SimTime time;
    bool operator==(const Edge&) const = default;
};

// Both engines serve the peripheral region through the same mapping.
class BoardRegisters : public ::testing::TestWithParam<EngineKind> {
  protected:
    ElfImage image = ElfImage::load_file(BUTTONS_IMAGE);
    EngineChoice engine{GetParam()};

    // Runs the program to `end` with SW1 pressed at `press`; the edges of port F.
    std::vector<Edge> run(Board& board, SimTime press, SimTime end) {
        std::vector<Edge> edges;
        board.chip().gpio_f.add_observer([&](const PinEvent& e) {
            edges.push_back({e.pin, e.level, e.time});
        });
        board.queue().schedule_at(press, [&] { board.chip().gpio_f.set_input(4, false); });
        board.run_until(end);
        return edges;
    }
};

TEST_P(BoardRegisters, LedAndButton_ByTheirRegisters) {
    Board board(image, engine);
    const std::vector<Edge> edges = run(board, kMillisecond, 2 * kMillisecond);
    EXPECT_EQ(board.cpu().read32(kResults), 0x1Cu);
    EXPECT_EQ(board.cpu().read32(kResults + 4), 0x0Cu);
    EXPECT_EQ(board.cpu().read32(kResults + 8), 0x600DF00Du);
    std::vector<std::pair<unsigned, bool>> order;
    for (const Edge& e : edges) {
        order.emplace_back(e.pin, e.level);
    }
    const std::vector<std::pair<unsigned, bool>> expected = {
        {1, false}, {2, false}, {3, false},  // DEN: the outputs start driving their latch, 0
        {4, true},                           // SW1's pull-up
        {1, true},  {2, true},  {3, true},  {1, false}, {4, false}, {2, false}, {3, false},
    };
    EXPECT_EQ(order, expected);
    ASSERT_EQ(edges.size(), expected.size());
    EXPECT_LT(edges[7].time, 10 * kMicrosecond);  // the LED steps run at once
    EXPECT_EQ(edges[8].time, kMillisecond);       // the press
    EXPECT_GT(edges[9].time, kMillisecond);       // seen by the poll loop soon after
    EXPECT_LT(edges[9].time, kMillisecond + kMicrosecond);
}

TEST_P(BoardRegisters, PollLoops_TakeTheSameTimeWithAndWithoutIdleFastForward) {
    Board fast(image, engine);
    Board slow(image, engine);
    slow.cpu().set_idle_skip(false);
    const auto a = run(fast, kMillisecond, 2 * kMillisecond);
    const auto b = run(slow, kMillisecond, 2 * kMillisecond);
    EXPECT_EQ(a, b);
    EXPECT_EQ(fast.cpu().instructions(), slow.cpu().instructions());
}

TEST_P(BoardRegisters, RefusedAccesses_AFaultOrALimitThatNamesThem) {
    {
        Board board(image, engine);
        board.cpu().set_reg(15, image.address_of("read_gated"));
        EXPECT_EQ(board.run_until(kMillisecond), Cpu::Stop::kHalted);
        const std::string m = board.cpu().halt()->message();
        EXPECT_EQ(board.cpu().halt()->handler, "FaultISR");
        EXPECT_NE(m.find("a bus fault: read of GPIO port E at 0x400243FC, whose clock is off"),
                  std::string::npos)
            << m;
    }
    {
        Board board(image, engine);
        board.cpu().set_reg(15, image.address_of("read_i2c"));
        try {
            board.run_until(kMillisecond);
            ADD_FAILURE() << "the run went on";
        } catch (const EmulatorLimit& e) {
            EXPECT_NE(std::string(e.what()).find("read of I2C0 at 0x40020004"), std::string::npos)
                << e.what();
        }
    }
}

// A scripted press is an input of the run: a replay after going back gives it again.
TEST(ScriptedPins, APressIsGivenAtItsTime_AndAgainInAReplay) {
    const ElfImage image = ElfImage::load_file(BUTTONS_IMAGE);
    test_support::PlainBuilder builder(image);
    run::Timeline timeline(builder, 2 * kMillisecond);
    timeline.script(cli::parse_pins("SW1=0@1ms, SW1=1@1500us"));
    std::vector<std::pair<bool, SimTime>> sw1;
    const auto watch = [&] {
        timeline.board().chip().gpio_f.add_observer([&](const PinEvent& e) {
            if (e.pin == 4) {
                sw1.emplace_back(e.level, e.time);
            }
        });
    };
    watch();
    timeline.add_breakpoint(image.address_of("done"));
    ASSERT_EQ(timeline.forward(false).kind, run::Stop::Kind::kBreakpoint);
    EXPECT_EQ(timeline.board().cpu().read32(kResults + 4), 0x0Cu);
    ASSERT_EQ(timeline.reverse_step().kind, run::Stop::Kind::kStep);  // a replay from reset
    EXPECT_GE(builder.built(), 2);
    watch();
    timeline.remove_breakpoint(image.address_of("done"));
    EXPECT_EQ(timeline.forward(false).kind, run::Stop::Kind::kEnd);
    EXPECT_EQ(timeline.board().cpu().read32(kResults + 4), 0x0Cu);
    ASSERT_GE(sw1.size(), 2u);
    EXPECT_EQ(sw1.back().first, true);  // released: the pull-up again
    EXPECT_GE(sw1.back().second, 1500 * kMicrosecond);
    EXPECT_LT(sw1.back().second, 1501 * kMicrosecond);
}

TEST(ScriptedPins, BadEntries_AreRefusedNamingThem) {
    const std::pair<const char*, const char*> cases[] = {
        {"PF4=0", "no = and @"},
        {"PG1=0@1s", "no pin 'PG1'"},
        {"PF8=0@1s", "no pin 'PF8'"},
        {"PF4=2@1s", "no level '2'"},
        {"PF4=0@soon", "bad duration 'soon'"},
        {"PF4=0@1s,,PF4=1@2s", "empty pin input"},
    };
    for (const auto& [text, expected] : cases) {
        try {
            cli::parse_pins(text);
            ADD_FAILURE() << text << " was accepted";
        } catch (const InputError& e) {
            EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
        }
    }
    const auto pins = cli::parse_pins("PA0=1@0,SW2=0@2ms,PB3=z@1s");
    ASSERT_EQ(pins.size(), 3u);
    EXPECT_EQ(pins[1].time, 2 * kMillisecond);
    const auto& sw2 = std::get<run::PinLevel>(pins[1].what);
    EXPECT_EQ(sw2.port, 'F');
    EXPECT_EQ(sw2.pin, 0u);
    EXPECT_EQ(sw2.level, false);
    EXPECT_FALSE(std::get<run::PinLevel>(pins[2].what).level.has_value());
}

INSTANTIATE_TEST_SUITE_P(Engines, BoardRegisters,
                         ::testing::Values(EngineKind::kUnicorn, EngineKind::kInterpreter),
                         [](const auto& info) { return std::string(engine_name(info.param)); });

}  // namespace
}  // namespace nimbo
