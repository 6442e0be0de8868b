// Branches, IT, hints, barriers, the special registers (MRS, MSR, CPS) and the instructions that
// stop the run: SVC, BKPT, UDF, WFI, WFE, SEV, YIELD.
#include "sim/isa/exec.h"

namespace nimbo::isa {
namespace {

// imm: the target
bool b(Core& core, const Decoded& d) {
    core.branch(d.imm);
    return true;
}

template <unsigned cond>
bool b_cond(Core& core, const Decoded& d) {
    if (condition_passed(core.reg, cond)) {
        core.branch(d.imm);
    }
    return true;
}

constexpr Handler kBranches[] = {b_cond<0>,  b_cond<1>,  b_cond<2>,  b_cond<3>, b_cond<4>,
                                 b_cond<5>,  b_cond<6>,  b_cond<7>,  b_cond<8>, b_cond<9>,
                                 b_cond<10>, b_cond<11>, b_cond<12>, b_cond<13>};

bool bl(Core& core, const Decoded& d) {
    core.reg.r[14] = core.next_pc | 1;
    core.branch(d.imm);
    return true;
}

bool bx(Core& core, const Decoded& d) {
    return core.bx(reg(core, d.rm));
}

bool blx(Core& core, const Decoded& d) {
    const std::uint32_t target = reg(core, d.rm);
    core.reg.r[14] = core.next_pc | 1;
    core.blx(target);
    return true;
}

// x: 0 CBZ, 1 CBNZ
bool cbz(Core& core, const Decoded& d) {
    if ((core.reg.r[d.rn] == 0) == (d.x == 0)) {
        core.branch(d.imm);
    }
    return true;
}

bool it(Core& core, const Decoded& d) {
    core.reg.it = u8(d.imm);
    return true;
}

bool nop(Core&, const Decoded&) {
    return true;
}
bool clrex(Core& core, const Decoded&) {
    core.clear_exclusive();
    return true;
}
bool svc(Core& core, const Decoded& d) {
    return core.finish(StopReason::kException, Exception::kSvc, d.imm);
}
bool bkpt(Core& core, const Decoded& d) {
    return core.breakpoint(d.imm);
}
bool yield(Core& core, const Decoded&) {
    return core.finish(StopReason::kYield);
}
bool wfe(Core& core, const Decoded&) {
    return core.finish(StopReason::kWfe);
}
bool wfi(Core& core, const Decoded&) {
    return core.finish(StopReason::kWfi);
}
bool sev(Core& core, const Decoded&) {
    return core.finish(StopReason::kSev);
}

void set_hint(Decoded& d, std::uint32_t hint) {
    static constexpr Handler kHints[] = {nop, yield, wfe, wfi, sev};
    d.fn = hint < 5 ? kHints[hint] : nop;  // the other hints execute as NOP
}

// x: SYSm
bool mrs(Core& core, const Decoded& d) {
    const Registers& r = core.reg;
    const unsigned sysm = d.x;
    const bool priv = core.privileged();
    std::uint32_t value = 0;
    switch (sysm >> 3) {
        case 0:  // xPSR views; EPSR reads as zero
            if ((sysm & 1) != 0) {
                value |= r.ipsr;
            }
            if ((sysm & 4) == 0) {
                value |= core.apsr();
            }
            break;
        case 1:
            if (priv) {
                value = (sysm & 7) == 0 ? core.msp() : core.psp();
            }
            break;
        default:
            switch (sysm & 7) {
                case 0:
                    value = priv ? r.primask : 0;
                    break;
                case 1:
                case 2:
                    value = priv ? r.basepri : 0;
                    break;
                case 3:
                    value = priv ? r.faultmask : 0;
                    break;
                default:
                    value = r.control;
                    break;
            }
            break;
    }
    core.reg.r[d.rd] = value;
    return true;
}

void msr_xpsr(Registers& r, std::uint32_t v, unsigned mask) {
    if ((mask & 1) != 0) {
        r.ge = u8(bits(v, 19, 16));
    }
    if ((mask & 2) != 0) {
        r.n = bit(v, 31);
        r.z = bit(v, 30);
        r.c = bit(v, 29);
        r.v = bit(v, 28);
        r.q = bit(v, 27);
    }
}

// Whether a mask register now lets through what it held off before: PRIMASK or FAULTMASK
// cleared, BASEPRI cleared or moved to a less urgent priority.
struct Masks {
    std::uint8_t primask, basepri, faultmask;
};
bool masks_lowered(const Masks& before, const Registers& after) {
    const bool basepri_lowered =
        before.basepri != 0 && (after.basepri == 0 || after.basepri > before.basepri);
    return before.primask > after.primask || before.faultmask > after.faultmask || basepri_lowered;
}

// x: SYSm, y: mask
bool msr(Core& core, const Decoded& d) {
    Registers& r = core.reg;
    const unsigned sysm = d.x;
    const std::uint32_t v = reg(core, d.rn);
    const bool priv = core.privileged();
    const auto implemented = u8(0xFF00u >> core.priority_bits());
    if (sysm >> 3 == 0) {
        if ((sysm & 4) == 0) {
            msr_xpsr(r, v, d.y);
        }
        return true;
    }
    if (!priv) {
        return true;
    }
    if (sysm >> 3 == 1) {
        (sysm & 7) == 0 ? core.set_msp(v & ~3u) : core.set_psp(v & ~3u);
        return true;
    }
    const auto byte = u8(v & implemented);
    const Masks before{r.primask, r.basepri, r.faultmask};
    switch (sysm & 7) {
        case 0:
            r.primask = u8(v & 1);
            break;
        case 1:
            r.basepri = byte;
            break;
        case 2:
            if (byte != 0 && (byte < r.basepri || r.basepri == 0)) {
                r.basepri = byte;
            }
            break;
        case 3:
            if (core.faultmask_allowed()) {
                r.faultmask = u8(v & 1);
            }
            break;
        default: {
            std::uint32_t control = (r.control & ~5u) | (v & 5);
            if (!core.handler_mode()) {
                control = (control & ~2u) | (v & 2);
            }
            core.set_control(u8(control));
            return true;
        }
    }
    return masks_lowered(before, r) ? core.finish(StopReason::kMaskLowered) : true;
}

// x: 1 disable (set), 0 enable (clear); y: bit 1 PRIMASK, bit 0 FAULTMASK
bool cps(Core& core, const Decoded& d) {
    if (!core.privileged()) {
        return true;
    }
    Registers& r = core.reg;
    const bool lowered =
        d.x == 0 && (((d.y & 2) != 0 && r.primask != 0) || ((d.y & 1) != 0 && r.faultmask != 0));
    if ((d.y & 2) != 0) {
        r.primask = d.x;
    }
    if ((d.y & 1) != 0 && (d.x == 0 || core.faultmask_allowed())) {
        r.faultmask = d.x;
    }
    return lowered ? core.finish(StopReason::kMaskLowered) : true;
}

constexpr bool valid_sysm(std::uint32_t sysm) {
    return sysm <= 3 || (sysm >= 5 && sysm <= 9) || (sysm >= 16 && sysm <= 20);
}

std::uint32_t branch_offset_t4(std::uint32_t hw1, std::uint32_t hw2) {
    const std::uint32_t s = bits(hw1, 10, 10);
    const std::uint32_t i1 = ~(bits(hw2, 13, 13) ^ s) & 1;
    const std::uint32_t i2 = ~(bits(hw2, 11, 11) ^ s) & 1;
    const std::uint32_t imm =
        s << 24 | i1 << 23 | i2 << 22 | bits(hw1, 9, 0) << 12 | bits(hw2, 10, 0) << 1;
    return sign_extend(imm, 25);
}

void decode_it_or_hint(std::uint32_t hw, Decoded& d) {
    const std::uint32_t firstcond = bits(hw, 7, 4);
    const std::uint32_t mask = bits(hw, 3, 0);
    if (mask == 0) {
        set_hint(d, firstcond);
        return;
    }
    d.fn = it;
    d.imm = bits(hw, 7, 0);
    d.flags = kItNever;
    if (firstcond == 0xF || (firstcond == 0xE && std::popcount(mask) != 1)) {
        set_undefined(d);
    }
}

void decode_misc_control(std::uint32_t hw1, std::uint32_t hw2, Decoded& d) {
    const std::uint32_t op = bits(hw2, 7, 4);
    // CLREX; DSB, DMB, ISB: every access completes in order here
    d.fn = op == 2 ? clrex : nop;
    if (bits(hw1, 3, 0) != 0xF || bit(hw2, 13) || bits(hw2, 11, 8) != 0xF ||
        (op != 2 && op != 4 && op != 5 && op != 6)) {
        set_undefined(d);
    }
}

void decode_msr_mrs(std::uint32_t hw1, std::uint32_t hw2, Decoded& d) {
    const std::uint32_t sysm = bits(hw2, 7, 0);
    d.x = u8(sysm);
    if (bit(hw1, 5)) {  // MRS
        d.fn = mrs;
        d.rd = u8(bits(hw2, 11, 8));
        if (sp_or_pc(d.rd) || !valid_sysm(sysm) || bits(hw1, 3, 0) != 0xF || bit(hw1, 4) ||
            bit(hw2, 13)) {
            set_undefined(d);
        }
        return;
    }
    const std::uint32_t mask = bits(hw2, 11, 10);
    d.fn = msr;
    d.rn = u8(bits(hw1, 3, 0));
    d.y = u8(mask);
    if (mask == 0 || (mask != 2 && sysm > 3) || sp_or_pc(d.rn) || !valid_sysm(sysm) ||
        bit(hw1, 4) || bit(hw2, 13) || bits(hw2, 9, 8) != 0) {
        set_undefined(d);
    }
}

}  // namespace

void decode16_special_branch(std::uint32_t hw, Decoded& d) {
    const std::uint32_t op = bits(hw, 9, 8);
    const std::uint32_t rm = bits(hw, 6, 3);
    const std::uint32_t rdn = bits(hw, 7, 7) << 3 | bits(hw, 2, 0);
    if (op == 3) {  // BX, BLX
        d.fn = bit(hw, 7) ? blx : bx;
        d.rm = u8(rm);
        d.flags = kItLast;
        if (bits(hw, 2, 0) != 0 || (bit(hw, 7) && rm == 15)) {
            set_undefined(d);
        }
        return;
    }
    static constexpr AluOp kOps[] = {AluOp::kAdd, AluOp::kCmp, AluOp::kMov};
    d.fn = alu_handler(kOps[op], Operand::kReg);
    d.rd = u8(rdn);
    d.rn = u8(rdn);
    d.rm = u8(rm);
    bool bad = false;
    if (op == 1) {
        d.flags = kSetAlways;
        d.fn = alu_handler(AluOp::kCmp, Operand::kReg, kSetAlways);
        bad = (rdn < 8 && rm < 8) || rdn == 15 || rm == 15;
    } else {
        d.flags = rdn == 15 ? kItLast : 0;
        bad = op == 0 && rdn == 15 && rm == 15;
    }
    if (bad) {
        set_undefined(d);
    }
}

void decode16_branch(std::uint32_t pc, std::uint32_t hw, Decoded& d) {
    const std::uint32_t op = hw >> 11;
    if (op == 0x14) {  // ADR
        d.fn = alu_handler(AluOp::kMov, Operand::kImm);
        d.rd = u8(bits(hw, 10, 8));
        d.imm = aligned_pc(pc) + bits(hw, 7, 0) * 4;
    } else if (op == 0x15) {  // ADD Rd, SP, #imm
        d.fn = alu_handler(AluOp::kAdd, Operand::kImm);
        d.rd = u8(bits(hw, 10, 8));
        d.rn = 13;
        d.imm = bits(hw, 7, 0) * 4;
    } else if (op == 0x1C) {  // B
        d.fn = b;
        d.flags = kItLast;
        d.imm = pc + 4 + sign_extend(bits(hw, 10, 0) << 1, 12);
    } else {
        const std::uint32_t cond = bits(hw, 11, 8);
        if (cond == 0xE) {  // UDF
            set_undefined(d);
        } else if (cond == 0xF) {
            d.fn = svc;
            d.imm = bits(hw, 7, 0);
        } else {
            d.fn = kBranches[cond];
            d.flags = kItNever;
            d.imm = pc + 4 + sign_extend(bits(hw, 7, 0) << 1, 9);
        }
    }
}

void decode16_misc(std::uint32_t pc, std::uint32_t hw, Decoded& d) {
    const std::uint32_t op = bits(hw, 11, 5);
    if ((op & 0x78) == 0) {  // ADD SP, SP, #imm; SUB SP, SP, #imm
        d.fn = alu_handler(bit(hw, 7) ? AluOp::kSub : AluOp::kAdd, Operand::kImm);
        d.rd = 13;
        d.rn = 13;
        d.imm = bits(hw, 6, 0) * 4;
    } else if ((op & 0x28) == 0x08) {  // CBZ, CBNZ
        d.fn = cbz;
        d.flags = kItNever;
        d.rn = u8(bits(hw, 2, 0));
        d.x = bit(hw, 11) ? 1 : 0;
        d.imm = pc + 4 + (bits(hw, 9, 9) << 6 | bits(hw, 7, 3) << 1);
    } else if ((op & 0x78) == 0x10) {  // SXTH SXTB UXTH UXTB
        static constexpr unsigned kKinds[] = {2, 0, 3, 1};
        d.fn = extend_handler(kKinds[bits(hw, 7, 6)]);
        d.rd = u8(bits(hw, 2, 0));
        d.rm = u8(bits(hw, 5, 3));
        d.rn = 15;
    } else if ((op & 0x70) == 0x20 || (op & 0x70) == 0x60) {  // PUSH, POP
        decode16_push_pop(hw, d);
    } else if (op == 0x33) {  // CPS
        d.fn = cps;
        d.x = bit(hw, 4) ? 1 : 0;
        d.y = u8(bits(hw, 1, 0));
        d.flags = kItNever;
        if (d.y == 0 || bits(hw, 3, 2) != 0) {
            set_undefined(d);
        }
    } else if ((op & 0x78) == 0x50 && bits(hw, 7, 6) != 2) {  // REV REV16 REVSH
        static constexpr unsigned kKinds[] = {0, 1, 0, 3};
        d.fn = reverse_handler(kKinds[bits(hw, 7, 6)]);
        d.rd = u8(bits(hw, 2, 0));
        d.rm = u8(bits(hw, 5, 3));
    } else if ((op & 0x78) == 0x70) {  // BKPT
        d.fn = bkpt;
        d.flags = kUnconditional;
        d.imm = bits(hw, 7, 0);
    } else if ((op & 0x78) == 0x78) {
        decode_it_or_hint(hw, d);
    } else {
        set_undefined(d);
    }
}

void decode32_branch_misc(std::uint32_t pc, std::uint32_t hw1, std::uint32_t hw2, Decoded& d) {
    const std::uint32_t op = bits(hw1, 10, 4);
    const std::uint32_t op1 = bits(hw2, 14, 12);
    if ((op1 & 5) == 1 || (op1 & 5) == 5) {  // B, BL
        d.fn = (op1 & 4) != 0 ? bl : b;
        d.flags = kItLast;
        d.imm = pc + 4 + branch_offset_t4(hw1, hw2);
    } else if ((op1 & 5) != 0) {
        // BLX (immediate) and UDF (below): undefined; no ARM state in this profile
    } else if ((op & 0x38) != 0x38) {  // B<c>
        const std::uint32_t imm = bits(hw1, 10, 10) << 20 | bits(hw2, 11, 11) << 19 |
                                  bits(hw2, 13, 13) << 18 | bits(hw1, 5, 0) << 12 |
                                  bits(hw2, 10, 0) << 1;
        d.fn = kBranches[bits(hw1, 9, 6)];
        d.flags = kItNever;
        d.imm = pc + 4 + sign_extend(imm, 21);
    } else if ((op & 0x7E) == 0x38 || (op & 0x7E) == 0x3E) {
        decode_msr_mrs(hw1, hw2, d);
    } else if (op == 0x3A) {  // hints
        set_hint(d, bits(hw2, 7, 0));
        if (bits(hw1, 3, 0) != 0xF || bit(hw2, 13) || bits(hw2, 11, 8) != 0) {
            set_undefined(d);
        }
    } else if (op == 0x3B) {
        decode_misc_control(hw1, hw2, d);
    }
    if (d.fn == nullptr) {
        set_undefined(d);
    }
}

}  // namespace nimbo::isa
