// The Cortex-M4 core on a small hand-written image (cpu_test.s): counting, exceptions, faults,
// ROM stubs, breakpoints and halts.
#include "sim/cpu/cpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>
#include <string>
#include <vector>

#include "sim/core/errors.h"
#include "sim/core/event_queue.h"

namespace nimbo {
namespace {

// Drives the core model through the test image and checks registers, counters, simulated time and
// the halt record. A test puts the program counter on a label, loads registers, optionally
// schedules events, and runs to an absolute time. The fixture's ROM handler logs each stub call
// and the recorder logs exception entries and returns, both with their times. The image's tick
// handler counts in `ticks` and leaves the stacked exception frame in `frame_copy`, so interrupted
// state is read back from SRAM. Cases that need a count from zero or a core that has not halted
// build their own queue and core on the fixture's image.
constexpr SimTime kCycle16MHz = 62500;  // ps

// One listener event; the kind letters can be joined into a string such as ERER to check nesting.
struct Entry {
    char kind;  // 'E' entered, 'R' returned
    unsigned number;
    SimTime time;
};

// Appends in callback order, so the log shows whether one exception nested in another or followed
// it.
class Recorder : public CpuListener {
  public:
    void exception_entered(unsigned n, SimTime t) override { log.push_back({'E', n, t}); }
    void exception_returned(unsigned n, SimTime t) override { log.push_back({'R', n, t}); }
    std::vector<Entry> log;
};

// Every case on each engine.
class CpuTest : public ::testing::TestWithParam<EngineKind> {
  protected:
    CpuTest() : image_(ElfImage::load_file(CPU_TEST_IMAGE)), cpu_(queue_, image_, engine()) {
        cpu_.add_listener(&recorder_);
        cpu_.set_rom_handler([this](const RomCall& call) {
            calls_.push_back(call);
            call_times_.push_back(cpu_.now());
            call_instructions_.push_back(cpu_.instructions());
            return rom_answer_ ? rom_answer_(call) : RomOutcome::ret(0x1234);
        });
        cpu_.write32(sym("ticks"), 0);
    }

    static EngineChoice engine() { return {GetParam(), Engine::Counting::kAuto}; }
    std::uint32_t sym(const std::string& name) const { return image_.address_of(name); }
    void start_at(const std::string& label) { cpu_.set_reg(15, sym(label)); }
    std::uint32_t ticks() { return cpu_.read32(sym("ticks")); }
    std::uint32_t stacked(unsigned word) { return cpu_.read32(sym("frame_copy") + 4 * word); }

    // Calls slot `slot` of the group whose table pointer is at `group` from nops_then_call.
    void call_rom(std::uint32_t group, std::uint32_t slot) {
        // The registers are read only after the ten nops, when the first load takes the table
        // pointer from r4 and the second picks the slot with r5.
        start_at("nops_then_call");
        cpu_.set_reg(4, group);
        cpu_.set_reg(5, slot);
    }

    EventQueue queue_;
    ElfImage image_;
    Cpu cpu_;
    Recorder recorder_;
    std::vector<RomCall> calls_;
    std::vector<SimTime> call_times_;
    std::vector<std::uint64_t> call_instructions_;
    // Empty by default; when a test sets it, it decides the outcome after the call has been
    // logged.
    std::function<RomOutcome(const RomCall&)> rom_answer_;
};

TEST_P(CpuTest, Reset_TakesStackPointerAndEntryFromVectorTable) {
    EXPECT_EQ(cpu_.reg(13), 0x20008000u);
    EXPECT_EQ(cpu_.reg(15), sym("reset") & ~1u);
    EXPECT_EQ(cpu_.ipsr(), 0u);
    EXPECT_EQ(cpu_.now(), 0u);
}

TEST_P(CpuTest, Reset_FillsSramWithPattern) {
    EXPECT_EQ(cpu_.read32(0x20004000), 0xA5A5A5A5u);
    EXPECT_EQ(cpu_.read8(Cpu::kSramBase + Cpu::kSramSize - 1), Cpu::kSramFill);
}

TEST_P(CpuTest, RomCall_AfterTenNops_SeesExactInstructionCountAndTime) {
    call_rom(0x01000020, 0);
    EXPECT_EQ(cpu_.run(10 * kMicrosecond), Cpu::Stop::kTime);
    ASSERT_EQ(calls_.size(), 1u);
    // 10 nops, two loads and the branch to the stub; at 16 MHz each takes 62.5 ns.
    EXPECT_EQ(call_instructions_[0], 13u);
    EXPECT_EQ(call_times_[0], 13 * kCycle16MHz);
    EXPECT_EQ(cpu_.reg(0), 0x1234u);
    EXPECT_EQ(cpu_.reg(15), sym("after_call"));
    // The rest of the run spins at `b .`, one instruction per cycle.
    EXPECT_EQ(cpu_.cycles(), cpu_.instructions());
    EXPECT_EQ(cpu_.now(), 10 * kMicrosecond);
}

TEST_P(CpuTest, RomCall_EveryGroupAndSlot_ReachesHandlerWithItsGroupAndSlot) {
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases = {
        {0x01000010, 0},  {0x01000014, 0},  {0x01000020, 26}, {0x01000038, 5},
        {0x01000044, 24}, {0x01000058, 63}, {0x0100008C, 31}, {0x01000040, 1},
    };
    for (const auto& [group, slot] : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << group << " slot " << std::dec << slot);
        calls_.clear();
        call_rom(group, slot);
        cpu_.run(cpu_.now() + 10 * kMicrosecond);
        ASSERT_EQ(calls_.size(), 1u);
        EXPECT_EQ(calls_[0].group, group);
        EXPECT_EQ(calls_[0].slot, slot);
        EXPECT_EQ(Cpu::stub_call(Cpu::stub_address(group, slot))->slot, slot);
    }
}

TEST_P(CpuTest, RomCall_PassesFourRegistersAndTwoStackedWords) {
    start_at("call_with_stack_args");
    cpu_.set_reg(0, 0x55);
    cpu_.set_reg(1, 0x66);
    cpu_.set_reg(2, 0x33);
    cpu_.set_reg(3, 0x44);
    cpu_.set_reg(8, 0x11);
    cpu_.set_reg(9, 0x22);
    cpu_.set_reg(4, 0x01000018);
    cpu_.set_reg(5, 1);
    cpu_.run(10 * kMicrosecond);
    ASSERT_EQ(calls_.size(), 1u);
    const std::array<std::uint32_t, 6> expected = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    EXPECT_EQ(calls_[0].args, expected);
}

TEST_P(CpuTest, RomCall_Fault_EntersHardFaultWithStubAsStackedPc) {
    rom_answer_ = [](const RomCall&) { return RomOutcome::fault("UART0 is not clocked"); };
    call_rom(0x01000014, 0);
    EXPECT_EQ(cpu_.run(kMillisecond), Cpu::Stop::kHalted);
    EXPECT_EQ(cpu_.halt()->handler, "FaultISR");
    EXPECT_NE(cpu_.halt()->cause.find("UART0 is not clocked"), std::string::npos);
    EXPECT_EQ(cpu_.last_fault()->pc, Cpu::stub_address(0x01000014, 0));
}

TEST_P(CpuTest, RomCall_GuestFaultFromPointerArgument_EntersHardFault) {
    rom_answer_ = [this](const RomCall&) -> RomOutcome {
        cpu_.write32(0x00000100, 1);  // a result written through a pointer into flash
        return RomOutcome::ret();
    };
    call_rom(0x01000018, 9);
    EXPECT_EQ(cpu_.run(kMillisecond), Cpu::Stop::kHalted);
    EXPECT_EQ(cpu_.halt()->handler, "FaultISR");
    EXPECT_NE(cpu_.halt()->cause.find("write to flash"), std::string::npos);
}

TEST_P(CpuTest, RomCall_WaitWithTickDue_TakesTickAtStubThenIssuesCallAgain) {
    const SimTime until = 1 * kMillisecond;
    rom_answer_ = [&](const RomCall&) {
        return cpu_.now() < until ? RomOutcome::wait(until) : RomOutcome::ret(42);
    };
    queue_.schedule_at(until / 2, [&] { cpu_.set_pending(kExcSysTick); });
    call_rom(0x01000014, 0);
    cpu_.run(2 * kMillisecond);

    EXPECT_EQ(ticks(), 1u);
    EXPECT_EQ(stacked(6), Cpu::stub_address(0x01000014, 0));  // stacked PC: the stub
    ASSERT_GE(calls_.size(), 3u);                             // waiting, again after the tick, done
    EXPECT_GE(call_times_.back(), until);
    EXPECT_LT(call_times_.back(), until + kCycle16MHz);
    EXPECT_EQ(cpu_.reg(0), 42u);
    EXPECT_EQ(cpu_.reg(15), sym("after_call"));
    ASSERT_GE(recorder_.log.size(), 1u);
    EXPECT_GE(recorder_.log[0].time, until / 2);
    EXPECT_LT(recorder_.log[0].time, until / 2 + 2 * kCycle16MHz);
}

TEST_P(CpuTest, PendAtInstruction_TakesExceptionBeforeTheNextInstruction) {
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "nops_then_call"}, {1, ""},           {9, ""},
        {10, "load_table"},    {11, "load_slot"}, {12, "call_stub"},
    };
    for (const auto& [count, label] : cases) {
        SCOPED_TRACE(count);
        EventQueue queue;
        Cpu cpu(queue, image_, engine());
        cpu.set_rom_handler([](const RomCall&) { return RomOutcome::ret(); });
        cpu.write32(sym("ticks"), 0);
        cpu.set_reg(15, sym("nops_then_call"));
        cpu.set_reg(4, 0x01000020);
        cpu.set_reg(5, 0);
        cpu.pend_at_instruction(count, kExcSysTick);
        cpu.run(10 * kMicrosecond);
        EXPECT_EQ(cpu.read32(sym("ticks")), 1u);
        const std::uint32_t expected =
            label.empty() ? sym("nops_then_call") + 2 * count : sym(label);
        EXPECT_EQ(cpu.read32(sym("frame_copy") + 24), expected);
    }
}

TEST_P(CpuTest, ExceptionEntryAndReturn_StacksFrameAndRestoresEveryRegister) {
    // Word-aligned and 8-byte-aligned stack pointers: the first needs the realignment bit.
    for (std::uint32_t sp : {0x20007FF4u, 0x20007FF0u}) {
        SCOPED_TRACE(sp);
        start_at("spin");
        cpu_.set_reg(13, sp);
        const std::vector<std::uint32_t> values = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
        for (unsigned r = 0; r < 8; ++r) {
            cpu_.set_reg(r, values[r]);
        }
        cpu_.set_reg(12, 0x1C);
        cpu_.set_reg(14, 0x0E01);
        cpu_.set_pending(kExcSysTick);
        cpu_.run(cpu_.now() + 10 * kMicrosecond);

        EXPECT_EQ(stacked(0), 0x10u);
        EXPECT_EQ(stacked(3), 0x13u);
        EXPECT_EQ(stacked(4), 0x1Cu);
        EXPECT_EQ(stacked(5), 0x0E01u);
        EXPECT_EQ(stacked(6), sym("spin"));
        EXPECT_EQ((stacked(7) >> 9) & 1u, (sp & 4u) != 0 ? 1u : 0u);
        EXPECT_EQ(stacked(7) & 0x1FFu, 0u);  // interrupted thread mode
        EXPECT_EQ(cpu_.reg(13), sp);
        for (unsigned r = 0; r < 8; ++r) {
            EXPECT_EQ(cpu_.reg(r), values[r]) << "r" << r;
        }
        EXPECT_EQ(cpu_.reg(12), 0x1Cu);
        EXPECT_EQ(cpu_.reg(14), 0x0E01u);
        EXPECT_EQ(cpu_.ipsr(), 0u);
        EXPECT_EQ(cpu_.reg(15), sym("spin"));
    }
    EXPECT_EQ(ticks(), 2u);
}

TEST_P(CpuTest, SysTick_PendedInsideItsHandler_IsTakenOnlyAfterItReturns) {
    cpu_.add_code_hook(sym("tick_handler"), [this] {
        if (ticks() == 0) {
            cpu_.set_pending(kExcSysTick);
        }
    });
    start_at("spin");
    cpu_.set_pending(kExcSysTick);
    cpu_.run(10 * kMicrosecond);
    EXPECT_EQ(ticks(), 2u);
    ASSERT_EQ(recorder_.log.size(), 4u);
    const std::string order = {recorder_.log[0].kind, recorder_.log[1].kind, recorder_.log[2].kind,
                               recorder_.log[3].kind};
    EXPECT_EQ(order, "ERER");
}

TEST_P(CpuTest, Faults_EnterHardFaultAndHaltInFaultIsr) {
    struct Case {
        const char* scenario;
        const char* cause;  // part of the halt message
        const char* pc;     // stacked PC: the faulting instruction
    };
    const std::vector<Case> cases = {
        {"write_flash", "write to flash at 0x00000000", "write_flash_store"},
        {"read_unmapped", "read of unmapped address 0x30000000", nullptr},
        {"read_peripheral", "a bus fault: read of 4 bytes at 0x40025000, where no peripheral",
         nullptr},
        {"undefined", "undefined instruction", "undefined_insn"},
        {"free_bkpt", "breakpoint instruction", "free_bkpt"},
        {"to_arm_state", "ARM state", nullptr},
        {"fetch_unmapped", "instruction fetch from unmapped address 0x30000000", nullptr},
        {"v8m_only", "undefined instruction", "v8m_only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        EventQueue queue;
        Cpu cpu(queue, image_, engine());
        cpu.set_reg(15, sym(c.scenario));
        EXPECT_EQ(cpu.run(kMillisecond), Cpu::Stop::kHalted);
        ASSERT_TRUE(cpu.halt());
        EXPECT_EQ(cpu.halt()->handler, "FaultISR");
        EXPECT_EQ(cpu.halt()->exception, kExcHardFault);
        EXPECT_NE(cpu.halt()->message().find(c.cause), std::string::npos) << cpu.halt()->message();
        EXPECT_LT(cpu.halt()->time, kMicrosecond);  // at the fault, not at the end of the run
        EXPECT_EQ(cpu.ipsr(), kExcHardFault);
        if (c.pc != nullptr) {
            EXPECT_EQ(cpu.read32(cpu.reg(13) + 24), sym(c.pc));
        }
    }
}

TEST_P(CpuTest, Halt_OtherStopHandlers_AreNamedWithTheirException) {
    struct Case {
        const char* scenario;
        unsigned pend;  // exception to make pending, 0 for none
        const char* handler;
        unsigned exception;
    };
    const std::vector<Case> cases = {
        {"svc_call", 0, "IntDefaultHandler", kExcSvc},
        {"spin", kExcNmi, "NmiSR", kExcNmi},
        {"spin", kExcIrq0 + 2, "IntDefaultHandler", kExcIrq0 + 2},
        {"spin", kExcPendSv, "IntDefaultHandler", kExcPendSv},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.handler);
        EventQueue queue;
        Cpu cpu(queue, image_, engine());
        cpu.set_reg(15, sym(c.scenario));
        if (c.pend >= kExcIrq0) {
            cpu.write32(0xE000E100, 1u << (c.pend - kExcIrq0));  // NVIC_ISER0
        }
        if (c.pend != 0) {
            cpu.set_pending(c.pend);
        }
        EXPECT_EQ(cpu.run(kMillisecond), Cpu::Stop::kHalted);
        ASSERT_TRUE(cpu.halt());
        EXPECT_EQ(cpu.halt()->handler, c.handler);
        EXPECT_EQ(cpu.halt()->exception, c.exception);
    }
}

TEST_P(CpuTest, Halt_VectorWithoutHandler_EndsInHardFault) {
    for (unsigned irq : {4u, 5u}) {  // vector 0, and a vector without the Thumb bit
        SCOPED_TRACE(irq);
        EventQueue queue;
        Cpu cpu(queue, image_, engine());
        cpu.set_reg(15, sym("spin"));
        cpu.write32(0xE000E100, 1u << irq);  // NVIC_ISER0
        cpu.set_pending(kExcIrq0 + irq);
        EXPECT_EQ(cpu.run(kMillisecond), Cpu::Stop::kHalted);
        EXPECT_EQ(cpu.halt()->handler, "FaultISR");
        EXPECT_NE(cpu.halt()->cause.find("no handler"), std::string::npos);
    }
}

TEST_P(CpuTest, Halt_TimePassesButNoTickIsTakenAfterwards) {
    for (int ms = 1; ms <= 20; ++ms) {
        queue_.schedule_at(ms * kMillisecond, [this] { cpu_.set_pending(kExcSysTick); });
    }
    start_at("spin");
    EXPECT_EQ(cpu_.run(5 * kMillisecond + 10 * kMicrosecond), Cpu::Stop::kTime);
    EXPECT_EQ(ticks(), 5u);
    const SimTime fault_time = cpu_.now();
    cpu_.force_fault("a bus error injected by the test");
    EXPECT_EQ(cpu_.run(30 * kMillisecond), Cpu::Stop::kHalted);
    EXPECT_EQ(cpu_.halt()->handler, "FaultISR");
    EXPECT_EQ(cpu_.halt()->time, fault_time);
    EXPECT_NE(cpu_.halt()->cause.find("injected by the test"), std::string::npos);
    EXPECT_EQ(cpu_.run(30 * kMillisecond), Cpu::Stop::kTime);
    EXPECT_EQ(cpu_.now(), 30 * kMillisecond);
    EXPECT_EQ(ticks(), 5u);
    EXPECT_TRUE(cpu_.is_pending(kExcSysTick));
}

TEST_P(CpuTest, Lockup_FaultInsideHardFault_HaltsAsLockup_ABadStackDoesNot) {
    // A fault while the HardFault handler runs.
    start_at("write_flash");
    EXPECT_EQ(cpu_.run(kMillisecond), Cpu::Stop::kHalted);
    cpu_.force_fault("a second fault");
    EXPECT_EQ(cpu_.run(2 * kMillisecond), Cpu::Stop::kTime);
    EXPECT_EQ(cpu_.halt()->handler, "FaultISR");  // the first halt stays the one reported

    // Stacking onto a stack pointer outside SRAM: no lockup, the HardFault handler runs (its own
    // stacking failed too) and says why.
    EventQueue queue;
    Cpu cpu(queue, image_, engine());
    cpu.set_reg(15, sym("undefined"));
    cpu.set_reg(13, 0x30000000);
    EXPECT_EQ(cpu.run(kMillisecond), Cpu::Stop::kHalted);
    EXPECT_EQ(cpu.halt()->handler, "FaultISR");
    EXPECT_EQ(cpu.halt()->kind, Halt::Kind::kHandler);
    EXPECT_NE(cpu.halt()->cause.find("stacking"), std::string::npos) << cpu.halt()->cause;
    EXPECT_EQ(cpu.read32(0xE000ED28) & 0xFFFF0000u, 1u << 16) << "UNDEFINSTR";
    EXPECT_NE(cpu.read32(0xE000ED28) & (1u << 12), 0u) << "STKERR";
    EXPECT_EQ(cpu.run(2 * kMillisecond), Cpu::Stop::kTime);
}

// The wording follows the kind, not the handler name, so firmware with a function of that name is
// still reported as halted in a handler.
TEST(HaltTest, AHandlerNamedLockup_IsNoLockup) {
    const Halt handler{Halt::Kind::kHandler, "lockup", kExcHardFault, kMillisecond, ""};
    EXPECT_EQ(handler.message().rfind("the firmware halted in lockup at", 0), 0u)
        << handler.message();
    const Halt lockup{Halt::Kind::kLockup, "lockup", kExcHardFault, kMillisecond, ""};
    EXPECT_EQ(lockup.message().rfind("the core locked up at", 0), 0u) << lockup.message();
}

TEST_P(CpuTest, Cpacr_WriteFromFirmware_IsVisibleToTests) {
    start_at("set_cpacr");
    cpu_.run(10 * kMicrosecond);
    EXPECT_EQ(cpu_.cpacr(), 0x00F00000u);
}

TEST_P(CpuTest, BitBand_TheSramAliasReadsAndWritesSingleBits) {
    cpu_.write8(0x20004000, 0x81);
    start_at("bit_band");
    cpu_.run(10 * kMicrosecond);
    EXPECT_EQ(cpu_.reg(1), 1u);
    EXPECT_EQ(cpu_.reg(2), 0u);
    EXPECT_EQ(cpu_.read8(0x20004000), 0x05u);
    EXPECT_EQ(cpu_.read8(0x20004001), Cpu::kSramFill) << "its neighbour untouched";
}

TEST_P(CpuTest, SystemControl_UnmodelledRegister_IsEmulatorLimit) {
    start_at("write_unmodelled");
    try {
        cpu_.run(10 * kMicrosecond);
        FAIL() << "no EmulatorLimit";
    } catch (const EmulatorLimit& e) {
        EXPECT_NE(std::string(e.what()).find("0xe000edf4"), std::string::npos) << e.what();
    }
}

TEST_P(CpuTest, Wfi_SleepsUntilTheNextEventWithoutRunningInstructions) {
    queue_.schedule_at(3 * kMillisecond, [this] { cpu_.set_pending(kExcSysTick); });
    start_at("sleep");
    cpu_.run(3 * kMillisecond + 10 * kMicrosecond);
    EXPECT_EQ(ticks(), 1u);
    EXPECT_EQ(stacked(6), sym("after_sleep"));
    EXPECT_GE(recorder_.log.at(0).time, 3 * kMillisecond);
    EXPECT_LT(recorder_.log.at(0).time, 3 * kMillisecond + kCycle16MHz);
}

TEST_P(CpuTest, Breakpoint_StopsBeforeTheInstructionAndResumes) {
    cpu_.add_breakpoint(sym("load_slot"));
    call_rom(0x01000020, 0);
    EXPECT_EQ(cpu_.run(kMillisecond), Cpu::Stop::kBreakpoint);
    EXPECT_EQ(cpu_.reg(15), sym("load_slot"));
    EXPECT_EQ(cpu_.instructions(), 11u);
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(cpu_.run(kMillisecond), Cpu::Stop::kTime);
    EXPECT_EQ(calls_.size(), 1u);
    EXPECT_EQ(call_instructions_[0], 13u);
}

// The load of a polling loop carries a breakpoint and reads a watched word: every pass stops once
// at the breakpoint, then once at the watch, and continuing from the watch completes the load.
TEST_P(CpuTest, BreakpointAndWatchOnOneInstruction_EachPassStopsOnceAtEach) {
    cpu_.add_breakpoint(sym("poll_loop"));
    cpu_.add_watchpoint(sym("ticks"), 4, Cpu::WatchKind::kRead);
    start_at("poll_ticks");
    std::vector<std::pair<Cpu::Stop, std::uint64_t>> stops;
    for (int i = 0; i < 4; ++i) {
        const Cpu::Stop stop = cpu_.run(kMillisecond);
        stops.emplace_back(stop, cpu_.instructions());
        EXPECT_EQ(cpu_.reg(15), sym("poll_loop"));
    }
    const std::vector<std::pair<Cpu::Stop, std::uint64_t>> expected = {{Cpu::Stop::kBreakpoint, 1},
                                                                       {Cpu::Stop::kWatchpoint, 1},
                                                                       {Cpu::Stop::kBreakpoint, 4},
                                                                       {Cpu::Stop::kWatchpoint, 4}};
    EXPECT_EQ(stops, expected);
    ASSERT_TRUE(cpu_.watch_hit());
    EXPECT_EQ(cpu_.watch_hit()->address, sym("ticks"));
    EXPECT_EQ(cpu_.watch_hit()->pc, sym("poll_loop"));
    EXPECT_FALSE(cpu_.watch_hit()->write);
}

TEST_P(CpuTest, BreakpointAndHook_AddedToCodeAlreadyRun_StillApply) {
    start_at("countdown");
    cpu_.set_reg(0, 1000);
    cpu_.step(100);  // the loop is translated by now
    cpu_.add_breakpoint(sym("countdown_done"));
    EXPECT_EQ(cpu_.run(kMillisecond), Cpu::Stop::kBreakpoint);
    EXPECT_EQ(cpu_.instructions(), 2000u);
    cpu_.remove_breakpoint(sym("countdown_done"));

    start_at("countdown");
    cpu_.set_reg(0, 1000);
    cpu_.step(100);
    int hits = 0;
    cpu_.add_code_hook(sym("countdown"), [&] { ++hits; });
    cpu_.run(2 * kMillisecond);
    EXPECT_EQ(hits, 950);
}

TEST_P(CpuTest, Step_RunsExactlyTheGivenNumberOfInstructions) {
    start_at("countdown");
    cpu_.set_reg(0, 100);
    EXPECT_EQ(cpu_.step(7), Cpu::Stop::kInstructionLimit);
    EXPECT_EQ(cpu_.instructions(), 7u);
    EXPECT_EQ(cpu_.reg(15), sym("countdown") + 2);  // 3 full iterations, then subs
    EXPECT_EQ(cpu_.reg(0), 96u);
    EXPECT_EQ(cpu_.step(193), Cpu::Stop::kInstructionLimit);
    EXPECT_EQ(cpu_.reg(15), sym("countdown_done"));
    EXPECT_EQ(cpu_.now(), 200 * kCycle16MHz);
}

// IT blocks as the Cortex-M4 runs them (the interpreter): every instruction of a block is a
// boundary and a cycle, the ite's failed addne too, and a step or a pending exception lands inside
// a block, the exception stacking the IT state and resuming the block under it. Unicorn runs a
// block whole: a step, a chunk or a pending exception that would end inside the block ends at its
// end, with every instruction that ran counted and the failed addne skipped unseen (no cycle).
TEST_P(CpuTest, ItBlocks_StepAndPendAtInstruction_LandAtEveryBoundaryWithExactCounts) {
    struct Boundary {
        std::uint32_t pc;       // where the core stands
        std::uint64_t count;    // instructions run since it_blocks
        bool in_block = false;  // ITSTATE set there
    };
    std::vector<Boundary> boundaries;
    if (GetParam() == EngineKind::kUnicorn) {
        for (const auto& [label, offset, count] :
             std::vector<std::tuple<const char*, std::uint32_t, std::uint64_t>>{
                 {"it_blocks", 0, 0},
                 {"it_blocks", 2, 1},
                 {"it_blocks", 4, 2},
                 {"it_itt", 0, 3},
                 {"it_ite", 0, 6},
                 {"it_itttt", 0, 8},
                 {"it_after", 0, 13},
                 {"it_done", 0, 14}}) {
            boundaries.push_back({sym(label) + offset, count});
        }
    } else {
        // Every instruction from it_blocks to it_done: movs, movs, cmp, itt and its two, ite and
        // its two, itttt and its four, adds, b.
        const std::vector<unsigned> block_sizes = {0, 0, 0, 2, 0, 0, 2, 0, 0, 4, 0, 0, 0, 0, 0, 0};
        std::uint32_t pc = sym("it_blocks");
        unsigned left = 0;  // of the block under way
        for (std::uint64_t i = 0; i < block_sizes.size(); ++i) {
            boundaries.push_back({pc, i, left > 0});
            left = block_sizes[i] != 0 ? block_sizes[i] : (left > 0 ? left - 1 : 0);
            pc += (cpu_.read16(pc) >> 11) >= 0x1D ? 4 : 2;
        }
        EXPECT_EQ(boundaries.back().pc, sym("it_done"));
    }
    // Single steps, also with a code hook set elsewhere (the engine's hook path). Unicorn's hook
    // path miscounts a run that ends inside an IT block (one instruction short for each block
    // stepped into): only the interpreter is held to it.
    for (const bool hooked : {false, true}) {
        SCOPED_TRACE(hooked ? "with a code hook" : "without hooks");
        if (hooked && GetParam() == EngineKind::kUnicorn) {
            continue;
        }
        EventQueue queue;
        Cpu cpu(queue, image_, engine());
        if (hooked) {
            cpu.add_code_hook(sym("spin"), [] {});
        }
        cpu.set_reg(15, sym("it_blocks"));
        for (std::size_t i = 1; i < boundaries.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(cpu.step(1), Cpu::Stop::kInstructionLimit);
            EXPECT_EQ(cpu.reg(15), boundaries[i].pc);
            EXPECT_EQ(cpu.instructions(), boundaries[i].count);
            EXPECT_EQ(cpu.now(), boundaries[i].count * kCycle16MHz);
            EXPECT_EQ((cpu.reg(16) & 0x0600FC00u) != 0, boundaries[i].in_block);
        }
        EXPECT_EQ(cpu.reg(1), 251u);
    }

    // An exception pending after n instructions is taken at the first boundary at or after n.
    for (std::uint64_t n = 0; n <= boundaries.back().count; ++n) {
        SCOPED_TRACE(n);
        EventQueue queue;
        Cpu cpu(queue, image_, engine());
        Recorder rec;
        cpu.add_listener(&rec);
        cpu.write32(sym("ticks"), 0);
        cpu.set_reg(15, sym("it_blocks"));
        cpu.pend_at_instruction(n, kExcSysTick);
        cpu.run(10 * kMicrosecond);
        const auto at = std::find_if(boundaries.begin(), boundaries.end(),
                                     [&](const Boundary& b) { return b.count >= n; });
        ASSERT_EQ(rec.log.size(), 2u);
        EXPECT_EQ(rec.log[0].time, at->count * kCycle16MHz);
        EXPECT_EQ(cpu.read32(sym("frame_copy") + 24), at->pc);
        EXPECT_EQ((cpu.read32(sym("frame_copy") + 28) & 0x0600FC00u) != 0, at->in_block);
        EXPECT_EQ(cpu.reg(1), 251u);
        EXPECT_EQ(cpu.read32(sym("ticks")), 1u);
    }
}

TEST_P(CpuTest, ClockChange_LaterCyclesTakeTheNewPeriod) {
    start_at("countdown");
    cpu_.set_reg(0, 1000000);
    cpu_.step(1000);
    cpu_.set_clock_hz(80'000'000);
    cpu_.step(1000);
    EXPECT_EQ(cpu_.now(), 1000 * kCycle16MHz + 1000 * 12500);
    EXPECT_EQ(cpu_.cycles(), 2000u);
}

TEST_P(CpuTest, CodeHook_CountsCallsOfOneAddress) {
    int hits = 0;
    cpu_.add_code_hook(sym("countdown"), [&] { ++hits; });
    start_at("countdown");
    cpu_.set_reg(0, 25);
    cpu_.run(kMillisecond);
    EXPECT_EQ(hits, 25);
}

TEST_P(CpuTest, IdleSkip_PollingLoopAndCountingLoop_GiveTheSameRunAsWithout) {
    struct Outcome {
        std::uint64_t instructions;
        std::uint64_t skipped;
        std::uint32_t stacked_pc;
        std::uint32_t pc;
        std::uint32_t r0;
        SimTime entered;
    };
    auto run = [&](const std::string& scenario, bool skip) {
        EventQueue queue;
        Cpu cpu(queue, image_, engine());
        Recorder rec;
        cpu.add_listener(&rec);
        cpu.set_idle_skip(skip);
        cpu.write32(sym("ticks"), 0);
        cpu.write32(sym("frame_copy") + 24, 0);
        cpu.set_reg(15, sym(scenario));
        cpu.set_reg(0, 3000);
        queue.schedule_at(2 * kMillisecond + 7 * kNanosecond,
                          [&cpu] { cpu.set_pending(kExcSysTick); });
        cpu.run(3 * kMillisecond);
        return Outcome{
            cpu.instructions(), cpu.idle_skipped(), cpu.read32(sym("frame_copy") + 24),
            cpu.reg(15),        cpu.reg(0),         rec.log.empty() ? 0 : rec.log[0].time};
    };
    for (const char* scenario : {"poll_ticks", "countdown"}) {
        SCOPED_TRACE(scenario);
        const Outcome plain = run(scenario, false);
        const Outcome fast = run(scenario, true);
        EXPECT_EQ(plain.skipped, 0u);
        EXPECT_EQ(fast.instructions, plain.instructions);
        EXPECT_EQ(fast.stacked_pc, plain.stacked_pc);  // the tick lands on the same instruction
        EXPECT_EQ(fast.entered, plain.entered);
        EXPECT_EQ(fast.pc, plain.pc);
        EXPECT_EQ(fast.r0, plain.r0);
        if (std::string(scenario) == "poll_ticks") {
            EXPECT_EQ(fast.pc, sym("poll_done"));
            EXPECT_GT(fast.skipped, fast.instructions / 2);  // the wait for the tick
        } else {
            EXPECT_EQ(fast.skipped, 0u);  // each pass changes r0: not idle
            EXPECT_EQ(fast.pc, sym("countdown_done"));
        }
    }
}

TEST_P(CpuTest, GuestMemory_OutsideFlashAndSram_ThrowsGuestFault) {
    EXPECT_THROW(cpu_.read32(0x40025000), GuestFault);
    EXPECT_THROW(cpu_.write32(0x00000000, 1), GuestFault);
    EXPECT_THROW(cpu_.read32(Cpu::kSramBase + Cpu::kSramSize - 2), GuestFault);
    EXPECT_THROW(cpu_.write8(Cpu::kRomApiTable, 1), GuestFault);
    cpu_.write32(Cpu::kSramBase + Cpu::kSramSize - 4, 0xCAFEF00D);
    EXPECT_EQ(cpu_.read32(Cpu::kSramBase + Cpu::kSramSize - 4), 0xCAFEF00Du);
    EXPECT_EQ(cpu_.read32(0), 0x20008000u);
}

INSTANTIATE_TEST_SUITE_P(EveryEngine, CpuTest,
                         ::testing::Values(EngineKind::kUnicorn, EngineKind::kInterpreter),
                         [](const ::testing::TestParamInfo<EngineKind>& info) {
                             return std::string(engine_name(info.param));
                         });

}  // namespace
}  // namespace nimbo
