// The floating-point arithmetic on hand-worked cases: ties in each rounding mode, the sign of an
// exact zero, overflow and underflow at the edges of the range (tininess before rounding), FZ on
// inputs and outputs, NaN choice and operand order, the invalid operations, the saturating
// integer conversions, and the half-precision formats.
#include "sim/isa/vfp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

namespace nimbo::isa::vfp {
namespace {

constexpr std::uint32_t kRN = 0;
constexpr std::uint32_t kRP = 1u << kFpscrRModeShift;
constexpr std::uint32_t kRM = 2u << kFpscrRModeShift;
constexpr std::uint32_t kRZ = 3u << kFpscrRModeShift;
constexpr std::uint32_t kFZ = kFpscrFz;
constexpr std::uint32_t kDN = kFpscrDn;
constexpr std::uint32_t kAHP = kFpscrAhp;
constexpr std::uint32_t IOC = kFpscrIoc;
constexpr std::uint32_t DZC = kFpscrDzc;
constexpr std::uint32_t OFC = kFpscrOfc;
constexpr std::uint32_t UFC = kFpscrUfc;
constexpr std::uint32_t IXC = kFpscrIxc;
constexpr std::uint32_t IDC = kFpscrIdc;

constexpr std::uint32_t kOne = 0x3F800000;
constexpr std::uint32_t kTwo = 0x40000000;
constexpr std::uint32_t kHalf = 0x3F000000;
constexpr std::uint32_t kInf = 0x7F800000;
constexpr std::uint32_t kNegInf = 0xFF800000;
constexpr std::uint32_t kMax = 0x7F7FFFFF;
constexpr std::uint32_t kMinNormal = 0x00800000;
constexpr std::uint32_t kNegZero = 0x80000000;
constexpr std::uint32_t kSNan = 0x7F800001;
constexpr std::uint32_t kQNan = 0x7FC00002;

// One operation on its operands, under a given FPSCR.
using Op = std::function<std::uint32_t(std::uint32_t&)>;

struct Case {
    const char* name;
    std::uint32_t mode;  // FPSCR before: rounding mode, FZ, DN, AHP
    Op op;
    std::uint32_t result;
    std::uint32_t flags;  // the cumulative flags set
};

void check(const Case& c) {
    SCOPED_TRACE(c.name);
    std::uint32_t fpscr = c.mode;
    EXPECT_EQ(c.op(fpscr), c.result) << std::hex << "result";
    EXPECT_EQ(fpscr & ~c.mode, c.flags) << std::hex << "flags";
}

Op add_of(std::uint32_t a, std::uint32_t b) {
    return [=](std::uint32_t& f) { return add(a, b, f); };
}
Op sub_of(std::uint32_t a, std::uint32_t b) {
    return [=](std::uint32_t& f) { return sub(a, b, f); };
}
Op mul_of(std::uint32_t a, std::uint32_t b) {
    return [=](std::uint32_t& f) { return mul(a, b, f); };
}
Op div_of(std::uint32_t a, std::uint32_t b) {
    return [=](std::uint32_t& f) { return div(a, b, f); };
}
Op sqrt_of(std::uint32_t a) {
    return [=](std::uint32_t& f) { return sqrt(a, f); };
}

TEST(VfpRounding, TiesZerosAndOverflowInEachMode) {
    constexpr std::uint32_t kHalfUlp = 0x33800000;  // 2^-24: half an ulp of 1.0
    const Case cases[] = {
        {"1 + half ulp, RN to even", kRN, add_of(kOne, kHalfUlp), kOne, IXC},
        {"1 + half ulp, RP", kRP, add_of(kOne, kHalfUlp), 0x3F800001, IXC},
        {"1 + half ulp, RM", kRM, add_of(kOne, kHalfUlp), kOne, IXC},
        {"1 + half ulp, RZ", kRZ, add_of(kOne, kHalfUlp), kOne, IXC},
        {"odd + half ulp, RN to even up", kRN, add_of(0x3F800001, kHalfUlp), 0x3F800002, IXC},
        {"-1 - half ulp, RP", kRP, add_of(0xBF800000, 0xB3800000), 0xBF800000, IXC},
        {"-1 - half ulp, RM", kRM, add_of(0xBF800000, 0xB3800000), 0xBF800001, IXC},
        {"1 + -1, RN", kRN, add_of(kOne, 0xBF800000), 0, 0},
        {"1 + -1, RM is -0", kRM, add_of(kOne, 0xBF800000), kNegZero, 0},
        {"1 - 1, RM is -0", kRM, sub_of(kOne, kOne), kNegZero, 0},
        {"+0 + -0, RN", kRN, add_of(0, kNegZero), 0, 0},
        {"+0 + -0, RM", kRM, add_of(0, kNegZero), kNegZero, 0},
        {"-0 + -0, RP", kRP, add_of(kNegZero, kNegZero), kNegZero, 0},
        {"-0 - +0", kRN, sub_of(kNegZero, 0), kNegZero, 0},
        {"max + max, RN", kRN, add_of(kMax, kMax), kInf, OFC | IXC},
        {"max + max, RZ", kRZ, add_of(kMax, kMax), kMax, OFC | IXC},
        {"max + max, RM", kRM, add_of(kMax, kMax), kMax, OFC | IXC},
        {"-max - max, RM", kRM, add_of(0xFF7FFFFF, 0xFF7FFFFF), kNegInf, OFC | IXC},
        {"-max - max, RP", kRP, add_of(0xFF7FFFFF, 0xFF7FFFFF), 0xFF7FFFFF, OFC | IXC},
        {"max + half ulp of max rounds to max", kRN, add_of(kMax, 0x72FFFFFF), kMax, IXC},
        {"sqrt 2", kRN, sqrt_of(kTwo), 0x3FB504F3, IXC},
        {"sqrt 2, RP", kRP, sqrt_of(kTwo), 0x3FB504F4, IXC},
        {"sqrt 4 exact", kRN, sqrt_of(0x40800000), kTwo, 0},
        {"sqrt of the smallest denormal", kRN, sqrt_of(1), 0x1A3504F3, IXC},
        {"1 / 3", kRN, div_of(kOne, 0x40400000), 0x3EAAAAAB, IXC},
        {"1 / 3, RZ", kRZ, div_of(kOne, 0x40400000), 0x3EAAAAAA, IXC},
    };
    for (const Case& c : cases) {
        check(c);
    }
}

TEST(VfpDenormals, UnderflowBeforeRoundingAndFlushToZero) {
    constexpr std::uint32_t kBelowOne = 0x3F7FFFFF;  // 1 - 2^-24
    const Case cases[] = {
        // An exact denormal result is no underflow.
        {"min normal / 2", kRN, mul_of(kMinNormal, kHalf), 0x00400000, 0},
        // Tiny before rounding, rounds up to the smallest normal: underflow all the same.
        {"just below min normal, RN", kRN, mul_of(kMinNormal, kBelowOne), kMinNormal, UFC | IXC},
        {"just below min normal, RZ", kRZ, mul_of(kMinNormal, kBelowOne), 0x007FFFFF, UFC | IXC},
        {"half the smallest denormal, RN to 0", kRN, mul_of(1, kHalf), 0, UFC | IXC},
        {"half the smallest denormal, RP", kRP, mul_of(1, kHalf), 1, UFC | IXC},
        {"denormal + denormal carries into normal", kRN, add_of(0x00400000, 0x00400000), kMinNormal,
         0},
        {"1 + smallest denormal", kRN, add_of(kOne, 1), kOne, IXC},
        // FZ: a denormal input is a zero of its sign (IDC); a tiny result becomes a zero (UFC,
        // no IXC), even one that would round up to the smallest normal.
        {"FZ input", kFZ, add_of(kOne, 1), kOne, IDC},
        {"FZ input, both", kFZ, add_of(0x80000001, 0x80000002), kNegZero, IDC},
        {"FZ output", kFZ, mul_of(kMinNormal, kHalf), 0, UFC},
        {"FZ output keeps the sign", kFZ, mul_of(0x80800000, kHalf), kNegZero, UFC},
        {"FZ output before rounding", kFZ, mul_of(kMinNormal, kBelowOne), 0, UFC},
        {"FZ denormal / 0 is 0 / 0", kFZ, div_of(1, 0), kDefaultNan, IDC | IOC},
        {"FZ denormal with a NaN still IDC", kFZ, mul_of(1, kQNan), kQNan, IDC},
        {"FZ sqrt of -denormal", kFZ, sqrt_of(0x80000001), kNegZero, IDC},
        {"no FZ sqrt of -denormal", kRN, sqrt_of(0x80000001), kDefaultNan, IOC},
        {"FZ abs leaves a denormal", kFZ, [](std::uint32_t&) { return abs(0x80000001); },
         0x00000001, 0},
    };
    for (const Case& c : cases) {
        check(c);
    }
}

TEST(VfpNans, ChoiceOrderQuietingAndInvalidOperations) {
    const Case cases[] = {
        {"sNaN second beats qNaN first", kRN, add_of(kQNan, 0xFF800003), 0xFFC00003, IOC},
        {"sNaN first", kRN, add_of(kSNan, kQNan), 0x7FC00001, IOC},
        {"two qNaNs: the first", kRN, add_of(0x7FC00001, 0xFFC00002), 0x7FC00001, 0},
        {"sub keeps the second NaN's sign", kRN, sub_of(kOne, 0xFFC00005), 0xFFC00005, 0},
        {"DN: sNaN", kDN, add_of(kSNan, kOne), kDefaultNan, IOC},
        {"DN: qNaN", kDN, mul_of(kOne, 0xFFC00009), kDefaultNan, 0},
        {"inf - inf", kRN, sub_of(kInf, kInf), kDefaultNan, IOC},
        {"inf + -inf", kRN, add_of(kInf, kNegInf), kDefaultNan, IOC},
        {"inf + inf", kRN, add_of(kInf, kInf), kInf, 0},
        {"0 * inf", kRN, mul_of(kNegZero, kInf), kDefaultNan, IOC},
        {"0 / 0", kRN, div_of(0, kNegZero), kDefaultNan, IOC},
        {"inf / inf", kRN, div_of(kInf, kNegInf), kDefaultNan, IOC},
        {"1 / 0", kRN, div_of(kOne, 0), kInf, DZC},
        {"-1 / +0", kRN, div_of(0xBF800000, 0), kNegInf, DZC},
        {"inf / 0 is no division by zero", kRN, div_of(kInf, kNegZero), kNegInf, 0},
        {"0 / inf", kRN, div_of(0, kNegInf), kNegZero, 0},
        {"sqrt -1", kRN, sqrt_of(0xBF800000), kDefaultNan, IOC},
        {"sqrt -0", kRN, sqrt_of(kNegZero), kNegZero, 0},
        {"sqrt -inf", kRN, sqrt_of(kNegInf), kDefaultNan, IOC},
        {"sqrt sNaN", kRN, sqrt_of(0xFF800001), 0xFFC00001, IOC},
        {"neg keeps a sNaN signalling", kRN, [](std::uint32_t&) { return neg(kSNan); }, 0xFF800001,
         0},
        {"vnmul negates the default NaN", kRN, [](std::uint32_t& f) { return nmul(0, kInf, f); },
         0xFFC00000, IOC},
    };
    for (const Case& c : cases) {
        check(c);
    }
}

TEST(VfpMultiplyAdd, FusedRoundsOnceChainedTwice) {
    constexpr std::uint32_t kA = 0x3F800800;     // 1 + 2^-12: a * a = 1 + 2^-11 + 2^-24
    constexpr std::uint32_t kNegB = 0xBF801000;  // -(1 + 2^-11)
    const auto fma_of = [](std::uint32_t d, std::uint32_t n, std::uint32_t m) {
        return Op([=](std::uint32_t& f) { return fma(d, n, m, f); });
    };
    const Case cases[] = {
        {"vfma keeps the product's last bit", kRN, fma_of(kNegB, kA, kA), 0x33800000, 0},
        {"vmla rounds the product first", kRN,
         [=](std::uint32_t& f) { return mla(kNegB, kA, kA, f); }, 0, IXC},
        {"vfms", kRN, [=](std::uint32_t& f) { return fms(0x3F801000, kA, kA, f); }, 0xB3800000, 0},
        {"vfnma negates both", kRN, [=](std::uint32_t& f) { return fnma(kNegB, kA, kA, f); },
         0xB3800000, 0},
        {"vfnms", kRN, [=](std::uint32_t& f) { return fnms(0x3F801000, kA, kA, f); }, 0x33800000,
         0},
        {"vmls", kRN, [](std::uint32_t& f) { return mls(kTwo, kOne, kOne, f); }, kOne, 0},
        {"vnmla", kRN, [](std::uint32_t& f) { return nmla(kOne, kOne, kOne, f); }, 0xC0000000, 0},
        {"vnmls", kRN, [](std::uint32_t& f) { return nmls(kOne, kTwo, kOne, f); }, kOne, 0},
        // NaNs in the order d, n, m; a quiet d does not hide 0 * inf.
        {"fused: sNaN n before qNaN d", kRN, fma_of(0x7FC00001, 0x7F800002, kOne), 0x7FC00002, IOC},
        {"chained: the product's NaN after d", kRN,
         [](std::uint32_t& f) { return mla(0x7FC00001, 0x7F800002, kOne, f); }, 0x7FC00001, IOC},
        {"fused: qNaN d with 0 * inf", kRN, fma_of(0x7FC00001, 0, kInf), kDefaultNan, IOC},
        {"fused: sNaN d with 0 * inf", kRN, fma_of(0x7F800001, 0, kInf), 0x7FC00001, IOC},
        {"vfnma: d's NaN comes back negated", kRN,
         [](std::uint32_t& f) { return fnma(0x7FC00001, kOne, kOne, f); }, 0xFFC00001, 0},
        {"fused: inf + -inf product", kRN, fma_of(kInf, kNegInf, kOne), kDefaultNan, IOC},
        {"fused: exact zero sum, RM", kRM, fma_of(kOne, 0xBF800000, kOne), kNegZero, 0},
        {"fused: -0 + (-0 * 1)", kRN, fma_of(kNegZero, kNegZero, kOne), kNegZero, 0},
        {"fused: overflowing product rescued by nothing", kRN, fma_of(kOne, kMax, kTwo), kInf,
         OFC | IXC},
        {"fused: product far below d", kRZ, fma_of(kOne, 1, 1), kOne, IXC},
        {"fused: product far below d, RP", kRP, fma_of(kOne, 1, 1), 0x3F800001, IXC},
    };
    for (const Case& c : cases) {
        check(c);
    }
}

TEST(VfpCompare, FlagsAndNanSignalling) {
    struct CompareCase {
        const char* name;
        std::uint32_t mode;
        std::uint32_t a, b;
        bool signal_quiet;
        std::uint32_t nzcv;
        std::uint32_t flags;
    };
    constexpr std::uint32_t kLess = kFpscrN;
    constexpr std::uint32_t kEqual = kFpscrZ | kFpscrC;
    constexpr std::uint32_t kGreater = kFpscrC;
    constexpr std::uint32_t kUnordered = kFpscrC | kFpscrV;
    const CompareCase cases[] = {
        {"less", kRN, kOne, kTwo, false, kLess, 0},
        {"greater", kRN, kTwo, kOne, false, kGreater, 0},
        {"+0 equals -0", kRN, 0, kNegZero, false, kEqual, 0},
        {"-inf below -max", kRN, kNegInf, 0xFF7FFFFF, false, kLess, 0},
        {"negative magnitudes", kRN, 0xC0000000, 0xBF800000, false, kLess, 0},
        {"FZ: denormal equals 0", kFZ, 1, 0, false, kEqual, IDC},
        {"denormal above 0", kRN, 1, kNegZero, false, kGreater, 0},
        {"vcmp qNaN: quiet", kRN, kQNan, kOne, false, kUnordered, 0},
        {"vcmpe qNaN: invalid", kRN, kOne, kQNan, true, kUnordered, IOC},
        {"vcmp sNaN: invalid", kRN, kOne, kSNan, false, kUnordered, IOC},
    };
    for (const CompareCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint32_t fpscr = c.mode | kFpscrNzcvMask;  // every old flag replaced
        compare(c.a, c.b, c.signal_quiet, fpscr);
        EXPECT_EQ(fpscr & kFpscrNzcvMask, c.nzcv);
        EXPECT_EQ(fpscr & ~(c.mode | kFpscrNzcvMask), c.flags);
    }
}

TEST(VfpConvert, IntegersFixedPointSaturationAndRounding) {
    const auto s32 = [](std::uint32_t a, bool rz) {
        return Op([=](std::uint32_t& f) { return to_s32(a, rz, f); });
    };
    const auto u32 = [](std::uint32_t a, bool rz) {
        return Op([=](std::uint32_t& f) { return to_u32(a, rz, f); });
    };
    const auto fixed = [](std::uint32_t a, unsigned size, unsigned fb, bool u) {
        return Op([=](std::uint32_t& f) { return to_fixed(a, size, fb, u, f); });
    };
    const auto from = [](std::uint32_t v, unsigned size, unsigned fb, bool u) {
        return Op([=](std::uint32_t& f) { return from_fixed(v, size, fb, u, f); });
    };
    constexpr std::uint32_t k2p5 = 0x40200000;
    constexpr std::uint32_t kNeg2p5 = 0xC0200000;
    const Case cases[] = {
        {"vcvt 2.5 toward zero, whatever the mode", kRP, s32(k2p5, true), 2, IXC},
        {"vcvtr 2.5 RN to even", kRN, s32(k2p5, false), 2, IXC},
        {"vcvtr 3.5 RN to even", kRN, s32(0x40600000, false), 4, IXC},
        {"vcvtr -2.5 RN", kRN, s32(kNeg2p5, false), 0xFFFFFFFE, IXC},
        {"vcvtr -2.5 RP", kRP, s32(kNeg2p5, false), 0xFFFFFFFE, IXC},
        {"vcvtr -2.5 RM", kRM, s32(kNeg2p5, false), 0xFFFFFFFD, IXC},
        {"2^31 saturates", kRN, s32(0x4F000000, true), 0x7FFFFFFF, IOC},
        {"-2^31 fits", kRN, s32(0xCF000000, true), 0x80000000, 0},
        {"NaN gives 0", kRN, s32(kQNan, true), 0, IOC},
        {"-inf", kRN, s32(kNegInf, true), 0x80000000, IOC},
        {"FZ denormal is 0", kFZ, s32(1, true), 0, IDC},
        {"denormal toward zero", kRN, s32(0x80000001, true), 0, IXC},
        {"unsigned -1 saturates", kRN, u32(0xBF800000, true), 0, IOC},
        {"unsigned -0.5 toward zero is 0, inexact only", kRN, u32(0xBF000000, true), 0, IXC},
        {"unsigned -0.7 RN is -1: saturates", kRN, u32(0xBF333333, false), 0, IOC},
        {"unsigned largest below 2^32", kRN, u32(0x4F7FFFFF, true), 0xFFFFFF00, 0},
        {"unsigned 2^32 saturates", kRN, u32(0x4F800000, true), 0xFFFFFFFF, IOC},
        {"s16.8 of 1.5", kRN, fixed(0x3FC00000, 16, 8, false), 0x180, 0},
        {"s16.15 of -1 sign-extends", kRN, fixed(0xBF800000, 16, 15, false), 0xFFFF8000, 0},
        {"s16.15 of 1 saturates", kRN, fixed(kOne, 16, 15, false), 0x7FFF, IOC},
        {"u16 of 65535", kRN, fixed(0x477FFF00, 16, 0, true), 0xFFFF, 0},
        {"u16 of 65536 saturates", kRN, fixed(0x47800000, 16, 0, true), 0xFFFF, IOC},
        {"u32.32 of 0.25", kRN, fixed(0x3E800000, 32, 32, true), 0x40000000, 0},
        {"from s32 max, RN", kRN, [](std::uint32_t& f) { return from_s32(0x7FFFFFFF, f); },
         0x4F000000, IXC},
        {"from s32 max, RZ", kRZ, [](std::uint32_t& f) { return from_s32(0x7FFFFFFF, f); },
         0x4EFFFFFF, IXC},
        {"from s32 min", kRN, [](std::uint32_t& f) { return from_s32(0x80000000, f); }, 0xCF000000,
         0},
        {"from u32 max", kRN, [](std::uint32_t& f) { return from_u32(0xFFFFFFFF, f); }, 0x4F800000,
         IXC},
        {"from s32 2^24 + 1 ties to even", kRN,
         [](std::uint32_t& f) { return from_s32(16777217, f); }, 0x4B800000, IXC},
        {"from s32 2^24 + 3 ties to even", kRN,
         [](std::uint32_t& f) { return from_s32(16777219, f); }, 0x4B800002, IXC},
        {"from s32 0 is +0", kRM, [](std::uint32_t& f) { return from_s32(0, f); }, 0, 0},
        {"from s16.15: only the low half", kRN, from(0x12348000, 16, 15, false), 0xBF800000, 0},
        {"from u16", kRN, from(0xFFFFFFFF, 16, 0, true), 0x477FFF00, 0},
        {"from u32.32 of 1", kRN, from(1, 32, 32, true), 0x2F800000, 0},
    };
    for (const Case& c : cases) {
        check(c);
    }
}

TEST(VfpHalfPrecision, IeeeAndAlternativeFormats) {
    const auto to_half = [](std::uint32_t a) {
        return Op([=](std::uint32_t& f) { return std::uint32_t{single_to_half(a, f)}; });
    };
    const auto from_half = [](std::uint16_t h) {
        return Op([=](std::uint32_t& f) { return half_to_single(h, f); });
    };
    const Case cases[] = {
        {"1.0", kRN, from_half(0x3C00), kOne, 0},
        {"smallest half denormal, FZ does not apply", kFZ, from_half(0x0001), 0x33800000, 0},
        {"-inf", kRN, from_half(0xFC00), kNegInf, 0},
        {"sNaN quietened, payload kept", kRN, from_half(0x7D00), 0x7FE00000, IOC},
        {"qNaN payload", kRN, from_half(0xFE01), 0xFFC02000, 0},
        {"DN", kDN, from_half(0x7D00), kDefaultNan, IOC},
        {"AHP: exponent 31 is a number", kAHP, from_half(0x7C00), 0x47800000, 0},
        {"AHP: largest", kAHP, from_half(0x7FFF), 0x47FFE000, 0},
        {"to half 1.0", kRN, to_half(kOne), 0x3C00, 0},
        {"65504 is the largest", kRN, to_half(0x477FE000), 0x7BFF, 0},
        {"65520 ties up to infinity", kRN, to_half(0x477FF000), 0x7C00, OFC | IXC},
        {"65520 RZ", kRZ, to_half(0x477FF000), 0x7BFF, IXC},
        {"2^-24 exact denormal", kRN, to_half(0x33800000), 0x0001, 0},
        {"2^-25 ties to 0", kRN, to_half(0x33000000), 0x0000, UFC | IXC},
        {"2^-25 RP", kRP, to_half(0x33000000), 0x0001, UFC | IXC},
        {"FZ: no flush of a half result", kFZ, to_half(0x33800000), 0x0001, 0},
        {"FZ: a single denormal input is 0", kFZ, to_half(0x80000001), 0x8000, IDC},
        {"sNaN to half", kRN, to_half(kSNan), 0x7E00, IOC},
        {"qNaN payload to half", kRN, to_half(0xFFC02000), 0xFE01, 0},
        {"inf", kRN, to_half(kNegInf), 0xFC00, 0},
        {"AHP: 65536 exact", kAHP, to_half(0x47800000), 0x7C00, 0},
        {"AHP: 131008 exact", kAHP, to_half(0x47FFE000), 0x7FFF, 0},
        {"AHP: 131072 out of range", kAHP, to_half(0x48000000), 0x7FFF, IOC},
        {"AHP: inf", kAHP, to_half(kNegInf), 0xFFFF, IOC},
        {"AHP: NaN is a zero", kAHP, to_half(0xFFC00000), 0x8000, IOC},
    };
    for (const Case& c : cases) {
        check(c);
    }
}

TEST(VfpExpandImm, Corners) {
    EXPECT_EQ(expand_imm(0x70), kOne);
    EXPECT_EQ(expand_imm(0x00), kTwo);
    EXPECT_EQ(expand_imm(0x80), 0xC0000000u);
    EXPECT_EQ(expand_imm(0x7F), 0x3FF80000u);  // 1.9375
    EXPECT_EQ(expand_imm(0x30), 0x41800000u);  // 16
    EXPECT_EQ(expand_imm(0x3F), 0x41F80000u);  // 31
    EXPECT_EQ(expand_imm(0x40), 0x3E000000u);  // 0.125
}

}  // namespace
}  // namespace nimbo::isa::vfp
