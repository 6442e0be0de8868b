// The DSP extension's encodings: parallel addition and subtraction, saturating arithmetic, SEL,
// the halfword and most-significant-word multiplies, the dual multiplies. The arithmetic is
// dsp.h's; the handlers read the operands and write the results, GE and Q.
#include "sim/isa/dsp.h"
#include "sim/isa/exec.h"

namespace nimbo::isa {
namespace {

void set_q(Core& core, bool q) {
    core.reg.q = core.reg.q || q;
}

std::uint64_t pair(const Core& core, const Decoded& d) {
    return std::uint64_t{core.reg.r[d.ra]} << 32 | core.reg.r[d.rd];
}

void write_pair(Core& core, const Decoded& d, std::uint64_t v) {
    core.reg.r[d.rd] = static_cast<std::uint32_t>(v);
    core.reg.r[d.ra] = static_cast<std::uint32_t>(v >> 32);
}

// x: ParallelOp, y: ParallelKind
bool parallel(Core& core, const Decoded& d) {
    const auto kind = static_cast<dsp::ParallelKind>(d.y);
    const dsp::GeResult r =
        dsp::parallel(static_cast<dsp::ParallelOp>(d.x), kind, core.reg.r[d.rn], core.reg.r[d.rm]);
    core.reg.r[d.rd] = r.value;
    if (dsp::sets_ge(kind)) {
        core.reg.ge = u8(r.ge);
    }
    return true;
}

// x: 0 QADD, 1 QDADD, 2 QSUB, 3 QDSUB (Rd = Rm op Rn)
bool saturating(Core& core, const Decoded& d) {
    static constexpr dsp::QResult (*kOps[])(std::uint32_t, std::uint32_t) = {dsp::qadd, dsp::qdadd,
                                                                             dsp::qsub, dsp::qdsub};
    const dsp::QResult r = kOps[d.x](core.reg.r[d.rm], core.reg.r[d.rn]);
    core.reg.r[d.rd] = r.value;
    set_q(core, r.q);
    return true;
}

bool sel(Core& core, const Decoded& d) {
    core.reg.r[d.rd] = dsp::sel(core.reg.ge, core.reg.r[d.rn], core.reg.r[d.rm]);
    return true;
}

// The 32-bit multiplies; x: n_top / exchange / round, y: m_top; ra 15: no accumulator.
bool smulxy(Core& core, const Decoded& d) {
    const std::uint32_t n = core.reg.r[d.rn];
    const std::uint32_t m = core.reg.r[d.rm];
    if (d.ra == 15) {
        core.reg.r[d.rd] = dsp::smulxy(n, m, d.x != 0, d.y != 0);
        return true;
    }
    const dsp::QResult r = dsp::smlaxy(n, m, core.reg.r[d.ra], d.x != 0, d.y != 0);
    core.reg.r[d.rd] = r.value;
    set_q(core, r.q);
    return true;
}

bool smulwy(Core& core, const Decoded& d) {
    const std::uint32_t n = core.reg.r[d.rn];
    const std::uint32_t m = core.reg.r[d.rm];
    if (d.ra == 15) {
        core.reg.r[d.rd] = dsp::smulwy(n, m, d.y != 0);
        return true;
    }
    const dsp::QResult r = dsp::smlawy(n, m, core.reg.r[d.ra], d.y != 0);
    core.reg.r[d.rd] = r.value;
    set_q(core, r.q);
    return true;
}

bool smuad(Core& core, const Decoded& d) {
    const std::uint32_t n = core.reg.r[d.rn];
    const std::uint32_t m = core.reg.r[d.rm];
    const dsp::QResult r =
        d.ra == 15 ? dsp::smuad(n, m, d.x != 0) : dsp::smlad(n, m, core.reg.r[d.ra], d.x != 0);
    core.reg.r[d.rd] = r.value;
    set_q(core, r.q);
    return true;
}

bool smusd(Core& core, const Decoded& d) {
    const std::uint32_t n = core.reg.r[d.rn];
    const std::uint32_t m = core.reg.r[d.rm];
    if (d.ra == 15) {
        core.reg.r[d.rd] = dsp::smusd(n, m, d.x != 0);
        return true;
    }
    const dsp::QResult r = dsp::smlsd(n, m, core.reg.r[d.ra], d.x != 0);
    core.reg.r[d.rd] = r.value;
    set_q(core, r.q);
    return true;
}

bool smmul(Core& core, const Decoded& d) {
    const std::uint32_t n = core.reg.r[d.rn];
    const std::uint32_t m = core.reg.r[d.rm];
    core.reg.r[d.rd] =
        d.ra == 15 ? dsp::smmul(n, m, d.x != 0) : dsp::smmla(n, m, core.reg.r[d.ra], d.x != 0);
    return true;
}

bool smmls(Core& core, const Decoded& d) {
    core.reg.r[d.rd] = dsp::smmls(core.reg.r[d.rn], core.reg.r[d.rm], core.reg.r[d.ra], d.x != 0);
    return true;
}

bool usad8(Core& core, const Decoded& d) {
    const std::uint32_t n = core.reg.r[d.rn];
    const std::uint32_t m = core.reg.r[d.rm];
    core.reg.r[d.rd] = d.ra == 15 ? dsp::usad8(n, m) : dsp::usada8(n, m, core.reg.r[d.ra]);
    return true;
}

// The long forms: rd RdLo, ra RdHi.
bool smlalxy(Core& core, const Decoded& d) {
    write_pair(core, d,
               dsp::smlalxy(core.reg.r[d.rn], core.reg.r[d.rm], pair(core, d), d.x != 0, d.y != 0));
    return true;
}

bool smlald(Core& core, const Decoded& d) {
    write_pair(core, d, dsp::smlald(core.reg.r[d.rn], core.reg.r[d.rm], pair(core, d), d.x != 0));
    return true;
}

bool smlsld(Core& core, const Decoded& d) {
    write_pair(core, d, dsp::smlsld(core.reg.r[d.rn], core.reg.r[d.rm], pair(core, d), d.x != 0));
    return true;
}

}  // namespace

bool decode32_dsp_parallel(std::uint32_t op1, std::uint32_t op2, Decoded& d) {
    // op1: ADD8 ADD16 ASX - SUB8 SUB16 SAX -; op2: U, then S Q SH (or U UQ UH)
    static constexpr int kOps[] = {4, 0, 1, -1, 5, 3, 2, -1};
    const std::uint32_t kind = op2 & 3;
    if (kOps[op1] < 0 || kind == 3) {
        return false;
    }
    d.fn = parallel;
    d.x = u8(kOps[op1]);
    d.y = u8(((op2 & 4) != 0 ? 3 : 0) + kind);
    return true;
}

bool decode32_dsp_misc(std::uint32_t kind, Decoded& d) {
    if (kind < 4) {
        d.fn = saturating;
        d.x = u8(kind);
        return true;
    }
    if (kind == 8) {
        d.fn = sel;
        return true;
    }
    return false;
}

bool decode32_dsp_multiply(std::uint32_t op1, std::uint32_t op2, std::uint32_t ra, Decoded& d) {
    d.x = u8(op2 >> 1);  // N (halfword forms)
    d.y = u8(op2 & 1);   // M; X and R for the others (moved to x below)
    if (op1 == 1) {
        d.fn = smulxy;
        return true;
    }
    if ((op2 & 2) != 0) {
        return false;
    }
    d.x = d.y;
    switch (op1) {
        case 2:
            d.fn = smuad;
            return true;
        case 3:
            d.fn = smulwy;
            return true;
        case 4:
            d.fn = smusd;
            return true;
        case 5:
            d.fn = smmul;
            return true;
        case 6:
            d.fn = smmls;
            return ra != 15;
        case 7:
            d.fn = usad8;
            return op2 == 0;
        default:
            return false;
    }
}

bool decode32_dsp_long_multiply(std::uint32_t op1, std::uint32_t op2, Decoded& d) {
    if (op1 == 4 && (op2 & 0xC) == 8) {
        d.fn = smlalxy;
        d.x = u8((op2 >> 1) & 1);
        d.y = u8(op2 & 1);
        return true;
    }
    if ((op1 == 4 || op1 == 5) && (op2 & 0xE) == 0xC) {
        d.fn = op1 == 4 ? smlald : smlsld;
        d.x = u8(op2 & 1);
        return true;
    }
    return false;
}

}  // namespace nimbo::isa
