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

[[maybe_unused]] Value contents(const char* word, std::uint32_t plus = 0) {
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

const std::vector<Rule> kRules = {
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
