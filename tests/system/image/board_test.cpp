// The pin toggle image on the emulated board: memory as main finds it, the stop handlers, and the
// two square waves.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/board/board.h"
#include "tests/support/firmware_image.h"

namespace {

namespace fs = std::filesystem;
using nimbo::Board;
using nimbo::Cpu;
using nimbo::kMicrosecond;
using nimbo::kMillisecond;
using nimbo::SimTime;

const fs::path kImage =
    fs::path(NIMBO_ARM_FIRMWARE_DIR) / "NimboOS_Example" / "NimboOS_Example.elf";

// One level change of a watched pin; `level` is the level after the change.
struct Edge {
    unsigned pin;
    bool level;
    SimTime time;
};

class ToggleOnBoard : public ::testing::Test {
  protected:
    // Also called from inside a test to get a fresh board, so it resets the recorded edges and
    // levels along with the board.
    void SetUp() override {
        ASSERT_TRUE(nimbo::test_support::image_built(kImage));
        board_ = std::make_unique<Board>(kImage.string());
        edges_.clear();
        level_.fill(false);
        // Level changes only: making the pins outputs (low) is no edge.
        board_->add_pin_observer([this](const nimbo::PinEvent& e) {
            // The pin numbers are checked before level_ is indexed, so a higher pin of this port
            // cannot reach past its eight entries.
            if (e.port == 'F' && (e.pin == 1 || e.pin == 2) && e.level != level_[e.pin]) {
                level_[e.pin] = e.level;
                edges_.push_back({e.pin, e.level, e.time});
            }
        });
    }

    Board& board() { return *board_; }
    std::uint32_t address_of(const std::string& name) { return board_->image().address_of(name); }
    // increment and cycle of both alarms, as the firmware's table holds them now.
    std::vector<std::uint16_t> alarm_counters() {
        const std::uint32_t alarms = address_of("Alarms");
        std::vector<std::uint16_t> v;
        // Entries are 6 bytes apart: offsets 0 and 2 belong to the first alarm, 6 and 8 to the
        // second. The halfwords at 4 and 10 are left out.
        for (std::uint32_t off : {0u, 2u, 6u, 8u}) {
            v.push_back(board_->cpu().read16(alarms + off));
        }
        return v;
    }

    std::unique_ptr<Board> board_;
    std::vector<Edge> edges_;
    // Last level seen per pin number, starting low, so that the first rise counts as an edge.
    std::array<bool, 8> level_{};
};

TEST_F(ToggleOnBoard, AtMain_DataHoldsItsInitialValuesBssIsZeroFpuIsOnStackAtTop) {
    // SRAM comes up filled with a pattern, so a variable the start-up missed shows.
    board().cpu().add_breakpoint(address_of("main"));
    // The breakpoint stops before the first instruction of main, so neither memory nor the stack
    // pointer has been touched by it yet.
    ASSERT_EQ(board().run_for(10 * kMillisecond), Cpu::Stop::kBreakpoint);
    const auto& image = board().image();
    const auto* data = image.section(".data");
    const auto* bss = image.section(".bss");
    ASSERT_NE(data, nullptr);
    ASSERT_NE(bss, nullptr);
    for (std::uint32_t i = 0; i < data->size; ++i) {
        ASSERT_EQ(board().cpu().read8(data->address + i), data->bytes[i]) << ".data + " << i;
    }
    for (std::uint32_t i = 0; i < bss->size; ++i) {
        ASSERT_EQ(board().cpu().read8(bss->address + i), 0u) << ".bss + " << i;
    }
    // Bits 20 to 23 hold two bits for each of the two coprocessors, and 11 in both means full
    // access. The mask ignores the other fields.
    EXPECT_EQ(board().cpu().cpacr() & 0x00F00000u, 0x00F00000u) << "CP10 and CP11 full access";
    EXPECT_EQ(board().cpu().reg(13), 0x20000200u) << "stack pointer";
}

TEST_F(ToggleOnBoard, Pins_SquareWavesOf200msOnPF2And2000msOnPF1) {
    // The last edge wanted is due shortly after 4100 ms; the extra millisecond covers the start-up
    // delay and stays well short of the next edge at 4200 ms.
    ASSERT_EQ(board().run_for(4101 * kMillisecond), Cpu::Stop::kTime);
    std::vector<Edge> pf2, pf1;
    for (const auto& e : edges_) {
        (e.pin == 2 ? pf2 : pf1).push_back(e);
    }
    ASSERT_EQ(pf2.size(), 41u);  // t = 100 ... 4100 ms
    // Due at 1000, 2000, 3000 and 4000 ms.
    ASSERT_EQ(pf1.size(), 4u);
    // The tick starts a few microseconds after reset, once main has set the clock and the pins.
    const SimTime first = pf2[0].time;
    EXPECT_GE(first, 100 * kMillisecond);
    EXPECT_LT(first, 100 * kMillisecond + 100 * kMicrosecond);
    constexpr SimTime kJitter = 5 * kMicrosecond;  // one pass of the loop more or less
    for (std::size_t k = 0; k < pf2.size(); ++k) {
        EXPECT_EQ(pf2[k].level, k % 2 == 0) << "PF2 edge " << k << ": high first, then alternating";
        // Measured from the first edge, so the start-up delay drops out, and against k times 100
        // ms rather than the previous edge, so a drift that adds up would fail.
        EXPECT_NEAR(static_cast<double>(pf2[k].time - first),
                    static_cast<double>(k * 100 * kMillisecond), kJitter)
            << "PF2 edge " << k;
    }
    for (std::size_t j = 0; j < pf1.size(); ++j) {
        // PF1 changes at every tenth PF2 edge: j = 0 pairs with index 9 at 1000 ms, j = 3 with
        // index 39 at 4000 ms, inside the 41 edges checked above.
        const Edge& pf2_same_tick = pf2[10 * j + 9];
        EXPECT_EQ(pf1[j].level, j % 2 == 0) << "PF1 edge " << j;
        EXPECT_GT(pf1[j].time, pf2_same_tick.time) << "PF2 changes first in the same tick";
        EXPECT_LT(pf1[j].time - pf2_same_tick.time, kJitter) << "PF1 edge " << j;
    }
}

struct StopCase {
    const char* name;
    // Otherwise the Cortex-M exception number: 2 is NMI, 11 SVCall, 14 PendSV, and 16 the first
    // peripheral interrupt.
    unsigned exception;  // 0: a hard fault
    const char* handler;
};

const StopCase kStops[] = {
    {"HardFault", 0, "FaultISR"},
    {"Nmi", 2, "NmiSR"},
    {"SupervisorCall", 11, "IntDefaultHandler"},
    {"PendSV", 14, "IntDefaultHandler"},
    {"PeripheralInterrupt0", 16, "IntDefaultHandler"},
};

TEST_F(ToggleOnBoard, StopHandlers_HaltTheProcessorAndTheTick) {
    for (const auto& c : kStops) {
        SCOPED_TRACE(c.name);
        SetUp();
        ASSERT_EQ(board().run_for(150 * kMillisecond), Cpu::Stop::kTime);
        if (c.exception == 0) {
            board().cpu().force_fault("test");
        } else {
            if (c.exception >= nimbo::kExcIrq0) {
                board().cpu().write32(0xE000E100,
                                      1u << (c.exception - nimbo::kExcIrq0));  // NVIC_ISER0
            }
            board().cpu().set_pending(c.exception);
        }
        ASSERT_EQ(board().run_for(1 * kMillisecond), Cpu::Stop::kHalted);
        ASSERT_TRUE(board().cpu().halt().has_value());
        EXPECT_EQ(board().cpu().halt()->handler, c.handler);
        const auto counters = alarm_counters();
        const std::size_t edges = edges_.size();
        board().run_for(500 * kMillisecond, /*stop_at_halt=*/false);
        EXPECT_EQ(alarm_counters(), counters) << "no alarm advances in a stop handler";
        EXPECT_EQ(edges_.size(), edges) << "no task runs any more";
    }
}

}  // namespace
