#include "sim/isa/dsp.h"

namespace nimbo::isa::dsp {
namespace {

constexpr std::int32_t sint(std::uint32_t v) {
    return static_cast<std::int32_t>(v);
}
constexpr std::int32_t lo16(std::uint32_t v) {
    return static_cast<std::int16_t>(v & 0xFFFFu);
}
constexpr std::int32_t hi16(std::uint32_t v) {
    return static_cast<std::int16_t>(v >> 16);
}
constexpr std::uint32_t ulo16(std::uint32_t v) {
    return v & 0xFFFFu;
}
constexpr std::uint32_t uhi16(std::uint32_t v) {
    return v >> 16;
}
constexpr std::int32_t byte_s(std::uint32_t v, unsigned i) {
    return static_cast<std::int8_t>((v >> (8 * i)) & 0xFFu);
}
constexpr std::uint32_t byte_u(std::uint32_t v, unsigned i) {
    return (v >> (8 * i)) & 0xFFu;
}

constexpr std::int32_t half_of(std::uint32_t v, bool top) {
    return top ? hi16(v) : lo16(v);
}

constexpr std::uint32_t ror(std::uint32_t v, unsigned r) {
    r &= 31u;
    return r == 0 ? v : (v >> r) | (v << (32 - r));
}

// `value` saturated to a signed `bits`-wide range (1-32); q when it did not fit.
struct Sat {
    std::int64_t value;
    bool q;
};
constexpr Sat signed_sat(std::int64_t value, unsigned bits) {
    const std::int64_t max = (std::int64_t{1} << (bits - 1)) - 1;
    const std::int64_t min = -(std::int64_t{1} << (bits - 1));
    if (value > max) {
        return {max, true};
    }
    if (value < min) {
        return {min, true};
    }
    return {value, false};
}
constexpr Sat unsigned_sat(std::int64_t value, unsigned bits) {
    const std::int64_t max = (std::int64_t{1} << bits) - 1;
    if (value > max) {
        return {max, true};
    }
    if (value < 0) {
        return {0, true};
    }
    return {value, false};
}

// One lane of a parallel add or subtract: a and b are the lane's operands already taken as signed
// or unsigned; `width` is 8 or 16. Gives the lane's bits and its GE condition.
struct Lane {
    std::uint32_t bits;
    bool ge;
};
constexpr Lane lane(ParallelKind kind, std::int32_t a, std::int32_t b, bool subtract,
                    unsigned width) {
    const std::int32_t r = subtract ? a - b : a + b;
    const std::uint32_t mask = (1u << width) - 1u;
    switch (kind) {
        case ParallelKind::kSigned:
            return {static_cast<std::uint32_t>(r) & mask, r >= 0};
        case ParallelKind::kUnsigned:
            return {static_cast<std::uint32_t>(r) & mask,
                    subtract ? r >= 0 : r >= static_cast<std::int32_t>(1u << width)};
        case ParallelKind::kSignedSaturating:
            return {static_cast<std::uint32_t>(signed_sat(r, width).value) & mask, false};
        case ParallelKind::kUnsignedSaturating:
            return {static_cast<std::uint32_t>(unsigned_sat(r, width).value) & mask, false};
        case ParallelKind::kSignedHalving:
        case ParallelKind::kUnsignedHalving:
            // The sum of two lanes needs width + 1 bits; an arithmetic shift halves it exactly.
            return {static_cast<std::uint32_t>(r >> 1) & mask, false};
    }
    return {0, false};
}

constexpr bool is_signed(ParallelKind kind) {
    return kind == ParallelKind::kSigned || kind == ParallelKind::kSignedSaturating ||
           kind == ParallelKind::kSignedHalving;
}

GeResult parallel16(ParallelKind kind, std::uint32_t n, std::uint32_t m, bool swap_m, bool sub_lo,
                    bool sub_hi) {
    const bool s = is_signed(kind);
    const std::uint32_t mm = swap_m ? ror(m, 16) : m;
    const auto half = [s](std::uint32_t v, bool top) {
        return s ? half_of(v, top) : static_cast<std::int32_t>(top ? uhi16(v) : ulo16(v));
    };
    const Lane lo = lane(kind, half(n, false), half(mm, false), sub_lo, 16);
    const Lane hi = lane(kind, half(n, true), half(mm, true), sub_hi, 16);
    return {(hi.bits << 16) | lo.bits, (lo.ge ? 0x3u : 0u) | (hi.ge ? 0xCu : 0u)};
}

GeResult parallel8(ParallelKind kind, std::uint32_t n, std::uint32_t m, bool subtract) {
    const bool s = is_signed(kind);
    GeResult out{0, 0};
    for (unsigned i = 0; i < 4; ++i) {
        const std::int32_t a = s ? byte_s(n, i) : static_cast<std::int32_t>(byte_u(n, i));
        const std::int32_t b = s ? byte_s(m, i) : static_cast<std::int32_t>(byte_u(m, i));
        const Lane l = lane(kind, a, b, subtract, 8);
        out.value |= l.bits << (8 * i);
        out.ge |= (l.ge ? 1u : 0u) << i;
    }
    return out;
}

QResult from_sat(Sat s) {
    return {static_cast<std::uint32_t>(s.value), s.q};
}

// The two products of the dual multiplies.
struct Products {
    std::int64_t p1;
    std::int64_t p2;
};
Products dual(std::uint32_t n, std::uint32_t m, bool exchange) {
    const std::uint32_t mm = exchange ? ror(m, 16) : m;
    return {std::int64_t{lo16(n)} * lo16(mm), std::int64_t{hi16(n)} * hi16(mm)};
}

QResult wrap32(std::int64_t r) {
    const auto v = static_cast<std::uint32_t>(static_cast<std::uint64_t>(r));
    return {v, r != sint(v)};
}

}  // namespace

GeResult parallel(ParallelOp op, ParallelKind kind, std::uint32_t n, std::uint32_t m) {
    switch (op) {
        case ParallelOp::kAdd16:
            return parallel16(kind, n, m, false, false, false);
        case ParallelOp::kAsx:
            return parallel16(kind, n, m, true, true, false);
        case ParallelOp::kSax:
            return parallel16(kind, n, m, true, false, true);
        case ParallelOp::kSub16:
            return parallel16(kind, n, m, false, true, true);
        case ParallelOp::kAdd8:
            return parallel8(kind, n, m, false);
        case ParallelOp::kSub8:
            return parallel8(kind, n, m, true);
    }
    return {0, 0};
}

QResult qadd(std::uint32_t m, std::uint32_t n) {
    return from_sat(signed_sat(std::int64_t{sint(m)} + sint(n), 32));
}
QResult qsub(std::uint32_t m, std::uint32_t n) {
    return from_sat(signed_sat(std::int64_t{sint(m)} - sint(n), 32));
}
namespace {
// m +/- sat(2n), saturated again; Q if either step saturated.
QResult doubled_sum(std::uint32_t m, std::uint32_t n, bool subtract) {
    const Sat doubled = signed_sat(2 * std::int64_t{sint(n)}, 32);
    const Sat r = signed_sat(subtract ? sint(m) - doubled.value : sint(m) + doubled.value, 32);
    return {static_cast<std::uint32_t>(r.value), doubled.q || r.q};
}
}  // namespace

QResult qdadd(std::uint32_t m, std::uint32_t n) {
    return doubled_sum(m, n, false);
}
QResult qdsub(std::uint32_t m, std::uint32_t n) {
    return doubled_sum(m, n, true);
}

QResult ssat(std::uint32_t operand, unsigned bits) {
    return from_sat(signed_sat(sint(operand), bits));
}
QResult usat(std::uint32_t operand, unsigned bits) {
    return from_sat(unsigned_sat(sint(operand), bits));
}
QResult ssat16(std::uint32_t operand, unsigned bits) {
    const Sat lo = signed_sat(lo16(operand), bits);
    const Sat hi = signed_sat(hi16(operand), bits);
    return {(static_cast<std::uint32_t>(hi.value) << 16) |
                (static_cast<std::uint32_t>(lo.value) & 0xFFFFu),
            lo.q || hi.q};
}
QResult usat16(std::uint32_t operand, unsigned bits) {
    const Sat lo = unsigned_sat(lo16(operand), bits);
    const Sat hi = unsigned_sat(hi16(operand), bits);
    return {(static_cast<std::uint32_t>(hi.value) << 16) | static_cast<std::uint32_t>(lo.value),
            lo.q || hi.q};
}

std::uint32_t sel(std::uint32_t ge, std::uint32_t n, std::uint32_t m) {
    std::uint32_t mask = 0;
    for (unsigned i = 0; i < 4; ++i) {
        if ((ge >> i) & 1u) {
            mask |= 0xFFu << (8 * i);
        }
    }
    return (n & mask) | (m & ~mask);
}

std::uint32_t usad8(std::uint32_t n, std::uint32_t m) {
    return usada8(n, m, 0);
}
std::uint32_t usada8(std::uint32_t n, std::uint32_t m, std::uint32_t a) {
    std::uint32_t sum = a;
    for (unsigned i = 0; i < 4; ++i) {
        const std::uint32_t x = byte_u(n, i);
        const std::uint32_t y = byte_u(m, i);
        sum += x > y ? x - y : y - x;
    }
    return sum;
}

std::uint32_t smulxy(std::uint32_t n, std::uint32_t m, bool n_top, bool m_top) {
    return static_cast<std::uint32_t>(half_of(n, n_top) * half_of(m, m_top));
}
QResult smlaxy(std::uint32_t n, std::uint32_t m, std::uint32_t a, bool n_top, bool m_top) {
    return wrap32(std::int64_t{half_of(n, n_top)} * half_of(m, m_top) + sint(a));
}
std::uint64_t smlalxy(std::uint32_t n, std::uint32_t m, std::uint64_t acc, bool n_top, bool m_top) {
    return acc + static_cast<std::uint64_t>(std::int64_t{half_of(n, n_top)} * half_of(m, m_top));
}
std::uint32_t smulwy(std::uint32_t n, std::uint32_t m, bool m_top) {
    const std::int64_t product = std::int64_t{sint(n)} * half_of(m, m_top);
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(product >> 16));
}
QResult smlawy(std::uint32_t n, std::uint32_t m, std::uint32_t a, bool m_top) {
    const std::int64_t r =
        std::int64_t{sint(n)} * half_of(m, m_top) + std::int64_t{sint(a)} * 65536;
    return wrap32(r >> 16);
}

QResult smuad(std::uint32_t n, std::uint32_t m, bool exchange) {
    const Products p = dual(n, m, exchange);
    return wrap32(p.p1 + p.p2);
}
std::uint32_t smusd(std::uint32_t n, std::uint32_t m, bool exchange) {
    const Products p = dual(n, m, exchange);
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(p.p1 - p.p2));
}
QResult smlad(std::uint32_t n, std::uint32_t m, std::uint32_t a, bool exchange) {
    const Products p = dual(n, m, exchange);
    return wrap32(p.p1 + p.p2 + sint(a));
}
QResult smlsd(std::uint32_t n, std::uint32_t m, std::uint32_t a, bool exchange) {
    const Products p = dual(n, m, exchange);
    return wrap32(p.p1 - p.p2 + sint(a));
}
std::uint64_t smlald(std::uint32_t n, std::uint32_t m, std::uint64_t acc, bool exchange) {
    const Products p = dual(n, m, exchange);
    return acc + static_cast<std::uint64_t>(p.p1 + p.p2);
}
std::uint64_t smlsld(std::uint32_t n, std::uint32_t m, std::uint64_t acc, bool exchange) {
    const Products p = dual(n, m, exchange);
    return acc + static_cast<std::uint64_t>(p.p1 - p.p2);
}

namespace {
std::uint32_t top_word(std::uint64_t r, bool round) {
    return static_cast<std::uint32_t>((r + (round ? 0x80000000u : 0u)) >> 32);
}
std::uint64_t product64(std::uint32_t n, std::uint32_t m) {
    return static_cast<std::uint64_t>(std::int64_t{sint(n)} * sint(m));
}
}  // namespace

std::uint32_t smmul(std::uint32_t n, std::uint32_t m, bool round) {
    return top_word(product64(n, m), round);
}
// Computed modulo 2^64: bits 63:32 of the exact sum are those of its 64-bit wrap.
std::uint32_t smmla(std::uint32_t n, std::uint32_t m, std::uint32_t a, bool round) {
    return top_word((std::uint64_t{a} << 32) + product64(n, m), round);
}
std::uint32_t smmls(std::uint32_t n, std::uint32_t m, std::uint32_t a, bool round) {
    return top_word((std::uint64_t{a} << 32) - product64(n, m), round);
}

std::uint64_t umaal(std::uint32_t n, std::uint32_t m, std::uint32_t lo, std::uint32_t hi) {
    return std::uint64_t{n} * m + lo + hi;
}

std::uint32_t pkhbt(std::uint32_t n, std::uint32_t m, unsigned lsl) {
    return (n & 0xFFFFu) | ((m << (lsl & 31u)) & 0xFFFF0000u);
}
std::uint32_t pkhtb(std::uint32_t n, std::uint32_t m, unsigned asr) {
    const std::int64_t shifted = std::int64_t{sint(m)} >> (asr > 32 ? 32 : asr);
    return (n & 0xFFFF0000u) | (static_cast<std::uint32_t>(shifted) & 0xFFFFu);
}

namespace {
std::uint32_t b16(std::uint32_t m, unsigned rotation, bool sign) {
    const std::uint32_t r = ror(m, rotation);
    const std::uint32_t lo =
        sign ? static_cast<std::uint32_t>(byte_s(r, 0)) & 0xFFFFu : byte_u(r, 0);
    const std::uint32_t hi =
        sign ? static_cast<std::uint32_t>(byte_s(r, 2)) & 0xFFFFu : byte_u(r, 2);
    return (hi << 16) | lo;
}
// Halfword-wise addition, each half wrapping on its own.
std::uint32_t add16x2(std::uint32_t a, std::uint32_t b) {
    return (((a >> 16) + (b >> 16)) << 16) | ((a + b) & 0xFFFFu);
}
}  // namespace

std::uint32_t sxtb16(std::uint32_t m, unsigned rotation) {
    return b16(m, rotation, true);
}
std::uint32_t uxtb16(std::uint32_t m, unsigned rotation) {
    return b16(m, rotation, false);
}
std::uint32_t sxtab16(std::uint32_t n, std::uint32_t m, unsigned rotation) {
    return add16x2(n, b16(m, rotation, true));
}
std::uint32_t uxtab16(std::uint32_t n, std::uint32_t m, unsigned rotation) {
    return add16x2(n, b16(m, rotation, false));
}
std::uint32_t sxtab(std::uint32_t n, std::uint32_t m, unsigned rotation) {
    return n + static_cast<std::uint32_t>(byte_s(ror(m, rotation), 0));
}
std::uint32_t sxtah(std::uint32_t n, std::uint32_t m, unsigned rotation) {
    return n + static_cast<std::uint32_t>(lo16(ror(m, rotation)));
}
std::uint32_t uxtab(std::uint32_t n, std::uint32_t m, unsigned rotation) {
    return n + byte_u(ror(m, rotation), 0);
}
std::uint32_t uxtah(std::uint32_t n, std::uint32_t m, unsigned rotation) {
    return n + ulo16(ror(m, rotation));
}

}  // namespace nimbo::isa::dsp
