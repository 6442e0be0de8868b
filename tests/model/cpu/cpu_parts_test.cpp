// The parts of the core that are plain C++, without the engine: the idle detector's decoder and
// its proofs, the exception model's stacking, priorities and return, the system control space.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/errors.h"
#include "sim/cpu/exceptions.h"
#include "sim/cpu/idle.h"
#include "sim/cpu/memory_map.h"

namespace nimbo {
namespace {

using Kind = IdleInstruction::Kind;

// The decoder sorts an instruction into loads, whose address can be worked out, plain ones that a
// waiting loop may contain, and those that rule a loop out. Unknown encodings must land in the
// last group: taking one for plain could let a loop with side effects pass as idle.
TEST(IdleDecoder, InstructionEncodings) {
    struct Case {
        const char* text;
        std::uint16_t first;
        std::uint16_t second;
        Kind kind;
        unsigned size;
        // For loads: base (99 = literal), offset, index (-1 none), shift, bytes read.
        unsigned base;
        // Signed, because the 32-bit forms can count down. It is 0 for a post-indexed load, which
        // reads at the unchanged base.
        std::int32_t offset;
        int index;
        unsigned shift;
        unsigned access;
    };
    // No register has this number. It marks rows whose base is the aligned pc, which the decoder
    // reports through its literal flag.
    constexpr unsigned kLit = 99;
    // The first row shows how a case is read: 0x6863 holds 1 in its offset field, scaled by the
    // word size to 4, then base r4 and target r3. In the 32-bit loads the second halfword carries
    // target and offset, so 0x1123 means r1 and 0x123, which is 291. pld has the shape of a load
    // but names no target register, and so counts as plain.
    const std::vector<Case> cases = {
        {"ldr r3, [r4, #4]", 0x6863, 0, Kind::kLoad, 2, 4, 4, -1, 0, 4},
        {"ldrb r3, [r5, #3]", 0x78EB, 0, Kind::kLoad, 2, 5, 3, -1, 0, 1},
        {"ldrh r1, [r2, #6]", 0x88D1, 0, Kind::kLoad, 2, 2, 6, -1, 0, 2},
        {"ldr r0, [pc, #8]", 0x4802, 0, Kind::kLoad, 2, kLit, 8, -1, 0, 4},
        {"ldr r2, [sp, #12]", 0x9A03, 0, Kind::kLoad, 2, 13, 12, -1, 0, 4},
        {"ldr r1, [r2, r3]", 0x58D1, 0, Kind::kLoad, 2, 2, 0, 3, 0, 4},
        {"ldrsb r1, [r2, r3]", 0x56D1, 0, Kind::kLoad, 2, 2, 0, 3, 0, 1},
        {"ldrh r1, [r2, r3]", 0x5AD1, 0, Kind::kLoad, 2, 2, 0, 3, 0, 2},
        {"ldrb r1, [r2, r3]", 0x5CD1, 0, Kind::kLoad, 2, 2, 0, 3, 0, 1},
        {"ldrsh r1, [r2, r3]", 0x5ED1, 0, Kind::kLoad, 2, 2, 0, 3, 0, 2},
        {"ldr.w r1, [r2, #291]", 0xF8D2, 0x1123, Kind::kLoad, 4, 2, 291, -1, 0, 4},
        {"ldrb.w r1, [r2, #-4]", 0xF812, 0x1C04, Kind::kLoad, 4, 2, -4, -1, 0, 1},
        {"ldrh.w r1, [r2], #2", 0xF832, 0x1B02, Kind::kLoad, 4, 2, 0, -1, 0, 2},
        {"ldrsh.w r1, [r2, #2]!", 0xF932, 0x1F02, Kind::kLoad, 4, 2, 2, -1, 0, 2},
        {"ldr.w r1, [r2, r3, lsl #2]", 0xF852, 0x1023, Kind::kLoad, 4, 2, 0, 3, 2, 4},
        {"ldr.w r1, [pc, #-16]", 0xF85F, 0x1010, Kind::kLoad, 4, kLit, -16, -1, 0, 4},
        {"ldrsb.w r1, [r2, #7]", 0xF992, 0x1007, Kind::kLoad, 4, 2, 7, -1, 0, 1},
        {"pld [r2, #4]", 0xF892, 0xF004, Kind::kPlain, 4, 0, 0, -1, 0, 0},
        {"cmp r3, #1", 0x2B01, 0, Kind::kPlain, 2, 0, 0, -1, 0, 0},
        {"movs r3, #0", 0x2300, 0, Kind::kPlain, 2, 0, 0, -1, 0, 0},
        {"adds r1, r2, r3", 0x18D1, 0, Kind::kPlain, 2, 0, 0, -1, 0, 0},
        {"lsls r1, r2, #3", 0x00D1, 0, Kind::kPlain, 2, 0, 0, -1, 0, 0},
        {"ands r1, r2", 0x4011, 0, Kind::kPlain, 2, 0, 0, -1, 0, 0},
        {"cmp r8, r9", 0x45C8, 0, Kind::kPlain, 2, 0, 0, -1, 0, 0},
        {"beq.n .", 0xD0FE, 0, Kind::kPlain, 2, 0, 0, -1, 0, 0},
        {"b.n .", 0xE7FE, 0, Kind::kPlain, 2, 0, 0, -1, 0, 0},
        {"cbnz r3, +4", 0xB913, 0, Kind::kPlain, 2, 0, 0, -1, 0, 0},
        {"nop", 0xBF00, 0, Kind::kPlain, 2, 0, 0, -1, 0, 0},
        // Not idle: stores, calls, the stack, traps, IT blocks and what the decoder does not know.
        {"str r3, [r4]", 0x6023, 0, Kind::kNotIdle, 2, 0, 0, -1, 0, 0},
        {"strb r3, [r4, #1]", 0x7063, 0, Kind::kNotIdle, 2, 0, 0, -1, 0, 0},
        {"push {r4, lr}", 0xB510, 0, Kind::kNotIdle, 2, 0, 0, -1, 0, 0},
        {"bl .", 0xF7FF, 0xFFFE, Kind::kNotIdle, 4, 0, 0, -1, 0, 0},
        {"blx r3", 0x4798, 0, Kind::kNotIdle, 2, 0, 0, -1, 0, 0},
        {"wfi", 0xBF30, 0, Kind::kNotIdle, 2, 0, 0, -1, 0, 0},
        {"bkpt #0", 0xBE00, 0, Kind::kNotIdle, 2, 0, 0, -1, 0, 0},
        {"svc #1", 0xDF01, 0, Kind::kNotIdle, 2, 0, 0, -1, 0, 0},
        {"udf #0", 0xDE00, 0, Kind::kNotIdle, 2, 0, 0, -1, 0, 0},
        {"itt eq", 0xBF04, 0, Kind::kNotIdle, 2, 0, 0, -1, 0, 0},
        {"ite ne", 0xBF14, 0, Kind::kNotIdle, 2, 0, 0, -1, 0, 0},
        {"itttt ls", 0xBF91, 0, Kind::kNotIdle, 2, 0, 0, -1, 0, 0},
        {"mov r1, r2 (may write pc)", 0x4611, 0, Kind::kNotIdle, 2, 0, 0, -1, 0, 0},
        {"str.w r1, [r2, #4]", 0xF8C2, 0x1004, Kind::kNotIdle, 4, 0, 0, -1, 0, 0},
        {"ldrd r0, r1, [r2]", 0xE9D2, 0x0100, Kind::kNotIdle, 4, 0, 0, -1, 0, 0},
        {"ldm r2, {r0, r1}", 0xE892, 0x0003, Kind::kNotIdle, 4, 0, 0, -1, 0, 0},
        {"ldr.w with size 3 (undefined)", 0xF872, 0x1004, Kind::kNotIdle, 4, 0, 0, -1, 0, 0},
        {"ldr.w r1, [r2], #-4 without P or W", 0xF852, 0x1804, Kind::kNotIdle, 4, 0, 0, -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const IdleInstruction i = decode_idle(c.first, c.second);
        EXPECT_EQ(i.kind, c.kind);
        EXPECT_EQ(i.size, c.size);
        // The address fields mean something only for loads; the zeros in the other rows are
        // fillers and are not compared.
        if (c.kind != Kind::kLoad) {
            continue;
        }
        EXPECT_EQ(i.literal, c.base == kLit);
        if (c.base != kLit) {
            EXPECT_EQ(i.base, c.base);
        }
        EXPECT_EQ(i.offset, c.offset);
        EXPECT_EQ(i.index, c.index);
        EXPECT_EQ(i.shift, c.shift);
        EXPECT_EQ(i.access, c.access);
    }
}

TEST(IdleDecoder, LoadAddress_FromTheRegistersBeforeTheLoad) {
    CoreRegisters r{};
    r[2] = 0x20000100;
    r[3] = 5;
    r[kRegSp] = 0x20007F00;
    // Deliberately not a multiple of four: pc + 4 is 0x10A, which the literal loads must round
    // down to 0x108. An address already aligned would hide a missing round-down.
    r[kRegPc] = 0x00000106;
    EXPECT_EQ(load_address(decode_idle(0x4802, 0), r), 0x00000108u + 8);  // Align(pc + 4, 4)
    EXPECT_EQ(load_address(decode_idle(0xF85F, 0x1010), r), 0x00000108u - 16);
    EXPECT_EQ(load_address(decode_idle(0xF852, 0x1023), r), 0x20000100u + (5u << 2));
    EXPECT_EQ(load_address(decode_idle(0xF812, 0x1C04), r), 0x20000100u - 4);
    EXPECT_EQ(load_address(decode_idle(0xF832, 0x1B02), r), 0x20000100u);  // post-indexed
    EXPECT_EQ(load_address(decode_idle(0x9A03, 0), r), 0x20007F00u + 12);
}

// A polling loop placed in SRAM: `loop: ldrb r3, [r4]; cmp r3, #0; beq loop`, driven by hand.
class IdleDetectorTest : public ::testing::Test {
  protected:
    static constexpr std::uint32_t kLoop = 0x20001000;
    static constexpr std::uint32_t kFlag = 0x20002000;
    // The Z flag in xPSR, which cmp sets when r3 is 0 and beq tests.
    static constexpr std::uint32_t kZ = 1u << 30;

    // Writes the loop into SRAM, where tests can later change it. With the flag byte at 0 the
    // branch is taken each time, so the loop has no end until something else writes the byte.
    IdleDetectorTest() : image_(ElfImage::load_file(CPU_TEST_IMAGE)), memory_(image_) {
        memory_.write16(kLoop, 0x7823);      // ldrb r3, [r4]
        memory_.write16(kLoop + 2, 0x2B00);  // cmp r3, #0
        // The low byte 0xFC is -4 halfwords, so -8 bytes counted from the branch's address plus 4,
        // which leads back to kLoop.
        memory_.write16(kLoop + 4, 0xD0FC);  // beq loop
        memory_.write8(kFlag, 0);
    }

    // The state before the instruction at pc. r4 holds the flag's address, and registers not set
    // here are 0, so two states differ only in pc, r3 and xPSR.
    CoreRegisters at(std::uint32_t pc, std::uint32_t r3, std::uint32_t xpsr) {
        CoreRegisters r{};
        r[3] = r3;
        r[4] = kFlag;
        r[kRegPc] = pc;
        r[kRegXpsr] = xpsr;
        return r;
    }

    // Proves the loop from its first instruction with r3 = 7 and no flags; the period found.
    std::optional<std::uint64_t> prove(IdleDetector& d) {
        // The states of two passes, as an engine would report them. The first pass still carries
        // the old r3 and flags, so no state repeats until the last entry, which equals the third
        // one apart from the Thumb bit. They are three steps apart, hence a period of 3.
        std::vector<CoreRegisters> pass = {
            at(kLoop, 7, 0),  at(kLoop + 2, 0, 0),  at(kLoop + 4, 0, kZ | kXpsrThumb),
            at(kLoop, 0, kZ), at(kLoop + 2, 0, kZ), at(kLoop + 4, 0, kZ)};
        d.begin(pass[0]);
        for (std::size_t i = 1; i < pass.size(); ++i) {
            // The order matters: begin takes the starting state, then each instruction is offered
            // before it runs and its result after. A refusal here ends the proof.
            if (!d.before_step(pass[i - 1])) {
                return std::nullopt;
            }
            if (auto period = d.after_step(pass[i])) {
                return period;
            }
        }
        return std::nullopt;
    }

    ElfImage image_;
    MemoryMap memory_;
};

TEST_F(IdleDetectorTest, ProvenLoop_IsKnownInEveryStateWhileItsBytesStay) {
    IdleDetector d(memory_);
    EXPECT_EQ(prove(d), 3u);  // the first pass set r3 and the flags; the second repeats
    EXPECT_EQ(d.loops(), 1u);
    EXPECT_TRUE(d.known_pc(kLoop + 4));
    EXPECT_EQ(d.known(at(kLoop + 2, 0, kZ)), 3u);
    EXPECT_EQ(d.known(at(kLoop + 2, 0, kZ | kXpsrThumb)), 3u);  // the Thumb bit is no state
    EXPECT_FALSE(d.known(at(kLoop + 2, 1, kZ)));                // other registers: a new proof
    EXPECT_FALSE(d.known(at(kLoop, 7, 0)));                     // the way in is not the loop

    memory_.write8(kFlag, 1);  // what an interrupt handler would do: the loop ends
    // The registers are the same as in the proven state, but the loop would now read 1 and leave.
    // A proof therefore holds only while the bytes it loaded have their old values; once the flag
    // is 0 again, it counts without a new proof.
    EXPECT_FALSE(d.known(at(kLoop + 2, 0, kZ)));
    memory_.write8(kFlag, 0);
    EXPECT_EQ(d.known(at(kLoop + 2, 0, kZ)), 3u);

    memory_.write16(kLoop + 2, 0x2B01);  // the code in SRAM changed: cmp r3, #1
    EXPECT_FALSE(d.known(at(kLoop + 2, 0, kZ)));
    // The original instruction goes back first, so that the refusals below come from clear() and
    // not from the changed code.
    memory_.write16(kLoop + 2, 0x2B00);
    d.clear();
    EXPECT_FALSE(d.known(at(kLoop + 2, 0, kZ)));
    EXPECT_FALSE(d.known_pc(kLoop));
}

// The store writes back the value just read and so changes nothing in memory, yet the loop must
// not count as idle.
TEST_F(IdleDetectorTest, LoopWithAStore_IsNeverProven) {
    memory_.write16(kLoop + 2, 0x7023);  // strb r3, [r4]
    IdleDetector d(memory_);
    EXPECT_FALSE(prove(d));
    EXPECT_EQ(d.loops(), 0u);
}

TEST_F(IdleDetectorTest, SecondProof_EndsAtAStateOfTheProvenLoop) {
    IdleDetector d(memory_);
    ASSERT_EQ(prove(d), 3u);
    // Back into the loop with other leftovers in r3 and the flags: one pass finds the state.
    d.begin(at(kLoop, 42, 0));
    ASSERT_TRUE(d.before_step(at(kLoop, 42, 0)));
    // r3 already matches the proven loop, but there Z is set at this instruction, and here it is
    // still clear.
    EXPECT_FALSE(d.after_step(at(kLoop + 2, 0, 0)));
    ASSERT_TRUE(d.before_step(at(kLoop + 2, 0, 0)));
    // After cmp has set Z, the state is one from the known loop. Two steps are enough instead of
    // the five of a first proof, and the loop is not counted a second time.
    EXPECT_EQ(d.after_step(at(kLoop + 4, 0, kZ)), 3u);
    EXPECT_EQ(d.loops(), 1u);
}

// Registers in an array, as the engine would hold them.
class FakeRegisters final : public RegisterFile {
  public:
    // at() throws for a number outside the array, so a wrong register index in the model fails the
    // test instead of reading other memory.
    std::uint32_t reg(unsigned i) const override { return r.at(i); }
    void set_reg(unsigned i, std::uint32_t v) override { r.at(i) = v; }
    std::array<std::uint32_t, kRegCount> r{};
};

class ExceptionModelTest : public ::testing::Test {
  protected:
    ExceptionModelTest()
        : image_(ElfImage::load_file(CPU_TEST_IMAGE)), memory_(image_), model_(regs_, memory_) {
        // A different value in each register, so that a mix-up of two stack slots cannot go
        // unnoticed.
        for (unsigned i = 0; i <= 12; ++i) {
            regs_.r[i] = 0x100 + i;
        }
        regs_.r[kRegLr] = 0x0E01;
        regs_.r[kRegPc] = 0x200;
        // The top five bits are the condition flags, which entry must keep. The IT bits sit in two
        // separate fields; entry must clear both, or the handler's first instructions would run
        // conditionally, and the return must bring them back.
        regs_.r[kRegXpsr] = 0xF8000000u | kXpsrThumb | (0x3u << 25) | (0x1Fu << 10);  // in an IT
    }
    std::uint32_t word(std::uint32_t sp, unsigned i) { return memory_.read32(sp + 4 * i); }

    // Declaration order is construction order: the memory is built from the image, and the model
    // from registers and memory, so these must not be rearranged.
    ElfImage image_;
    MemoryMap memory_;
    FakeRegisters regs_;
    ExceptionModel model_;
};

TEST_F(ExceptionModelTest, Entry_StacksTheFrameAndReturnRestoresIt) {
    // Both stack pointers lead to the same frame. 0x20007FF4 - 32 is 0x20007FD4, rounded down to
    // 0x20007FD0, while 0x20007FF0 - 32 is 0x20007FD0 already. Only bit 9 of the stacked xPSR
    // tells the return whether to add 4 more bytes.
    for (std::uint32_t sp : {0x20007FF4u, 0x20007FF0u}) {
        SCOPED_TRACE(sp);
        regs_.r[kRegSp] = sp;
        const auto before = regs_.r;
        model_.set_pending(kExcSysTick);
        ASSERT_EQ(model_.next(), kExcSysTick);
        // The return address is passed in and differs from the pc register, which holds 0x200 in
        // the first round; the frame must contain the passed one.
        const auto entry = model_.enter(kExcSysTick, 0x202);
        ASSERT_TRUE(entry.vector);
        const std::uint32_t frame = regs_.r[kRegSp];
        EXPECT_EQ(frame, (sp - 32) & ~7u);
        // From the lowest address up: r0 to r3, r12, lr and the return address. xPSR follows as
        // the eighth word and is checked separately.
        const std::vector<std::uint32_t> expected = {0x100, 0x101,  0x102, 0x103,
                                                     0x10C, 0x0E01, 0x202};
        for (unsigned i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(word(frame, i), expected[i]) << i;
        }
        // xPSR as it was (IT state included), with the realignment bit when SP moved.
        EXPECT_EQ(word(frame, 7), before[kRegXpsr] | ((sp & 4u) != 0 ? 1u << 9 : 0u));
        EXPECT_EQ(regs_.r[kRegLr], kExcReturnThread);
        EXPECT_EQ(regs_.r[kRegXpsr], 0xF8000000u | kXpsrThumb | kExcSysTick);  // IT cleared
        // Bit 0 of a vector marks Thumb code and is not part of the address.
        EXPECT_EQ(regs_.r[kRegPc], *entry.vector & ~1u);
        EXPECT_FALSE(model_.is_pending(kExcSysTick));
        EXPECT_EQ(model_.active(), std::vector<unsigned>{kExcSysTick});

        // Stands for a handler that overwrites registers. If the return did not reload them from
        // the stack, the comparison below would fail.
        regs_.r[0] = 0xDEAD;
        regs_.r[12] = 0xBEEF;
        const auto ret = model_.leave(kExcReturnThread);
        EXPECT_EQ(ret.kind, ExceptionModel::Return::Kind::kReturned);
        EXPECT_EQ(ret.number, kExcSysTick);
        EXPECT_TRUE(model_.active().empty());
        for (unsigned i :
             {0u, 1u, 2u, 3u, 12u, unsigned(kRegLr), unsigned(kRegSp), unsigned(kRegXpsr)}) {
            EXPECT_EQ(regs_.r[i], before[i]) << "register " << i;
        }
        EXPECT_EQ(regs_.r[kRegPc], 0x202u);
    }
}

// next() only says which pending exception may run now; enter() makes it active and leave() ends
// it. SysTick stays pending while masked and during the NMI handler, and is then entered without
// being set again.
TEST_F(ExceptionModelTest, Priorities_DecideWhatPreemptsWhat) {
    regs_.r[kRegSp] = 0x20007FF0;
    model_.set_pending(kExcSysTick);
    regs_.r[kRegPrimask] = 1;
    EXPECT_FALSE(model_.next());  // masked
    model_.set_pending(kExcNmi);
    EXPECT_EQ(model_.next(), kExcNmi);  // NMI is not
    regs_.r[kRegPrimask] = 0;
    ASSERT_TRUE(model_.enter(kExcNmi, 0x200).vector);
    EXPECT_FALSE(model_.next());  // SysTick waits for the NMI handler
    EXPECT_EQ(model_.leave(kExcReturnThread).number, kExcNmi);
    ASSERT_TRUE(model_.enter(kExcSysTick, 0x200).vector);
    model_.set_pending(kExcPendSv);
    // PendSV stays pending, as only a higher priority may interrupt the running SysTick handler.
    EXPECT_FALSE(model_.next());  // equal priority: no nesting
    model_.set_pending(kExcNmi);
    EXPECT_EQ(model_.next(), kExcNmi);
    ASSERT_TRUE(model_.enter(kExcNmi, 0x300).vector);
    EXPECT_EQ(regs_.r[kRegLr], kExcReturnHandler);  // nested: back to handler mode
    // NMI has the fixed priority -2; lower numbers win.
    EXPECT_EQ(model_.execution_priority(), -2);
    // Number 1 is reset, which the model does not accept as a pending exception.
    EXPECT_THROW(model_.set_pending(1), EmulatorLimit);
    EXPECT_THROW(model_.set_pending(kExcCount), EmulatorLimit);
}

// A stacking that fails still enters the handler (the caller raises STKERR); a return that
// cannot be made leaves the exception and names the fault to take instead.
TEST_F(ExceptionModelTest, BadReturnsAndStacks_EnterAnywayOrChainAFault) {
    using Kind = ExceptionModel::Return::Kind;
    const auto thread = regs_.r;
    EXPECT_EQ(model_.leave(kExcReturnThread).kind, Kind::kFault) << "outside any handler";
    regs_.r[kRegSp] = 0x30000000;  // outside SRAM
    const auto entry = model_.enter(kExcSysTick, 0x200);
    EXPECT_TRUE(entry.vector);
    EXPECT_TRUE(entry.stacking_failed);
    EXPECT_EQ(regs_.r[kRegSp], 0x2FFFFFE0u) << "SP moves as if the frame were there";
    EXPECT_EQ(model_.active(), std::vector<unsigned>{kExcSysTick});

    struct Case {
        std::uint32_t exc_return;
        std::uint32_t sp;
        std::uint32_t cfsr;
    };
    const Case cases[] = {
        {0xFFFFFFF5, 0, fault::kInvPc},         // reserved
        {0xFFFFFFFB, 0, fault::kInvPc},         // reserved
        {kExcReturnHandler, 0, fault::kInvPc},  // the frame's IPSR says thread mode
        {kExcReturnThread, 0x3FFFFFF0, fault::kUnstkErr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exc_return);
        model_.reset();
        regs_.r = thread;
        regs_.r[kRegSp] = 0x20007FF0;
        ASSERT_TRUE(model_.enter(kExcSysTick, 0x200).vector);
        if (c.sp != 0) {
            regs_.r[kRegSp] = c.sp;
        }
        const auto before = regs_.r;
        const auto r = model_.leave(c.exc_return);
        EXPECT_EQ(r.kind, Kind::kChain);
        EXPECT_EQ(r.cfsr, c.cfsr);
        EXPECT_EQ(r.number, kExcSysTick);
        EXPECT_TRUE(model_.active().empty()) << "the exception is left";
        EXPECT_EQ(regs_.r, before) << "nothing unstacked";
    }
}

// A peripheral's line as the NVIC samples it: latched on its rising edge, pending again after the
// handler while still asserted, not cleared through ICPR while asserted.
TEST_F(ExceptionModelTest, InterruptLine_IsLevelSensitive) {
    constexpr unsigned kIrq = kExcIrq0 + 5;
    regs_.r[kRegSp] = 0x20007FF0;
    model_.set_enabled(kIrq, true);
    const auto take = [&] {
        EXPECT_EQ(model_.next(), kIrq);
        ASSERT_TRUE(model_.enter(kIrq, 0x200).vector);
        EXPECT_FALSE(model_.is_pending(kIrq));
    };

    model_.set_line(kIrq, true);
    EXPECT_TRUE(model_.is_pending(kIrq));
    model_.clear_pending(kIrq);  // ICPR while asserted: no change
    EXPECT_TRUE(model_.is_pending(kIrq));
    take();
    EXPECT_EQ(model_.leave(kExcReturnThread).number, kIrq);
    EXPECT_TRUE(model_.is_pending(kIrq)) << "the handler left the line asserted: it runs again";

    take();
    model_.set_line(kIrq, false);  // the handler cleared the source
    model_.leave(kExcReturnThread);
    EXPECT_FALSE(model_.is_pending(kIrq));

    // A pulse shorter than the wait is latched; ICPR clears it once the line is low.
    model_.set_line(kIrq, true);
    model_.set_line(kIrq, false);
    EXPECT_TRUE(model_.is_pending(kIrq));
    model_.clear_pending(kIrq);
    EXPECT_FALSE(model_.is_pending(kIrq));

    // A rising edge while the handler runs pends it at once.
    model_.set_pending(kIrq);
    take();
    model_.set_line(kIrq, true);
    EXPECT_TRUE(model_.is_pending(kIrq));
    model_.set_line(kIrq, false);
    model_.leave(kExcReturnThread);
    EXPECT_TRUE(model_.is_pending(kIrq));
    model_.clear_pending(kIrq);

    // Reset clears what the NVIC holds, not the peripheral's line.
    model_.set_line(kIrq, true);
    model_.reset();
    EXPECT_TRUE(model_.is_pending(kIrq));
    EXPECT_FALSE(model_.is_enabled(kIrq));
    EXPECT_THROW(model_.set_line(kExcSysTick, true), EmulatorLimit);
}

TEST(MemoryMapTest, RomStubsAndFetches) {
    const ElfImage image = ElfImage::load_file(CPU_TEST_IMAGE);
    MemoryMap m(image);
    for (std::uint32_t g = 0; g < MemoryMap::kRomGroups; ++g) {
        for (std::uint32_t s : {0u, 17u, MemoryMap::kRomSlots - 1}) {
            const std::uint32_t pointer = MemoryMap::kRomApiTable + 4 * g;
            const std::uint32_t stub = MemoryMap::stub_address(pointer, s);
            // The firmware's way there: the group table from the API table, the slot from it.
            EXPECT_EQ(m.read32(m.read32(pointer) + 4 * s), stub | 1u);
            // Memory is little-endian, so the low halfword 0xBE00 runs first: the breakpoint stops
            // the core, and bx lr then returns to the caller.
            EXPECT_EQ(m.read32(stub), 0x4770BE00u);  // bkpt #0; bx lr
            // stub_call undoes stub_address, with the Thumb bit allowed.
            const auto call = MemoryMap::stub_call(stub | 1u);
            ASSERT_TRUE(call);
            EXPECT_EQ(call->group, pointer);
            EXPECT_EQ(call->slot, s);
        }
    }
    // The second halfword of a stub is not an entry point, and neither is an address below the
    // stub area.
    EXPECT_FALSE(MemoryMap::stub_call(MemoryMap::kRomStubs + 2));
    EXPECT_FALSE(MemoryMap::stub_call(MemoryMap::kRomStubs - 4));
    EXPECT_FALSE(m.fetch16(0x40000000));
    // A halfword at the last byte of SRAM would reach one byte past its end.
    EXPECT_FALSE(m.fetch16(MemoryMap::kSramBase + MemoryMap::kSramSize - 1));
    m.write32(MemoryMap::kSramBase, 0x12345678);
    // The upper half of the word lies at the higher address.
    EXPECT_EQ(m.fetch16(MemoryMap::kSramBase + 2), 0x1234);
    m.reset_sram();
    // A reset fills SRAM with a pattern instead of zeros, so code that expects cleared memory
    // shows itself.
    EXPECT_EQ(m.read32(MemoryMap::kSramBase), 0xA5A5A5A5u);
}

}  // namespace
}  // namespace nimbo
