// The DSP extension's arithmetic (ARMv7E-M): parallel add and subtract, saturation, the signed
// halfword and dual multiplies, the most-significant-word multiplies, packing and extension.
// Pure functions over register values: the interpreter reads the operands, calls one of these and
// writes the result, APSR.GE (the four bits given back) and APSR.Q (set, never cleared, when a
// result says it saturated or overflowed).
#pragma once

#include <cstdint>

namespace nimbo::isa::dsp {

// A result together with the GE bits it sets (bit i for byte i; a halfword operation sets two
// equal bits per halfword).
struct GeResult {
    std::uint32_t value;
    std::uint32_t ge;
};

// A result and whether it saturated or overflowed (the caller then sets APSR.Q).
struct QResult {
    std::uint32_t value;
    bool q;
};

// The lane arrangement of the parallel add and subtract instructions (op1 of their encoding).
enum class ParallelOp : std::uint8_t {
    kAdd16,  // lo = n.lo + m.lo, hi = n.hi + m.hi
    kAsx,    // lo = n.lo - m.hi, hi = n.hi + m.lo
    kSax,    // lo = n.lo + m.hi, hi = n.hi - m.lo
    kSub16,  // lo = n.lo - m.lo, hi = n.hi - m.hi
    kAdd8,   // each byte n.b + m.b
    kSub8,   // each byte n.b - m.b
};

// What each lane's result is: the prefix of the mnemonic.
enum class ParallelKind : std::uint8_t {
    kSigned,              // S: modulo, sets GE (lane result >= 0)
    kSignedSaturating,    // Q: saturated to the lane's signed range
    kSignedHalving,       // SH: (a +/- b) >> 1, signed
    kUnsigned,            // U: modulo, sets GE (sum carried out / difference >= 0)
    kUnsignedSaturating,  // UQ: saturated to the lane's unsigned range
    kUnsignedHalving,     // UH: (a +/- b) >> 1, unsigned
};

// Whether an instruction of this kind writes APSR.GE (only S and U do).
constexpr bool sets_ge(ParallelKind kind) {
    return kind == ParallelKind::kSigned || kind == ParallelKind::kUnsigned;
}

// SADD16 ... UHSUB8: `ge` is meaningful only where sets_ge(kind).
GeResult parallel(ParallelOp op, ParallelKind kind, std::uint32_t n, std::uint32_t m);

// QADD m + n, QSUB m - n, QDADD m + sat(2n), QDSUB m - sat(2n), each saturated to 32 bits.
// (Operand names as in the instruction: QADD Rd, Rm, Rn.)
QResult qadd(std::uint32_t m, std::uint32_t n);
QResult qsub(std::uint32_t m, std::uint32_t n);
QResult qdadd(std::uint32_t m, std::uint32_t n);
QResult qdsub(std::uint32_t m, std::uint32_t n);

// SSAT/USAT of an operand the caller has already shifted (LSL or ASR of the encoding). `bits` is
// the width saturated to: 1-32 for SSAT (sat_imm + 1), 0-31 for USAT (sat_imm). The value is
// sign-extended (SSAT) or zero-extended (USAT) to 32 bits.
QResult ssat(std::uint32_t operand, unsigned bits);
QResult usat(std::uint32_t operand, unsigned bits);
// SSAT16 (bits 1-16) and USAT16 (bits 0-15): each halfword saturated on its own; q if either.
QResult ssat16(std::uint32_t operand, unsigned bits);
QResult usat16(std::uint32_t operand, unsigned bits);

// SEL: byte i from n where GE bit i is set, else from m.
std::uint32_t sel(std::uint32_t ge, std::uint32_t n, std::uint32_t m);

// USAD8: the sum of the absolute differences of the four unsigned bytes; USADA8 adds a.
std::uint32_t usad8(std::uint32_t n, std::uint32_t m);
std::uint32_t usada8(std::uint32_t n, std::uint32_t m, std::uint32_t a);

// Signed 16 x 16 multiplies; `n_top`/`m_top` pick each operand's top halfword (the T of SMLATB).
std::uint32_t smulxy(std::uint32_t n, std::uint32_t m, bool n_top, bool m_top);
QResult smlaxy(std::uint32_t n, std::uint32_t m, std::uint32_t a, bool n_top, bool m_top);
// SMLALxy: 64-bit accumulator (RdHi:RdLo), wraps, no Q.
std::uint64_t smlalxy(std::uint32_t n, std::uint32_t m, std::uint64_t acc, bool n_top, bool m_top);
// Signed 32 x 16 multiplies keeping bits 47:16 of the product (SMULWy; SMLAWy adds a).
std::uint32_t smulwy(std::uint32_t n, std::uint32_t m, bool m_top);
QResult smlawy(std::uint32_t n, std::uint32_t m, std::uint32_t a, bool m_top);

// Dual 16 x 16 multiplies: p1 = n.lo * m'.lo, p2 = n.hi * m'.hi with m' = m, or m with its
// halfwords swapped where `exchange` (the X of SMUADX).
QResult smuad(std::uint32_t n, std::uint32_t m, bool exchange);                   // p1 + p2
std::uint32_t smusd(std::uint32_t n, std::uint32_t m, bool exchange);             // p1 - p2
QResult smlad(std::uint32_t n, std::uint32_t m, std::uint32_t a, bool exchange);  // p1 + p2 + a
QResult smlsd(std::uint32_t n, std::uint32_t m, std::uint32_t a, bool exchange);  // p1 - p2 + a
std::uint64_t smlald(std::uint32_t n, std::uint32_t m, std::uint64_t acc, bool exchange);
std::uint64_t smlsld(std::uint32_t n, std::uint32_t m, std::uint64_t acc, bool exchange);

// Most-significant-word multiplies: bits 63:32 of n * m (SMMUL), a:0 + n * m (SMMLA),
// a:0 - n * m (SMMLS); `round` adds 0x80000000 before the top word is taken (the R forms).
std::uint32_t smmul(std::uint32_t n, std::uint32_t m, bool round);
std::uint32_t smmla(std::uint32_t n, std::uint32_t m, std::uint32_t a, bool round);
std::uint32_t smmls(std::uint32_t n, std::uint32_t m, std::uint32_t a, bool round);

// UMAAL: n * m + lo + hi as RdHi:RdLo (never overflows 64 bits).
std::uint64_t umaal(std::uint32_t n, std::uint32_t m, std::uint32_t lo, std::uint32_t hi);

// PKHBT: bottom half of n, top half of m << lsl (0-31). PKHTB: top half of n, bottom half of
// m >> asr arithmetic (1-32; the encoding's 0 means 32).
std::uint32_t pkhbt(std::uint32_t n, std::uint32_t m, unsigned lsl);
std::uint32_t pkhtb(std::uint32_t n, std::uint32_t m, unsigned asr);

// The extensions with a rotation (0, 8, 16 or 24, applied to m first). The B16 forms take bytes
// 0 and 2 into the two halfwords; the A forms add to n (per halfword for the B16 forms).
std::uint32_t sxtb16(std::uint32_t m, unsigned rotation);
std::uint32_t uxtb16(std::uint32_t m, unsigned rotation);
std::uint32_t sxtab16(std::uint32_t n, std::uint32_t m, unsigned rotation);
std::uint32_t uxtab16(std::uint32_t n, std::uint32_t m, unsigned rotation);
std::uint32_t sxtab(std::uint32_t n, std::uint32_t m, unsigned rotation);
std::uint32_t sxtah(std::uint32_t n, std::uint32_t m, unsigned rotation);
std::uint32_t uxtab(std::uint32_t n, std::uint32_t m, unsigned rotation);
std::uint32_t uxtah(std::uint32_t n, std::uint32_t m, unsigned rotation);

}  // namespace nimbo::isa::dsp
