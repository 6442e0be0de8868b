// The core's architecture rules, one row each: a small guest program (programs/, on the runtime of
// guest/) runs one case on the board and records what it saw in SRAM; the row names the words it
// must hold, with the values the ARMv7-M architecture requires of a Cortex-M4F, and how the run
// must end (at rules_done, or locked up).
//
// A row per rule: add it to kRules (and, for a new program, its name to CMakeLists.txt). The
// runtime's default handler records the exception it ends on in the exc_* words (runtime.s).
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "sim/board/board.h"
#include "sim/core/errors.h"
#include "sim/core/hex.h"

namespace nimbo {
namespace {

// A word the architecture fixes: a number, the address of a guest symbol plus an offset, or
// (contents()) another recorded word plus an offset.
struct Value {
    Value(std::uint32_t n) : number(n) {}  // NOLINT(google-explicit-constructor)
    Value(const char* s, std::uint32_t plus = 0) : symbol(s), number(plus) {}  // NOLINT
    const char* symbol = nullptr;
    std::uint32_t number = 0;
    bool indirect = false;
};

Value contents(const char* word, std::uint32_t plus = 0) {
    Value v(word, plus);
    v.indirect = true;
    return v;
}

struct Want {
    const char* word;  // a guest symbol
    Value value;
    std::uint32_t mask = 0xFFFFFFFF;  // the bits the rule fixes
};

enum class End {
    kDone,    // the program reached rules_done
    kLockup,  // the core locked up
};

struct Rule {
    const char* name;
    const char* program;
    std::uint32_t case_number;
    std::vector<Want> want;
    End end = End::kDone;
};

// Exception numbers and fault status bits, as the architecture numbers them.
constexpr std::uint32_t kHardFault = 3, kMemManage = 4, kBusFault = 5, kUsageFault = 6;
constexpr std::uint32_t kIaccviol = 1u << 0;
constexpr std::uint32_t kIbuserr = 1u << 8, kPreciserr = 1u << 9, kBfarvalid = 1u << 15;
constexpr std::uint32_t kUndefinstr = 1u << 16, kInvstate = 1u << 17, kInvpc = 1u << 18;
constexpr std::uint32_t kNocp = 1u << 19, kUnaligned = 1u << 24, kDivbyzero = 1u << 25;
constexpr std::uint32_t kUnstkerr = 1u << 11, kStkerr = 1u << 12;
constexpr std::uint32_t kForced = 1u << 30;
constexpr std::uint32_t kOne = 0x3F800000;  // 1.0f
// FPCCR after a lazy entry from privileged thread mode: ASPEN, LSPEN, THREAD, HFRDY, LSPACT.
constexpr std::uint32_t kFpccrLazy = 0xC0000019;
// SHCSR: the faults' active and enable bits.
constexpr std::uint32_t kMemFaultAct = 1u << 0, kBusFaultAct = 1u << 1, kUsgFaultAct = 1u << 3;
constexpr std::uint32_t kEnables = 7u << 16;

const std::vector<Rule> kRules = {
    // Faults without their handler enabled escalate to HardFault (HFSR.FORCED); the CFSR bit says
    // which fault, the stacked PC is the faulting instruction.
    {"UndefinedInstruction_UndefinstrForcedHardFault",
     "fault_status",
     0,
     {{"exc_number", kHardFault},
      {"exc_cfsr", kUndefinstr},
      {"exc_hfsr", kForced},
      {"exc_pc", "at_udf"}}},
    {"BranchToArmState_InvstateAtTheTarget",
     "fault_status",
     1,
     {{"exc_number", kHardFault},
      {"exc_cfsr", kInvstate},
      {"exc_hfsr", kForced},
      {"exc_pc", "arm_target"},
      {"exc_psr", 0u, 1u << 24}}},
    {"ReadOfUnmappedAddress_PreciserrWithBfar",
     "fault_status",
     2,
     {{"exc_number", kHardFault},
      {"exc_cfsr", kPreciserr | kBfarvalid},
      {"exc_hfsr", kForced},
      {"exc_bfar", 0x30000000},
      {"exc_pc", "at_load"}}},
    {"FetchFromUnmappedAddress_Ibuserr",
     "fault_status",
     3,
     {{"exc_number", kHardFault},
      {"exc_cfsr", kIbuserr},
      {"exc_hfsr", kForced},
      {"exc_pc", 0x30000000}}},
    {"FetchFromExecuteNeverRegion_IaccviolMemManage",
     "fault_status",
     4,
     {{"exc_number", kHardFault},
      {"exc_cfsr", kIaccviol},
      {"exc_hfsr", kForced},
      {"exc_pc", 0xE0001000}}},
    {"UnprivilegedReadOfSystemControlSpace_PreciseBusFault",
     "fault_status",
     18,
     {{"exc_number", kHardFault},
      {"exc_cfsr", kPreciserr | kBfarvalid},
      {"exc_hfsr", kForced},
      {"exc_bfar", 0xE000ED00},
      {"exc_pc", "at_scs"},
      {"exc_control", 1u}}},
    // With SHCSR's enable the fault takes its own handler: no FORCED, its active bit set.
    {"UsageFaultEnabled_TakesUsageFaultHandler",
     "fault_status",
     10,
     {{"exc_number", kUsageFault},
      {"exc_cfsr", kUndefinstr},
      {"exc_hfsr", 0u},
      {"exc_shcsr", kUsgFaultAct | kEnables},
      {"exc_pc", "at_udf"}}},
    {"BusFaultEnabled_TakesBusFaultHandler",
     "fault_status",
     12,
     {{"exc_number", kBusFault},
      {"exc_cfsr", kPreciserr | kBfarvalid},
      {"exc_hfsr", 0u},
      {"exc_shcsr", kBusFaultAct | kEnables},
      {"exc_bfar", 0x30000000}}},
    {"MemManageEnabled_TakesMemManageHandler",
     "fault_status",
     14,
     {{"exc_number", kMemManage},
      {"exc_cfsr", kIaccviol},
      {"exc_hfsr", 0u},
      {"exc_shcsr", kMemFaultAct | kEnables}}},
    // An enabled fault that cannot preempt (its priority no higher than the running handler's)
    // escalates all the same.
    {"EnabledFaultBelowTheRunningPriority_Escalates",
     "fault_status",
     15,
     {{"exc_number", kHardFault}, {"exc_cfsr", kUndefinstr}, {"exc_hfsr", kForced}}},
    // Traps CCR asks for, and the faults no setting disables.
    {"DivideByZeroWithDiv0Trp_Divbyzero",
     "fault_status",
     5,
     {{"exc_number", kHardFault}, {"exc_cfsr", kDivbyzero}, {"exc_pc", "at_div"}}},
    {"DivideByZeroWithoutTrap_GivesZero", "fault_status", 6, {{"exc_count", 0u}, {"result", 0u}}},
    {"UnalignedWordWithUnalignTrp_Unaligned",
     "fault_status",
     7,
     {{"exc_number", kHardFault}, {"exc_cfsr", kUnaligned}, {"exc_pc", "at_unaligned"}}},
    {"UnalignedWordWithoutTrap_Loads",
     "fault_status",
     8,
     {{"exc_count", 0u}, {"result", 0x44332211u}}},
    {"UnalignedLdrdAlways_Unaligned",
     "fault_status",
     9,
     {{"exc_number", kHardFault}, {"exc_cfsr", kUnaligned}, {"exc_pc", "at_ldrd"}}},
    {"UnalignedStmAlways_Unaligned",
     "fault_status",
     11,
     {{"exc_number", kHardFault}, {"exc_cfsr", kUnaligned}, {"exc_pc", "at_stm"}}},
    {"FloatingPointWithCpacrOff_Nocp",
     "fault_status",
     13,
     {{"exc_number", kHardFault}, {"exc_cfsr", kNocp}, {"exc_pc", "at_vadd"}}},
    // The six EXC_RETURN values: the mode, stack and frame returned to.
    {"ThreadOnMainStack_ExcReturnF9",
     "exc_return",
     0,
     {{"svc_lr", 0xFFFFFFF9u}, {"returned", 1u}, {"thread_msp_kept", 1u}}},
    {"ThreadOnProcessStack_ExcReturnFdFrameOnPsp",
     "exc_return",
     1,
     {{"svc_lr", 0xFFFFFFFDu},
      {"svc_psp", contents("thread_psp", 0u - 32), 0xFFFFFFF8},
      {"svc_msp", {"handler_stack", 256}},
      {"svc_control", 0u},
      {"thread_control", 2u},
      {"thread_psp_kept", 1u},
      {"thread_msp_kept", 1u},
      {"returned", 1u}}},
    {"NestedHandler_ExcReturnF1", "exc_return", 2, {{"pendsv_lr", 0xFFFFFFF1u}, {"returned", 1u}}},
    {"FpContextInThread_ExcReturnE9LazyFrame",
     "exc_return",
     3,
     {{"svc_lr", 0xFFFFFFE9u},
      {"svc_control", 0u},
      {"svc_fpccr", kFpccrLazy},
      {"svc_fpcar", contents("svc_msp", 0x20)},
      {"thread_control", 4u},
      {"thread_s0", kOne}}},
    {"FpInstructionUnderLspact_PreservesAtFpcar",
     "exc_return",
     4,
     {{"svc_frame_s0", kOne},
      {"svc_fpccr", kFpccrLazy & ~1u},
      {"thread_s0", kOne},
      {"thread_control", 4u}}},
    {"LspenClear_ExtendedFrameStackedAtEntry",
     "exc_return",
     5,
     {{"svc_lr", 0xFFFFFFE9u},
      {"svc_fpccr", 0x80000000u},
      {"svc_frame_s0", kOne},
      {"thread_s0", kOne}}},
    {"FpContextOnProcessStack_ExcReturnEd",
     "exc_return",
     6,
     {{"svc_lr", 0xFFFFFFEDu}, {"thread_control", 6u}, {"thread_s0", kOne}}},
    {"FpContextInHandler_ExcReturnE1",
     "exc_return",
     7,
     {{"pendsv_lr", 0xFFFFFFE1u},
      {"pendsv_control", 0u},
      {"thread_control", 0u},
      {"returned", 1u}}},
    {"HandlerUsedFpReturnsF9_FpcaCleared",
     "exc_return",
     15,
     {{"svc_lr", 0xFFFFFFF9u}, {"thread_control", 0u}, {"returned", 1u}}},
    // Returns that cannot be made: INVPC or UNSTKERR, taken without a new frame, LR the value.
    {"ReservedExcReturn_InvpcOnTheHandlersFrame",
     "exc_return",
     8,
     {{"hf_lr", 0xFFFFFFF5u},
      {"hf_cfsr", kInvpc},
      {"hf_hfsr", kForced},
      {"hf_ipsr", kHardFault},
      {"hf_msp", contents("svc_msp")},
      {"hf_frame_pc", "at_svc_return"},
      {"returned", 0u}}},
    {"ReturnToThreadWhileNested_Invpc",
     "exc_return",
     9,
     {{"hf_lr", 0xFFFFFFF9u}, {"hf_cfsr", kInvpc}, {"hf_ipsr", kHardFault}}},
    {"ReturnToHandlerWithNothingActive_Invpc",
     "exc_return",
     10,
     {{"hf_lr", 0xFFFFFFF1u}, {"hf_cfsr", kInvpc}, {"hf_ipsr", kHardFault}}},
    {"FrameOutsideSramAtReturn_Unstkerr",
     "exc_return",
     11,
     {{"hf_lr", 0xFFFFFFF9u},
      {"hf_cfsr", kUnstkerr},
      {"hf_hfsr", kForced},
      {"hf_msp", 0x30000000u}}},
    // Stacking outside SRAM: STKERR escalated to HardFault, whose own stacking fails too; its
    // handler runs (no lockup).
    {"StackOutsideSramAtEntry_StkerrHardFault",
     "exc_return",
     12,
     {{"hf_cfsr", kStkerr},
      {"hf_hfsr", kForced},
      {"hf_ipsr", kHardFault},
      {"hf_msp", 0x2FFFFFC0u},
      {"svc_ran", 0u}}},
    {"UnprivilegedThread_HandlerPrivilegedThreadCannotRegainIt",
     "exc_return",
     13,
     {{"svc_cpuid", 0x410FC241u}, {"svc_control", 1u}, {"thread_control", 1u}, {"returned", 1u}}},
    {"ExcReturnValueInThreadMode_IsABranchToExecuteNever",
     "exc_return",
     14,
     {{"hf_cfsr", kIaccviol}, {"hf_ipsr", kHardFault}, {"hf_frame_pc", 0xFFFFFFF8u}}},
    {"NmiPendSet_TakesNmi",
     "exc_return",
     16,
     {{"hf_ipsr", 2u}, {"pendsv_lr", 0xFFFFFFF9u}, {"returned", 1u}}},
    // Lockup: a fault where HardFault cannot be taken.
    {"FaultUnderFaultmask_LocksUp", "fault_status", 16, {}, End::kLockup},
    {"FaultInHardFault_LocksUp", "fault_status", 17, {}, End::kLockup},
    // When a pending exception is taken: at the first boundary where the masks and priorities
    // allow it. `seen` is 0 when the handler ran before the thread's (or handler's) next store.
    {"CpsieI_TakesThePendingInterruptAtOnce",
     "scheduling",
     0,
     {{"seen", 0u}, {"irq_count", 1u}, {"exc_count", 0u}}},
    {"MsrPrimask_TakesThePendingInterruptAtOnce",
     "scheduling",
     1,
     {{"seen", 0u}, {"irq_count", 1u}}},
    {"BasepriCleared_TakesThePendingInterruptAtOnce",
     "scheduling",
     2,
     {{"result", 0u}, {"seen", 0u}, {"irq_count", 1u}}},
    {"BasepriMovedBelowItsPriority_TakesThePendingInterruptAtOnce",
     "scheduling",
     3,
     {{"result", 0u}, {"seen", 0u}, {"irq_count", 1u}}},
    {"StirInThreadMode_TakenAtOnceAndOnce", "scheduling", 4, {{"seen", 0u}, {"irq_count", 1u}}},
    {"IserOfAPendingInterrupt_TakesItAtOnce",
     "scheduling",
     5,
     {{"result", 0u}, {"seen", 0u}, {"irq_count", 1u}}},
    {"PendsvsetInThreadMode_TakenAtOnce", "scheduling", 6, {{"seen", 0u}, {"order", 0x0E8Eu}}},
    // FAULTMASK: everything but NMI held off; cpsie f lets both in at once, PendSV first (equal
    // priority, lower number).
    {"Faultmask_HoldsOffAllButNmi_CpsieFLetsThemInAtOnce",
     "scheduling",
     7,
     {{"seen_nmi", 0u}, {"result", 0u}, {"result2", 0u}, {"seen", 0u}, {"order", 0x0E8E1090u}}},
    {"Faultmask_ClearedByTheReturnOfTheHandlerThatSetIt",
     "scheduling",
     8,
     {{"result2", 0u}, {"result", 0u}, {"seen", 0u}, {"result3", 1u}}},
    {"Faultmask_NotSetInTheHardFaultHandler",
     "scheduling",
     23,
     {{"result", 0u}, {"result2", 0u}, {"exc_count", 0u}}},
    // Priorities: a write that lowers the running priority lets the pending one preempt at once;
    // PRIGROUP decides what preempts, subpriority and then the number what goes first.
    {"HandlerLowersItsOwnPriority_ThePendingOnePreemptsAtOnce",
     "scheduling",
     9,
     {{"order", 0x10119190u}, {"seen", 0u}}},
    {"Prigroup_OneGroupWaits_SplitGroupsPreemptAtOnce",
     "scheduling",
     10,
     {{"result", 1u}, {"order", 0x10119190u}, {"seen", 0u}}},
    {"Subpriority_OrdersThePendingOnesWithoutPreemption",
     "scheduling",
     11,
     {{"order", 0x11911090u}, {"seen", 0u}}},
    {"Nesting_AMoreUrgentGroupPreemptsTheRunningHandler",
     "scheduling",
     12,
     {{"order", 0x10119190u}, {"result", 3u}, {"result2", 0x011u, 0x9FFu}}},
    {"TailChain_TheLessUrgentOneFollowsBeforeAnyThreadInstruction",
     "scheduling",
     13,
     {{"order", 0x10901191u}, {"result", 0xFFFFFFF9u}, {"result2", 0u}}},
    {"PendingTogether_MostUrgentFirstThenByNumber",
     "scheduling",
     14,
     {{"order", 0x11911292u}, {"order2", 0x1090u}}},
    // Sleeping and what wakes it.
    {"WfiWithPrimaskSet_WakesWithoutTakingTheInterrupt",
     "scheduling",
     15,
     {{"result", 0u}, {"result2", 1u << 26}, {"seen", 0u}, {"ticks", 1u}}},
    {"SevThenWfe_ReturnsAtOnce_AnotherWfeWaitsForTheTick",
     "scheduling",
     16,
     {{"result", 0u}, {"result2", 1u}, {"exc_count", 0u}}},
    {"Sevonpend_AMaskedInterruptGoingPendingWakesWfe",
     "scheduling",
     17,
     {{"result", 0u}, {"result2", 1u << 26}, {"ticks", 1u}}},
    {"Sleeponexit_TheThreadResumesOnlyOnceAHandlerClearsIt", "scheduling", 18, {{"result", 3u}}},
    {"Sleepdeep_SleepsAsWfi", "scheduling", 19, {{"result", 1u}}},
    {"ExclusiveMonitor_AnInterruptBetweenLdrexAndStrexFailsTheStrex",
     "scheduling",
     20,
     {{"result", 1u}, {"result2", 0u}, {"result3", 1u}}},
    {"CriticalSectionsUnderTheTick_LoseNoTick",
     "scheduling",
     21,
     {{"result2", 0u}, {"result3", 1u}}},
    {"InsideAnItBlock_TakenAfterThePendingInstruction_TheBlockResumes",
     "scheduling",
     22,
     {{"irq_count", 1u}, {"result", 3u}, {"result2", "at_it_second"}, {"result3", 0x04000000u}}},
    // A real-time kernel's ARMv7-M port: two threads switched by PendSV on PSP with lazily
    // stacked FPU contexts, a priority-grouped interrupt preempting another, a cpsid/cpsie critical
    // section under the tick, wfi idle (programs/kernel_port.c).
    {"KernelPort_RunsItsThreadsExactly",
     "kernel_port",
     0,
     {{"exc_count", 0u},
      {"vtor_ok", 1u},
      {"probed_priority", 0xE0u},
      {"thread_control", 2u, 2u},
      {"fp_errors", 0u},
      {"rounds_ok", 1u},
      {"shared_ok", 1u},
      {"lost_ticks", 0u},
      {"idle_ok", 1u},
      {"saw_fp_frame", 1u},
      {"saw_lspact", 1u},
      {"order", 0x10119190u},
      {"order2", 0x1292u},
      // The 150th tick sets `finished`; the thread that sees it first is one tick into its
      // round by then (a failed-condition instruction takes its cycle, as on the chip).
      {"ticks", 151u}}},
};

std::string program_path(const Rule& rule) {
    return std::string(CORE_RULES_DIR) + "/" + rule.program + ".elf";
}

class CoreRule : public ::testing::TestWithParam<Rule> {};

TEST_P(CoreRule, HoldsOnTheInterpreter) {
    const Rule& rule = GetParam();
    Board board(program_path(rule), EngineChoice{EngineKind::kInterpreter});
    const ElfImage& image = board.image();
    Cpu& cpu = board.cpu();
    cpu.write32(image.address_of("rules_case"), rule.case_number);
    const std::uint32_t done = image.address_of("rules_done") & ~1u;
    cpu.add_breakpoint(done);
    Cpu::Stop stop{};
    try {
        stop = board.run_until(100 * kMillisecond);
    } catch (const EmulatorLimit& e) {
        FAIL() << "the run ended in an emulator limit: " << e.what();
    }
    if (rule.end == End::kLockup) {
        ASSERT_EQ(stop, Cpu::Stop::kHalted);
        ASSERT_TRUE(cpu.halt() && cpu.halt()->kind == Halt::Kind::kLockup)
            << (cpu.halt() ? cpu.halt()->message() : "no halt");
    } else {
        ASSERT_EQ(stop, Cpu::Stop::kBreakpoint)
            << (cpu.halt() ? cpu.halt()->message() : "stopped at pc " + hex32(cpu.reg(kRegPc)));
        ASSERT_EQ(cpu.reg(kRegPc), done);
    }
    for (const Want& w : rule.want) {
        std::uint32_t want = w.value.number;
        if (w.value.symbol != nullptr) {
            const std::uint32_t at = image.address_of(w.value.symbol) & ~1u;
            want += w.value.indirect ? cpu.read32(at) : at;
        }
        const std::uint32_t got = cpu.read32(image.address_of(w.word));
        EXPECT_EQ(hex32(got & w.mask), hex32(want & w.mask)) << w.word;
    }
    if (HasFailure()) {
        // What the runtime's default handler saw, and the board's last fault.
        std::string seen;
        for (const char* w : {"exc_count", "exc_number", "exc_pc", "exc_lr", "exc_cfsr"}) {
            seen += std::string(" ") + w + "=" + hex32(cpu.read32(image.address_of(w)));
        }
        ADD_FAILURE() << "the runtime saw" << seen
                      << "; last fault: " << (cpu.last_fault() ? cpu.last_fault()->reason : "none");
    }
}

INSTANTIATE_TEST_SUITE_P(Architecture, CoreRule, ::testing::ValuesIn(kRules),
                         [](const ::testing::TestParamInfo<Rule>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace nimbo
