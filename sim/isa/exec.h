// What the decoders and the instruction handlers share: the architecture's helper functions
// (shifts with their carry, AddWithCarry, immediate expansion, register writes) and the decoders
// of each instruction class.
#pragma once

#include <bit>
#include <cstdint>

#include "sim/isa/core.h"

namespace nimbo::isa {

// The decoders of the instruction classes. Each fills `d` (handler and fields) for one encoding,
// with the `undefined` handler where the architecture says UNDEFINED or UNPREDICTABLE.
void decode16_shift_add_sub_mov(std::uint32_t hw, Decoded& d);             // 00xxxx
void decode16_data_processing(std::uint32_t hw, Decoded& d);               // 010000
void decode16_special_branch(std::uint32_t hw, Decoded& d);                // 010001
void decode16_load_store(std::uint32_t pc, std::uint32_t hw, Decoded& d);  // 01001x-1001xx
void decode16_misc(std::uint32_t pc, std::uint32_t hw, Decoded& d);        // 1011xx
void decode16_multiple(std::uint32_t hw, Decoded& d);                      // 1100xx
void decode16_push_pop(std::uint32_t hw, Decoded& d);                      // 1011x10x
void decode16_branch(std::uint32_t pc, std::uint32_t hw,
                     Decoded& d);  // 1101xx, 11100x, ADR, ADD SP
void decode32_multiple(std::uint32_t hw1, std::uint32_t hw2, Decoded& d);
void decode32_dual_exclusive_table(std::uint32_t pc, std::uint32_t hw1, std::uint32_t hw2,
                                   Decoded& d);
void decode32_dp_shifted(std::uint32_t hw1, std::uint32_t hw2, Decoded& d);
void decode32_dp_modified_imm(std::uint32_t hw1, std::uint32_t hw2, Decoded& d);
void decode32_dp_plain_imm(std::uint32_t pc, std::uint32_t hw1, std::uint32_t hw2, Decoded& d);
void decode32_branch_misc(std::uint32_t pc, std::uint32_t hw1, std::uint32_t hw2, Decoded& d);
void decode32_load_store_single(std::uint32_t pc, std::uint32_t hw1, std::uint32_t hw2, Decoded& d);
void decode32_dp_register(std::uint32_t hw1, std::uint32_t hw2, Decoded& d);
void decode32_multiply(std::uint32_t hw1, std::uint32_t hw2, Decoded& d);
void decode32_long_multiply(std::uint32_t hw1, std::uint32_t hw2, Decoded& d);
void decode32_coprocessor(std::uint32_t pc, std::uint32_t hw1, std::uint32_t hw2, Decoded& d);

bool undefined(Core& core, const Decoded& d);
inline void set_undefined(Decoded& d) {
    d.fn = undefined;
    d.flags = 0;
}

constexpr std::uint32_t bits(std::uint32_t v, unsigned hi, unsigned lo) {
    return (v >> lo) & ((2u << (hi - lo)) - 1);
}
constexpr bool bit(std::uint32_t v, unsigned n) {
    return ((v >> n) & 1) != 0;
}
constexpr std::uint8_t u8(std::uint32_t v) {
    return static_cast<std::uint8_t>(v);
}
// SP or PC: the registers most encodings may not name.
constexpr bool sp_or_pc(std::uint32_t r) {
    return r == 13 || r == 15;
}
constexpr std::uint32_t sign_extend(std::uint32_t v, unsigned width) {
    const std::uint32_t m = 1u << (width - 1);
    return (v ^ m) - m;
}

enum Shift : std::uint8_t { kLsl = 0, kLsr = 1, kAsr = 2, kRor = 3, kRrx = 4 };

// Shift_C: `n` up to 255 (a register-specified amount), 0 leaves value and carry as they are.
[[gnu::always_inline]] inline std::uint32_t shift_c(std::uint32_t v, unsigned type, unsigned n,
                                                    bool& carry) {
    if (n == 0 && type != kRrx) {
        return v;
    }
    switch (type) {
        case kLsl:
            if (n >= 32) {
                carry = n == 32 && (v & 1) != 0;
                return 0;
            }
            carry = ((v >> (32 - n)) & 1) != 0;
            return v << n;
        case kLsr:
            if (n >= 32) {
                carry = n == 32 && (v >> 31) != 0;
                return 0;
            }
            carry = ((v >> (n - 1)) & 1) != 0;
            return v >> n;
        case kAsr:
            if (n >= 32) {
                carry = (v >> 31) != 0;
                return carry ? 0xFFFFFFFFu : 0;
            }
            carry = ((v >> (n - 1)) & 1) != 0;
            return (v >> n) | ((v >> 31) != 0 ? ~(0xFFFFFFFFu >> n) : 0);
        case kRor: {
            const std::uint32_t result = std::rotr(v, static_cast<int>(n & 31));
            carry = (result >> 31) != 0;
            return result;
        }
        default: {  // RRX
            const std::uint32_t result = (carry ? 0x80000000u : 0) | v >> 1;
            carry = (v & 1) != 0;
            return result;
        }
    }
}

inline std::uint32_t shift(std::uint32_t v, unsigned type, unsigned n, bool carry_in) {
    return shift_c(v, type, n, carry_in);
}

// DecodeImmShift
inline void decode_imm_shift(Decoded& d, std::uint32_t type, std::uint32_t imm5) {
    d.shift = u8(type);
    d.amount = u8(imm5);
    if (type == kLsr || type == kAsr) {
        d.amount = u8(imm5 == 0 ? 32 : imm5);
    } else if (type == kRor && imm5 == 0) {
        d.shift = kRrx;
        d.amount = 1;
    }
}

inline std::uint32_t add_with_carry(std::uint32_t a, std::uint32_t b, bool carry_in, bool& carry,
                                    bool& overflow) {
    const std::uint64_t unsigned_sum = std::uint64_t{a} + b + (carry_in ? 1 : 0);
    const auto result = static_cast<std::uint32_t>(unsigned_sum);
    carry = (unsigned_sum >> 32) != 0;
    overflow = ((~(a ^ b) & (a ^ result)) >> 31) != 0;
    return result;
}

// ThumbExpandImm_C. False: the encoding is UNPREDICTABLE. `carry_rule`: 0 the carry stays, 1 it
// becomes 0, 2 it becomes 1.
inline bool thumb_expand_imm(std::uint32_t imm12, std::uint32_t& value, std::uint8_t& carry_rule) {
    const std::uint32_t imm8 = imm12 & 0xFF;
    if ((imm12 >> 10) == 0) {
        carry_rule = 0;
        switch ((imm12 >> 8) & 3) {
            case 0:
                value = imm8;
                return true;
            case 1:
                value = imm8 << 16 | imm8;
                return imm8 != 0;
            case 2:
                value = imm8 << 24 | imm8 << 8;
                return imm8 != 0;
            default:
                value = imm8 * 0x01010101u;
                return imm8 != 0;
        }
    }
    value = std::rotr(0x80u | (imm12 & 0x7F), static_cast<int>(imm12 >> 7));
    carry_rule = (value >> 31) != 0 ? 2 : 1;
    return true;
}

// ConditionPassed for a condition code (1110 and 1111: always).
inline bool condition_passed(const Registers& r, unsigned cond) {
    bool result = false;
    switch (cond >> 1) {
        case 0:
            result = r.z;
            break;
        case 1:
            result = r.c;
            break;
        case 2:
            result = r.n;
            break;
        case 3:
            result = r.v;
            break;
        case 4:
            result = r.c && !r.z;
            break;
        case 5:
            result = r.n == r.v;
            break;
        case 6:
            result = r.n == r.v && !r.z;
            break;
        default:
            return true;
    }
    return (cond & 1) != 0 ? !result : result;
}

inline bool sets_flags(const Core& core, const Decoded& d) {
    return (d.flags & kSetAlways) != 0 || ((d.flags & kSetOutsideIt) != 0 && !core.in_it());
}

inline void set_nz(Registers& r, std::uint32_t v) {
    r.n = (v >> 31) != 0;
    r.z = v == 0;
}

// A data-processing result into Rd: SP keeps bits 1:0 clear, PC is a branch (ALUWritePC).
inline void write_alu(Core& core, unsigned rd, std::uint32_t v) {
    if (rd < 13) [[likely]] {
        core.reg.r[rd] = v;
    } else if (rd == 13) {
        core.reg.r[13] = v & ~3u;
    } else if (rd == 14) {
        core.reg.r[14] = v;
    } else {
        core.branch(v);
    }
}

// A loaded value into Rt: PC is an interworking branch (LoadWritePC). False: the run stops.
inline bool write_load(Core& core, unsigned rt, std::uint32_t v) {
    if (rt != 15) [[likely]] {
        write_alu(core, rt, v);
        return true;
    }
    return core.bx(v);
}

// The register the handler reads: PC reads as the instruction's address + 4.
inline std::uint32_t reg(const Core& core, unsigned n) {
    return core.reg.r[n];
}

// Align(PC, 4) for PC-relative addressing.
inline std::uint32_t aligned_pc(std::uint32_t pc) {
    return (pc + 4) & ~3u;
}

}  // namespace nimbo::isa

namespace nimbo::isa {

// The data-processing operations and the forms of their second operand.
enum class AluOp : std::uint8_t {
    kAnd,
    kEor,
    kOrr,
    kOrn,
    kBic,
    kMov,
    kMvn,
    kTst,
    kTeq,
    kAdd,
    kAdc,
    kSub,
    kSbc,
    kRsb,
    kCmp,
    kCmn,
};
enum class Operand : std::uint8_t {
    kImm,          // imm, with the carry rule in x (0 unchanged, 1 cleared, 2 set)
    kReg,          // rm shifted by an immediate (shift, amount)
    kRegShiftReg,  // rm shifted by the bottom byte of ra
    kRegPlain,     // rm as it is (kReg with LSL #0, which leaves the carry)
};
// The kRegPlain form of a kReg data-processing handler; any other handler as it is.
Handler without_shift(Handler fn);
// The handler of `op` with `src`, for the flags rule in `flags` (kSetAlways, kSetOutsideIt).
Handler alu_handler(AluOp op, Operand src, std::uint8_t flags = 0);

// Handlers the 16-bit and 32-bit encodings share.
bool mul(Core& core, const Decoded& d);  // rd = rn * rm, N and Z by the flags rule
Handler reverse_handler(unsigned kind);  // 0 REV, 1 REV16, 2 RBIT, 3 REVSH, 4 CLZ (of rm into rd)
// Of rm rotated right by `shift` bits, plus rn unless 15: 0 SXTB, 1 UXTB, 2 SXTH, 3 UXTH,
// 4 SXTB16, 5 UXTB16.
Handler extend_handler(unsigned kind);

// The DSP extension's encodings inside the classes above (dsp_decode.cpp). False: undefined.
bool decode32_dsp_multiply(std::uint32_t op1, std::uint32_t op2, std::uint32_t ra, Decoded& d);
bool decode32_dsp_long_multiply(std::uint32_t op1, std::uint32_t op2, Decoded& d);
bool decode32_dsp_misc(std::uint32_t kind, Decoded& d);  // QADD, QDADD, QSUB, QDSUB, SEL
bool decode32_dsp_parallel(std::uint32_t op1, std::uint32_t op2, Decoded& d);

}  // namespace nimbo::isa
