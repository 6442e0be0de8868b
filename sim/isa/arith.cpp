// The 32-bit data processing beyond the sixteen operations: wide immediates, bit fields,
// saturation, shifts by a register, extension, byte reversal, count leading zeros, multiplies and
// divides.
#include <bit>
#include <limits>

#include "sim/isa/dsp.h"
#include "sim/isa/exec.h"

namespace nimbo::isa {
namespace {

// --- wide immediates, bit fields, saturation -------------------------------------------------

bool movt(Core& core, const Decoded& d) {
    core.reg.r[d.rd] = (core.reg.r[d.rd] & 0xFFFF) | d.imm << 16;
    return true;
}

// x: lsb, y: msb
bool bfi(Core& core, const Decoded& d) {
    const std::uint32_t mask = (0xFFFFFFFFu >> (31 - (d.y - d.x))) << d.x;
    const std::uint32_t value = d.rn == 15 ? 0 : core.reg.r[d.rn] << d.x;
    core.reg.r[d.rd] = (core.reg.r[d.rd] & ~mask) | (value & mask);
    return true;
}

// x: lsb, y: width - 1
bool ubfx(Core& core, const Decoded& d) {
    core.reg.r[d.rd] = (core.reg.r[d.rn] >> d.x) & (0xFFFFFFFFu >> (31 - d.y));
    return true;
}

bool sbfx(Core& core, const Decoded& d) {
    const std::uint32_t field = (core.reg.r[d.rn] >> d.x) & (0xFFFFFFFFu >> (31 - d.y));
    core.reg.r[d.rd] = sign_extend(field, d.y + 1u);
    return true;
}

// x: the saturation width; the operand shifted by (shift, amount) first
template <dsp::QResult (*saturate)(std::uint32_t, unsigned)>
bool saturate_handler(Core& core, const Decoded& d) {
    const dsp::QResult r = saturate(shift(core.reg.r[d.rn], d.shift, d.amount, false), d.x);
    core.reg.r[d.rd] = r.value;
    core.reg.q = core.reg.q || r.q;
    return true;
}

void decode_saturate(std::uint32_t op, std::uint32_t hw2, std::uint32_t rn, std::uint32_t rd,
                     Decoded& d) {
    const std::uint32_t imm5 = bits(hw2, 14, 12) << 2 | bits(hw2, 7, 6);
    const std::uint32_t sat = bits(hw2, 4, 0);
    const bool sh = bit(op, 1);
    const bool is_signed = op < 0x18;
    d.rd = u8(rd);
    d.rn = u8(rn);
    if (sh && imm5 == 0) {  // SSAT16, USAT16
        if (bits(hw2, 5, 4) != 0) {
            set_undefined(d);
            return;
        }
        d.fn = is_signed ? saturate_handler<dsp::ssat16> : saturate_handler<dsp::usat16>;
        d.x = u8(is_signed ? sat + 1 : sat);
        return;
    }
    d.fn = is_signed ? saturate_handler<dsp::ssat> : saturate_handler<dsp::usat>;
    d.x = u8(is_signed ? sat + 1 : sat);
    decode_imm_shift(d, sh ? kAsr : kLsl, imm5);
}

// --- shifts by a register, extension, reversal -----------------------------------------------

// shift: the rotation (0, 8, 16, 24); rn 15: no addend. 0 SXTB, 1 UXTB, 2 SXTH, 3 UXTH,
// 4 SXTB16, 5 UXTB16 and their add forms.
template <std::uint32_t (*extend_add)(std::uint32_t, std::uint32_t, unsigned)>
bool extend(Core& core, const Decoded& d) {
    const std::uint32_t a = d.rn == 15 ? 0 : core.reg.r[d.rn];
    core.reg.r[d.rd] = extend_add(a, core.reg.r[d.rm], d.shift);
    return true;
}

constexpr Handler kExtends[] = {extend<dsp::sxtab>, extend<dsp::uxtab>,   extend<dsp::sxtah>,
                                extend<dsp::uxtah>, extend<dsp::sxtab16>, extend<dsp::uxtab16>};

constexpr std::uint32_t byteswap(std::uint32_t v) {
    return v << 24 | (v & 0xFF00) << 8 | (v >> 8 & 0xFF00) | v >> 24;
}

template <int kind>
bool reverse(Core& core, const Decoded& d) {
    const std::uint32_t v = core.reg.r[d.rm];
    std::uint32_t result = 0;
    if constexpr (kind == 0) {
        result = byteswap(v);
    } else if constexpr (kind == 1) {
        result = ((v & 0x00FF00FFu) << 8) | ((v >> 8) & 0x00FF00FFu);
    } else if constexpr (kind == 2) {
        result = v;
        result = ((result >> 1) & 0x55555555u) | ((result & 0x55555555u) << 1);
        result = ((result >> 2) & 0x33333333u) | ((result & 0x33333333u) << 2);
        result = ((result >> 4) & 0x0F0F0F0Fu) | ((result & 0x0F0F0F0Fu) << 4);
        result = byteswap(result);
    } else if constexpr (kind == 3) {
        result = sign_extend(((v & 0xFF) << 8) | ((v >> 8) & 0xFF), 16);
    } else {
        result = static_cast<std::uint32_t>(std::countl_zero(v));
    }
    core.reg.r[d.rd] = result;
    return true;
}

constexpr Handler kReverses[] = {reverse<0>, reverse<1>, reverse<2>, reverse<3>, reverse<4>};

}  // namespace

// REV, REV16, REVSH and the 16-bit extends share their handlers with the 32-bit encodings.
Handler reverse_handler(unsigned kind) {
    return kReverses[kind];
}
Handler extend_handler(unsigned kind) {
    return kExtends[kind];
}

namespace {

// ADDW, SUBW and ADR (op 0x00: add, 0x0A: subtract); false: unpredictable.
bool decode_add_sub_wide(std::uint32_t pc, std::uint32_t op, std::uint32_t rn, std::uint32_t rd,
                         std::uint32_t imm12, Decoded& d) {
    if (rn == 15) {  // ADR
        d.fn = alu_handler(AluOp::kMov, Operand::kImm);
        d.imm = op == 0 ? aligned_pc(pc) + imm12 : aligned_pc(pc) - imm12;
        return !sp_or_pc(rd);
    }
    d.fn = alu_handler(op == 0 ? AluOp::kAdd : AluOp::kSub, Operand::kImm);
    d.imm = imm12;
    return rn == 13 ? rd != 15 : !sp_or_pc(rd);
}

// SBFX (op 0x14), BFI and BFC (0x16), UBFX (0x1C); false: unpredictable.
bool decode_bit_field(std::uint32_t op, std::uint32_t hw1, std::uint32_t hw2, Decoded& d) {
    const std::uint32_t lsb = bits(hw2, 14, 12) << 2 | bits(hw2, 7, 6);
    const std::uint32_t last = bits(hw2, 4, 0);  // the msb of BFI, BFC; width - 1 of the extracts
    const bool bad_rn = op == 0x16 ? d.rn == 13 : sp_or_pc(d.rn);
    const bool bad_field = op == 0x16 ? last < lsb : lsb + last > 31;
    d.fn = op == 0x16 ? bfi : op == 0x14 ? sbfx : ubfx;
    d.x = u8(lsb);
    d.y = u8(last);
    return !(bad_field || sp_or_pc(d.rd) || bad_rn || bit(hw1, 10) || bit(hw2, 5));
}

}  // namespace

void decode32_dp_plain_imm(std::uint32_t pc, std::uint32_t hw1, std::uint32_t hw2, Decoded& d) {
    const std::uint32_t op = bits(hw1, 8, 4);
    const std::uint32_t rn = bits(hw1, 3, 0);
    const std::uint32_t rd = bits(hw2, 11, 8);
    const std::uint32_t imm12 = bits(hw1, 10, 10) << 11 | bits(hw2, 14, 12) << 8 | bits(hw2, 7, 0);
    const std::uint32_t imm16 = bits(hw1, 3, 0) << 12 | imm12;
    d.rd = u8(rd);
    d.rn = u8(rn);
    bool good = false;
    switch (op) {
        case 0x00:  // ADDW, ADR
        case 0x0A:  // SUBW, ADR
            good = decode_add_sub_wide(pc, op, rn, rd, imm12, d);
            break;
        case 0x04:  // MOVW
        case 0x0C:  // MOVT
            d.fn = op == 0x04 ? alu_handler(AluOp::kMov, Operand::kImm) : movt;
            d.imm = imm16;
            good = !sp_or_pc(rd);
            break;
        case 0x10:
        case 0x12:
        case 0x18:
        case 0x1A:
            decode_saturate(op, hw2, rn, rd, d);
            good = !(sp_or_pc(rd) || sp_or_pc(rn) || bit(hw1, 10) || bit(hw2, 5));
            break;
        case 0x14:  // SBFX
        case 0x16:  // BFI, BFC
        case 0x1C:  // UBFX
            good = decode_bit_field(op, hw1, hw2, d);
            break;
        default:
            break;
    }
    if (!good) {
        set_undefined(d);
    }
}

// --- multiplies and divides ------------------------------------------------------------------

bool mul(Core& core, const Decoded& d) {
    const std::uint32_t result = core.reg.r[d.rn] * core.reg.r[d.rm];
    core.reg.r[d.rd] = result;
    if (sets_flags(core, d)) {
        set_nz(core.reg, result);
    }
    return true;
}

namespace {

bool mla(Core& core, const Decoded& d) {
    core.reg.r[d.rd] = core.reg.r[d.rn] * core.reg.r[d.rm] + core.reg.r[d.ra];
    return true;
}

bool mls(Core& core, const Decoded& d) {
    core.reg.r[d.rd] = core.reg.r[d.ra] - core.reg.r[d.rn] * core.reg.r[d.rm];
    return true;
}

// rd: RdLo, ra: RdHi
template <bool is_signed, bool accumulate>
bool mull(Core& core, const Decoded& d) {
    Registers& r = core.reg;
    std::uint64_t product = 0;
    if constexpr (is_signed) {
        product = static_cast<std::uint64_t>(std::int64_t{static_cast<std::int32_t>(r.r[d.rn])} *
                                             static_cast<std::int32_t>(r.r[d.rm]));
    } else {
        product = std::uint64_t{r.r[d.rn]} * r.r[d.rm];
    }
    if constexpr (accumulate) {
        product += std::uint64_t{r.r[d.ra]} << 32 | r.r[d.rd];
    }
    r.r[d.rd] = static_cast<std::uint32_t>(product);
    r.r[d.ra] = static_cast<std::uint32_t>(product >> 32);
    return true;
}

bool umaal(Core& core, const Decoded& d) {
    Registers& r = core.reg;
    const std::uint64_t result = dsp::umaal(r.r[d.rn], r.r[d.rm], r.r[d.rd], r.r[d.ra]);
    r.r[d.rd] = static_cast<std::uint32_t>(result);
    r.r[d.ra] = static_cast<std::uint32_t>(result >> 32);
    return true;
}

bool sdiv(Core& core, const Decoded& d) {
    const auto n = static_cast<std::int32_t>(core.reg.r[d.rn]);
    const auto m = static_cast<std::int32_t>(core.reg.r[d.rm]);
    if (m == 0) {
        if (core.div0_trap()) {
            return core.raise(Exception::kDivByZero);
        }
        core.reg.r[d.rd] = 0;
    } else if (n == std::numeric_limits<std::int32_t>::min() && m == -1) {
        core.reg.r[d.rd] = static_cast<std::uint32_t>(n);  // the quotient that does not fit wraps
    } else {
        core.reg.r[d.rd] = static_cast<std::uint32_t>(n / m);
    }
    return true;
}

bool udiv(Core& core, const Decoded& d) {
    const std::uint32_t m = core.reg.r[d.rm];
    if (m == 0) {
        if (core.div0_trap()) {
            return core.raise(Exception::kDivByZero);
        }
        core.reg.r[d.rd] = 0;
        return true;
    }
    core.reg.r[d.rd] = core.reg.r[d.rn] / m;
    return true;
}

}  // namespace

void decode32_multiply(std::uint32_t hw1, std::uint32_t hw2, Decoded& d) {
    const std::uint32_t op1 = bits(hw1, 6, 4);
    const std::uint32_t op2 = bits(hw2, 5, 4);
    const std::uint32_t rn = bits(hw1, 3, 0);
    const std::uint32_t ra = bits(hw2, 15, 12);
    const std::uint32_t rd = bits(hw2, 11, 8);
    const std::uint32_t rm = bits(hw2, 3, 0);
    d.rd = u8(rd);
    d.rn = u8(rn);
    d.rm = u8(rm);
    d.ra = u8(ra);
    bool bad = bits(hw2, 7, 6) != 0 || sp_or_pc(rd) || sp_or_pc(rn) || sp_or_pc(rm) || ra == 13;
    if (op1 == 0 && op2 == 0) {
        d.fn = ra == 15 ? mul : mla;
    } else if (op1 == 0 && op2 == 1) {
        d.fn = mls;
        bad = bad || ra == 15;
    } else if (!decode32_dsp_multiply(op1, op2, ra, d)) {
        bad = true;
    }
    if (bad) {
        set_undefined(d);
    }
}

void decode32_long_multiply(std::uint32_t hw1, std::uint32_t hw2, Decoded& d) {
    const std::uint32_t op1 = bits(hw1, 6, 4);
    const std::uint32_t op2 = bits(hw2, 7, 4);
    const std::uint32_t rn = bits(hw1, 3, 0);
    const std::uint32_t lo = bits(hw2, 15, 12);
    const std::uint32_t hi = bits(hw2, 11, 8);
    const std::uint32_t rm = bits(hw2, 3, 0);
    d.rn = u8(rn);
    d.rm = u8(rm);
    d.rd = u8(lo);
    d.ra = u8(hi);
    bool bad = sp_or_pc(rn) || sp_or_pc(rm);
    if ((op1 == 1 || op1 == 3) && op2 == 0xF) {  // SDIV, UDIV: Rd in bits 11:8
        d.fn = op1 == 1 ? sdiv : udiv;
        d.rd = u8(hi);
        bad = bad || lo != 15 || sp_or_pc(hi);
    } else {
        bad = bad || sp_or_pc(lo) || sp_or_pc(hi) || lo == hi;
        if (op1 == 0 && op2 == 0) {
            d.fn = mull<true, false>;
        } else if (op1 == 2 && op2 == 0) {
            d.fn = mull<false, false>;
        } else if (op1 == 4 && op2 == 0) {
            d.fn = mull<true, true>;
        } else if (op1 == 6 && op2 == 0) {
            d.fn = mull<false, true>;
        } else if (op1 == 6 && op2 == 6) {
            d.fn = umaal;
        } else if (!decode32_dsp_long_multiply(op1, op2, d)) {
            bad = true;
        }
    }
    if (bad) {
        set_undefined(d);
    }
}

namespace {

// The miscellaneous operations by op1:op2; false: undefined or unpredictable.
bool decode_misc(std::uint32_t kind, Decoded& d) {
    if (kind >= 4 && kind < 8) {  // REV, REV16, RBIT, REVSH: Rm given twice
        d.fn = kReverses[kind == 6 ? 2 : kind == 7 ? 3 : kind - 4];
        return d.rn == d.rm;
    }
    if (kind == 12) {  // CLZ
        d.fn = kReverses[4];
        return d.rn == d.rm;
    }
    return decode32_dsp_misc(kind, d);
}

}  // namespace

void decode32_dp_register(std::uint32_t hw1, std::uint32_t hw2, Decoded& d) {
    const std::uint32_t op1 = bits(hw1, 7, 4);
    const std::uint32_t op2 = bits(hw2, 7, 4);
    const std::uint32_t rn = bits(hw1, 3, 0);
    const std::uint32_t rd = bits(hw2, 11, 8);
    const std::uint32_t rm = bits(hw2, 3, 0);
    d.rd = u8(rd);
    d.rn = u8(rn);
    d.rm = u8(rm);
    bool bad = bits(hw2, 15, 12) != 0xF || sp_or_pc(rd) || sp_or_pc(rm);
    if (op1 < 8 && op2 == 0) {  // LSL, LSR, ASR, ROR by a register
        d.flags = bit(hw1, 4) ? kSetAlways : 0;
        d.fn = alu_handler(AluOp::kMov, Operand::kRegShiftReg, d.flags);
        d.shift = u8(bits(hw1, 6, 5));
        d.rm = u8(rn);
        d.ra = u8(rm);
        bad = bad || sp_or_pc(rn);
    } else if (op1 < 6 && (op2 & 8) != 0) {  // extend (and add)
        // SXTAH UXTAH SXTAB16 UXTAB16 SXTAB UXTAB, by op1
        static constexpr std::uint8_t kExtendOf[] = {2, 3, 4, 5, 0, 1};
        d.fn = kExtends[kExtendOf[op1]];
        d.shift = u8(bits(hw2, 5, 4) * 8);
        bad = bad || rn == 13 || bit(hw2, 6);
    } else if ((op1 & 0xC) == 8 && (op2 & 0xC) == 8) {
        bad = bad || sp_or_pc(rn) || !decode_misc((op1 & 3) << 2 | (op2 & 3), d);
    } else if ((op1 & 8) != 0 && (op2 & 8) == 0) {
        bad = bad || sp_or_pc(rn) || !decode32_dsp_parallel(op1 & 7, op2, d);
    } else {
        bad = true;
    }
    if (bad) {
        set_undefined(d);
    }
}

}  // namespace nimbo::isa
