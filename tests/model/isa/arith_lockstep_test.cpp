// The DSP and floating-point arithmetic against Unicorn's Cortex-M4, one instruction at a time:
// each instruction is written once, then run over many operands (random, and biased to the values
// where arithmetic goes wrong: lane and saturation boundaries, zeros, infinities, NaNs, denormals,
// ties), comparing every register the instruction writes, APSR.GE and Q, and FPSCR.
//
// Where the two disagree the architecture decides. Where Unicorn is the one that is wrong, the
// difference is described in unicorn_is_wrong() below, counted, and the architecture's result is
// checked by a hand-worked case of dsp_test.cpp or vfp_test.cpp.
#include "sim/isa/dsp.h"
#include "sim/isa/vfp.h"

#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace nimbo::isa {
namespace {

constexpr std::uint64_t kCodeBase = 0x10000;

// Unicorn as a black box: the Cortex-M4 model (Thumb mode; the MCLASS mode gives a Cortex-M33),
// one page of code.
class Oracle {
  public:
    Oracle() {
        EXPECT_EQ(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), UC_ERR_OK);
        EXPECT_EQ(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4), UC_ERR_OK);
        EXPECT_EQ(uc_mem_map(uc_, kCodeBase, 0x1000, UC_PROT_READ | UC_PROT_EXEC), UC_ERR_OK);
        // The first floating-point instruction opens a floating-point context (CONTROL.FPCA),
        // which loads FPSCR from FPDSCR: take that step before any FPSCR a test sets.
        load(0xEEB00A40u);  // vmov.f32 s0, s0
        step();
    }
    ~Oracle() { uc_close(uc_); }
    Oracle(const Oracle&) = delete;
    Oracle& operator=(const Oracle&) = delete;

    // A 32-bit Thumb instruction: its first halfword at the lower address.
    void load(std::uint32_t encoding) {
        const std::uint8_t bytes[4] = {
            static_cast<std::uint8_t>(encoding >> 16), static_cast<std::uint8_t>(encoding >> 24),
            static_cast<std::uint8_t>(encoding), static_cast<std::uint8_t>(encoding >> 8)};
        ASSERT_EQ(uc_mem_write(uc_, kCodeBase, bytes, sizeof bytes), UC_ERR_OK);
        uc_ctl_remove_cache(uc_, kCodeBase, kCodeBase + 0x1000);
    }
    void set(int reg, std::uint32_t value) { uc_reg_write(uc_, reg, &value); }
    std::uint32_t get(int reg) {
        std::uint32_t v = 0;
        uc_reg_read(uc_, reg, &v);
        return v;
    }
    bool step() {
        set(UC_ARM_REG_PC, static_cast<std::uint32_t>(kCodeBase) | 1u);
        return uc_emu_start(uc_, kCodeBase | 1u, kCodeBase + 4, 0, 1) == UC_ERR_OK;
    }

  private:
    uc_engine* uc_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Operands

class Operands {
  public:
    explicit Operands(std::uint64_t seed) : rng_(seed) {}

    std::uint32_t bits() { return static_cast<std::uint32_t>(rng_()); }
    unsigned below(unsigned n) { return static_cast<unsigned>(rng_() % n); }

    // A word whose lanes sit at the edges of the signed and unsigned ranges half of the time.
    std::uint32_t word() {
        static constexpr std::uint32_t kHalves[] = {0x0000, 0x0001, 0x7FFE, 0x7FFF, 0x8000,
                                                    0x8001, 0xFFFF, 0x00FF, 0xFF80, 0x4000};
        static constexpr std::uint32_t kBytes[] = {0x00, 0x01, 0x7F, 0x80, 0x81, 0xFF, 0xFE, 0x40};
        switch (below(4)) {
            case 0:
                return (kHalves[below(10)] << 16) | kHalves[below(10)];
            case 1: {
                std::uint32_t v = 0;
                for (int i = 0; i < 4; ++i) {
                    v = (v << 8) | kBytes[below(8)];
                }
                return v;
            }
            default:
                return bits();
        }
    }

    // A single-precision value from every class, with fractions that make ties and carries.
    std::uint32_t single() {
        const std::uint32_t sign = (rng_() & 1) << 31;
        std::uint32_t frac = fraction();
        switch (below(16)) {
            case 0:
                return sign;  // zero
            case 1:
                return sign | 0x7F800000u;  // infinity
            case 2:
                return sign | 0x7FC00000u | (frac & 0x3FFFFFu);  // quiet NaN
            case 3:
                return sign | 0x7F800000u | ((frac & 0x3FFFFFu) | 1u);  // signalling NaN
            case 4:
            case 5:
                return sign | (frac == 0 ? 1u : frac);  // denormal
            case 6:
                return sign | (below(3) << 23) | frac;  // around the smallest normal
            case 7:
                return sign | ((0xFCu + below(3)) << 23) | frac;  // around the largest
            case 8:
            case 9:
                return sign | ((127u + below(34)) << 23) | frac;  // integers and fixed point
            case 10:
            case 11:
                return bits();
            default:
                return sign | ((100u + below(56)) << 23) | frac;
        }
    }

    // An exponent field near `base` (clamped to the finite range), for operands that interact:
    // cancellation, products and quotients near overflow and underflow.
    std::uint32_t near(std::uint32_t base, int spread) {
        const int e = static_cast<int>((base >> 23) & 0xFFu) - spread +
                      static_cast<int>(below(static_cast<unsigned>(2 * spread + 1)));
        const auto exp = static_cast<std::uint32_t>(e < 0 ? 0 : e > 254 ? 254 : e);
        return ((rng_() & 1) << 31) | (exp << 23) | fraction();
    }

    // A half-precision value from every class (in the low 16 bits).
    std::uint32_t half() {
        const std::uint32_t sign = (rng_() & 1) << 15;
        const std::uint32_t frac = bits() & 0x3FFu;
        switch (below(8)) {
            case 0:
                return sign;
            case 1:
                return sign | 0x7C00u;  // infinity (the largest value when AHP)
            case 2:
                return sign | 0x7C00u | (frac == 0 ? 1u : frac);  // NaN (a normal when AHP)
            case 3:
                return sign | (frac == 0 ? 1u : frac);  // denormal
            default:
                return sign | (bits() & 0x7FFFu);
        }
    }

    std::uint32_t fpscr(bool ahp) {
        std::uint32_t v =
            bits() & (vfp::kFpscrNzcvMask | vfp::kFpscrDn | vfp::kFpscrFz | vfp::kFpscrRModeMask);
        if (ahp && (rng_() & 1) != 0) {
            v |= vfp::kFpscrAhp;
        }
        return v;
    }

  private:
    std::uint32_t fraction() {
        const std::uint32_t r = bits() & 0x7FFFFFu;
        switch (below(4)) {
            case 0:
                return r & 0x7F0000u;  // short: exact in many results
            case 1:
                return r | 0xFFu;  // a run of ones: carries all the way up
            default:
                return r;
        }
    }

    std::mt19937_64 rng_;
};

// ---------------------------------------------------------------------------------------------
// DSP: Rd = r0, Rn = r1, Rm = r2, Ra = r3, RdLo = r4, RdHi = r5.

struct DspIn {
    std::uint32_t n, m, a, lo, hi, ge;
};
struct DspOut {
    std::uint32_t r0, r4, r5, ge;
    bool q;
    bool operator==(const DspOut&) const = default;
};

using DspModel = std::function<DspOut(const DspIn&)>;

struct DspCase {
    std::string name;
    std::uint32_t encoding;
    DspModel model;
};

constexpr std::uint32_t kUntouched = 0xDEADBEEFu;

DspOut value(const DspIn& in, std::uint32_t v) {
    return {v, in.lo, in.hi, in.ge, false};
}
DspOut with_q(const DspIn& in, dsp::QResult r) {
    return {r.value, in.lo, in.hi, in.ge, r.q};
}
DspOut wide(const DspIn& in, std::uint64_t v) {
    return {kUntouched, static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(v >> 32), in.ge,
            false};
}

// Thumb-2 fields of the data-processing (register) and multiply groups.
constexpr std::uint32_t rn(unsigned r) {
    return r << 16;
}
constexpr std::uint32_t ra(unsigned r) {
    return r << 12;
}
constexpr std::uint32_t rd(unsigned r) {
    return r << 8;
}
constexpr std::uint32_t kRegs = rn(1) | rd(0) | 2u;          // Rd r0, Rn r1, Rm r2
constexpr std::uint32_t kAcc = kRegs | ra(3);                // and Ra r3
constexpr std::uint32_t kLong = rn(1) | ra(4) | rd(5) | 2u;  // RdLo r4, RdHi r5

std::uint32_t shifted(std::uint32_t v, bool asr, unsigned amount) {
    if (!asr) {
        return v << amount;
    }
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(v)) >>
                                      amount);
}

std::vector<DspCase> dsp_cases() {
    using dsp::ParallelKind;
    using dsp::ParallelOp;
    std::vector<DspCase> cases;
    const char* const op_names[] = {"ADD16", "ASX", "SAX", "SUB16", "ADD8", "SUB8"};
    const unsigned op_field[] = {1, 2, 6, 5, 0, 4};
    const char* const kind_names[] = {"S", "Q", "SH", "U", "UQ", "UH"};
    const unsigned kind_field[] = {0x00, 0x10, 0x20, 0x40, 0x50, 0x60};  // U:H:S
    for (unsigned o = 0; o < 6; ++o) {
        for (unsigned k = 0; k < 6; ++k) {
            const auto op = static_cast<ParallelOp>(o);
            const auto kind = static_cast<ParallelKind>(k);
            cases.push_back(
                {std::string(kind_names[k]) + op_names[o],
                 0xFA80F000u | (op_field[o] << 20) | kind_field[k] | kRegs,
                 [op, kind](const DspIn& in) {
                     const dsp::GeResult r = dsp::parallel(op, kind, in.n, in.m);
                     return DspOut{r.value, in.lo, in.hi, dsp::sets_ge(kind) ? r.ge : in.ge, false};
                 }});
        }
    }
    // QADD Rd, Rm, Rn: Rm is the first operand.
    cases.push_back({"QADD", 0xFA80F080u | kRegs,
                     [](const DspIn& in) { return with_q(in, dsp::qadd(in.m, in.n)); }});
    cases.push_back({"QDADD", 0xFA80F090u | kRegs,
                     [](const DspIn& in) { return with_q(in, dsp::qdadd(in.m, in.n)); }});
    cases.push_back({"QSUB", 0xFA80F0A0u | kRegs,
                     [](const DspIn& in) { return with_q(in, dsp::qsub(in.m, in.n)); }});
    cases.push_back({"QDSUB", 0xFA80F0B0u | kRegs,
                     [](const DspIn& in) { return with_q(in, dsp::qdsub(in.m, in.n)); }});
    cases.push_back({"SEL", 0xFAA0F080u | kRegs,
                     [](const DspIn& in) { return value(in, dsp::sel(in.ge, in.n, in.m)); }});

    // SSAT/USAT: sat_imm in bits 4:0, shift amount imm3:imm2, ASR in bit 21.
    struct Sat {
        unsigned sat_imm;
        bool asr;
        unsigned amount;
    };
    const auto shift_fields = [](const Sat& s) {
        return (s.asr ? 1u << 21 : 0u) | ((s.amount >> 2) << 12) | ((s.amount & 3u) << 6) |
               s.sat_imm;
    };
    for (const Sat& s : {Sat{0, false, 0}, Sat{7, false, 0}, Sat{15, false, 4}, Sat{31, false, 0},
                         Sat{7, true, 3}, Sat{15, true, 31}, Sat{30, false, 31}}) {
        cases.push_back({"SSAT#" + std::to_string(s.sat_imm + 1) + (s.asr ? ",ASR#" : ",LSL#") +
                             std::to_string(s.amount),
                         0xF3000000u | rn(1) | rd(0) | shift_fields(s), [s](const DspIn& in) {
                             return with_q(
                                 in, dsp::ssat(shifted(in.n, s.asr, s.amount), s.sat_imm + 1));
                         }});
        cases.push_back({"USAT#" + std::to_string(s.sat_imm) + (s.asr ? ",ASR#" : ",LSL#") +
                             std::to_string(s.amount),
                         0xF3800000u | rn(1) | rd(0) | shift_fields(s), [s](const DspIn& in) {
                             return with_q(in,
                                           dsp::usat(shifted(in.n, s.asr, s.amount), s.sat_imm));
                         }});
    }
    for (unsigned bits : {0u, 7u, 15u}) {
        cases.push_back(
            {"SSAT16#" + std::to_string(bits + 1), 0xF3200000u | rn(1) | rd(0) | bits,
             [bits](const DspIn& in) { return with_q(in, dsp::ssat16(in.n, bits + 1)); }});
        cases.push_back({"USAT16#" + std::to_string(bits), 0xF3A00000u | rn(1) | rd(0) | bits,
                         [bits](const DspIn& in) { return with_q(in, dsp::usat16(in.n, bits)); }});
    }

    cases.push_back({"USAD8", 0xFB70F000u | kRegs,
                     [](const DspIn& in) { return value(in, dsp::usad8(in.n, in.m)); }});
    cases.push_back({"USADA8", 0xFB700000u | kAcc,
                     [](const DspIn& in) { return value(in, dsp::usada8(in.n, in.m, in.a)); }});

    for (unsigned nm = 0; nm < 4; ++nm) {
        const bool nt = (nm & 2) != 0;
        const bool mt = (nm & 1) != 0;
        const std::string xy = std::string(nt ? "T" : "B") + (mt ? "T" : "B");
        cases.push_back({"SMUL" + xy, 0xFB10F000u | kRegs | (nm << 4), [nt, mt](const DspIn& in) {
                             return value(in, dsp::smulxy(in.n, in.m, nt, mt));
                         }});
        cases.push_back({"SMLA" + xy, 0xFB100000u | kAcc | (nm << 4), [nt, mt](const DspIn& in) {
                             return with_q(in, dsp::smlaxy(in.n, in.m, in.a, nt, mt));
                         }});
        cases.push_back({"SMLAL" + xy, 0xFBC00080u | kLong | (nm << 4), [nt, mt](const DspIn& in) {
                             const std::uint64_t acc = (std::uint64_t{in.hi} << 32) | in.lo;
                             return wide(in, dsp::smlalxy(in.n, in.m, acc, nt, mt));
                         }});
    }
    for (unsigned x = 0; x < 2; ++x) {
        const bool top = x != 0;
        const std::string sfx = top ? "T" : "B";
        const std::string xs = top ? "X" : "";
        cases.push_back({"SMULW" + sfx, 0xFB30F000u | kRegs | (x << 4), [top](const DspIn& in) {
                             return value(in, dsp::smulwy(in.n, in.m, top));
                         }});
        cases.push_back({"SMLAW" + sfx, 0xFB300000u | kAcc | (x << 4), [top](const DspIn& in) {
                             return with_q(in, dsp::smlawy(in.n, in.m, in.a, top));
                         }});
        cases.push_back({"SMUAD" + xs, 0xFB20F000u | kRegs | (x << 4), [top](const DspIn& in) {
                             return with_q(in, dsp::smuad(in.n, in.m, top));
                         }});
        cases.push_back({"SMUSD" + xs, 0xFB40F000u | kRegs | (x << 4), [top](const DspIn& in) {
                             return value(in, dsp::smusd(in.n, in.m, top));
                         }});
        cases.push_back({"SMLAD" + xs, 0xFB200000u | kAcc | (x << 4), [top](const DspIn& in) {
                             return with_q(in, dsp::smlad(in.n, in.m, in.a, top));
                         }});
        cases.push_back({"SMLSD" + xs, 0xFB400000u | kAcc | (x << 4), [top](const DspIn& in) {
                             return with_q(in, dsp::smlsd(in.n, in.m, in.a, top));
                         }});
        cases.push_back({"SMLALD" + xs, 0xFBC000C0u | kLong | (x << 4), [top](const DspIn& in) {
                             const std::uint64_t acc = (std::uint64_t{in.hi} << 32) | in.lo;
                             return wide(in, dsp::smlald(in.n, in.m, acc, top));
                         }});
        cases.push_back({"SMLSLD" + xs, 0xFBD000C0u | kLong | (x << 4), [top](const DspIn& in) {
                             const std::uint64_t acc = (std::uint64_t{in.hi} << 32) | in.lo;
                             return wide(in, dsp::smlsld(in.n, in.m, acc, top));
                         }});
        const std::string r = top ? "R" : "";
        cases.push_back({"SMMUL" + r, 0xFB50F000u | kRegs | (x << 4), [top](const DspIn& in) {
                             return value(in, dsp::smmul(in.n, in.m, top));
                         }});
        cases.push_back({"SMMLA" + r, 0xFB500000u | kAcc | (x << 4), [top](const DspIn& in) {
                             return value(in, dsp::smmla(in.n, in.m, in.a, top));
                         }});
        cases.push_back({"SMMLS" + r, 0xFB600000u | kAcc | (x << 4), [top](const DspIn& in) {
                             return value(in, dsp::smmls(in.n, in.m, in.a, top));
                         }});
    }
    cases.push_back({"UMAAL", 0xFBE00060u | kLong, [](const DspIn& in) {
                         return wide(in, dsp::umaal(in.n, in.m, in.lo, in.hi));
                     }});

    // PKHBT/PKHTB Rd, Rn, Rm, shift: imm3:imm2, tb in bit 5 (ASR; 0 means 32).
    for (unsigned amount : {0u, 1u, 15u, 16u, 31u}) {
        const std::uint32_t imm = ((amount >> 2) << 12) | ((amount & 3u) << 6);
        cases.push_back(
            {"PKHBT,LSL#" + std::to_string(amount), 0xEAC00000u | kRegs | imm,
             [amount](const DspIn& in) { return value(in, dsp::pkhbt(in.n, in.m, amount)); }});
        const unsigned asr = amount == 0 ? 32 : amount;
        cases.push_back(
            {"PKHTB,ASR#" + std::to_string(asr), 0xEAC00020u | kRegs | imm,
             [asr](const DspIn& in) { return value(in, dsp::pkhtb(in.n, in.m, asr)); }});
    }

    // The extensions: op1 in bits 22:20, rotation in bits 5:4.
    using Extend = std::uint32_t (*)(std::uint32_t, std::uint32_t, unsigned);
    struct Ext {
        const char* name;
        unsigned op1;
        Extend fn;
    };
    for (const Ext& e : {Ext{"SXTAH", 0, dsp::sxtah}, Ext{"UXTAH", 1, dsp::uxtah},
                         Ext{"SXTAB16", 2, dsp::sxtab16}, Ext{"UXTAB16", 3, dsp::uxtab16},
                         Ext{"SXTAB", 4, dsp::sxtab}, Ext{"UXTAB", 5, dsp::uxtab}}) {
        for (unsigned rot = 0; rot < 4; ++rot) {
            cases.push_back(
                {std::string(e.name) + ",ROR#" + std::to_string(8 * rot),
                 0xFA00F080u | (e.op1 << 20) | kRegs | (rot << 4),
                 [e, rot](const DspIn& in) { return value(in, e.fn(in.n, in.m, 8 * rot)); }});
        }
    }
    for (unsigned rot = 0; rot < 4; ++rot) {
        cases.push_back({"SXTB16,ROR#" + std::to_string(8 * rot),
                         0xFA2FF080u | rd(0) | 2u | (rot << 4),
                         [rot](const DspIn& in) { return value(in, dsp::sxtb16(in.m, 8 * rot)); }});
        cases.push_back({"UXTB16,ROR#" + std::to_string(8 * rot),
                         0xFA3FF080u | rd(0) | 2u | (rot << 4),
                         [rot](const DspIn& in) { return value(in, dsp::uxtb16(in.m, 8 * rot)); }});
    }
    return cases;
}

// Operand sets per instruction: `default_rounds`, or NIMBO_LOCKSTEP_ROUNDS for a long run; the
// operands from `default_seed`, or from NIMBO_LOCKSTEP_SEED for other ones.
int rounds(int default_rounds) {
    const char* text = std::getenv("NIMBO_LOCKSTEP_ROUNDS");
    const int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 ? n : default_rounds;
}
std::uint64_t seed(std::uint64_t default_seed) {
    const char* text = std::getenv("NIMBO_LOCKSTEP_SEED");
    return text != nullptr ? std::strtoull(text, nullptr, 0) : default_seed;
}

std::string hex(std::uint32_t v) {
    char text[12];
    std::snprintf(text, sizeof text, "%08x", v);
    return text;
}

// The differences where Unicorn 2.0.1 departs from the architecture (none found in the
// floating-point instructions):
// - SMLAD and SMLADX set Q when the sum of the two products overflows 32 bits on its own, before
//   the accumulator is added: with both products (-2^15)^2 the sum is 2^31, and an accumulator in
//   [-2^31, 0) brings the result back into range, where the architecture leaves Q alone (it sets
//   Q only when the whole sum does not fit).
bool unicorn_is_wrong(const DspCase& c, const DspIn& in, const DspOut& got, const DspOut& want) {
    if (c.name == "SMLAD" || c.name == "SMLADX") {
        const bool products_overflow = dsp::smuad(in.n, in.m, c.name == "SMLADX").q;
        DspOut q_set = want;
        q_set.q = true;
        return products_overflow && got == q_set;
    }
    return false;
}

TEST(DspLockstep, EveryInstructionMatchesUnicornOverManyOperands) {
    Oracle uc;
    Operands gen(seed(0x5eed0d5f));
    const int kRounds = rounds(3000);
    long compared = 0;
    long known = 0;
    for (const DspCase& c : dsp_cases()) {
        uc.load(c.encoding);
        int failures = 0;
        for (int i = 0; i < kRounds && failures < 3; ++i) {
            const DspIn in{gen.word(), gen.word(), gen.word(),
                           gen.word(), gen.word(), gen.below(16)};
            uc.set(UC_ARM_REG_R0, kUntouched);
            uc.set(UC_ARM_REG_R1, in.n);
            uc.set(UC_ARM_REG_R2, in.m);
            uc.set(UC_ARM_REG_R3, in.a);
            uc.set(UC_ARM_REG_R4, in.lo);
            uc.set(UC_ARM_REG_R5, in.hi);
            uc.set(UC_ARM_REG_XPSR_NZCVQG, in.ge << 16);
            ASSERT_TRUE(uc.step()) << c.name << " does not run on Unicorn";
            const std::uint32_t xpsr = uc.get(UC_ARM_REG_XPSR);
            const DspOut got{uc.get(UC_ARM_REG_R0), uc.get(UC_ARM_REG_R4), uc.get(UC_ARM_REG_R5),
                             (xpsr >> 16) & 0xFu, (xpsr & (1u << 27)) != 0};
            const DspOut want = c.model(in);
            ++compared;
            if (!(got == want) && unicorn_is_wrong(c, in, got, want)) {
                ++known;
            } else if (!(got == want)) {
                ++failures;
                ADD_FAILURE() << c.name << " n=" << hex(in.n) << " m=" << hex(in.m)
                              << " a=" << hex(in.a) << " lo=" << hex(in.lo) << " hi=" << hex(in.hi)
                              << " ge=" << in.ge << "\n  unicorn r0=" << hex(got.r0)
                              << " r4=" << hex(got.r4) << " r5=" << hex(got.r5) << " ge=" << got.ge
                              << " q=" << got.q << "\n  ours    r0=" << hex(want.r0)
                              << " r4=" << hex(want.r4) << " r5=" << hex(want.r5)
                              << " ge=" << want.ge << " q=" << want.q;
            }
        }
    }
    // A fixed case of the known difference, so the reason for it stays proven.
    uc.load(0xFB200010u | kAcc);  // smladx r0, r1, r2, r3
    uc.set(UC_ARM_REG_R1, 0x80008000u);
    uc.set(UC_ARM_REG_R2, 0x80008000u);
    uc.set(UC_ARM_REG_R3, 0xF3125AADu);
    uc.set(UC_ARM_REG_XPSR_NZCVQG, 0);
    ASSERT_TRUE(uc.step());
    EXPECT_EQ(uc.get(UC_ARM_REG_R0), 0x73125AADu);
    EXPECT_NE(uc.get(UC_ARM_REG_XPSR) & (1u << 27), 0u) << "Unicorn no longer sets Q here";
    EXPECT_FALSE(dsp::smlad(0x80008000u, 0x80008000u, 0xF3125AADu, true).q);
    std::printf("DSP: %ld operand sets compared, %ld known Unicorn differences\n", compared, known);
}

// ---------------------------------------------------------------------------------------------
// Floating point: Sd = s0, Sn = s2, Sm = s4; a compare writes only FPSCR.

using VfpModel = std::function<std::uint32_t(std::uint32_t d, std::uint32_t n, std::uint32_t m,
                                             std::uint32_t& fpscr)>;

enum class Shape : std::uint8_t {
    kThree,     // d, n, m all singles; n and m sometimes close, d sometimes near n * m
    kTwo,       // n and m singles
    kOne,       // m a single
    kHalfIn,    // m holds two halves
    kFixedIn,   // d holds a fixed-point word
    kIntegerIn  // m holds an integer
};

struct VfpCase {
    std::string name;
    std::uint32_t encoding;
    Shape shape;
    VfpModel model;
};

constexpr std::uint32_t kNM = (1u << 16) | 2u;  // Vn = 1 (s2), Vm = 2 (s4); Vd = 0 (s0)

using Binary = std::uint32_t (*)(std::uint32_t, std::uint32_t, std::uint32_t&);
using Ternary = std::uint32_t (*)(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t&);

std::vector<VfpCase> vfp_cases() {
    std::vector<VfpCase> cases;
    struct Two {
        const char* name;
        std::uint32_t encoding;
        Binary fn;
    };
    for (const Two& t : {Two{"VADD", 0xEE300A00u, vfp::add}, Two{"VSUB", 0xEE300A40u, vfp::sub},
                         Two{"VMUL", 0xEE200A00u, vfp::mul}, Two{"VNMUL", 0xEE200A40u, vfp::nmul},
                         Two{"VDIV", 0xEE800A00u, vfp::div}}) {
        cases.push_back({t.name, t.encoding | kNM, Shape::kTwo,
                         [fn = t.fn](std::uint32_t, std::uint32_t n, std::uint32_t m,
                                     std::uint32_t& f) { return fn(n, m, f); }});
    }
    struct Three {
        const char* name;
        std::uint32_t encoding;
        Ternary fn;
    };
    for (const Three& t :
         {Three{"VMLA", 0xEE000A00u, vfp::mla}, Three{"VMLS", 0xEE000A40u, vfp::mls},
          Three{"VNMLS", 0xEE100A00u, vfp::nmls}, Three{"VNMLA", 0xEE100A40u, vfp::nmla},
          Three{"VFMA", 0xEEA00A00u, vfp::fma}, Three{"VFMS", 0xEEA00A40u, vfp::fms},
          Three{"VFNMS", 0xEE900A00u, vfp::fnms}, Three{"VFNMA", 0xEE900A40u, vfp::fnma}}) {
        cases.push_back({t.name, t.encoding | kNM, Shape::kThree, t.fn});
    }
    cases.push_back({"VABS", 0xEEB00AC2u, Shape::kOne,
                     [](std::uint32_t, std::uint32_t, std::uint32_t m, std::uint32_t&) {
                         return vfp::abs(m);
                     }});
    cases.push_back({"VNEG", 0xEEB10A42u, Shape::kOne,
                     [](std::uint32_t, std::uint32_t, std::uint32_t m, std::uint32_t&) {
                         return vfp::neg(m);
                     }});
    cases.push_back({"VSQRT", 0xEEB10AC2u, Shape::kOne,
                     [](std::uint32_t, std::uint32_t, std::uint32_t m, std::uint32_t& f) {
                         return vfp::sqrt(m, f);
                     }});
    for (unsigned e = 0; e < 2; ++e) {
        const bool signal = e != 0;
        const std::string name = signal ? "VCMPE" : "VCMP";
        // Sd (s0) against Sm (s4), and against #0.0; n carries the first operand.
        cases.push_back(
            {name, 0xEEB40A42u | (e << 7), Shape::kTwo,
             [signal](std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t& f) {
                 vfp::compare(n, m, signal, f);
                 return d;
             }});
        cases.push_back(
            {name + "#0", 0xEEB50A40u | (e << 7), Shape::kTwo,
             [signal](std::uint32_t d, std::uint32_t n, std::uint32_t, std::uint32_t& f) {
                 vfp::compare(n, 0, signal, f);
                 return d;
             }});
    }
    for (unsigned op = 0; op < 2; ++op) {
        const bool rz = op != 0;
        const std::string r = rz ? "" : "R";
        cases.push_back({"VCVT" + r + ".S32.F32", 0xEEBD0A42u | (op << 7), Shape::kOne,
                         [rz](std::uint32_t, std::uint32_t, std::uint32_t m, std::uint32_t& f) {
                             return vfp::to_s32(m, rz, f);
                         }});
        cases.push_back({"VCVT" + r + ".U32.F32", 0xEEBC0A42u | (op << 7), Shape::kOne,
                         [rz](std::uint32_t, std::uint32_t, std::uint32_t m, std::uint32_t& f) {
                             return vfp::to_u32(m, rz, f);
                         }});
    }
    cases.push_back({"VCVT.F32.S32", 0xEEB80AC2u, Shape::kIntegerIn,
                     [](std::uint32_t, std::uint32_t, std::uint32_t m, std::uint32_t& f) {
                         return vfp::from_s32(m, f);
                     }});
    cases.push_back({"VCVT.F32.U32", 0xEEB80A42u, Shape::kIntegerIn,
                     [](std::uint32_t, std::uint32_t, std::uint32_t m, std::uint32_t& f) {
                         return vfp::from_u32(m, f);
                     }});
    for (unsigned t = 0; t < 2; ++t) {
        const bool top = t != 0;
        const std::string bt = top ? "T" : "B";
        cases.push_back({"VCVT" + bt + ".F32.F16", 0xEEB20A42u | (t << 7), Shape::kHalfIn,
                         [top](std::uint32_t, std::uint32_t, std::uint32_t m, std::uint32_t& f) {
                             return vfp::half_to_single(
                                 static_cast<std::uint16_t>(top ? m >> 16 : m), f);
                         }});
        cases.push_back({"VCVT" + bt + ".F16.F32", 0xEEB30A42u | (t << 7), Shape::kOne,
                         [top](std::uint32_t d, std::uint32_t, std::uint32_t m, std::uint32_t& f) {
                             const std::uint32_t h = vfp::single_to_half(m, f);
                             return top ? (d & 0xFFFFu) | (h << 16) : (d & 0xFFFF0000u) | h;
                         }});
    }
    // VCVT between single and fixed point, in place on Sd: imm = size - fraction bits as imm4:i.
    struct Fixed {
        unsigned size;
        unsigned fraction_bits;
    };
    for (const Fixed& x : {Fixed{16, 0}, Fixed{16, 1}, Fixed{16, 8}, Fixed{16, 16}, Fixed{32, 1},
                           Fixed{32, 16}, Fixed{32, 31}, Fixed{32, 32}}) {
        const unsigned imm = x.size - x.fraction_bits;
        const std::uint32_t fields = (x.size == 32 ? 1u << 7 : 0u) | ((imm & 1u) << 5) | (imm >> 1);
        for (unsigned u = 0; u < 2; ++u) {
            const bool is_unsigned = u != 0;
            const std::string type = (is_unsigned ? "U" : "S") + std::to_string(x.size);
            const std::string fb = ",#" + std::to_string(x.fraction_bits);
            cases.push_back(
                {"VCVT." + type + ".F32" + fb, 0xEEBE0A40u | (u << 16) | fields, Shape::kOne,
                 [x, is_unsigned](std::uint32_t d, std::uint32_t, std::uint32_t, std::uint32_t& f) {
                     return vfp::to_fixed(d, x.size, x.fraction_bits, is_unsigned, f);
                 }});
            cases.push_back(
                {"VCVT.F32." + type + fb, 0xEEBA0A40u | (u << 16) | fields, Shape::kFixedIn,
                 [x, is_unsigned](std::uint32_t d, std::uint32_t, std::uint32_t, std::uint32_t& f) {
                     return vfp::from_fixed(d, x.size, x.fraction_bits, is_unsigned, f);
                 }});
        }
    }
    return cases;
}

struct VfpIn {
    std::uint32_t d, n, m, fpscr;
};

VfpIn vfp_operands(Operands& gen, Shape shape) {
    VfpIn in{gen.single(), gen.single(), gen.single(), gen.fpscr(shape == Shape::kHalfIn)};
    switch (shape) {
        case Shape::kThree:
            if (gen.below(3) == 0) {
                // d near the product: the fused sum cancels or rounds at the product's last bit.
                const std::uint32_t en = (in.n >> 23) & 0xFFu;
                const std::uint32_t em = (in.m >> 23) & 0xFFu;
                const int ep = static_cast<int>(en + em) - 127;
                const auto clamped = static_cast<std::uint32_t>(ep < 0 ? 0 : ep > 254 ? 254 : ep);
                in.d = gen.near(clamped << 23, 2);
            }
            break;
        case Shape::kTwo:
            if (gen.below(3) == 0) {
                in.m = gen.near(in.n, 2);  // close exponents: cancellation and ties
            } else if (gen.below(4) == 0) {
                in.m = in.n ^ (gen.below(2) << 31);  // equal magnitudes
            }
            break;
        case Shape::kHalfIn:
            in.m = (gen.half() << 16) | gen.half();
            break;
        case Shape::kFixedIn:
            in.d = gen.word();
            break;
        case Shape::kIntegerIn:
            in.m = gen.word();
            break;
        case Shape::kOne:
            break;
    }
    return in;
}

TEST(VfpLockstep, EveryInstructionMatchesUnicornOverManyOperands) {
    Oracle uc;
    Operands gen(seed(0xf10a7));
    const int kRounds = rounds(6000);
    long compared = 0;
    for (const VfpCase& c : vfp_cases()) {
        uc.load(c.encoding);
        int failures = 0;
        for (int i = 0; i < kRounds && failures < 4; ++i) {
            const VfpIn in = vfp_operands(gen, c.shape);
            uc.set(UC_ARM_REG_S0, in.d);
            uc.set(UC_ARM_REG_S2, in.n);
            uc.set(UC_ARM_REG_S4, in.m);
            // The compares take the first operand from Sd.
            if (c.name.rfind("VCMP", 0) == 0) {
                uc.set(UC_ARM_REG_S0, in.n);
            }
            uc.set(UC_ARM_REG_FPSCR, in.fpscr);
            ASSERT_TRUE(uc.step()) << c.name << " does not run on Unicorn";
            std::uint32_t fpscr = in.fpscr;
            const std::uint32_t want = c.model(in.d, in.n, in.m, fpscr);
            const std::uint32_t got = uc.get(UC_ARM_REG_S0);
            const std::uint32_t got_fpscr = uc.get(UC_ARM_REG_FPSCR) & vfp::kFpscrWritableMask;
            const bool compare = c.name.rfind("VCMP", 0) == 0;
            ++compared;
            if ((!compare && got != want) || got_fpscr != fpscr) {
                ++failures;
                ADD_FAILURE() << c.name << " d=" << hex(in.d) << " n=" << hex(in.n)
                              << " m=" << hex(in.m) << " fpscr=" << hex(in.fpscr) << "\n  unicorn "
                              << hex(got) << " fpscr=" << hex(got_fpscr) << "\n  ours    "
                              << hex(want) << " fpscr=" << hex(fpscr);
            }
        }
    }
    std::printf("floating point: %ld operand sets compared\n", compared);
}

TEST(VfpLockstep, VmovImmediateMatchesUnicornForEveryEncoding) {
    Oracle uc;
    for (unsigned imm = 0; imm < 256; ++imm) {
        uc.load(0xEEB00A00u | ((imm >> 4) << 16) | (imm & 0xFu));  // vmov.f32 s0, #imm
        uc.set(UC_ARM_REG_S0, 0);
        ASSERT_TRUE(uc.step());
        EXPECT_EQ(uc.get(UC_ARM_REG_S0), vfp::expand_imm(static_cast<std::uint8_t>(imm)))
            << "imm8 " << imm;
    }
}

}  // namespace
}  // namespace nimbo::isa
