// The single-precision floating-point unit's arithmetic (FPv4-SP), exact to the architecture:
// IEEE 754 results in the four rounding modes, flush-to-zero, default NaN, NaN propagation and the
// cumulative exception flags as the Cortex-M4F sets them. Computed in integers, never on the
// host's FPU, so the results do not depend on the host.
//
// Values are bit patterns (uint32_t for single, uint16_t for half precision). Each operation reads
// the rounding mode, FZ, DN and AHP from `fpscr` and ORs into it the flags it raises (IOC, DZC,
// OFC, UFC, IXC, IDC); the compares also replace N, Z, C and V. Nothing else is touched.
//
// The rules that are easy to get wrong:
// - With FZ, a denormal single-precision input counts as a zero of its sign and sets IDC (also
//   where the result is a NaN); a result whose exponent before rounding is below the normal range
//   becomes a zero of its sign and sets UFC, without IXC.
// - Underflow (UFC) without FZ: the result is tiny before rounding and inexact.
// - NaNs: a signalling NaN operand comes first, in operand order, then a quiet one; the chosen NaN
//   is returned quietened (a signalling NaN also sets IOC), or the default NaN 0x7FC00000 if DN.
//   Invalid operations (inf - inf, 0 * inf, 0 / 0, inf / inf, sqrt of a negative) give the
//   default NaN and IOC.
// - An exact zero sum of operands of opposite signs is -0 when rounding toward minus infinity,
//   +0 otherwise.
// - abs and neg change the sign bit only: no flush, no flags, NaNs kept as they are.
#pragma once

#include <cstdint>

namespace nimbo::isa::vfp {

// FPSCR's fields.
inline constexpr std::uint32_t kFpscrN = 1u << 31;
inline constexpr std::uint32_t kFpscrZ = 1u << 30;
inline constexpr std::uint32_t kFpscrC = 1u << 29;
inline constexpr std::uint32_t kFpscrV = 1u << 28;
inline constexpr std::uint32_t kFpscrNzcvMask = 0xF0000000u;
inline constexpr std::uint32_t kFpscrAhp = 1u << 26;  // alternative half-precision format
inline constexpr std::uint32_t kFpscrDn = 1u << 25;   // default NaN
inline constexpr std::uint32_t kFpscrFz = 1u << 24;   // flush-to-zero
inline constexpr unsigned kFpscrRModeShift = 22;      // two bits, see RoundingMode
inline constexpr std::uint32_t kFpscrRModeMask = 3u << kFpscrRModeShift;
inline constexpr std::uint32_t kFpscrIdc = 1u << 7;  // input denormal (flushed)
inline constexpr std::uint32_t kFpscrIxc = 1u << 4;  // inexact
inline constexpr std::uint32_t kFpscrUfc = 1u << 3;  // underflow
inline constexpr std::uint32_t kFpscrOfc = 1u << 2;  // overflow
inline constexpr std::uint32_t kFpscrDzc = 1u << 1;  // divide by zero
inline constexpr std::uint32_t kFpscrIoc = 1u << 0;  // invalid operation
// The bits the M4F implements; the others read as zero and ignore writes.
inline constexpr std::uint32_t kFpscrWritableMask = 0xF7C0009Fu;

enum class RoundingMode : std::uint8_t {
    kNearestEven = 0,
    kTowardPlusInfinity = 1,
    kTowardMinusInfinity = 2,
    kTowardZero = 3,
};

constexpr std::uint32_t with_rounding_mode(std::uint32_t fpscr, RoundingMode mode) {
    return (fpscr & ~kFpscrRModeMask) | (static_cast<std::uint32_t>(mode) << kFpscrRModeShift);
}

inline constexpr std::uint32_t kDefaultNan = 0x7FC00000u;

// VADD, VSUB, VMUL, VNMUL (the negated product, rounded once), VDIV, VSQRT.
std::uint32_t add(std::uint32_t a, std::uint32_t b, std::uint32_t& fpscr);
std::uint32_t sub(std::uint32_t a, std::uint32_t b, std::uint32_t& fpscr);
std::uint32_t mul(std::uint32_t a, std::uint32_t b, std::uint32_t& fpscr);
std::uint32_t nmul(std::uint32_t a, std::uint32_t b, std::uint32_t& fpscr);
std::uint32_t div(std::uint32_t a, std::uint32_t b, std::uint32_t& fpscr);
std::uint32_t sqrt(std::uint32_t a, std::uint32_t& fpscr);

// VABS, VNEG.
constexpr std::uint32_t abs(std::uint32_t a) {
    return a & 0x7FFFFFFFu;
}
constexpr std::uint32_t neg(std::uint32_t a) {
    return a ^ 0x80000000u;
}

// The chained multiply-accumulates: the product is rounded (and its flags raised), then added,
// rounded again. d is the accumulator (Sd), n and m the factors.
//   VMLA  d + n*m       VMLS  d + -(n*m)
//   VNMLA -d + -(n*m)   VNMLS -d + n*m
// (the negations are sign flips of d and of the rounded product, NaNs included).
std::uint32_t mla(std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t& fpscr);
std::uint32_t mls(std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t& fpscr);
std::uint32_t nmla(std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t& fpscr);
std::uint32_t nmls(std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t& fpscr);

// The fused multiply-adds, one rounding of the exact d + n*m:
//   VFMA  d + n*m       VFMS  d + (-n)*m
//   VFNMA (-d) + (-n)*m VFNMS (-d) + n*m
// NaNs are chosen in the order d, n, m (after the sign flips); a quiet NaN d with 0 * inf
// still gives the default NaN and IOC.
std::uint32_t fma(std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t& fpscr);
std::uint32_t fms(std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t& fpscr);
std::uint32_t fnma(std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t& fpscr);
std::uint32_t fnms(std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t& fpscr);

// VCMP (signal_quiet_nan false) and VCMPE (true); VCMP with #0.0 passes b = 0. Sets FPSCR's
// N Z C V: 1000 less, 0110 equal, 0010 greater, 0011 unordered. A signalling NaN always sets
// IOC, a quiet one only for VCMPE.
void compare(std::uint32_t a, std::uint32_t b, bool signal_quiet_nan, std::uint32_t& fpscr);

// VCVT to a 32-bit integer: `round_toward_zero` for VCVT, false for VCVTR (FPSCR's mode).
// Out of range saturates and sets IOC (not IXC); a NaN gives 0 and IOC.
std::uint32_t to_s32(std::uint32_t a, bool round_toward_zero, std::uint32_t& fpscr);
std::uint32_t to_u32(std::uint32_t a, bool round_toward_zero, std::uint32_t& fpscr);
// VCVT from a 32-bit integer, rounded in FPSCR's mode.
std::uint32_t from_s32(std::uint32_t value, std::uint32_t& fpscr);
std::uint32_t from_u32(std::uint32_t value, std::uint32_t& fpscr);

// VCVT between single precision and fixed point with `fraction_bits` (0 to `size`) in a
// 16- or 32-bit `size`. To fixed: rounded toward zero, saturated as above, the result sign- or
// zero-extended to 32 bits. From fixed: the low `size` bits of `value`, FPSCR's rounding mode.
std::uint32_t to_fixed(std::uint32_t a, unsigned size, unsigned fraction_bits, bool is_unsigned,
                       std::uint32_t& fpscr);
std::uint32_t from_fixed(std::uint32_t value, unsigned size, unsigned fraction_bits,
                         bool is_unsigned, std::uint32_t& fpscr);

// VCVTB/VCVTT: half precision (IEEE, or the alternative format without infinities and NaNs when
// AHP) to and from single. Half-precision denormals are never flushed.
std::uint32_t half_to_single(std::uint16_t h, std::uint32_t& fpscr);
std::uint16_t single_to_half(std::uint32_t a, std::uint32_t& fpscr);

// VMOV.F32 Sd, #imm: the single-precision value of the encoding's eight immediate bits.
constexpr std::uint32_t expand_imm(std::uint8_t imm8) {
    const std::uint32_t b6 = (imm8 >> 6) & 1u;
    const std::uint32_t exponent = ((b6 ^ 1u) << 7) | (b6 != 0 ? 0x7Cu : 0u) | ((imm8 >> 4) & 3u);
    return (static_cast<std::uint32_t>(imm8 >> 7) << 31) | (exponent << 23) |
           (static_cast<std::uint32_t>(imm8 & 0xFu) << 19);
}

}  // namespace nimbo::isa::vfp
