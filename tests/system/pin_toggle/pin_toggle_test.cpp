// NimboOS_Example, the unchanged ARM image, on the emulated board: the pins it toggles and when,
// the memory the start-up prepares, the background loop and a fault that stops it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/trace/pin_trace.h"
#include "tests/support/firmware_image.h"

namespace nimbo {
namespace {

// Each edge follows its tick by the tick handler and one pass of the background loop: measured
// at 1.5 to 2.2 us at 80 MHz. The bound leaves room for code changes without hiding a late task.
constexpr SimTime kEdgeBound = 10 * kMicrosecond;
constexpr std::uint32_t kPortF = 0x40025000;
constexpr std::uint32_t kGpioGroup = 0x01000020;
constexpr std::uint32_t kPinWriteSlot = 0;

class PinToggleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test_support::image_built(PIN_TOGGLE_IMAGE));
        board_ = std::make_unique<Board>(std::string(PIN_TOGGLE_IMAGE));
        edges_ = std::make_unique<PinEdgeLog>(board_->gpio_ports());
    }

    Cpu& cpu() { return board_->cpu(); }
    std::uint32_t sym(const std::string& name) {
        return test_support::source_symbol(board_->image(), name).value;
    }

    // Runs to the entry of `function` and returns the time it was reached.
    SimTime run_to(const std::string& function) {
        cpu().add_breakpoint(sym(function));
        const Cpu::Stop stop = board_->run_until(kSecond);
        cpu().remove_breakpoint(sym(function));
        EXPECT_EQ(stop, Cpu::Stop::kBreakpoint) << "never reached " << function;
        return board_->now();
    }

    // ROM_GPIOPinWrite calls as the firmware makes them: (mask, value) on port F.
    void record_pin_writes() {
        cpu().set_rom_handler([this](const RomCall& call) {
            if (call.group == kGpioGroup && call.slot == kPinWriteSlot) {
                EXPECT_EQ(call.args[0], kPortF);
                writes_.push_back({call.args[1] & 0xFF, call.args[2] & 0xFF});
            }
            return board_->rom().call(call, cpu());
        });
    }

    std::unique_ptr<Board> board_;
    std::unique_ptr<PinEdgeLog> edges_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> writes_;
};

TEST_F(PinToggleTest, Pins_ToggleOnTheirTicksCountedFromNimboOsInit) {
    const SimTime t0 = run_to("NimboOS_Init");
    board_->run_until(t0 + 4050 * kMillisecond);

    struct Pin {
        unsigned pin;
        SimTime period;
        std::size_t edges;
    };
    SimTime worst = 0;
    for (const Pin& p : {Pin{2, 100 * kMillisecond, 40}, Pin{1, 1000 * kMillisecond, 4}}) {
        SCOPED_TRACE(p.pin);
        const auto edges = edges_->of('F', p.pin);
        ASSERT_EQ(edges.size(), p.edges);
        for (std::size_t k = 0; k < edges.size(); ++k) {
            const SimTime tick = t0 + (k + 1) * p.period;
            EXPECT_EQ(edges[k].level, k % 2 == 0) << "edge " << k;  // high first, then alternating
            EXPECT_GE(edges[k].time, tick) << "edge " << k << " early";
            EXPECT_LE(edges[k].time, tick + kEdgeBound) << "edge " << k << " late";
            worst = std::max(worst, edges[k].time - tick);
        }
    }
    RecordProperty("worst_edge_latency_ns", std::to_string(worst / kNanosecond));
    // Nothing else on any port changes its level.
    for (const auto& e : edges_->edges()) {
        EXPECT_TRUE(e.port == 'F' && (e.pin == 1 || e.pin == 2))
            << "P" << e.port << e.pin << " moved at " << format_time(e.time);
    }
}

TEST_F(PinToggleTest, Pins_AtWholeSecondsPf2ChangesBeforePf1) {
    board_->run_until(3100 * kMillisecond);
    const auto pf1 = edges_->of('F', 1);
    const auto pf2 = edges_->of('F', 2);
    ASSERT_EQ(pf1.size(), 3u);
    for (const auto& e1 : pf1) {
        const auto same_tick = std::find_if(pf2.begin(), pf2.end(), [&](const PinEdge& e2) {
            return e2.time <= e1.time && e1.time - e2.time < kEdgeBound;
        });
        ASSERT_NE(same_tick, pf2.end())
            << "no PF2 edge just before PF1 at " << format_time(e1.time);
        EXPECT_LT(same_tick->time, e1.time);
        EXPECT_FALSE(same_tick->level);  // every PF1 edge falls on a tick at which PF2 falls
    }
}

TEST_F(PinToggleTest, PinWrites_FirstIsFfThenAlternateWithNoOtherValue) {
    record_pin_writes();
    board_->run_until(2550 * kMillisecond);
    for (std::uint32_t mask : {0x04u, 0x02u}) {
        SCOPED_TRACE(mask);
        std::vector<std::uint32_t> values;
        for (const auto& [m, v] : writes_) {
            EXPECT_TRUE(m == 0x04 || m == 0x02) << "mask " << m;
            if (m == mask) {
                values.push_back(v);
            }
        }
        ASSERT_EQ(values.size(), mask == 0x04 ? 25u : 2u);
        for (std::size_t i = 0; i < values.size(); ++i) {
            EXPECT_EQ(values[i], i % 2 == 0 ? 0xFFu : 0x00u) << "write " << i;
        }
    }
}

TEST_F(PinToggleTest, StartUp_AtMainEveryVariableHoldsItsInitialValue) {
    run_to("main");
    const ElfImage& image = board_->image();
    const auto* data = image.section(".data");
    const auto* bss = image.section(".bss");
    ASSERT_NE(data, nullptr);
    ASSERT_NE(bss, nullptr);
    ASSERT_GT(data->size, 0u);
    for (std::uint32_t i = 0; i < data->size; ++i) {
        EXPECT_EQ(cpu().read8(data->address + i), data->bytes[i]) << ".data + " << i;
    }
    for (std::uint32_t i = 0; i < bss->size; ++i) {
        EXPECT_EQ(cpu().read8(bss->address + i), 0u) << ".bss + " << i;
    }
    // Read through the symbols as well: the tables and the kernel state of the image.
    EXPECT_EQ(cpu().read16(sym("Alarms")), 100u);           // alarm 0 increment
    EXPECT_EQ(cpu().read16(sym("Alarms") + 6 + 2), 1000u);  // alarm 1 cycle
    EXPECT_EQ(cpu().read8(sym("Is_New_Task_Activited")), 1u);
    EXPECT_EQ(cpu().read16(sym("ticks")), 0u);
    EXPECT_EQ(cpu().cpacr() & 0x00F00000u, 0x00F00000u);  // full access to the FPU
    EXPECT_EQ(cpu().reg(13) & 7u, 0u);
}

TEST_F(PinToggleTest, BackgroundLoop_CallsScheduleOncePerActivationAndRunsEveryTask) {
    std::vector<SimTime> schedule_calls;
    std::vector<SimTime> task_runs;
    cpu().add_code_hook(sym("Schedule"), [&] { schedule_calls.push_back(cpu().now()); });
    cpu().add_code_hook(sym("TASK_100ms"), [&] { task_runs.push_back(cpu().now()); });
    const SimTime t0 = run_to("NimboOS_Init");
    board_->run_until(t0 + 10 * kSecond + 50 * kMillisecond);

    // The first pass calls Schedule because the flag starts set; with every task suspended no
    // other pass calls it until the first activation at tick 100.
    ASSERT_FALSE(schedule_calls.empty());
    EXPECT_LT(schedule_calls[0], t0 + kMillisecond);
    ASSERT_EQ(schedule_calls.size(), 1u + 100u);
    for (std::size_t k = 1; k < schedule_calls.size(); ++k) {
        const SimTime tick = t0 + k * 100 * kMillisecond;
        EXPECT_GE(schedule_calls[k], tick) << "call " << k;
        EXPECT_LE(schedule_calls[k], tick + kEdgeBound) << "call " << k;
    }
    // TASK_100ms ran on each of the 100 activations: none lost.
    ASSERT_EQ(task_runs.size(), 100u);
    for (std::size_t k = 0; k < task_runs.size(); ++k) {
        EXPECT_GE(task_runs[k], t0 + (k + 1) * 100 * kMillisecond);
        EXPECT_LE(task_runs[k], t0 + (k + 1) * 100 * kMillisecond + kEdgeBound);
    }
}

TEST_F(PinToggleTest, Fault_InTask_HaltsInFaultIsrAndNoAlarmAdvancesAfterwards) {
    board_->run_until(1050 * kMillisecond);
    cpu().add_breakpoint(sym("TASK_100ms"));
    ASSERT_EQ(board_->run_until(2 * kSecond), Cpu::Stop::kBreakpoint);
    cpu().remove_breakpoint(sym("TASK_100ms"));
    const SimTime fault_time = board_->now();
    cpu().force_fault("a bus error injected at TASK_100ms");

    ASSERT_EQ(board_->run_until(2 * kSecond), Cpu::Stop::kHalted);
    const Halt& halt = *cpu().halt();
    EXPECT_EQ(halt.handler, "FaultISR");
    EXPECT_EQ(halt.time, fault_time);
    EXPECT_NE(halt.message().find("FaultISR at 1.100"), std::string::npos) << halt.message();

    auto alarms = [&] {
        std::vector<std::uint16_t> v;
        for (unsigned i = 0; i < 2; ++i) {
            v.push_back(cpu().read16(sym("Alarms") + 6 * i));
        }
        v.push_back(cpu().read16(sym("ticks")));
        return v;
    };
    const auto before = alarms();
    const std::size_t edges_before = edges_->edges().size();
    const std::uint64_t ticks_before = board_->stats().systick_entries;
    EXPECT_EQ(board_->run_until(2500 * kMillisecond, false), Cpu::Stop::kTime);
    EXPECT_EQ(board_->now(), 2500 * kMillisecond);
    EXPECT_EQ(alarms(), before);
    EXPECT_EQ(edges_->edges().size(), edges_before);
    EXPECT_EQ(board_->stats().systick_entries, ticks_before);
}

TEST_F(PinToggleTest, Stats_CountTicksHandlerTimeAndStackUse) {
    const SimTime t0 = run_to("NimboOS_Init");
    board_->run_until(t0 + 500 * kMillisecond + 100 * kMicrosecond);
    const BoardStats s = board_->stats();
    EXPECT_EQ(s.systick_entries, 500u);
    EXPECT_GT(s.systick_max, 0u);
    EXPECT_LT(s.systick_max, 10 * kMicrosecond);
    EXPECT_GE(s.systick_total, 500 * (s.systick_max / 2));
    EXPECT_EQ(s.cycles, s.instructions);
    EXPECT_EQ(s.stack_base, 0x20000000u);
    EXPECT_EQ(s.stack_size, 512u);
    // main's frame, a task, ROM calls and a tick on top: some of the stack, never all of it.
    EXPECT_GE(s.stack_high_water, 32u);  // at least one exception frame
    EXPECT_LT(s.stack_high_water, 512u);
}

TEST(PinToggleIdleSkip, SkippingTheIdleLoop_GivesExactlyTheRunWithoutIt) {
    ASSERT_TRUE(test_support::image_built(PIN_TOGGLE_IMAGE));
    struct Run {
        std::vector<PinEdge> edges;
        std::vector<std::uint32_t> regs;
        BoardStats stats;
        std::uint64_t skipped;
        std::vector<std::uint8_t> sram;
    };
    auto run = [](bool skip) {
        Board board{std::string(PIN_TOGGLE_IMAGE)};
        board.cpu().set_idle_skip(skip);
        PinEdgeLog edges(board.gpio_ports());
        // End between two ticks, in the middle of the background loop.
        board.run_until(2 * kSecond + 123457 * kNanosecond);
        Run r{edges.edges(), {}, board.stats(), board.cpu().idle_skipped(), board.cpu().sram()};
        for (unsigned i = 0; i <= 16; ++i) {
            r.regs.push_back(board.cpu().reg(i));
        }
        return r;
    };
    const Run plain = run(false);
    const Run skipped = run(true);
    EXPECT_EQ(plain.skipped, 0u);
    EXPECT_GT(skipped.skipped, skipped.stats.instructions * 9 / 10);
    EXPECT_EQ(skipped.stats.instructions, plain.stats.instructions);
    EXPECT_EQ(skipped.stats.cycles, plain.stats.cycles);
    EXPECT_EQ(skipped.stats.systick_entries, plain.stats.systick_entries);
    EXPECT_EQ(skipped.stats.systick_total, plain.stats.systick_total);
    EXPECT_EQ(skipped.regs, plain.regs);
    EXPECT_TRUE(skipped.sram == plain.sram);
    ASSERT_EQ(skipped.edges.size(), plain.edges.size());
    for (std::size_t i = 0; i < plain.edges.size(); ++i) {
        EXPECT_EQ(skipped.edges[i].time, plain.edges[i].time) << i;
        EXPECT_EQ(skipped.edges[i].level, plain.edges[i].level) << i;
    }
}

}  // namespace
}  // namespace nimbo
