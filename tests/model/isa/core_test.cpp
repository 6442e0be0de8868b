// The core on its own, where the oracle cannot judge: the faults the architecture asks for
// (Unicorn runs most of these encodings somehow, or does not fault), the stops the caller sees,
// the decode cache, the special registers' privilege rules.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>

#include "sim/isa/core.h"
#include "tests/model/isa/lockstep.h"

namespace nimbo::isa::test {
namespace {

constexpr std::uint32_t kCode = kSramBase + 0x100;  // code runs from SRAM unless said otherwise
constexpr std::uint32_t kData = kSramBase + 0x1000;
constexpr std::uint32_t kUnmapped = 0x30000000;

class CoreTest : public ::testing::Test {
  protected:
    // Halfwords at `address`, a 32-bit instruction as its two halfwords in order.
    void code(std::initializer_list<std::uint16_t> halfwords, std::uint32_t address = kCode) {
        std::uint32_t at = address;
        for (std::uint16_t h : halfwords) {
            std::vector<std::uint8_t>& area = at >= kSramBase ? memory.sram : memory.flash;
            std::memcpy(area.data() + (at - (at >= kSramBase ? kSramBase : kFlashBase)), &h, 2);
            at += 2;
        }
        core.invalidate(address, at - address);
        core.set_pc(address);
    }
    std::uint32_t word(std::uint32_t address) const {
        std::uint32_t v;
        std::memcpy(&v, memory.sram.data() + (address - kSramBase), 4);
        return v;
    }

    TestMemory memory;
    Core core{memory};
};

struct Encoding {
    const char* what;
    std::uint16_t hw1;
    std::uint16_t hw2;  // 0 for a 16-bit instruction (followed by a NOP)
};

TEST_F(CoreTest, UndefinedAndUnpredictableEncodingsRaiseUndefInstr) {
    const Encoding kCases[] = {
        {"UDF", 0xDE00, 0},
        {"UDF.W", 0xF7F0, 0xA000},
        {"16-bit REV slot 101010", 0xBA80, 0},
        {"CPS without I or F", 0xB660, 0},
        {"BX with bits 2:0 set", 0x4701, 0},
        {"BLX pc", 0x47F8, 0},
        {"ADD pc, pc", 0x44FF, 0},
        {"CMP of two low registers, high-register form", 0x4501, 0},
        {"IT with firstcond 1111", 0xBFF8, 0},
        {"IT AL with an else", 0xBFEC, 0},
        {"ADD.W sp, r0, r1", 0xEB00, 0x0D01},
        {"LDM.W of one register", 0xE890, 0x0002},
        {"STM.W with pc", 0xE880, 0x8003},
        {"LDRD r1, r1", 0xE9D0, 0x1100},
        {"STREX with Rd = Rt", 0xE840, 0x1100},
        {"MRS of SYSm 4", 0xF3EF, 0x8004},
        {"MSR with mask 00", 0xF380, 0x8000},
        {"SDIV with bits 15:12 not 1111", 0xFB90, 0x00F1},
        {"STR with Rn = pc", 0xF8CF, 0x0000},
        {"LDR imm8 with P = 0 and W = 0", 0xF850, 0x0800},
        {"SRS", 0xE800, 0x0000},
        {"RFE", 0xE990, 0x0000},
        {"BFI with msb below lsb", 0xF361, 0x1002},
        {"load with size 11", 0xF870, 0x0000},
        {"MOV.W sp, sp", 0xEA4F, 0x0D0D},
        {"MOVW to sp", 0xF240, 0x0D00},
        {"BLX (immediate)", 0xF000, 0xE800},
        {"modified immediate 0x100 (imm8 0 with a pattern)", 0xF04F, 0x1000},
        {"CLZ with Rn != Rm", 0xFAB1, 0xF082},
        {"LDREX into pc", 0xE850, 0xFF00},
        {"TBB with Rm = sp", 0xE8D0, 0xF00D},
        {"UMULL with RdLo = RdHi", 0xFBA0, 0x1102},
    };
    for (const Encoding& c : kCases) {
        SCOPED_TRACE(c.what);
        if (c.hw2 == 0) {
            code({c.hw1, 0xBF00});
        } else {
            code({c.hw1, c.hw2, 0xBF00});
        }
        core.reg.r[0] = kData;
        core.reg.r[1] = kData;
        const Registers before = core.reg;
        const std::uint64_t count = core.instructions();
        const Stop stop = core.step();
        EXPECT_EQ(stop.reason, StopReason::kException);
        EXPECT_EQ(stop.exception, Exception::kUndefInstr);
        EXPECT_EQ(stop.pc, kCode);
        EXPECT_EQ(core.pc(), kCode);
        EXPECT_EQ(core.instructions(), count);
        EXPECT_EQ(core.reg.r, before.r);
    }
}

// Instructions the architecture forbids inside an IT block, or anywhere but its end.
TEST_F(CoreTest, InstructionsNotAllowedInsideAnItBlockRaiseUndefInstr) {
    const struct {
        const char* what;
        std::initializer_list<std::uint16_t> block;  // IT ... then the instruction at kCode + 2
    } kCases[] = {
        {"B as the first of two", {0xBF04, 0xE7FE, 0xBF00}},  // itt eq; b .; nop
        {"CBZ", {0xBF08, 0xB100, 0xBF00}},                    // it eq; cbz r0
        {"IT inside IT", {0xBF08, 0xBF08, 0xBF00}},           // it eq; it eq
        {"B<c>", {0xBF08, 0xD0FE, 0xBF00}},                   // it eq; beq .
        {"MOVS Rd, Rm (LSL #0)", {0xBF08, 0x0008, 0xBF00}},   // it eq; movs r0, r1
        {"BX not last", {0xBF04, 0x4770, 0xBF00}},            // itt eq; bx lr
        {"CPS", {0xBF08, 0xB672, 0xBF00}},                    // it eq; cpsid i
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        code(c.block);
        core.reg.it = 0;
        core.reg.z = true;
        ASSERT_EQ(core.step().reason, StopReason::kCount);  // the IT
        const Stop stop = core.step();
        EXPECT_EQ(stop.exception, Exception::kUndefInstr);
        EXPECT_EQ(stop.pc, kCode + 2);
        EXPECT_EQ(core.pc(), kCode + 2);
        EXPECT_NE(core.reg.it, 0);  // nothing of the block consumed
    }
}

TEST_F(CoreTest, UnalignedAccessesFaultWhereTheArchitectureSays) {
    const struct {
        const char* what;
        std::uint16_t hw1, hw2;
        bool trap;  // CCR.UNALIGN_TRP
        bool faults;
    } kCases[] = {
        {"LDR word, no trap", 0x6808, 0, false, false},  // ldr r0, [r1]
        {"LDR word, trap", 0x6808, 0, true, true},
        {"LDRH, trap", 0x8808, 0, true, true},               // ldrh r0, [r1]
        {"LDRB, trap", 0x7808, 0, true, false},              // ldrb r0, [r1]
        {"LDM", 0xC901, 0, false, true},                     // ldmia r1!, {r0}
        {"STM.W", 0xE881, 0x000C, false, true},              // stmia r1, {r2, r3}
        {"LDRD", 0xE9D1, 0x2300, false, true},               // ldrd r2, r3, [r1]
        {"STRD", 0xE9C1, 0x2300, false, true},               // strd r2, r3, [r1]
        {"LDREX", 0xE851, 0x0F00, false, true},              // ldrex r0, [r1]
        {"LDREXH", 0xE8D1, 0x0F5F, false, true},             // ldrexh r0, [r1]
        {"PUSH with sp unaligned", 0xB401, 0, false, true},  // push {r0}
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        if (c.hw2 == 0) {
            code({c.hw1, 0xBF00});
        } else {
            code({c.hw1, c.hw2, 0xBF00});
        }
        core.set_unaligned_trap(c.trap);
        core.reg.r[1] = kData + 1;
        core.reg.r[13] = kData + 0x101;
        const Stop stop = core.step();
        if (c.faults) {
            EXPECT_EQ(stop.exception, Exception::kUnaligned);
            EXPECT_NE(stop.address & 3, 0u);
            EXPECT_EQ(core.reg.r[1], kData + 1);  // no writeback
        } else {
            EXPECT_EQ(stop.reason, StopReason::kCount);
        }
    }
}

TEST_F(CoreTest, DivideByZeroGivesZeroOrTheFaultWhenAsked) {
    code({0xFBB1, 0xF0F2, 0xBF00});  // udiv r0, r1, r2
    core.reg.r[0] = 7;
    core.reg.r[1] = 100;
    EXPECT_EQ(core.step().reason, StopReason::kCount);
    EXPECT_EQ(core.reg.r[0], 0u);

    code({0xFB91, 0xF0F2, 0xBF00});  // sdiv r0, r1, r2
    core.reg.r[0] = 7;
    core.set_div0_trap(true);
    const Stop stop = core.step();
    EXPECT_EQ(stop.exception, Exception::kDivByZero);
    EXPECT_EQ(stop.pc, kCode);
    EXPECT_EQ(core.reg.r[0], 7u);
}

TEST_F(CoreTest, BusFaultsLeaveTheRegistersAsTheyWere) {
    code({0xF851, 0x0B04, 0xBF00});  // ldr r0, [r1], #4
    core.reg.r[1] = kUnmapped;
    Stop stop = core.step();
    EXPECT_EQ(stop.exception, Exception::kDataFault);
    EXPECT_EQ(stop.address, kUnmapped);
    EXPECT_EQ(core.reg.r[1], kUnmapped);

    code({0xE8B1, 0x000C, 0xBF00});  // ldmia r1!, {r2, r3}: the second word faults
    core.reg.r[1] = kSramBase + kSramSize - 4;
    core.reg.r[2] = 11;
    stop = core.step();
    EXPECT_EQ(stop.exception, Exception::kDataFault);
    EXPECT_EQ(stop.address, kSramBase + kSramSize);
    EXPECT_EQ(core.reg.r[2], 11u);
    EXPECT_EQ(core.reg.r[1], kSramBase + kSramSize - 4);

    core.set_pc(kUnmapped);
    stop = core.step();
    EXPECT_EQ(stop.exception, Exception::kFetchFault);
    EXPECT_EQ(stop.pc, kUnmapped);

    // A 32-bit instruction whose second halfword lies beyond the end of SRAM.
    code({0xF8D1}, kSramBase + kSramSize - 2);
    stop = core.step();
    EXPECT_EQ(stop.exception, Exception::kFetchFault);
    EXPECT_EQ(stop.pc, kSramBase + kSramSize - 2);
}

TEST_F(CoreTest, StopsTheCallerSeesLeavePcWhereTheArchitectureSays) {
    const struct {
        const char* what;
        std::uint16_t hw;
        StopReason reason;
        Exception exception;
        bool completed;  // pc past the instruction, counted
        std::uint32_t value;
    } kCases[] = {
        {"SVC", 0xDF2A, StopReason::kException, Exception::kSvc, true, 0x2A},
        {"BKPT", 0xBE07, StopReason::kBreakpoint, Exception::kNone, false, 7},
        {"WFI", 0xBF30, StopReason::kWfi, Exception::kNone, true, 0},
        {"WFE", 0xBF20, StopReason::kWfe, Exception::kNone, true, 0},
        {"SEV", 0xBF40, StopReason::kSev, Exception::kNone, true, 0},
        {"YIELD", 0xBF10, StopReason::kYield, Exception::kNone, true, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        code({0xBF00, c.hw, 0xBF00});
        const std::uint64_t count = core.instructions();
        const Stop stop = core.run(10);
        EXPECT_EQ(stop.reason, c.reason);
        EXPECT_EQ(stop.exception, c.exception);
        EXPECT_EQ(stop.pc, kCode + 2);
        EXPECT_EQ(stop.value, c.value);
        EXPECT_EQ(core.pc(), c.completed ? kCode + 4 : kCode + 2);
        EXPECT_EQ(core.instructions(), count + (c.completed ? 2 : 1));
    }
}

TEST_F(CoreTest, BranchesToExcReturnStopOnlyInHandlerMode) {
    code({0x4770});  // bx lr
    core.reg.r[14] = 0xFFFFFFF9;
    core.set_ipsr(15);
    Stop stop = core.step();
    EXPECT_EQ(stop.reason, StopReason::kExceptionReturn);
    EXPECT_EQ(stop.value, 0xFFFFFFF9u);
    EXPECT_EQ(stop.pc, kCode);

    code({0xBD00});  // pop {pc}
    core.reg.r[13] = kData;
    std::uint32_t exc_return = 0xFFFFFFFD;
    std::memcpy(memory.sram.data() + (kData - kSramBase), &exc_return, 4);
    stop = core.step();
    EXPECT_EQ(stop.reason, StopReason::kExceptionReturn);
    EXPECT_EQ(stop.value, 0xFFFFFFFDu);
    EXPECT_EQ(core.reg.r[13], kData + 4);  // the POP completed

    code({0x4770});  // in Thread mode: a branch like any other, and the fetch faults there
    core.set_ipsr(0);
    EXPECT_EQ(core.step().reason, StopReason::kCount);
    EXPECT_EQ(core.step().exception, Exception::kFetchFault);
}

TEST_F(CoreTest, BranchWithoutTheThumbBitRaisesInvStateAtTheTarget) {
    code({0x4700});  // bx r0
    core.reg.r[0] = kCode + 0x40;
    EXPECT_EQ(core.step().reason, StopReason::kCount);
    EXPECT_FALSE(core.reg.t);
    const Stop stop = core.step();
    EXPECT_EQ(stop.exception, Exception::kInvState);
    EXPECT_EQ(stop.pc, kCode + 0x40);
    EXPECT_EQ(core.pc(), kCode + 0x40);
    EXPECT_EQ((core.xpsr() >> 24) & 1, 0u);
}

TEST_F(CoreTest, FpInstructionsNeedCpacrAndOtherCoprocessorsRaiseNoCp) {
    code({0xEE00, 0x0010});  // mcr p0, 0, r0, c0, c0, 0
    core.set_fp_enabled(true);
    EXPECT_EQ(core.step().exception, Exception::kNoCp);

    code({0xEE30, 0x0A01});  // vadd.f32 s0, s0, s2
    core.set_fp_enabled(false);
    const Stop stop = core.step();
    EXPECT_EQ(stop.exception, Exception::kNoCp);
    EXPECT_EQ(stop.pc, kCode);

    // Double precision and the registers above d15 are not in this unit: NOCP while the unit is
    // denied, UNDEFINSTR once it is granted.
    for (const Encoding& c : {Encoding{"vadd.f64 d0, d0, d1", 0xEE30, 0x0B01},
                              Encoding{"vldr d16, [r0]", 0xEDD0, 0x0B00},
                              Encoding{"vmov.f32 s0, s0 as double", 0xEEB0, 0x0B40}}) {
        SCOPED_TRACE(c.what);
        code({c.hw1, c.hw2});
        core.reg.r[0] = kData;
        core.set_fp_enabled(false);
        EXPECT_EQ(core.step().exception, Exception::kNoCp);
        core.set_fp_enabled(true);
        EXPECT_EQ(core.step().exception, Exception::kUndefInstr);
    }
}

TEST_F(CoreTest, FirstFpInstructionOpensAContextWithTheDefaultModes) {
    code({0xEEB0, 0x0A40, 0xEEB0, 0x0A40});  // vmov.f32 s0, s0 twice
    core.set_fp_enabled(true);
    core.set_fp_default_status(0x03000000);  // DN and FZ
    core.reg.fpscr = 0x00C00000;             // round toward zero
    core.step();
    EXPECT_EQ(core.reg.fpscr, 0x03000000u);
    EXPECT_EQ(core.reg.control & 4, 4);
    core.reg.fpscr = 0x00C00000;  // inside the context FPSCR stays as set
    core.step();
    EXPECT_EQ(core.reg.fpscr, 0x00C00000u);
}

TEST_F(CoreTest, CodeChangedByTheCoreOrAnnouncedRunsAsChanged) {
    // movs r0, #1; bkpt
    code({0x2001, 0xBE00});
    core.run(5);
    EXPECT_EQ(core.reg.r[0], 1u);

    // A change nobody announces keeps the decoded instruction (the caller must invalidate).
    const std::uint16_t movs2 = 0x2002;
    std::memcpy(memory.sram.data() + (kCode - kSramBase), &movs2, 2);
    core.set_pc(kCode);
    core.run(5);
    EXPECT_EQ(core.reg.r[0], 1u);
    core.invalidate(kCode, 2);
    core.set_pc(kCode);
    core.run(5);
    EXPECT_EQ(core.reg.r[0], 2u);

    // The core's own store into the second halfword of a decoded 32-bit instruction.
    // mov.w r0, #5; bkpt  then strh r2, [r1] rewrites the immediate to #6.
    code({0xF04F, 0x0005, 0xBE00});
    core.run(5);
    EXPECT_EQ(core.reg.r[0], 5u);
    code({0x800A, 0xBE00}, kCode + 0x40);  // strh r2, [r1]
    core.reg.r[1] = kCode + 2;
    core.reg.r[2] = 0x0006;
    core.run(5);
    core.set_pc(kCode);
    core.run(5);
    EXPECT_EQ(core.reg.r[0], 6u);
}

TEST_F(CoreTest, HostAddressesStopBeforeAnythingRuns) {
    code({0x2001, 0x2002, 0xBE00});  // movs r0, #1; movs r0, #2; bkpt
    core.run(5);
    core.add_host_address(kCode + 2);
    core.set_pc(kCode);
    const std::uint64_t count = core.instructions();
    const Stop stop = core.run(5);
    EXPECT_EQ(stop.reason, StopReason::kHostAddress);
    EXPECT_EQ(stop.pc, kCode + 2);
    EXPECT_EQ(core.pc(), kCode + 2);
    EXPECT_EQ(core.reg.r[0], 1u);
    EXPECT_EQ(core.instructions(), count + 1);

    core.remove_host_address(kCode + 2);
    EXPECT_EQ(core.run(5).reason, StopReason::kBreakpoint);
    EXPECT_EQ(core.reg.r[0], 2u);

    // Inside an IT block, where the instruction there would fail its condition.
    code({0xBF08, 0x2003, 0xBE00});  // it eq; moveq r0, #3; bkpt
    core.add_host_address(kCode + 2);
    core.set_pc(kCode);
    core.reg.z = false;
    EXPECT_EQ(core.run(5).reason, StopReason::kHostAddress);
    EXPECT_EQ(core.pc(), kCode + 2);
    EXPECT_NE(core.reg.it, 0);
    // Run on past it: the instruction there fails its condition, the block ends.
    EXPECT_EQ(core.run_past_host(5).reason, StopReason::kBreakpoint);
    EXPECT_EQ(core.reg.r[0], 2u);
    EXPECT_EQ(core.reg.it, 0);
}

// Past a host address the run goes on, the instruction there whole (a 32-bit one too), and stops
// again when it comes back there; the address stays a host address.
TEST_F(CoreTest, RunPastHostRunsTheInstructionThereThenStopsAtItAgain) {
    // 1: add.w r0, r0, #1; b 1b
    code({0xF100, 0x0001, 0xE7FC});
    core.add_host_address(kCode);
    core.set_pc(kCode);
    core.reg.r[0] = 0;
    EXPECT_EQ(core.run(5).reason, StopReason::kHostAddress);
    EXPECT_EQ(core.reg.r[0], 0u);
    const std::uint64_t count = core.instructions();
    for (std::uint32_t pass = 1; pass <= 3; ++pass) {
        const Stop stop = core.run_past_host(5);
        EXPECT_EQ(stop.reason, StopReason::kHostAddress);
        EXPECT_EQ(stop.pc, kCode);
        EXPECT_EQ(core.reg.r[0], pass);
    }
    EXPECT_EQ(core.instructions(), count + 6);
    // A budget that ends past it stops there with the count.
    EXPECT_EQ(core.run_past_host(1).reason, StopReason::kCount);
    EXPECT_EQ(core.pc(), kCode + 4);
    EXPECT_EQ(core.reg.r[0], 4u);
}

TEST_F(CoreTest, ExclusiveMonitorHoldsNoAddressAndIsClearedFromOutside) {
    // ldrex r0, [r1]; strex r2, r3, [r4]; bkpt
    code({0xE851, 0x0F00, 0xE844, 0x3200, 0xBE00});
    core.reg.r[1] = kData;
    core.reg.r[4] = kData + 8;  // another address: the M4's monitor still lets it succeed
    core.reg.r[3] = 0x1234;
    core.run(5);
    EXPECT_EQ(core.reg.r[2], 0u);
    EXPECT_EQ(word(kData + 8), 0x1234u);

    core.set_pc(kCode);
    core.reg.r[3] = 0x5678;
    core.step();
    core.clear_exclusive();  // as exception entry does
    core.run(5);
    EXPECT_EQ(core.reg.r[2], 1u);
    EXPECT_EQ(word(kData + 8), 0x1234u);
}

TEST_F(CoreTest, ItStateSurvivesAStopInsideTheBlockAndResumesFromXpsr) {
    // ite eq; moveq r0, #1; movne r0, #2; bkpt
    code({0xBF0C, 0x2001, 0x2002, 0xBE00});
    core.reg.z = false;
    core.step();
    const std::uint32_t saved = core.xpsr();
    EXPECT_NE(saved & 0x0600FC00u, 0u);  // ITSTATE in the xPSR, as an exception would stack it
    core.set_xpsr(0x01000000);
    core.set_xpsr(saved);
    core.run(5);
    EXPECT_EQ(core.reg.r[0], 2u);
}

TEST_F(CoreTest, FailedConditionInstructionsCountOnlyWhenTheBoardSaysSo) {
    for (const bool counted : {false, true}) {
        SCOPED_TRACE(counted ? "counted" : "not counted");
        Core c(memory, Core::Options{.count_failed_it = counted});
        // itt eq; addeq r0, #1; addeq r0, #1; nop; bkpt
        code({0xBF04, 0x3001, 0x3001, 0xBF00, 0xBE00});
        c.set_pc(kCode);
        c.reg.z = false;
        const Stop stop = c.run(100);
        EXPECT_EQ(stop.reason, StopReason::kBreakpoint);
        EXPECT_EQ(c.instructions(), counted ? 4u : 2u);
        EXPECT_EQ(c.reg.r[0], 0u);
    }
}

TEST_F(CoreTest, RunExecutesExactlyTheBudget) {
    code({0xE7FE});  // b .
    for (const std::uint64_t n : {1ull, 2ull, 1000ull}) {
        const std::uint64_t before = core.instructions();
        EXPECT_EQ(core.run(n).reason, StopReason::kCount);
        EXPECT_EQ(core.instructions() - before, n);
    }
}

TEST_F(CoreTest, SpecialRegistersFollowPrivilegeAndMode) {
    // msr primask, r0; mrs r1, primask; msr basepri, r0; mrs r2, basepri; bkpt
    code({0xF380, 0x8810, 0xF3EF, 0x8110, 0xF380, 0x8811, 0xF3EF, 0x8211, 0xBE00});
    core.reg.r[0] = 0xFF;
    core.run(10);
    EXPECT_EQ(core.reg.r[1], 1u);
    EXPECT_EQ(core.reg.r[2], 0xE0u);  // three priority bits implemented

    // Unprivileged: writes ignored, reads as zero.
    core.reg.primask = 0;
    core.reg.basepri = 0;
    core.set_control(1);
    core.set_pc(kCode);
    core.run(10);
    EXPECT_EQ(core.reg.primask, 0);
    EXPECT_EQ(core.reg.r[1], 0u);

    // CONTROL.SPSEL switches the stack pointer in Thread mode only.
    core.set_control(0);
    core.reg.r[13] = 0x20001000;
    core.set_psp(0x20002000);
    code({0xF380, 0x8814, 0xBE00});  // msr control, r0
    core.reg.r[0] = 2;
    core.run(5);
    EXPECT_EQ(core.reg.r[13], 0x20002000u);
    EXPECT_EQ(core.msp(), 0x20001000u);
    core.set_ipsr(11);  // Handler mode: MSP, whatever SPSEL says
    EXPECT_EQ(core.reg.r[13], 0x20001000u);
    core.set_ipsr(0);
    EXPECT_EQ(core.reg.r[13], 0x20002000u);

    // BASEPRI_MAX only raises the priority; FAULTMASK is not set in HardFault's handler.
    core.set_control(0);
    core.reg.basepri = 0x40;
    code({0xF380, 0x8812, 0xF380, 0x8813, 0xBE00});  // msr basepri_max, r0; msr faultmask, r0
    core.reg.r[0] = 0x81;
    core.set_ipsr(3);
    core.run(5);
    EXPECT_EQ(core.reg.basepri, 0x40);
    EXPECT_EQ(core.reg.faultmask, 0);
    core.reg.r[0] = 0x21;
    core.set_ipsr(0);
    core.set_pc(kCode);
    core.run(5);
    EXPECT_EQ(core.reg.basepri, 0x20);
    EXPECT_EQ(core.reg.faultmask, 1);

    // CPS: cpsie f (which ends the run: it lowered a mask); cpsid i; bkpt, then unprivileged
    // cpsie i changes nothing.
    code({0xB661, 0xB672, 0xBE00});
    EXPECT_EQ(core.run(5).reason, StopReason::kMaskLowered);
    EXPECT_EQ(core.reg.faultmask, 0);
    core.run(5);
    EXPECT_EQ(core.reg.primask, 1);
    code({0xB662, 0xBE00});  // cpsie i
    core.set_control(1);
    core.run(5);
    EXPECT_EQ(core.reg.primask, 1);
}

// A write that lets through what a mask held off ends the run right after it, so that the caller
// takes a pending exception at that boundary; any other write runs on.
TEST_F(CoreTest, MaskWritesThatLowerThePriorityEndTheRun) {
    const struct {
        const char* what;
        std::uint16_t hw1, hw2;  // hw2 0: a 16-bit instruction
        std::uint8_t primask, basepri, faultmask;
        std::uint32_t r0;
        bool ends;
    } kCases[] = {
        {"cpsie i, PRIMASK set", 0xB662, 0, 1, 0, 0, 0, true},
        {"cpsie i, PRIMASK clear", 0xB662, 0, 0, 0, 0, 0, false},
        {"cpsid i", 0xB672, 0, 0, 0, 0, 0, false},
        {"cpsie f, FAULTMASK set", 0xB661, 0, 0, 0, 1, 0, true},
        {"msr primask 0, PRIMASK set", 0xF380, 0x8810, 1, 0, 0, 0, true},
        {"msr primask 1", 0xF380, 0x8810, 0, 0, 0, 1, false},
        {"msr basepri 0 from 0x40", 0xF380, 0x8811, 0, 0x40, 0, 0, true},
        {"msr basepri 0x60 from 0x40", 0xF380, 0x8811, 0, 0x40, 0, 0x60, true},
        {"msr basepri 0x20 from 0x40", 0xF380, 0x8811, 0, 0x40, 0, 0x20, false},
        {"msr basepri 0x40 from 0", 0xF380, 0x8811, 0, 0, 0, 0x40, false},
        {"msr basepri_max 0x20 from 0x40", 0xF380, 0x8812, 0, 0x40, 0, 0x20, false},
        {"msr faultmask 0, FAULTMASK set", 0xF380, 0x8813, 0, 0, 1, 0, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        if (c.hw2 == 0) {
            code({c.hw1, 0xBF00, 0xBE00});
        } else {
            code({c.hw1, c.hw2, 0xBF00, 0xBE00});
        }
        core.reg.primask = c.primask;
        core.reg.basepri = c.basepri;
        core.reg.faultmask = c.faultmask;
        core.reg.r[0] = c.r0;
        const std::uint64_t count = core.instructions();
        const Stop stop = core.run(10);
        const std::uint32_t size = c.hw2 == 0 ? 2 : 4;
        if (c.ends) {
            EXPECT_EQ(stop.reason, StopReason::kMaskLowered);
            EXPECT_EQ(core.pc(), kCode + size);
            EXPECT_EQ(core.instructions(), count + 1);
        } else {
            EXPECT_EQ(stop.reason, StopReason::kBreakpoint);
            EXPECT_EQ(core.pc(), kCode + size + 2);
        }
    }
    // Unprivileged, the write changes nothing and the run goes on.
    code({0xB662, 0xBF00, 0xBE00});
    core.reg.primask = 1;
    core.set_control(1);
    EXPECT_EQ(core.run(10).reason, StopReason::kBreakpoint);
    EXPECT_EQ(core.reg.primask, 1);
}

// A stop asked for from inside an instruction (a register page's callback) comes once it has
// completed, before the next one; with whole IT blocks, at the block's end.
TEST_F(CoreTest, StopAtBoundaryComesBeforeTheNextInstruction) {
    code({0xBF00, 0xBF00, 0xBE00});
    core.stop_at_boundary();
    Stop stop = core.run(10);
    EXPECT_EQ(stop.reason, StopReason::kBoundary);
    EXPECT_EQ(stop.pc, kCode);
    EXPECT_EQ(core.reg.boundary, 0);
    EXPECT_EQ(core.run(10).reason, StopReason::kBreakpoint);  // asked once, stopped once

    TestMemory whole_memory;
    Core whole(whole_memory, Core::Options{.whole_it_blocks = true});
    const std::uint16_t block[] = {0xBF04, 0x2001, 0x2102, 0x2203, 0xBE00};  // itt eq; movs x3
    std::memcpy(whole_memory.sram.data() + (kCode - kSramBase), block, sizeof block);
    whole.set_pc(kCode);
    whole.reg.z = true;
    whole.step();  // the IT
    whole.stop_at_boundary();
    stop = whole.run(10);
    EXPECT_EQ(stop.reason, StopReason::kBoundary);
    EXPECT_EQ(stop.pc, kCode + 6);  // after the block, before movs r2
    EXPECT_EQ(whole.reg.r[1], 2u);
    EXPECT_EQ(whole.reg.r[2], 0u);
}

}  // namespace
}  // namespace nimbo::isa::test
