// The DSP arithmetic on hand-worked cases: lane boundaries, the GE bits of each arrangement,
// saturation just inside and just outside each range, and the Q flag of each overflow.
#include "sim/isa/dsp.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace nimbo::isa::dsp {
namespace {

using K = ParallelKind;
using Op = ParallelOp;

struct ParallelCase {
    Op op;
    K kind;
    std::uint32_t n, m, value, ge;
};

// One row per lane effect: carry out of a lane kept out of its neighbour, signed wrap, halving of
// odd and negative sums, the crossed operands of ASX/SAX, and GE from the carry or the sign.
constexpr ParallelCase kParallel[] = {
    // hi 0x7FFF + 1 wraps (GE from the true sum >= 0), lo 1 + -32768 < 0.
    {Op::kAdd16, K::kSigned, 0x7FFF0001, 0x00018000, 0x80008001, 0xC},
    {Op::kAdd16, K::kSignedSaturating, 0x7FFF0001, 0x00018000, 0x7FFF8001, 0},
    {Op::kAdd16, K::kSignedHalving, 0x7FFF0001, 0x00018000, 0x4000C000, 0},
    {Op::kAdd16, K::kUnsigned, 0xFFFF0001, 0x00010001, 0x00000002, 0xC},
    {Op::kAdd16, K::kUnsignedSaturating, 0xFFFF0001, 0x00010001, 0xFFFF0002, 0},
    {Op::kAdd16, K::kUnsignedHalving, 0xFFFF0001, 0x00010001, 0x80000001, 0},
    {Op::kSub16, K::kUnsigned, 0x00010005, 0x00020003, 0xFFFF0002, 0x3},
    {Op::kSub16, K::kUnsignedSaturating, 0x00010005, 0x00020003, 0x00000002, 0},
    {Op::kSub16, K::kUnsignedHalving, 0x00010005, 0x00020003, 0xFFFF0001, 0},
    {Op::kSub16, K::kSigned, 0x80000000, 0x00010001, 0x7FFFFFFF, 0x0},
    {Op::kSub16, K::kSignedSaturating, 0x80000000, 0x00010001, 0x8000FFFF, 0},
    // ASX: lo = n.lo - m.hi, hi = n.hi + m.lo. SAX: lo = n.lo + m.hi, hi = n.hi - m.lo.
    {Op::kAsx, K::kSigned, 0x00050003, 0x00010002, 0x00070002, 0xF},
    {Op::kSax, K::kSigned, 0x00050003, 0x00010002, 0x00030004, 0xF},
    {Op::kAsx, K::kUnsigned, 0xFFFF0000, 0x00010001, 0x0000FFFF, 0xC},
    {Op::kSax, K::kUnsigned, 0x0000FFFF, 0x00010001, 0xFFFF0000, 0x3},
    {Op::kAsx, K::kSignedSaturating, 0x7FFF8000, 0x00010001, 0x7FFF8000, 0},
    // Bytes: -128 + -128 wraps to 0 with GE clear; 127 + 1 wraps to -128 with GE set.
    {Op::kAdd8, K::kSigned, 0x7F80FF01, 0x0180FF01, 0x8000FE02, 0x9},
    {Op::kAdd8, K::kSignedSaturating, 0x7F80FF01, 0x0180FF01, 0x7F80FE02, 0},
    {Op::kSub8, K::kSigned, 0x8000007F, 0x0101FF80, 0x7FFF01FF, 0x3},
    {Op::kSub8, K::kSignedSaturating, 0x8000007F, 0x0101FF80, 0x80FF017F, 0},
    {Op::kSub8, K::kSignedHalving, 0x80000000, 0x7F000000, 0x80000000, 0},
    {Op::kAdd8, K::kUnsigned, 0xFF01807F, 0x01FF8001, 0x00000080, 0xE},
    {Op::kAdd8, K::kUnsignedSaturating, 0xFF01807F, 0x01FF8001, 0xFFFFFF80, 0},
    {Op::kSub8, K::kUnsigned, 0x00FF1080, 0x01FE1081, 0xFF0100FF, 0x6},
    {Op::kSub8, K::kUnsignedSaturating, 0x00FF1080, 0x01FE1081, 0x00010000, 0},
    {Op::kSub8, K::kUnsignedHalving, 0x00FF1080, 0x01FE1081, 0xFF0000FF, 0},
};

TEST(DspParallel, LaneResultsAndGeBits) {
    for (const ParallelCase& c : kParallel) {
        const GeResult r = parallel(c.op, c.kind, c.n, c.m);
        SCOPED_TRACE(testing::Message()
                     << "op " << static_cast<int>(c.op) << " kind " << static_cast<int>(c.kind)
                     << " n " << std::hex << c.n << " m " << c.m);
        EXPECT_EQ(r.value, c.value);
        if (sets_ge(c.kind)) {
            EXPECT_EQ(r.ge, c.ge);
        }
    }
}

struct QCase {
    const char* name;
    QResult got;
    std::uint32_t value;
    bool q;
};

TEST(DspSaturation, BoundariesAndQ) {
    const QCase cases[] = {
        {"qadd max+1", qadd(0x7FFFFFFF, 1), 0x7FFFFFFF, true},
        {"qadd min+-1", qadd(0x80000000, 0xFFFFFFFF), 0x80000000, true},
        {"qadd in range", qadd(5, 0xFFFFFFFD), 2, false},
        {"qsub min-1", qsub(0x80000000, 1), 0x80000000, true},
        {"qsub 0-min", qsub(0, 0x80000000), 0x7FFFFFFF, true},
        // The doubling saturates on its own and sets Q even when the sum then fits.
        {"qdadd doubling saturates", qdadd(0xFFFFFFFF, 0x40000000), 0x7FFFFFFE, true},
        {"qdadd fits", qdadd(1, 0x20000000), 0x40000001, false},
        {"qdsub -2^31 doubled fits, difference not", qdsub(0, 0xC0000000), 0x7FFFFFFF, true},
        {"qdsub both saturate", qdsub(0x80000000, 0x40000000), 0x80000000, true},
        {"ssat 8 above", ssat(0x80, 8), 0x7F, true},
        {"ssat 8 at min", ssat(0xFFFFFF80, 8), 0xFFFFFF80, false},
        {"ssat 8 below", ssat(0xFFFFFF7F, 8), 0xFFFFFF80, true},
        {"ssat 1", ssat(0x80000000, 1), 0xFFFFFFFF, true},
        {"ssat 32 never", ssat(0x80000000, 32), 0x80000000, false},
        {"usat 8 negative", usat(0xFFFFFFFF, 8), 0, true},
        {"usat 8 above", usat(0x100, 8), 0xFF, true},
        {"usat 8 at max", usat(0xFF, 8), 0xFF, false},
        {"usat 0", usat(5, 0), 0, true},
        {"usat 31 at max", usat(0x7FFFFFFF, 31), 0x7FFFFFFF, false},
        {"usat 31 negative", usat(0x80000000, 31), 0, true},
        {"ssat16 each half", ssat16(0x80007FFF, 8), 0xFF80007F, true},
        {"ssat16 16 never", ssat16(0x80007FFF, 16), 0x80007FFF, false},
        {"usat16 each half", usat16(0xFFFF0100, 8), 0x000000FF, true},
        {"smlaxy overflow", smlaxy(0x8000, 0x8000, 0x40000000, false, false), 0x80000000, true},
        {"smlaxy wraps back", smlaxy(0x8000, 0x8000, 0xC0000000, false, false), 0, false},
        {"smlawy overflow", smlawy(0x80000000, 0x8000, 0x40000000, false), 0x80000000, true},
        {"smuad -2^15 squared twice", smuad(0x80008000, 0x80008000, false), 0x80000000, true},
        {"smuadx", smuad(0x80000001, 0x00028000, true), 0x40000002, false},
        {"smlad fits", smlad(0x7FFF7FFF, 0x7FFF7FFF, 0x00010000, false), 0x7FFF0002, false},
        {"smlad overflow", smlad(0x7FFF7FFF, 0x7FFF7FFF, 0x00020000, false), 0x80000002, true},
        // Only the whole sum counts: 2^31 from the products, brought back by the accumulator.
        {"smladx products overflow, sum fits", smlad(0x80008000, 0x80008000, 0xF3125AAD, true),
         0x73125AAD, false},
        {"smlsd overflow", smlsd(0x80000001, 0x7FFF0001, 0x7FFFFFFF, false), 0xBFFF8000, true},
    };
    for (const QCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got.value, c.value);
        EXPECT_EQ(c.got.q, c.q);
    }
}

struct WordCase {
    const char* name;
    std::uint64_t got;
    std::uint64_t want;
};

TEST(DspMultiplyAndPack, HandWorkedResults) {
    const WordCase cases[] = {
        {"smultb", smulxy(0x80000000, 0x00008000, true, false), 0x40000000},
        {"smulbt", smulxy(0x00007FFF, 0xFFFF0000, false, true), 0xFFFF8001},
        {"smlalbb 64-bit wrap", smlalxy(0x8000, 0x8000, 0x7FFFFFFFFFFFFFFF, false, false),
         0x800000003FFFFFFF},
        {"smulwb keeps bits 47:16", smulwy(0x80000000, 0x8000, false), 0x40000000},
        {"smulwb rounds toward minus infinity", smulwy(0xFFFFFFFF, 1, false), 0xFFFFFFFF},
        {"smusd", smusd(0x80008000, 0x80007FFF, false), 0x80008000},
        {"smlald cancels", smlald(0x80008000, 0x80008000, 0xFFFFFFFF80000000, false), 0},
        {"smlsldx", smlsld(0x00010002, 0x00030004, 10, true), 12},
        {"smmul", smmul(0x40000000, 0x40000000, false), 0x10000000},
        {"smmul -1 truncates", smmul(0xFFFFFFFF, 1, false), 0xFFFFFFFF},
        {"smmulr -1 rounds to 0", smmul(0xFFFFFFFF, 1, true), 0},
        {"smmla wraps", smmla(0x40000000, 0x40000000, 0x7FFFFFFF, false), 0x8FFFFFFF},
        {"smmls", smmls(1, 1, 0, false), 0xFFFFFFFF},
        {"smmlsr", smmls(1, 1, 0, true), 0},
        {"umaal largest", umaal(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF),
         0xFFFFFFFFFFFFFFFF},
        {"sel", sel(0x5, 0xAABBCCDD, 0x11223344), 0x11BB33DD},
        {"usad8", usad8(0x01FF0010, 0xFF010020), 524},
        {"usada8 wraps", usada8(0x01FF0010, 0xFF010020, 0xFFFFFFFF), 523},
        {"pkhbt", pkhbt(0x1234ABCD, 0x00005678, 16), 0x5678ABCD},
        {"pkhtb asr 16", pkhtb(0x1234ABCD, 0x56780000, 16), 0x12345678},
        {"pkhtb asr 32", pkhtb(0x1234ABCD, 0x80000000, 32), 0x1234FFFF},
        {"sxtb16 ror 8", sxtb16(0x80008000, 8), 0xFF80FF80},
        {"uxtb16 ror 8", uxtb16(0x12345678, 8), 0x00120056},
        {"sxtab16 halves do not carry", sxtab16(0x0001FFFF, 0x00800001, 0), 0xFF810000},
        {"uxtab16 halves do not carry", uxtab16(0xFFFF0001, 0x00FF00FF, 0), 0x00FE0100},
        {"sxtab", sxtab(10, 0xFF, 0), 9},
        {"sxtah ror 16", sxtah(0, 0x80000000, 16), 0xFFFF8000},
        {"uxtab ror 24", uxtab(1, 0xFF000000, 24), 0x100},
        {"uxtah ror 8", uxtah(0, 0x12345678, 8), 0x3456},
    };
    for (const WordCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.want);
    }
}

}  // namespace
}  // namespace nimbo::isa::dsp
