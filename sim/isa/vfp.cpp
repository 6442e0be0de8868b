#include "sim/isa/vfp.h"

#include <algorithm>

namespace nimbo::isa::vfp {
namespace {

using u128 = unsigned __int128;

enum class Kind : std::uint8_t { kZero, kNonzero, kInfinity, kQuietNan, kSignallingNan };

constexpr bool is_nan(Kind k) {
    return k == Kind::kQuietNan || k == Kind::kSignallingNan;
}

// An operand taken apart: for kNonzero its value is sig * 2^exp (sig not normalised).
struct Value {
    Kind kind;
    bool sign;
    int exp;
    std::uint64_t sig;
};

// The layout of a result format.
struct Format {
    unsigned frac_bits;
    unsigned exp_bits;
    int min_exp;
    bool half;  // FZ never applies to half precision
};
constexpr Format kSingle{23, 8, -126, false};
constexpr Format kHalf{10, 5, -14, true};

constexpr RoundingMode mode_of(std::uint32_t fpscr) {
    return static_cast<RoundingMode>((fpscr >> kFpscrRModeShift) & 3u);
}
constexpr bool flag(std::uint32_t fpscr, std::uint32_t bit) {
    return (fpscr & bit) != 0;
}

constexpr std::uint32_t zero32(bool sign) {
    return sign ? 0x80000000u : 0u;
}
constexpr std::uint32_t infinity32(bool sign) {
    return zero32(sign) | 0x7F800000u;
}

Value unpack32(std::uint32_t bits, std::uint32_t& fpscr) {
    const bool sign = (bits >> 31) != 0;
    const std::uint32_t exp = (bits >> 23) & 0xFFu;
    const std::uint32_t frac = bits & 0x7FFFFFu;
    if (exp == 0) {
        if (frac == 0) {
            return {Kind::kZero, sign, 0, 0};
        }
        if (flag(fpscr, kFpscrFz)) {
            fpscr |= kFpscrIdc;
            return {Kind::kZero, sign, 0, 0};
        }
        return {Kind::kNonzero, sign, -149, frac};
    }
    if (exp == 0xFFu) {
        if (frac == 0) {
            return {Kind::kInfinity, sign, 0, 0};
        }
        return {(frac & 0x400000u) != 0 ? Kind::kQuietNan : Kind::kSignallingNan, sign, 0, 0};
    }
    return {Kind::kNonzero, sign, static_cast<int>(exp) - 150, frac | 0x800000u};
}

Value unpack16(std::uint16_t bits, std::uint32_t fpscr) {
    const bool sign = (bits >> 15) != 0;
    const unsigned exp = (bits >> 10) & 0x1Fu;
    const unsigned frac = bits & 0x3FFu;
    if (exp == 0) {
        if (frac == 0) {
            return {Kind::kZero, sign, 0, 0};
        }
        return {Kind::kNonzero, sign, -24, frac};
    }
    if (exp == 0x1Fu && !flag(fpscr, kFpscrAhp)) {
        if (frac == 0) {
            return {Kind::kInfinity, sign, 0, 0};
        }
        return {(frac & 0x200u) != 0 ? Kind::kQuietNan : Kind::kSignallingNan, sign, 0, 0};
    }
    return {Kind::kNonzero, sign, static_cast<int>(exp) - 25, frac | 0x400u};
}

// The NaN an operation returns for one NaN operand: quietened (and IOC if it was signalling), or
// the default NaN.
std::uint32_t process_nan(const Value& v, std::uint32_t bits, std::uint32_t& fpscr) {
    std::uint32_t result = bits;
    if (v.kind == Kind::kSignallingNan) {
        result |= 0x400000u;
        fpscr |= kFpscrIoc;
    }
    return flag(fpscr, kFpscrDn) ? kDefaultNan : result;
}

// The first signalling NaN in operand order, else the first quiet one; false if none.
bool process_nans(const Value* values, const std::uint32_t* bits, unsigned count,
                  std::uint32_t& fpscr, std::uint32_t& result) {
    for (Kind wanted : {Kind::kSignallingNan, Kind::kQuietNan}) {
        for (unsigned i = 0; i < count; ++i) {
            if (values[i].kind == wanted) {
                result = process_nan(values[i], bits[i], fpscr);
                return true;
            }
        }
    }
    return false;
}

std::uint32_t invalid(std::uint32_t& fpscr) {
    fpscr |= kFpscrIoc;
    return kDefaultNan;
}

// `v` shifted right by `n`, any bit shifted out kept in bit 0 ("sticky"), so that rounding sees
// whether the value was exact.
constexpr u128 shift_right_jam(u128 v, unsigned n) {
    if (n == 0) {
        return v;
    }
    if (n >= 128) {
        return v != 0 ? 1 : 0;
    }
    return (v >> n) | ((v & ((u128{1} << n) - 1)) != 0 ? 1 : 0);
}

constexpr int leading_zeros(u128 v) {
    const auto hi = static_cast<std::uint64_t>(v >> 64);
    if (hi != 0) {
        return __builtin_clzll(hi);
    }
    return 64 + __builtin_clzll(static_cast<std::uint64_t>(v));
}

// A magnitude v / 2^shift split into its integer part and where the rest lies against one half.
struct Split {
    std::uint64_t whole;
    bool inexact;
    bool above_half;
    bool at_half;
};
constexpr Split split(std::uint64_t v, unsigned shift) {
    if (shift == 0) {
        return {v, false, false, false};
    }
    if (shift > 64) {
        return {0, v != 0, false, false};  // v < 2^64 lies below half of 2^shift
    }
    const std::uint64_t half = std::uint64_t{1} << (shift - 1);
    const std::uint64_t rem = shift == 64 ? v : v & ((half << 1) - 1);
    return {shift == 64 ? 0 : v >> shift, rem != 0, rem > half, rem == half};
}

// Whether the magnitude's integer part goes up by one in `mode`.
constexpr bool rounds_up(RoundingMode mode, bool sign, const Split& s) {
    switch (mode) {
        case RoundingMode::kNearestEven:
            return s.above_half || (s.at_half && (s.whole & 1u) != 0);
        case RoundingMode::kTowardPlusInfinity:
            return s.inexact && !sign;
        case RoundingMode::kTowardMinusInfinity:
            return s.inexact && sign;
        case RoundingMode::kTowardZero:
            break;
    }
    return false;
}

// Rounds the nonzero value (-1)^sign * sig * 2^exp to `format` in FPSCR's mode, with the
// architecture's flush-to-zero, underflow (tiny before rounding, and inexact), overflow and
// inexact rules. Bit 0 of sig may be a sticky bit standing for a nonzero remainder below it; sig
// then holds at least format.frac_bits + 3 significant bits above it.
std::uint32_t round_pack(bool sign, int exp, std::uint64_t sig, Format format,
                         std::uint32_t& fpscr) {
    const int lz = __builtin_clzll(sig);
    sig <<= lz;
    const int exponent = exp + 63 - lz;  // value = (sig / 2^63) * 2^exponent, sig / 2^63 in [1, 2)
    const std::uint32_t sign_bit = sign ? 1u << (format.exp_bits + format.frac_bits) : 0u;
    if (!format.half && flag(fpscr, kFpscrFz) && exponent < format.min_exp) {
        fpscr |= kFpscrUfc;
        return sign_bit;
    }
    int biased = std::max(exponent - format.min_exp + 1, 0);
    // The units in the last place of the result: a normal result keeps frac_bits below the
    // leading one, a denormal one fewer for each step its exponent is below the minimum.
    const unsigned shift = 63 - format.frac_bits +
                           (biased == 0 ? static_cast<unsigned>(format.min_exp - exponent) : 0u);
    const Split part = split(sig, shift);
    std::uint64_t mant = part.whole;
    if (biased == 0 && part.inexact) {
        fpscr |= kFpscrUfc;
    }
    const RoundingMode mode = mode_of(fpscr);
    const bool round_up = rounds_up(mode, sign, part);
    const bool overflow_to_infinity = mode == RoundingMode::kNearestEven ||
                                      (mode == RoundingMode::kTowardPlusInfinity && !sign) ||
                                      (mode == RoundingMode::kTowardMinusInfinity && sign);
    const std::uint64_t one = std::uint64_t{1} << format.frac_bits;
    if (round_up) {
        ++mant;
        if (mant == one) {
            biased = 1;  // a denormal rounded up to the smallest normal
        }
        if (mant == 2 * one) {
            ++biased;
            mant >>= 1;
        }
    }
    const int max_biased = (1 << format.exp_bits) - 1;
    const bool ahp = format.half && flag(fpscr, kFpscrAhp);
    if (ahp && biased > max_biased) {
        // The alternative format has no infinity: the largest value and an invalid operation.
        fpscr |= kFpscrIoc;
        return sign_bit | ((1u << (format.exp_bits + format.frac_bits)) - 1);
    }
    if (!ahp && biased >= max_biased) {
        fpscr |= kFpscrOfc | kFpscrIxc;
        const std::uint32_t largest =
            (static_cast<std::uint32_t>(max_biased - 1) << format.frac_bits) |
            static_cast<std::uint32_t>(one - 1);
        return sign_bit |
               (overflow_to_infinity ? static_cast<std::uint32_t>(max_biased) << format.frac_bits
                                     : largest);
    }
    if (part.inexact) {
        fpscr |= kFpscrIxc;
    }
    return sign_bit | (static_cast<std::uint32_t>(biased) << format.frac_bits) |
           static_cast<std::uint32_t>(mant & (one - 1));
}

std::uint32_t round32(bool sign, int exp, std::uint64_t sig, std::uint32_t& fpscr) {
    return round_pack(sign, exp, sig, kSingle, fpscr);
}

// The zero an exact cancellation gives: -0 only when rounding toward minus infinity.
std::uint32_t cancelled_zero(std::uint32_t fpscr) {
    return zero32(mode_of(fpscr) == RoundingMode::kTowardMinusInfinity);
}

// Rounds the exact sum of two nonzero values a = sig_a * 2^exp_a and b (signed), or gives the
// zero of an exact cancellation.
std::uint32_t add_values(bool sign_a, int exp_a, std::uint64_t sig_a, bool sign_b, int exp_b,
                         std::uint64_t sig_b, std::uint32_t& fpscr) {
    // Both significands with their leading one at bit 125, so the sum fits 127 bits and a
    // difference of values apart by two or more binades keeps its leading one at bit 124 or above.
    u128 a = sig_a;
    u128 b = sig_b;
    const int za = leading_zeros(a) - 2;
    const int zb = leading_zeros(b) - 2;
    a <<= za;
    b <<= zb;
    exp_a -= za;
    exp_b -= zb;
    if (exp_a < exp_b || (exp_a == exp_b && a < b)) {
        std::swap(a, b);
        std::swap(exp_a, exp_b);
        std::swap(sign_a, sign_b);
    }
    b = shift_right_jam(b, static_cast<unsigned>(exp_a - exp_b));
    const u128 sum = sign_a == sign_b ? a + b : a - b;
    if (sum == 0) {
        return cancelled_zero(fpscr);
    }
    // Its top 64 bits (leading one at bit 63), the rest kept as a sticky bit.
    const int lz = leading_zeros(sum);
    const u128 normal = sum << lz;
    const auto top = static_cast<std::uint64_t>(normal >> 64) |
                     (static_cast<std::uint64_t>(normal) != 0 ? 1u : 0u);
    return round32(sign_a, exp_a - lz + 64, top, fpscr);
}

std::uint32_t add_unpacked(std::uint32_t a, std::uint32_t b, bool negate_b, std::uint32_t& fpscr) {
    Value v[2] = {unpack32(a, fpscr), unpack32(b, fpscr)};
    const std::uint32_t bits[2] = {a, b};
    std::uint32_t result = 0;
    if (process_nans(v, bits, 2, fpscr, result)) {
        return result;
    }
    v[1].sign = v[1].sign != negate_b;
    const bool inf_a = v[0].kind == Kind::kInfinity;
    const bool inf_b = v[1].kind == Kind::kInfinity;
    if (inf_a && inf_b && v[0].sign != v[1].sign) {
        return invalid(fpscr);
    }
    if (inf_a || inf_b) {
        return infinity32(inf_a ? v[0].sign : v[1].sign);
    }
    const bool zero_a = v[0].kind == Kind::kZero;
    const bool zero_b = v[1].kind == Kind::kZero;
    if (zero_a && zero_b) {
        return v[0].sign == v[1].sign ? zero32(v[0].sign) : cancelled_zero(fpscr);
    }
    if (zero_a || zero_b) {
        const Value& x = zero_a ? v[1] : v[0];
        return round32(x.sign, x.exp, x.sig, fpscr);
    }
    return add_values(v[0].sign, v[0].exp, v[0].sig, v[1].sign, v[1].exp, v[1].sig, fpscr);
}

}  // namespace

std::uint32_t add(std::uint32_t a, std::uint32_t b, std::uint32_t& fpscr) {
    return add_unpacked(a, b, false, fpscr);
}

std::uint32_t sub(std::uint32_t a, std::uint32_t b, std::uint32_t& fpscr) {
    return add_unpacked(a, b, true, fpscr);
}

std::uint32_t mul(std::uint32_t a, std::uint32_t b, std::uint32_t& fpscr) {
    const Value v[2] = {unpack32(a, fpscr), unpack32(b, fpscr)};
    const std::uint32_t bits[2] = {a, b};
    std::uint32_t result = 0;
    if (process_nans(v, bits, 2, fpscr, result)) {
        return result;
    }
    const bool sign = v[0].sign != v[1].sign;
    const bool inf = v[0].kind == Kind::kInfinity || v[1].kind == Kind::kInfinity;
    const bool zero = v[0].kind == Kind::kZero || v[1].kind == Kind::kZero;
    if (inf && zero) {
        return invalid(fpscr);
    }
    if (inf) {
        return infinity32(sign);
    }
    if (zero) {
        return zero32(sign);
    }
    return round32(sign, v[0].exp + v[1].exp, v[0].sig * v[1].sig, fpscr);
}

std::uint32_t nmul(std::uint32_t a, std::uint32_t b, std::uint32_t& fpscr) {
    return neg(mul(a, b, fpscr));
}

std::uint32_t div(std::uint32_t a, std::uint32_t b, std::uint32_t& fpscr) {
    Value v[2] = {unpack32(a, fpscr), unpack32(b, fpscr)};
    const std::uint32_t bits[2] = {a, b};
    std::uint32_t result = 0;
    if (process_nans(v, bits, 2, fpscr, result)) {
        return result;
    }
    const bool sign = v[0].sign != v[1].sign;
    const bool inf_a = v[0].kind == Kind::kInfinity;
    const bool inf_b = v[1].kind == Kind::kInfinity;
    const bool zero_a = v[0].kind == Kind::kZero;
    const bool zero_b = v[1].kind == Kind::kZero;
    if ((inf_a && inf_b) || (zero_a && zero_b)) {
        return invalid(fpscr);
    }
    if (inf_a || zero_b) {
        if (!inf_a) {
            fpscr |= kFpscrDzc;
        }
        return infinity32(sign);
    }
    if (zero_a || inf_b) {
        return zero32(sign);
    }
    // Both significands normalised to 24 bits: the quotient of (a << 40) / b has 40 or 41 bits.
    for (Value& x : v) {
        const int lz = __builtin_clzll(x.sig) - 40;
        x.sig <<= lz;
        x.exp -= lz;
    }
    const std::uint64_t num = v[0].sig << 40;
    std::uint64_t q = num / v[1].sig;
    if (num % v[1].sig != 0) {
        q |= 1;
    }
    return round32(sign, v[0].exp - v[1].exp - 40, q, fpscr);
}

std::uint32_t sqrt(std::uint32_t a, std::uint32_t& fpscr) {
    Value v = unpack32(a, fpscr);
    if (is_nan(v.kind)) {
        return process_nan(v, a, fpscr);
    }
    if (v.kind == Kind::kZero) {
        return zero32(v.sign);
    }
    if (v.sign) {
        return invalid(fpscr);
    }
    if (v.kind == Kind::kInfinity) {
        return infinity32(false);
    }
    // sig * 2^exp with sig in [2^60, 2^62) and exp even: its root has 31 bits.
    int shift = __builtin_clzll(v.sig) - 2;
    if (((v.exp - shift) & 1) != 0) {
        --shift;
    }
    const std::uint64_t s = v.sig << shift;
    const int exp = v.exp - shift;
    std::uint64_t root = 0;
    std::uint64_t rem = s;
    for (std::uint64_t bit = std::uint64_t{1} << 62; bit != 0; bit >>= 2) {
        if (rem >= root + bit) {
            rem -= root + bit;
            root = (root >> 1) + bit;
        } else {
            root >>= 1;
        }
    }
    if (rem != 0) {
        root |= 1;
    }
    return round32(false, exp / 2, root, fpscr);
}

namespace {

// d + n * m rounded once, with the negations applied to the bit patterns first (so a NaN comes
// back with its sign flipped).
std::uint32_t fused(std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t& fpscr) {
    const Value v[3] = {unpack32(d, fpscr), unpack32(n, fpscr), unpack32(m, fpscr)};
    const std::uint32_t bits[3] = {d, n, m};
    const bool inf1 = v[1].kind == Kind::kInfinity;
    const bool inf2 = v[2].kind == Kind::kInfinity;
    const bool zero1 = v[1].kind == Kind::kZero;
    const bool zero2 = v[2].kind == Kind::kZero;
    const bool zero_times_inf = (inf1 && zero2) || (zero1 && inf2);
    std::uint32_t result = 0;
    if (process_nans(v, bits, 3, fpscr, result)) {
        // A quiet NaN addend does not hide the invalid product.
        if (v[0].kind == Kind::kQuietNan && zero_times_inf) {
            return invalid(fpscr);
        }
        return result;
    }
    const bool sign_p = v[1].sign != v[2].sign;
    const bool inf_p = inf1 || inf2;
    const bool inf_a = v[0].kind == Kind::kInfinity;
    if (zero_times_inf || (inf_a && inf_p && v[0].sign != sign_p)) {
        return invalid(fpscr);
    }
    if (inf_a || inf_p) {
        return infinity32(inf_a ? v[0].sign : sign_p);
    }
    const bool zero_a = v[0].kind == Kind::kZero;
    const bool zero_p = zero1 || zero2;
    if (zero_a && zero_p) {
        return v[0].sign == sign_p ? zero32(sign_p) : cancelled_zero(fpscr);
    }
    if (zero_p) {
        return round32(v[0].sign, v[0].exp, v[0].sig, fpscr);
    }
    const int exp_p = v[1].exp + v[2].exp;
    const std::uint64_t sig_p = v[1].sig * v[2].sig;
    if (zero_a) {
        return round32(sign_p, exp_p, sig_p, fpscr);
    }
    return add_values(v[0].sign, v[0].exp, v[0].sig, sign_p, exp_p, sig_p, fpscr);
}

}  // namespace

std::uint32_t mla(std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t& fpscr) {
    const std::uint32_t product = mul(n, m, fpscr);
    return add(d, product, fpscr);
}
std::uint32_t mls(std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t& fpscr) {
    const std::uint32_t product = mul(n, m, fpscr);
    return add(d, neg(product), fpscr);
}
std::uint32_t nmla(std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t& fpscr) {
    const std::uint32_t product = mul(n, m, fpscr);
    return add(neg(d), neg(product), fpscr);
}
std::uint32_t nmls(std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t& fpscr) {
    const std::uint32_t product = mul(n, m, fpscr);
    return add(neg(d), product, fpscr);
}

std::uint32_t fma(std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t& fpscr) {
    return fused(d, n, m, fpscr);
}
std::uint32_t fms(std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t& fpscr) {
    return fused(d, neg(n), m, fpscr);
}
std::uint32_t fnma(std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t& fpscr) {
    return fused(neg(d), neg(n), m, fpscr);
}
std::uint32_t fnms(std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t& fpscr) {
    return fused(neg(d), n, m, fpscr);
}

void compare(std::uint32_t a, std::uint32_t b, bool signal_quiet_nan, std::uint32_t& fpscr) {
    const Value va = unpack32(a, fpscr);
    const Value vb = unpack32(b, fpscr);
    std::uint32_t nzcv = 0;
    if (is_nan(va.kind) || is_nan(vb.kind)) {
        nzcv = kFpscrC | kFpscrV;
        if (va.kind == Kind::kSignallingNan || vb.kind == Kind::kSignallingNan ||
            signal_quiet_nan) {
            fpscr |= kFpscrIoc;
        }
    } else {
        // Ordered keys: zeros (flushed denormals included) equal, magnitudes otherwise.
        const auto key = [](const Value& v, std::uint32_t bits) {
            const std::int64_t mag = v.kind == Kind::kZero ? 0 : std::int64_t{bits & 0x7FFFFFFFu};
            return v.sign ? -mag : mag;
        };
        const std::int64_t ka = key(va, a);
        const std::int64_t kb = key(vb, b);
        nzcv = ka == kb ? kFpscrZ | kFpscrC : ka < kb ? kFpscrN : kFpscrC;
    }
    fpscr = (fpscr & ~kFpscrNzcvMask) | nzcv;
}

namespace {

// Converts to a `size`-bit integer with `fraction_bits` (FPToFixed): rounded in FPSCR's mode or
// toward zero, saturated with IOC, inexact with IXC.
std::uint32_t to_fixed_rounded(std::uint32_t a, unsigned size, unsigned fraction_bits,
                               bool is_unsigned, bool round_toward_zero, std::uint32_t& fpscr) {
    const Value v = unpack32(a, fpscr);
    const RoundingMode mode = round_toward_zero ? RoundingMode::kTowardZero : mode_of(fpscr);
    if (is_nan(v.kind)) {
        fpscr |= kFpscrIoc;
        return 0;
    }
    // The magnitude's integer part and where the rest lies against one half; at 2^33 or more
    // it is out of every range.
    Split part{0, false, false, false};
    bool huge = v.kind == Kind::kInfinity;
    if (v.kind == Kind::kNonzero) {
        const int e = v.exp + static_cast<int>(fraction_bits);
        huge = e > 32;
        if (!huge) {
            part = e >= 0 ? Split{v.sig << e, false, false, false}
                          : split(v.sig, static_cast<unsigned>(-e));
        }
    }
    const bool inexact = part.inexact;
    const std::uint64_t whole = part.whole + (rounds_up(mode, v.sign, part) ? 1 : 0);
    const std::int64_t value =
        v.sign ? -static_cast<std::int64_t>(whole) : static_cast<std::int64_t>(whole);
    const std::int64_t max =
        is_unsigned ? (std::int64_t{1} << size) - 1 : (std::int64_t{1} << (size - 1)) - 1;
    const std::int64_t min = is_unsigned ? 0 : -(std::int64_t{1} << (size - 1));
    std::int64_t result = value;
    bool overflow = false;
    if (huge) {
        result = v.sign ? min : max;
        overflow = true;
    } else if (value > max || value < min) {
        result = value > max ? max : min;
        overflow = true;
    }
    if (overflow) {
        fpscr |= kFpscrIoc;
    } else if (inexact) {
        fpscr |= kFpscrIxc;
    }
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(result));
}

std::uint32_t from_integer(std::uint64_t magnitude, bool sign, unsigned fraction_bits,
                           std::uint32_t& fpscr) {
    if (magnitude == 0) {
        return 0;
    }
    return round32(sign, -static_cast<int>(fraction_bits), magnitude, fpscr);
}

}  // namespace

std::uint32_t to_s32(std::uint32_t a, bool round_toward_zero, std::uint32_t& fpscr) {
    return to_fixed_rounded(a, 32, 0, false, round_toward_zero, fpscr);
}
std::uint32_t to_u32(std::uint32_t a, bool round_toward_zero, std::uint32_t& fpscr) {
    return to_fixed_rounded(a, 32, 0, true, round_toward_zero, fpscr);
}
std::uint32_t from_s32(std::uint32_t value, std::uint32_t& fpscr) {
    return from_fixed(value, 32, 0, false, fpscr);
}
std::uint32_t from_u32(std::uint32_t value, std::uint32_t& fpscr) {
    return from_fixed(value, 32, 0, true, fpscr);
}

std::uint32_t to_fixed(std::uint32_t a, unsigned size, unsigned fraction_bits, bool is_unsigned,
                       std::uint32_t& fpscr) {
    const std::uint32_t r = to_fixed_rounded(a, size, fraction_bits, is_unsigned, true, fpscr);
    if (size == 16 && !is_unsigned) {
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(r)));
    }
    return size == 16 ? r & 0xFFFFu : r;
}

std::uint32_t from_fixed(std::uint32_t value, unsigned size, unsigned fraction_bits,
                         bool is_unsigned, std::uint32_t& fpscr) {
    if (size == 16) {
        value &= 0xFFFFu;
        if (!is_unsigned && (value & 0x8000u) != 0) {
            value |= 0xFFFF0000u;
        }
    }
    if (is_unsigned || (value >> 31) == 0) {
        return from_integer(value, false, fraction_bits, fpscr);
    }
    return from_integer(0u - value, true, fraction_bits, fpscr);
}

std::uint32_t half_to_single(std::uint16_t h, std::uint32_t& fpscr) {
    const Value v = unpack16(h, fpscr);
    switch (v.kind) {
        case Kind::kQuietNan:
        case Kind::kSignallingNan: {
            if (v.kind == Kind::kSignallingNan) {
                fpscr |= kFpscrIoc;
            }
            if (flag(fpscr, kFpscrDn)) {
                return kDefaultNan;
            }
            // The payload's top bits carried over, quietened.
            return zero32(v.sign) | 0x7FC00000u | (static_cast<std::uint32_t>(h & 0x1FFu) << 13);
        }
        case Kind::kInfinity:
            return infinity32(v.sign);
        case Kind::kZero:
            return zero32(v.sign);
        case Kind::kNonzero:
            break;
    }
    return round32(v.sign, v.exp, v.sig, fpscr);
}

std::uint16_t single_to_half(std::uint32_t a, std::uint32_t& fpscr) {
    const Value v = unpack32(a, fpscr);
    const bool ahp = flag(fpscr, kFpscrAhp);
    const auto sign16 = static_cast<std::uint16_t>(v.sign ? 0x8000u : 0u);
    switch (v.kind) {
        case Kind::kQuietNan:
        case Kind::kSignallingNan:
            if (v.kind == Kind::kSignallingNan || ahp) {
                fpscr |= kFpscrIoc;
            }
            if (ahp) {
                return sign16;
            }
            if (flag(fpscr, kFpscrDn)) {
                return 0x7E00u;
            }
            return static_cast<std::uint16_t>(sign16 | 0x7E00u | ((a >> 13) & 0x1FFu));
        case Kind::kInfinity:
            if (ahp) {
                fpscr |= kFpscrIoc;
                return static_cast<std::uint16_t>(sign16 | 0x7FFFu);
            }
            return static_cast<std::uint16_t>(sign16 | 0x7C00u);
        case Kind::kZero:
            return sign16;
        case Kind::kNonzero:
            break;
    }
    return static_cast<std::uint16_t>(round_pack(v.sign, v.exp, v.sig, kHalf, fpscr));
}

}  // namespace nimbo::isa::vfp
