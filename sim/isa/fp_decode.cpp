// The coprocessor space: FPv4-SP in CP10 and CP11 (loads and stores of the extension registers,
// the moves, VMRS/VMSR and the single-precision arithmetic of vfp.h), NOCP for every other
// coprocessor. Every FP instruction first checks CPACR's grant (NOCP) and marks the FP context
// active (CONTROL.FPCA) where FPCCR.ASPEN asks for it.
#include <array>

#include "sim/isa/exec.h"
#include "sim/isa/vfp.h"

namespace nimbo::isa {
namespace {

bool no_coprocessor(Core& core, const Decoded&) {
    return core.raise(Exception::kNoCp);
}

// An encoding of CP10/CP11 the unit does not have: NOCP while CPACR denies the unit.
bool fp_undefined(Core& core, const Decoded&) {
    return core.raise(core.fp_enabled() ? Exception::kUndefInstr : Exception::kNoCp);
}

bool fp_usable(Core& core) {
    if (!core.fp_enabled()) {
        return core.raise(Exception::kNoCp);
    }
    if (core.fp_lazy()) {
        return core.raise(Exception::kLazyFp);
    }
    // A new floating-point context (FPCCR.ASPEN, CONTROL.FPCA clear) takes FPSCR's modes from
    // FPDSCR.
    if (core.fp_auto_state() && (core.reg.control & 4) == 0) {
        constexpr std::uint32_t kModes = 0x07C00000;  // AHP, DN, FZ, RMode
        core.reg.fpscr = (core.reg.fpscr & ~kModes) | (core.fp_default_status() & kModes);
        core.reg.control |= 4;
    }
    return true;
}

// --- arithmetic: rd Sd, rn Sn, rm Sm --------------------------------------------------------

using Binary = std::uint32_t (*)(std::uint32_t, std::uint32_t, std::uint32_t&);
using Ternary = std::uint32_t (*)(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t&);

template <Binary op>
bool binary(Core& core, const Decoded& d) {
    if (!fp_usable(core)) {
        return false;
    }
    Registers& r = core.reg;
    r.s[d.rd] = op(r.s[d.rn], r.s[d.rm], r.fpscr);
    return true;
}

template <Ternary op>
bool ternary(Core& core, const Decoded& d) {
    if (!fp_usable(core)) {
        return false;
    }
    Registers& r = core.reg;
    r.s[d.rd] = op(r.s[d.rd], r.s[d.rn], r.s[d.rm], r.fpscr);
    return true;
}

// x: 0 VMOV, 1 VABS, 2 VNEG, 3 VSQRT
bool unary(Core& core, const Decoded& d) {
    if (!fp_usable(core)) {
        return false;
    }
    Registers& r = core.reg;
    const std::uint32_t m = r.s[d.rm];
    switch (d.x) {
        case 0:
            r.s[d.rd] = m;
            break;
        case 1:
            r.s[d.rd] = vfp::abs(m);
            break;
        case 2:
            r.s[d.rd] = vfp::neg(m);
            break;
        default:
            r.s[d.rd] = vfp::sqrt(m, r.fpscr);
            break;
    }
    return true;
}

bool move_imm(Core& core, const Decoded& d) {
    if (!fp_usable(core)) {
        return false;
    }
    core.reg.s[d.rd] = d.imm;
    return true;
}

// x: signal quiet NaNs (VCMPE); y: compare with zero
bool compare(Core& core, const Decoded& d) {
    if (!fp_usable(core)) {
        return false;
    }
    Registers& r = core.reg;
    vfp::compare(r.s[d.rd], d.y != 0 ? 0 : r.s[d.rm], d.x != 0, r.fpscr);
    return true;
}

// x: 0 from u32, 1 from s32, 2 to u32, 3 to s32; y: round toward zero (to integer)
bool convert_int(Core& core, const Decoded& d) {
    if (!fp_usable(core)) {
        return false;
    }
    Registers& r = core.reg;
    const std::uint32_t m = r.s[d.rm];
    switch (d.x) {
        case 0:
            r.s[d.rd] = vfp::from_u32(m, r.fpscr);
            break;
        case 1:
            r.s[d.rd] = vfp::from_s32(m, r.fpscr);
            break;
        case 2:
            r.s[d.rd] = vfp::to_u32(m, d.y != 0, r.fpscr);
            break;
        default:
            r.s[d.rd] = vfp::to_s32(m, d.y != 0, r.fpscr);
            break;
    }
    return true;
}

// In place on Sd. x: bit 0 unsigned, bit 1 to fixed; y: size (16, 32); amount: fraction bits
bool convert_fixed(Core& core, const Decoded& d) {
    if (!fp_usable(core)) {
        return false;
    }
    Registers& r = core.reg;
    const bool is_unsigned = (d.x & 1) != 0;
    r.s[d.rd] = (d.x & 2) != 0 ? vfp::to_fixed(r.s[d.rd], d.y, d.amount, is_unsigned, r.fpscr)
                               : vfp::from_fixed(r.s[d.rd], d.y, d.amount, is_unsigned, r.fpscr);
    return true;
}

// x: 1 single to half (else half to single); y: the top half (VCVTT)
bool convert_half(Core& core, const Decoded& d) {
    if (!fp_usable(core)) {
        return false;
    }
    Registers& r = core.reg;
    const unsigned shift = d.y != 0 ? 16 : 0;
    if (d.x != 0) {
        const std::uint32_t h = vfp::single_to_half(r.s[d.rm], r.fpscr);
        r.s[d.rd] = (r.s[d.rd] & ~(0xFFFFu << shift)) | h << shift;
    } else {
        r.s[d.rd] = vfp::half_to_single(static_cast<std::uint16_t>(r.s[d.rm] >> shift), r.fpscr);
    }
    return true;
}

// --- transfers ------------------------------------------------------------------------------

// Sn <-> Rt. rd: Rt, rn: Sn, x: to the core register
bool move_core(Core& core, const Decoded& d) {
    if (!fp_usable(core)) {
        return false;
    }
    if (d.x != 0) {
        core.reg.r[d.rd] = core.reg.s[d.rn];
    } else {
        core.reg.s[d.rn] = core.reg.r[d.rd];
    }
    return true;
}

// Two core registers <-> two consecutive S registers. rd: Rt, ra: Rt2, rm: the first S
bool move_pair(Core& core, const Decoded& d) {
    if (!fp_usable(core)) {
        return false;
    }
    Registers& r = core.reg;
    if (d.x != 0) {
        r.r[d.rd] = r.s[d.rm];
        r.r[d.ra] = r.s[d.rm + 1u];
    } else {
        r.s[d.rm] = r.r[d.rd];
        r.s[d.rm + 1u] = r.r[d.ra];
    }
    return true;
}

// rd: Rt (15: APSR.NZCV), x: VMRS (else VMSR)
bool fpscr_transfer(Core& core, const Decoded& d) {
    if (!fp_usable(core)) {
        return false;
    }
    Registers& r = core.reg;
    if (d.x == 0) {
        r.fpscr = r.r[d.rd] & vfp::kFpscrWritableMask;
    } else if (d.rd == 15) {
        r.n = (r.fpscr & vfp::kFpscrN) != 0;
        r.z = (r.fpscr & vfp::kFpscrZ) != 0;
        r.c = (r.fpscr & vfp::kFpscrC) != 0;
        r.v = (r.fpscr & vfp::kFpscrV) != 0;
    } else {
        r.r[d.rd] = r.fpscr;
    }
    return true;
}

// Words between memory and consecutive S registers: VLDR, VSTR (single and double), VLDM,
// VSTM, VPUSH, VPOP. rd: the first S, imm: the offset (VLDR/VSTR) or 0, amount: words;
// x: 0 offset, 1 increment after, 2 decrement before (writeback); rn 15: literal, imm absolute.
template <bool is_load>
bool transfer(Core& core, const Decoded& d) {
    if (!fp_usable(core)) {
        return false;
    }
    Registers& r = core.reg;
    const std::uint32_t base = d.rn == 15 ? 0 : r.r[d.rn];
    const std::uint32_t bytes = 4u * d.amount;
    std::uint32_t address = base + d.imm;
    if (d.x == 2) {
        address = base - bytes;
    } else if (d.x == 1) {
        address = base;
    }
    if ((address & 3) != 0) {
        return core.raise(Exception::kUnaligned, address);
    }
    std::array<std::uint32_t, 32> values{};
    for (unsigned i = 0; i < d.amount; ++i) {
        if constexpr (is_load) {
            if (!core.load(address + 4 * i, 4, values[i])) {
                return false;
            }
        } else if (!core.store(address + 4 * i, 4, r.s[d.rd + i])) {
            return false;
        }
    }
    if constexpr (is_load) {
        for (unsigned i = 0; i < d.amount; ++i) {
            r.s[d.rd + i] = values[i];
        }
    }
    if (d.x == 1) {
        write_alu(core, d.rn, base + bytes);
    } else if (d.x == 2) {
        write_alu(core, d.rn, base - bytes);
    }
    return true;
}

// Single register Vx:bit or double bit:Vx as the index of its first S register.
std::uint32_t s_index(std::uint32_t v, std::uint32_t extra, bool is_double) {
    return is_double ? 2 * (extra << 4 | v) : (v << 1 | extra);
}

bool decode_load_store(std::uint32_t pc, std::uint32_t hw1, std::uint32_t hw2, Decoded& d) {
    const bool p = bit(hw1, 8);
    const bool u = bit(hw1, 7);
    const bool w = bit(hw1, 5);
    const bool is_load = bit(hw1, 4);
    const std::uint32_t rn = bits(hw1, 3, 0);
    const bool is_double = bit(hw2, 8);
    const std::uint32_t imm8 = bits(hw2, 7, 0);
    const std::uint32_t first = s_index(bits(hw2, 15, 12), bits(hw1, 6, 6), is_double);
    d.fn = is_load ? transfer<true> : transfer<false>;
    d.rd = u8(first);
    d.rn = u8(rn);
    if (p && !w) {  // VLDR, VSTR
        const std::uint32_t offset = imm8 * 4;
        d.amount = is_double ? 2 : 1;
        d.imm = u ? offset : 0u - offset;
        if (rn == 15) {
            d.imm = aligned_pc(pc) + d.imm;
        }
        return (is_load || rn != 15) && first + d.amount <= 32;
    }
    if (p == u || (is_double && (imm8 & 1) != 0)) {
        return false;  // 1 1 x: undefined; FLDMX/FSTMX
    }
    d.x = p ? 2 : 1;
    d.amount = u8(imm8);
    if (!w) {
        d.x = 0;  // VLDM/VSTM without writeback: increment after, no base update
        d.imm = 0;
    }
    return imm8 != 0 && first + imm8 <= 32 && rn != 15;
}

// hw1[7:4] and hw1[3:0] of the data-processing space with op = hw2[6].
bool decode_other(std::uint32_t opc2, std::uint32_t hw2, Decoded& d) {
    const bool op = bit(hw2, 7);  // the T of VCVTT, the E of VCMPE, the signedness/rounding
    switch (opc2) {
        case 0x0:
        case 0x1:
            d.fn = unary;
            d.x = u8(opc2 * 2 + (op ? 1 : 0));  // VMOV VABS VNEG VSQRT
            return true;
        case 0x2:
        case 0x3:
            d.fn = convert_half;
            d.x = u8(opc2 & 1);
            d.y = op ? 1 : 0;
            return true;
        case 0x4:
        case 0x5:
            d.fn = compare;
            d.x = op ? 1 : 0;
            d.y = opc2 == 5 ? 1 : 0;
            return opc2 == 4 || (bits(hw2, 5, 5) == 0 && bits(hw2, 3, 0) == 0);
        case 0x8:
            d.fn = convert_int;
            d.x = op ? 1 : 0;
            return true;
        case 0xC:
        case 0xD:
            d.fn = convert_int;
            d.x = u8(opc2 == 0xC ? 2 : 3);
            d.y = op ? 1 : 0;
            return true;
        case 0xA:
        case 0xB:
        case 0xE:
        case 0xF: {
            const unsigned size = op ? 32 : 16;
            const std::uint32_t imm5 = bits(hw2, 3, 0) << 1 | bits(hw2, 5, 5);
            d.fn = convert_fixed;
            d.x = u8((opc2 & 1) | (opc2 & 4) >> 1);
            d.y = u8(size);
            d.amount = u8(size - imm5);
            return size >= imm5;
        }
        default:
            return false;
    }
}

bool decode_data_processing(std::uint32_t hw1, std::uint32_t hw2, Decoded& d) {
    const std::uint32_t opc1 = bits(hw1, 7, 7) << 2 | bits(hw1, 5, 4);
    const bool op = bit(hw2, 6);
    d.rd = u8(s_index(bits(hw2, 15, 12), bits(hw1, 6, 6), false));
    d.rn = u8(s_index(bits(hw1, 3, 0), bits(hw2, 7, 7), false));
    d.rm = u8(s_index(bits(hw2, 3, 0), bits(hw2, 5, 5), false));
    if (bit(hw2, 8)) {
        return false;  // double precision: not in this unit
    }
    static constexpr std::array<Handler, 14> kOps = {
        ternary<vfp::mla>, ternary<vfp::mls>, ternary<vfp::nmls>, ternary<vfp::nmla>,
        binary<vfp::mul>,  binary<vfp::nmul>, binary<vfp::add>,   binary<vfp::sub>,
        binary<vfp::div>,  nullptr,           ternary<vfp::fnms>, ternary<vfp::fnma>,
        ternary<vfp::fma>, ternary<vfp::fms>};
    if (opc1 < 7) {
        d.fn = kOps[opc1 * 2 + (op ? 1 : 0)];
        return d.fn != nullptr;
    }
    if (!op) {  // VMOV immediate
        d.fn = move_imm;
        d.imm = vfp::expand_imm(u8(bits(hw1, 3, 0) << 4 | bits(hw2, 3, 0)));
        return bits(hw2, 7, 7) == 0 && bits(hw2, 5, 4) == 0;
    }
    return decode_other(bits(hw1, 3, 0), hw2, d);
}

bool decode_transfer(std::uint32_t hw1, std::uint32_t hw2, Decoded& d) {
    const std::uint32_t a = bits(hw1, 7, 5);
    const bool to_core = bit(hw1, 4);
    const std::uint32_t rt = bits(hw2, 15, 12);
    d.rd = u8(rt);
    d.x = to_core ? 1 : 0;
    if (bits(hw2, 3, 0) != 0) {
        return false;
    }
    if (!bit(hw2, 8) && a == 0) {  // VMOV Sn, Rt / Rt, Sn
        d.fn = move_core;
        d.rn = u8(s_index(bits(hw1, 3, 0), bits(hw2, 7, 7), false));
        return bits(hw2, 6, 5) == 0 && rt != 13 && rt != 15;
    }
    if (!bit(hw2, 8) && a == 7) {  // VMRS, VMSR: FPSCR only
        d.fn = fpscr_transfer;
        return bits(hw1, 3, 0) == 1 && bits(hw2, 7, 5) == 0 && rt != 13 && (to_core || rt != 15);
    }
    if (bit(hw2, 8) && (a & 6) == 0 && bits(hw2, 6, 5) == 0) {  // VMOV Dd[x], Rt / Rt, Dn[x]
        d.fn = move_core;
        d.rn = u8(2 * bits(hw1, 3, 0) + bits(hw1, 5, 5));
        return !bit(hw2, 7) && rt != 13 && rt != 15;
    }
    return false;
}

bool decode_pair(std::uint32_t hw1, std::uint32_t hw2, Decoded& d) {
    const std::uint32_t rt = bits(hw2, 15, 12);
    const std::uint32_t rt2 = bits(hw1, 3, 0);
    const bool to_core = bit(hw1, 4);
    const bool is_double = bit(hw2, 8);
    d.fn = move_pair;
    d.rd = u8(rt);
    d.ra = u8(rt2);
    d.x = to_core ? 1 : 0;
    d.rm = u8(s_index(bits(hw2, 3, 0), bits(hw2, 5, 5), is_double));
    const bool bad_regs = rt == 13 || rt == 15 || rt2 == 13 || rt2 == 15 || (to_core && rt == rt2);
    return bits(hw2, 7, 6) == 0 && bit(hw2, 4) && !bad_regs && d.rm < 31 &&
           !(is_double && bit(hw2, 5));
}

}  // namespace

void decode32_coprocessor(std::uint32_t pc, std::uint32_t hw1, std::uint32_t hw2, Decoded& d) {
    const std::uint32_t coproc = bits(hw2, 11, 8);
    if ((coproc & 0xE) != 0xA) {
        d.fn = no_coprocessor;
        return;
    }
    if (bit(hw1, 12)) {
        set_undefined(d);
        return;
    }
    const std::uint32_t op1 = bits(hw1, 9, 4);
    bool good = false;
    if ((op1 & 0x3A) == 0x00) {
        good = (op1 & 0x3E) == 0x04 && decode_pair(hw1, hw2, d);  // 00010x; 000x0x else
    } else if ((op1 & 0x20) == 0) {
        good = decode_load_store(pc, hw1, hw2, d);
    } else if ((op1 & 0x30) == 0x20) {
        good = bit(hw2, 4) ? decode_transfer(hw1, hw2, d) : decode_data_processing(hw1, hw2, d);
    }
    if (!good) {
        d = Decoded{.size = 4};
        d.fn = fp_undefined;
    }
}

}  // namespace nimbo::isa
