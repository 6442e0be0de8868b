// A stop or an unrelated event never changes the run, also where the firmware runs IT blocks (the
// kernel's TerminateTask has two): for every instruction of a window around its first run, a run
// with a no-op event there, with a breakpoint there, or with a single step there gives the same
// exceptions (stacked PCs and times), registers, counts, times and outputs as the run without it.
// The reference run makes a SysTick pending in the middle of the first IT block: the interpreter
// takes it there, stacking the IT state, and resumes the block after it; Unicorn, which runs a
// block whole, at the block's end. Both images, both engines, fast-forward on and off.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "sim/board/board.h"
#include "sim/board/can_half.h"
#include "tests/support/firmware_image.h"

namespace nimbo {
namespace {

namespace fs = std::filesystem;

struct Entry {
    unsigned number;
    SimTime time;
    std::uint32_t stacked_pc;    // 0 for a return
    std::uint32_t stacked_xpsr;  // 0 for a return
    bool operator==(const Entry&) const = default;
};

struct Outcome {
    std::vector<Entry> exceptions;
    std::vector<PinEvent> pins;
    std::vector<UartByte> uart;
    std::string can_log;
    std::uint64_t instructions = 0;
    SimTime time = 0;
    std::vector<std::uint32_t> regs;
    std::vector<std::uint8_t> sram;
    bool operator==(const Outcome&) const = default;
};

// A board with the CAN half, recording what the comparison needs.
class Recorded : public CpuListener {
  public:
    Recorded(const fs::path& image, EngineKind engine, bool fast_forward, std::uint64_t tick_at)
        : board(image.string(), EngineChoice{engine}), can(board.add_part<CanHalf>()) {
        board.cpu().set_idle_skip(fast_forward);
        can.log_frames(can_log_);
        board.add_pin_observer([this](const PinEvent& e) { out_.pins.push_back(e); });
        board.chip().uart0.add_tx_observer([this](const UartByte& b) { out_.uart.push_back(b); });
        board.cpu().add_listener(this);
        board.cpu().pend_at_instruction(tick_at, kExcSysTick);
    }
    void exception_entered(unsigned n, SimTime t) override {
        const std::uint32_t sp = board.cpu().reg(13);
        out_.exceptions.push_back({n, t, board.cpu().read32(sp + 24), board.cpu().read32(sp + 28)});
    }
    void exception_returned(unsigned n, SimTime t) override {
        out_.exceptions.push_back({100 + n, t, 0, 0});
    }
    Outcome finish(SimTime end) {
        while (board.run_until(end) == Cpu::Stop::kBreakpoint) {
        }
        out_.can_log = can_log_.str();
        out_.instructions = board.cpu().instructions();
        out_.time = board.now();
        for (unsigned i = 0; i <= 16; ++i) {
            out_.regs.push_back(board.cpu().reg(i));
        }
        out_.sram = board.cpu().sram();
        return out_;
    }

    Board board;
    CanHalf& can;

  private:
    std::ostringstream can_log_;
    Outcome out_;
};

// The addresses of a function's instructions up to its first `bx lr`.
std::vector<std::uint32_t> instructions_of(Cpu& cpu, std::uint32_t begin) {
    std::vector<std::uint32_t> pcs;
    for (std::uint32_t pc = begin; pcs.size() < 64;) {
        pcs.push_back(pc);
        const std::uint16_t h = cpu.read16(pc);
        if (h == 0x4770) {
            break;
        }
        pc += (h >> 11) >= 0x1D ? 4 : 2;
    }
    return pcs;
}

class ItInvariance : public ::testing::TestWithParam<std::tuple<const char*, EngineKind>> {};

TEST_P(ItInvariance, NoOpEventsBreakpointsAndStepsAtEveryInstructionChangeNothing) {
    const fs::path image = fs::path(NIMBO_ARM_FIRMWARE_DIR) / std::get<0>(GetParam());
    const EngineKind engine = std::get<1>(GetParam());
    ASSERT_TRUE(test_support::image_built(image));
    // Where TerminateTask first runs: its instruction count, time and clock.
    std::uint64_t entry = 0;
    SimTime entry_time = 0;
    SimTime cycle = 0;
    std::vector<std::uint32_t> function;
    {
        Board board(image.string(), EngineChoice{engine});
        board.add_part<CanHalf>();
        const std::uint32_t terminate = board.image().address_of("TerminateTask");
        board.cpu().add_breakpoint(terminate);
        ASSERT_EQ(board.run_until(1500 * kMillisecond), Cpu::Stop::kBreakpoint);
        entry = board.cpu().instructions();
        entry_time = board.now();
        cycle = kSecond / static_cast<SimTime>(board.cpu().clock_hz());
        function = instructions_of(board.cpu(), terminate);
    }
    constexpr std::uint64_t kWindow = 16;
    const std::uint64_t tick_at = entry + 4;  // after the cmp and the itt: inside the block
    const SimTime end = entry_time + 2 * kMillisecond + 77 * kMicrosecond;

    std::vector<Outcome> references;
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast-forward" : "every instruction in the engine");
        const Outcome reference = Recorded(image, engine, fast, tick_at).finish(end);
        references.push_back(reference);
        // After ldr, ldrb, cmp and itt, inside the block; on Unicorn at its end, after the itt's
        // two.
        const std::size_t lands = engine == EngineKind::kUnicorn ? 6 : 4;
        bool tick_seen = false;
        for (const Entry& e : reference.exceptions) {
            tick_seen =
                tick_seen || (e.number == kExcSysTick && e.time == entry_time + lands * cycle &&
                              e.stacked_pc == function[lands] &&
                              ((e.stacked_xpsr & 0x0600FC00u) != 0) == (lands == 4));
        }
        EXPECT_TRUE(tick_seen);

        for (std::uint64_t i = entry; i < entry + kWindow; ++i) {
            SCOPED_TRACE(i - entry);
            Recorded event(image, engine, fast, tick_at);
            event.board.queue().schedule_at(entry_time + (i - entry) * cycle, [] {});
            EXPECT_TRUE(event.finish(end) == reference) << "a no-op event";

            Recorded step(image, engine, fast, tick_at);
            step.board.cpu().step(i);
            step.board.cpu().step(1);
            EXPECT_TRUE(step.finish(end) == reference) << "a single step";
        }
        for (std::uint32_t pc : function) {
            SCOPED_TRACE(pc);
            Recorded stop(image, engine, fast, tick_at);
            stop.board.cpu().add_breakpoint(pc);
            EXPECT_EQ(stop.board.run_until(end), Cpu::Stop::kBreakpoint);
            stop.board.cpu().remove_breakpoint(pc);
            EXPECT_TRUE(stop.finish(end) == reference) << "a breakpoint";
        }
    }
    EXPECT_TRUE(references[0] == references[1]);
}

INSTANTIATE_TEST_SUITE_P(
    BothImagesBothEngines, ItInvariance,
    ::testing::Combine(::testing::Values("NimboOS_Example/NimboOS_Example.elf",
                                         "NimboCANBp_Example/NimboCANBp_Example.elf"),
                       ::testing::Values(EngineKind::kUnicorn, EngineKind::kInterpreter)),
    [](const ::testing::TestParamInfo<std::tuple<const char*, EngineKind>>& info) {
        const std::string image =
            std::string(std::get<0>(info.param)).find("CANBp") != std::string::npos ? "CanBridge"
                                                                                    : "PinToggle";
        return image + "_" + engine_name(std::get<1>(info.param));
    });

}  // namespace
}  // namespace nimbo
