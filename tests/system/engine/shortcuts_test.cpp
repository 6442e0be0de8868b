// Every shortcut of the board's core gives exactly the run without it, and both engines give the
// same run: idle fast-forward, ROM calls served inside the engine's run, counting through
// Unicorn's public API (what an engine update falls back to), and the interpreter instead of
// Unicorn. Compared: pin edges, UART bytes, the CAN log, every exception entry and return with its
// time, the instruction count, registers and SRAM, on both images, also when a breakpoint, a
// watchpoint and a code hook are added after code ran.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/board/can_half.h"
#include "tests/support/firmware_image.h"

namespace nimbo {
namespace {

namespace fs = std::filesystem;

struct Config {
    const char* name;
    bool fast_forward;
    EngineChoice engine;
    std::size_t reference;  // the config whose run this one must give
};

class ExceptionLog final : public CpuListener {
  public:
    void exception_entered(unsigned n, SimTime t) override { log.push_back({n, t}); }
    void exception_returned(unsigned n, SimTime t) override { log.push_back({100 + n, t}); }
    std::vector<std::pair<unsigned, SimTime>> log;
};

struct Outcome {
    std::vector<PinEvent> pins;
    std::vector<UartByte> uart;
    std::string can_log;
    std::vector<std::pair<unsigned, SimTime>> exceptions;
    std::vector<std::uint64_t> breakpoint_stops;  // instruction counts
    std::vector<std::uint64_t> hook_calls;        // instruction counts
    std::vector<std::uint64_t> watch_stops;       // instruction counts
    std::vector<std::uint32_t> watch_pcs;
    std::uint64_t instructions = 0;
    SimTime time = 0;
    std::vector<std::uint32_t> regs;
    std::vector<std::uint8_t> sram;
    std::uint64_t skipped = 0;
};

// Runs `image` to `hooks_at`, then with a breakpoint at Schedule (its first three stops), a
// watchpoint on the writes of the tick count (its first three stops) and a code hook at
// ActivateTask to `end`, which lies between two ticks.
Outcome run(const fs::path& image, const Config& c, SimTime hooks_at, SimTime end) {
    Board board(image.string(), c.engine);
    board.cpu().set_idle_skip(c.fast_forward);
    CanHalf& can = board.add_part<CanHalf>();
    std::ostringstream can_log;
    can.log_frames(can_log);
    Outcome r;
    board.add_pin_observer([&](const PinEvent& e) { r.pins.push_back(e); });
    board.chip().uart0.add_tx_observer([&](const UartByte& b) { r.uart.push_back(b); });
    ExceptionLog exceptions;
    board.cpu().add_listener(&exceptions);

    EXPECT_EQ(board.run_until(hooks_at), Cpu::Stop::kTime);
    const std::uint32_t schedule = board.image().address_of("Schedule");
    board.cpu().add_breakpoint(schedule);
    const std::uint32_t ticks = board.image().address_of("_ZL5ticks");
    board.cpu().add_watchpoint(ticks, 2, Cpu::WatchKind::kWrite);
    board.cpu().add_code_hook(board.image().address_of("ActivateTask"),
                              [&] { r.hook_calls.push_back(board.cpu().instructions()); });
    Cpu::Stop stop;
    while ((stop = board.run_until(end)) == Cpu::Stop::kBreakpoint ||
           stop == Cpu::Stop::kWatchpoint) {
        if (stop == Cpu::Stop::kWatchpoint) {
            r.watch_stops.push_back(board.cpu().instructions());
            r.watch_pcs.push_back(board.cpu().watch_hit()->pc);
            if (r.watch_stops.size() == 3) {
                board.cpu().remove_watchpoint(ticks, 2, Cpu::WatchKind::kWrite);
            }
            continue;
        }
        r.breakpoint_stops.push_back(board.cpu().instructions());
        if (r.breakpoint_stops.size() == 3) {
            board.cpu().remove_breakpoint(schedule);
        }
    }
    EXPECT_EQ(stop, Cpu::Stop::kTime);

    r.can_log = can_log.str();
    r.exceptions = exceptions.log;
    r.instructions = board.cpu().instructions();
    r.time = board.now();
    for (unsigned i = 0; i <= 16; ++i) {
        r.regs.push_back(board.cpu().reg(i));
    }
    r.sram = board.cpu().sram();
    r.skipped = board.cpu().idle_skipped();
    EXPECT_EQ(board.cpu().public_counting(), c.engine.counting == Engine::Counting::kPublic);
    return r;
}

struct Image {
    const char* file;
    SimTime hooks_at;
    SimTime end;
};

class Shortcuts : public ::testing::TestWithParam<Image> {};

TEST_P(Shortcuts, EveryShortcutGivesTheRunWithoutIt) {
    const fs::path image = fs::path(NIMBO_ARM_FIRMWARE_DIR) / GetParam().file;
    ASSERT_TRUE(test_support::image_built(image));
    constexpr auto kUnicorn = EngineKind::kUnicorn;
    constexpr auto kInterpreter = EngineKind::kInterpreter;
    constexpr auto kAuto = Engine::Counting::kAuto;
    constexpr auto kPublic = Engine::Counting::kPublic;
    constexpr auto kUnicornRules = ItRules::kUnicorn;
    // Unicorn runs IT blocks whole (engine.h): the interpreter by the same rules gives its runs
    // exactly; by the architecture's, its own reference.
    const std::vector<Config> configs = {
        {"every instruction in the engine", false, {kUnicorn, kAuto}, 0},
        {"fast-forward", true, {kUnicorn, kAuto}, 0},
        {"public counting", false, {kUnicorn, kPublic}, 0},
        {"public counting and fast-forward", true, {kUnicorn, kPublic}, 0},
        {"interpreter by Unicorn's IT rules", false, {kInterpreter, kAuto, kUnicornRules}, 0},
        {"the same and fast-forward", true, {kInterpreter, kAuto, kUnicornRules}, 0},
        {"interpreter", false, {kInterpreter, kAuto}, 6},
        {"interpreter and fast-forward", true, {kInterpreter, kAuto}, 6},
    };
    std::vector<Outcome> outcomes;
    outcomes.reserve(configs.size());  // references into it stay valid
    for (const Config& c : configs) {
        SCOPED_TRACE(c.name);
        outcomes.push_back(run(image, c, GetParam().hooks_at, GetParam().end));
        const Outcome& r = outcomes.back();
        const Outcome& reference = outcomes[c.reference];
        if (&r == &reference) {
            EXPECT_EQ(reference.skipped, 0u);
            EXPECT_EQ(reference.breakpoint_stops.size(), 3u);  // the breakpoint applies to code
            EXPECT_FALSE(reference.hook_calls.empty());        // that ran, and so does the hook
            EXPECT_EQ(reference.watch_stops.size(), 3u);       // and the watchpoint
            EXPECT_FALSE(reference.pins.empty());
            continue;
        }
        if (c.fast_forward) {
            EXPECT_GT(r.skipped, r.instructions / 3);  // half the run has the hook: no shortcuts
        }
        EXPECT_EQ(r.instructions, reference.instructions);
        EXPECT_EQ(r.time, reference.time);
        EXPECT_TRUE(r.exceptions == reference.exceptions);
        EXPECT_EQ(r.breakpoint_stops, reference.breakpoint_stops);
        EXPECT_EQ(r.hook_calls, reference.hook_calls);
        EXPECT_EQ(r.watch_stops, reference.watch_stops);
        EXPECT_EQ(r.watch_pcs, reference.watch_pcs);
        EXPECT_TRUE(r.pins == reference.pins);
        EXPECT_TRUE(r.uart == reference.uart);
        EXPECT_EQ(r.can_log, reference.can_log);
        EXPECT_EQ(r.regs, reference.regs);
        EXPECT_TRUE(r.sram == reference.sram);
    }
}

INSTANTIATE_TEST_SUITE_P(
    BothImages, Shortcuts,
    ::testing::Values(Image{"NimboOS_Example/NimboOS_Example.elf", 1050 * kMillisecond,
                            2100 * kMillisecond + 333 * kMicrosecond},
                      Image{"NimboCANBp_Example/NimboCANBp_Example.elf", 1050 * kMillisecond,
                            2100 * kMillisecond + 333 * kMicrosecond}),
    [](const ::testing::TestParamInfo<Image>& info) {
        return info.index == 0 ? std::string("PinToggle") : std::string("CanBridge");
    });

}  // namespace
}  // namespace nimbo
