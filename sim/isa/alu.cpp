// Data processing: the sixteen operations with an immediate, a register shifted by an immediate or
// a register shifted by a register, in their 16-bit and 32-bit encodings.
#include <array>

#include "sim/isa/dsp.h"
#include "sim/isa/exec.h"

namespace nimbo::isa {
namespace {

constexpr bool is_logical(AluOp op) {
    return op == AluOp::kAnd || op == AluOp::kEor || op == AluOp::kOrr || op == AluOp::kOrn ||
           op == AluOp::kBic || op == AluOp::kMov || op == AluOp::kMvn || op == AluOp::kTst ||
           op == AluOp::kTeq;
}
constexpr bool writes_result(AluOp op) {
    return op != AluOp::kTst && op != AluOp::kTeq && op != AluOp::kCmp && op != AluOp::kCmn;
}

template <Operand src>
[[gnu::always_inline]] inline std::uint32_t operand2(const Core& core, const Decoded& d,
                                                     bool& carry) {
    if constexpr (src == Operand::kImm) {
        if (d.x != 0) {
            carry = d.x == 2;
        }
        return d.imm;
    } else if constexpr (src == Operand::kReg) {
        return shift_c(reg(core, d.rm), d.shift, d.amount, carry);
    } else if constexpr (src == Operand::kRegPlain) {
        return reg(core, d.rm);
    } else {
        return shift_c(reg(core, d.rm), d.shift, reg(core, d.ra) & 0xFF, carry);
    }
}

template <AluOp op>
[[gnu::always_inline]] inline std::uint32_t compute(std::uint32_t a, std::uint32_t b, bool carry_in,
                                                    bool& carry, bool& overflow) {
    switch (op) {
        case AluOp::kAnd:
        case AluOp::kTst:
            return a & b;
        case AluOp::kEor:
        case AluOp::kTeq:
            return a ^ b;
        case AluOp::kOrr:
            return a | b;
        case AluOp::kOrn:
            return a | ~b;
        case AluOp::kBic:
            return a & ~b;
        case AluOp::kMov:
            return b;
        case AluOp::kMvn:
            return ~b;
        case AluOp::kAdd:
        case AluOp::kCmn:
            return add_with_carry(a, b, false, carry, overflow);
        case AluOp::kAdc:
            return add_with_carry(a, b, carry_in, carry, overflow);
        case AluOp::kSub:
        case AluOp::kCmp:
            return add_with_carry(a, ~b, true, carry, overflow);
        case AluOp::kSbc:
            return add_with_carry(a, ~b, carry_in, carry, overflow);
        case AluOp::kRsb:
            return add_with_carry(~a, b, true, carry, overflow);
    }
    return 0;
}

// rule: 0 no flags, kSetAlways, kSetOutsideIt (fixed per handler: the check costs nothing where
// the encoding decides)
template <AluOp op, Operand src, int rule>
bool alu(Core& core, const Decoded& d) {
    Registers& r = core.reg;
    bool carry = r.c;
    const std::uint32_t b = operand2<src>(core, d, carry);
    bool overflow = r.v;
    if constexpr (!is_logical(op)) {
        carry = r.c;
    }
    const std::uint32_t result = compute<op>(reg(core, d.rn), b, r.c, carry, overflow);
    if constexpr (writes_result(op)) {
        write_alu(core, d.rd, result);
    }
    if (rule == kSetAlways || (rule == kSetOutsideIt && !core.in_it())) {
        set_nz(r, result);
        r.c = carry;
        r.v = overflow;
    }
    return true;
}

template <AluOp op>
constexpr std::array<Handler, 12> forms = {alu<op, Operand::kImm, 0>,
                                           alu<op, Operand::kImm, kSetAlways>,
                                           alu<op, Operand::kImm, kSetOutsideIt>,
                                           alu<op, Operand::kReg, 0>,
                                           alu<op, Operand::kReg, kSetAlways>,
                                           alu<op, Operand::kReg, kSetOutsideIt>,
                                           alu<op, Operand::kRegShiftReg, 0>,
                                           alu<op, Operand::kRegShiftReg, kSetAlways>,
                                           alu<op, Operand::kRegShiftReg, kSetOutsideIt>,
                                           alu<op, Operand::kRegPlain, 0>,
                                           alu<op, Operand::kRegPlain, kSetAlways>,
                                           alu<op, Operand::kRegPlain, kSetOutsideIt>};

constexpr std::array<const std::array<Handler, 12>*, 16> kHandlers = {
    &forms<AluOp::kAnd>, &forms<AluOp::kEor>, &forms<AluOp::kOrr>, &forms<AluOp::kOrn>,
    &forms<AluOp::kBic>, &forms<AluOp::kMov>, &forms<AluOp::kMvn>, &forms<AluOp::kTst>,
    &forms<AluOp::kTeq>, &forms<AluOp::kAdd>, &forms<AluOp::kAdc>, &forms<AluOp::kSub>,
    &forms<AluOp::kSbc>, &forms<AluOp::kRsb>, &forms<AluOp::kCmp>, &forms<AluOp::kCmn>,
};

void set(Decoded& d, AluOp op, Operand src, std::uint8_t flags, std::uint32_t rd,
         std::uint32_t rn) {
    d.fn = alu_handler(op, src, flags);
    d.flags = flags;
    d.rd = u8(rd);
    d.rn = u8(rn);
}

bool pkh(Core& core, const Decoded& d) {
    const std::uint32_t n = reg(core, d.rn);
    const std::uint32_t m = reg(core, d.rm);
    core.reg.r[d.rd] = d.shift == kAsr ? dsp::pkhtb(n, m, d.amount) : dsp::pkhbt(n, m, d.amount);
    return true;
}

// Sets the operation and answers whether the encoding is allowed (`bad` false).
bool pick(Decoded& d, AluOp op, Operand src, std::uint8_t flags, std::uint32_t rd, std::uint32_t rn,
          bool bad) {
    set(d, op, src, flags, rd, rn);
    return !bad;
}

// TST, TEQ, CMN and CMP: AND, EOR, ADD and SUB (op 0x0, 0x4, 0x8, 0xD) with S set and Rd = PC.
bool decode32_compare(Decoded& d, std::uint32_t op, std::uint32_t rn, Operand src) {
    switch (op) {
        case 0x0:
            return pick(d, AluOp::kTst, src, kSetAlways, 0, rn, sp_or_pc(rn));
        case 0x4:
            return pick(d, AluOp::kTeq, src, kSetAlways, 0, rn, sp_or_pc(rn));
        case 0x8:
            return pick(d, AluOp::kCmn, src, kSetAlways, 0, rn, rn == 15);
        default:
            return pick(d, AluOp::kCmp, src, kSetAlways, 0, rn, rn == 15);
    }
}

// The 32-bit operations by their op field, for both operand forms; Rm's own rule is the caller's.
// False: UNDEFINED or UNPREDICTABLE.
bool decode32_op(Decoded& d, std::uint32_t op, bool s, std::uint32_t rn, std::uint32_t rd,
                 Operand src) {
    const std::uint8_t flags = s ? kSetAlways : 0;
    if (rd == 15 && s && (op == 0x0 || op == 0x4 || op == 0x8 || op == 0xD)) {
        return decode32_compare(d, op, rn, src);
    }
    const bool rd_rn_bad = sp_or_pc(rd) || sp_or_pc(rn);
    switch (op) {
        case 0x0:
            return pick(d, AluOp::kAnd, src, flags, rd, rn, rd_rn_bad);
        case 0x1:
            return pick(d, AluOp::kBic, src, flags, rd, rn, rd_rn_bad);
        case 0x2:
            if (rn == 15) {
                return pick(d, AluOp::kMov, src, flags, rd, 0, false);  // the caller checks Rd, Rm
            }
            return pick(d, AluOp::kOrr, src, flags, rd, rn, sp_or_pc(rd) || rn == 13);
        case 0x3:
            if (rn == 15) {
                return pick(d, AluOp::kMvn, src, flags, rd, 0, sp_or_pc(rd));
            }
            return pick(d, AluOp::kOrn, src, flags, rd, rn, sp_or_pc(rd) || rn == 13);
        case 0x4:
            return pick(d, AluOp::kEor, src, flags, rd, rn, rd_rn_bad);
        case 0x8:
            return pick(d, AluOp::kAdd, src, flags, rd, rn,
                        rd == 15 || (rd == 13 && rn != 13) || rn == 15);
        case 0xA:
            return pick(d, AluOp::kAdc, src, flags, rd, rn, rd_rn_bad);
        case 0xB:
            return pick(d, AluOp::kSbc, src, flags, rd, rn, rd_rn_bad);
        case 0xD:
            return pick(d, AluOp::kSub, src, flags, rd, rn,
                        rd == 15 || (rd == 13 && rn != 13) || rn == 15);
        case 0xE:
            return pick(d, AluOp::kRsb, src, flags, rd, rn, rd_rn_bad);
        default:
            return false;
    }
}

// PKHBT, PKHTB (op 0x6 of the shifted-register forms).
void decode32_pkh(std::uint32_t hw1, std::uint32_t hw2, Decoded& d) {
    const std::uint32_t rn = bits(hw1, 3, 0);
    const std::uint32_t rd = bits(hw2, 11, 8);
    const std::uint32_t rm = bits(hw2, 3, 0);
    if (bit(hw1, 4) || bit(hw2, 4) || sp_or_pc(rd) || sp_or_pc(rn) || sp_or_pc(rm)) {
        set_undefined(d);
        return;
    }
    d.fn = pkh;
    d.rd = u8(rd);
    d.rn = u8(rn);
    d.rm = u8(rm);
    decode_imm_shift(d, bits(hw2, 5, 4), bits(hw2, 14, 12) << 2 | bits(hw2, 7, 6));
}

}  // namespace

Handler without_shift(Handler fn) {
    for (const auto* table : kHandlers) {
        for (unsigned rule = 0; rule < 3; ++rule) {
            if ((*table)[3 + rule] == fn) {
                return (*table)[9 + rule];
            }
        }
    }
    return fn;
}

Handler alu_handler(AluOp op, Operand src, std::uint8_t flags) {
    const unsigned rule = (flags & kSetAlways) != 0 ? 1 : (flags & kSetOutsideIt) != 0 ? 2 : 0;
    return (*kHandlers[static_cast<unsigned>(op)])[static_cast<unsigned>(src) * 3 + rule];
}

void decode16_shift_add_sub_mov(std::uint32_t hw, Decoded& d) {
    const std::uint32_t op = bits(hw, 13, 11);
    const std::uint32_t rd = bits(hw, 2, 0);
    const std::uint32_t rn = bits(hw, 5, 3);
    if (op <= 2) {  // LSL, LSR, ASR by an immediate; LSL #0 is MOVS Rd, Rm
        const std::uint32_t imm5 = bits(hw, 10, 6);
        set(d, AluOp::kMov, Operand::kReg, kSetOutsideIt, rd, 0);
        d.rm = u8(rn);
        decode_imm_shift(d, op, imm5);
        if (op == 0 && imm5 == 0) {
            set(d, AluOp::kMov, Operand::kReg, kSetAlways | kItNever, rd, 0);
        }
    } else if (op == 3) {
        const std::uint32_t kind = bits(hw, 10, 9);
        const AluOp o = (kind & 1) != 0 ? AluOp::kSub : AluOp::kAdd;
        if (kind < 2) {
            set(d, o, Operand::kReg, kSetOutsideIt, rd, rn);
            d.rm = u8(bits(hw, 8, 6));
        } else {
            set(d, o, Operand::kImm, kSetOutsideIt, rd, rn);
            d.imm = bits(hw, 8, 6);
        }
    } else {
        static constexpr AluOp kOps[] = {AluOp::kMov, AluOp::kCmp, AluOp::kAdd, AluOp::kSub};
        const std::uint32_t rdn = bits(hw, 10, 8);
        const AluOp o = kOps[op - 4];
        set(d, o, Operand::kImm, o == AluOp::kCmp ? kSetAlways : kSetOutsideIt, rdn, rdn);
        d.imm = bits(hw, 7, 0);
    }
}

void decode16_data_processing(std::uint32_t hw, Decoded& d) {
    const std::uint32_t op = bits(hw, 9, 6);
    const std::uint32_t rm = bits(hw, 5, 3);
    const std::uint32_t rdn = bits(hw, 2, 0);
    static constexpr AluOp kOps[] = {AluOp::kAnd, AluOp::kEor, AluOp::kMov, AluOp::kMov,
                                     AluOp::kMov, AluOp::kAdc, AluOp::kSbc, AluOp::kMov,
                                     AluOp::kTst, AluOp::kRsb, AluOp::kCmp, AluOp::kCmn,
                                     AluOp::kOrr, AluOp::kMov, AluOp::kBic, AluOp::kMvn};
    static constexpr std::uint8_t kShifts[] = {0, 0, kLsl, kLsr, kAsr, 0, 0, kRor};
    const AluOp o = kOps[op];
    const bool test = o == AluOp::kTst || o == AluOp::kCmp || o == AluOp::kCmn;
    const std::uint8_t flags = test ? kSetAlways : kSetOutsideIt;
    if (op == 2 || op == 3 || op == 4 || op == 7) {  // shift by register
        set(d, AluOp::kMov, Operand::kRegShiftReg, flags, rdn, 0);
        d.rm = u8(rdn);
        d.ra = u8(rm);
        d.shift = kShifts[op];
    } else if (op == 9) {  // RSBS Rd, Rn, #0
        set(d, AluOp::kRsb, Operand::kImm, flags, rdn, rm);
        d.imm = 0;
    } else if (op == 13) {  // MULS Rdm, Rn, Rdm
        d.fn = mul;
        d.flags = flags;
        d.rd = u8(rdn);
        d.rn = u8(rm);
        d.rm = u8(rdn);
    } else {
        set(d, o, Operand::kReg, flags, rdn, rdn);
        d.rm = u8(rm);
    }
}

void decode32_dp_shifted(std::uint32_t hw1, std::uint32_t hw2, Decoded& d) {
    const std::uint32_t op = bits(hw1, 8, 5);
    const bool s = bit(hw1, 4);
    const std::uint32_t rn = bits(hw1, 3, 0);
    const std::uint32_t rd = bits(hw2, 11, 8);
    const std::uint32_t rm = bits(hw2, 3, 0);
    const std::uint32_t type = bits(hw2, 5, 4);
    const std::uint32_t imm5 = bits(hw2, 14, 12) << 2 | bits(hw2, 7, 6);
    if (bit(hw2, 15)) {
        set_undefined(d);
        return;
    }
    if (op == 0x6) {
        decode32_pkh(hw1, hw2, d);
        return;
    }
    if (!decode32_op(d, op, s, rn, rd, Operand::kReg)) {
        set_undefined(d);
        return;
    }
    d.rm = u8(rm);
    decode_imm_shift(d, type, imm5);
    bool bad = sp_or_pc(rm);
    if (op == 0x2 && rn == 15) {
        if (type == 0 && imm5 == 0) {  // MOV
            bad = s ? sp_or_pc(rd) || sp_or_pc(rm) : rd == 15 || rm == 15 || (rd == 13 && rm == 13);
        } else {  // LSL, LSR, ASR, ROR, RRX
            bad = sp_or_pc(rd) || sp_or_pc(rm);
        }
    } else if ((op == 0x8 || op == 0xD) && rn == 13 && !(rd == 15 && s)) {  // SP plus/minus
        bad = bad || (rd == 13 && (d.shift != kLsl || d.amount > 3));
    }
    if (bad) {
        set_undefined(d);
    }
}

void decode32_dp_modified_imm(std::uint32_t hw1, std::uint32_t hw2, Decoded& d) {
    const std::uint32_t op = bits(hw1, 8, 5);
    const bool s = bit(hw1, 4);
    const std::uint32_t rn = bits(hw1, 3, 0);
    const std::uint32_t rd = bits(hw2, 11, 8);
    const std::uint32_t imm12 = bits(hw1, 10, 10) << 11 | bits(hw2, 14, 12) << 8 | bits(hw2, 7, 0);
    std::uint32_t value = 0;
    std::uint8_t carry = 0;
    bool good =
        thumb_expand_imm(imm12, value, carry) && decode32_op(d, op, s, rn, rd, Operand::kImm);
    if (good && op == 0x2 && rn == 15) {
        good = !sp_or_pc(rd);  // MOV
    }
    if (!good) {
        set_undefined(d);
        return;
    }
    d.imm = value;
    d.x = carry;
}

}  // namespace nimbo::isa
