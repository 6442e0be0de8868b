#include "tests/model/isa/generator.h"

#include <algorithm>
#include <bit>
#include <random>
#include <array>

#include "tests/model/isa/lockstep.h"

namespace nimbo::isa::test {
namespace {

constexpr std::uint32_t kDst[] = {0, 1, 2, 3, 4, 8, 11, 12, 14};
constexpr std::uint32_t kDstLow[] = {0, 1, 2, 3, 4};
constexpr std::uint32_t kSrc[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14};
constexpr std::uint32_t kSrcLow[] = {0, 1, 2, 3, 4, 5, 6, 7};
constexpr std::uint32_t kBaseLow[] = {6, 7};
constexpr std::uint32_t kBase[] = {6, 7, 9, 10, 13};
constexpr std::uint32_t kIndex = 5;

// Values at the edges of the flags and of the shifts.
constexpr std::uint32_t kEdges[] = {0,          1,          2,          31,         32,
                                    33,         255,        256,        0x7FFF,     0x8000,
                                    0xFFFF,     0x10000,    0x7FFFFFFF, 0x80000000, 0x80000001,
                                    0xFFFFFFFF, 0xFFFFFFFE, 0xFFFF8000, 0x00FF00FF, 0xAAAAAAAA};

enum class Branch : std::uint8_t { kNone, kB16, kBcond16, kCbz, kB32, kBcond32, kBl };

struct Item {
    std::uint16_t hw[2] = {0, 0};
    unsigned size = 2;
    Branch branch = Branch::kNone;
    unsigned target = 0;  // index of the instruction a branch goes to
    std::string name;
};

class Gen {
  public:
    explicit Gen(const Choice& next) : next_(next) {}

    std::uint32_t pick(std::uint32_t n) { return next_() % n; }
    bool coin() { return pick(2) != 0; }
    template <std::size_t N>
    std::uint32_t of(const std::uint32_t (&a)[N]) {
        return a[pick(N)];
    }
    std::uint32_t value() { return coin() ? of(kEdges) : next_(); }
    // A register of `set` other than `avoid`, without retrying (the fuzzer's choices may repeat
    // forever).
    template <std::size_t N>
    std::uint32_t other(const std::uint32_t (&set)[N], std::uint32_t avoid) {
        const std::uint32_t r = set[pick(N)];
        return r != avoid ? r : set[(std::find(set, set + N, r) - set + 1) % N];
    }
    std::uint32_t amount5() {
        constexpr std::uint32_t kAmounts[] = {0, 1, 2, 15, 16, 30, 31};
        return coin() ? of(kAmounts) : pick(32);
    }

    void t16(std::uint32_t hw) {
        item_->hw[0] = static_cast<std::uint16_t>(hw);
        item_->size = 2;
    }
    void t32(std::uint32_t hw1, std::uint32_t hw2) {
        item_->hw[0] = static_cast<std::uint16_t>(hw1);
        item_->hw[1] = static_cast<std::uint16_t>(hw2);
        item_->size = 4;
    }
    void branch(Branch kind) { item_->branch = kind; }

    // A modified immediate (i:imm3:imm8) that expands.
    std::uint32_t modified_imm() {
        std::uint32_t imm12 = pick(4096);
        if ((imm12 >> 10) == 0 && ((imm12 >> 8) & 3) != 0 && (imm12 & 0xFF) == 0) {
            imm12 |= 1;
        }
        return imm12;
    }
    static std::uint32_t imm12_fields(std::uint32_t imm12) {
        return (imm12 >> 11) << 26 | ((imm12 >> 8) & 7) << 12 | (imm12 & 0xFF);
    }

    Item* item_ = nullptr;
    bool in_it = false;
    std::uint32_t pair = 0;  // a second instruction that belongs to the item (hw1 << 16 | hw2)

  private:
    const Choice& next_;
};

using Make = void (*)(Gen&);

// --- 16-bit classes ------------------------------------------------------------------------

void shift_imm16(Gen& g) {
    const std::uint32_t op = g.pick(3);
    std::uint32_t imm5 = g.amount5();
    if (op == 0 && imm5 == 0 && g.in_it) {
        imm5 = 1;  // MOVS Rd, Rm: not inside an IT block
    }
    g.t16(op << 11 | imm5 << 6 | g.of(kSrcLow) << 3 | g.of(kDstLow));
}

void add_sub16(Gen& g) {
    g.t16(0x1800 | g.pick(4) << 9 | g.pick(8) << 6 | g.of(kSrcLow) << 3 | g.of(kDstLow));
}

void imm8_16(Gen& g) {
    const std::uint32_t op = g.pick(4);
    const std::uint32_t rdn = op == 1 ? g.of(kSrcLow) : g.of(kDstLow);
    g.t16(0x2000 | op << 11 | rdn << 8 | (g.coin() ? g.pick(256) : 255 * g.pick(2)));
}

void data_processing16(Gen& g) {
    const std::uint32_t op = g.pick(16);
    const bool test = op == 8 || op == 10 || op == 11;
    g.t16(0x4000 | op << 6 | g.of(kSrcLow) << 3 | (test ? g.of(kSrcLow) : g.of(kDstLow)));
}

void high_registers16(Gen& g) {
    const std::uint32_t op = g.pick(3);
    std::uint32_t rd = g.of(kDst);
    std::uint32_t rm = g.of(kSrc);
    if (op == 1) {  // CMP: not both low
        rd = g.of(kSrc);
        if (rd < 8 && rm < 8) {
            rm = 8 + g.pick(5);
        }
    }
    g.t16(0x4400 | op << 8 | (rd >> 3) << 7 | rm << 3 | (rd & 7));
}

void load_store_reg16(Gen& g) {
    const std::uint32_t opb = g.pick(8);
    const std::uint32_t rt = opb >= 3 ? g.of(kDstLow) : g.of(kSrcLow);
    g.t16(0x5000 | opb << 9 | kIndex << 6 | g.of(kBaseLow) << 3 | rt);
}

void load_store_imm16(Gen& g) {
    constexpr std::uint32_t kOps[] = {0x6000, 0x6800, 0x7000, 0x7800, 0x8000, 0x8800};
    const std::uint32_t op = g.of(kOps);
    const bool is_load = (op & 0x0800) != 0;
    g.t16(op | g.pick(32) << 6 | g.of(kBaseLow) << 3 | (is_load ? g.of(kDstLow) : g.of(kSrcLow)));
}

void load_store_sp16(Gen& g) {
    const bool is_load = g.coin();
    g.t16((is_load ? 0x9800 : 0x9000) | (is_load ? g.of(kDstLow) : g.of(kSrcLow)) << 8 |
          g.pick(256));
}

void load_literal16(Gen& g) {
    g.t16(0x4800 | g.of(kDstLow) << 8 | g.pick(256));
}

void adr_add_sp16(Gen& g) {
    g.t16((g.coin() ? 0xA000 : 0xA800) | g.of(kDstLow) << 8 | g.pick(256));
}

void adjust_sp16(Gen& g) {
    g.t16((g.coin() ? 0xB000 : 0xB080) | g.pick(9));
}

void extend16(Gen& g) {
    g.t16(0xB200 | g.pick(4) << 6 | g.of(kSrcLow) << 3 | g.of(kDstLow));
}

void reverse16(Gen& g) {
    constexpr std::uint32_t kOps[] = {0, 1, 3};
    g.t16(0xBA00 | g.of(kOps) << 6 | g.of(kSrcLow) << 3 | g.of(kDstLow));
}

std::uint32_t low_list(Gen& g) {
    const std::uint32_t list = g.pick(32);
    return list == 0 ? 1u << g.pick(5) : list;
}

void push_pop16(Gen& g) {
    if (g.coin()) {
        g.t16(0xB400 | g.pick(2) << 8 | low_list(g));
    } else {
        g.t16(0xBC00 | low_list(g));
    }
}

void multiple16(Gen& g) {
    g.t16((g.coin() ? 0xC000 : 0xC800) | g.of(kBaseLow) << 8 | low_list(g));
}

void nop16(Gen& g) {
    g.t16(0xBF00);
}

void bcond16(Gen& g) {
    g.t16(0xD000 | g.pick(14) << 8);
    g.branch(Branch::kBcond16);
}

void b16(Gen& g) {
    g.t16(0xE000);
    g.branch(Branch::kB16);
}

void cbz16(Gen& g) {
    g.t16(0xB100 | g.pick(2) << 11 | g.of(kSrcLow));
    g.branch(Branch::kCbz);
}

// --- 32-bit classes ------------------------------------------------------------------------

constexpr std::uint32_t kDpOps[] = {0, 1, 2, 3, 4, 8, 10, 11, 13, 14};

// Rd, S and Rn of a data-processing op, valid for the op (tests, moves).
void dp_fields(Gen& g, std::uint32_t op, std::uint32_t& s, std::uint32_t& rn, std::uint32_t& rd) {
    s = g.pick(2);
    rn = g.of(kSrc);
    rd = g.of(kDst);
    const bool has_test = op == 0 || op == 4 || op == 8 || op == 13;
    if (has_test && g.pick(4) == 0) {
        s = 1;
        rd = 15;
    }
    if ((op == 2 || op == 3) && g.coin()) {
        rn = 15;  // MOV, MVN
    }
}

void dp_modified_imm(Gen& g) {
    const std::uint32_t op = g.of(kDpOps);
    std::uint32_t s = 0, rn = 0, rd = 0;
    dp_fields(g, op, s, rn, rd);
    const std::uint32_t fields = Gen::imm12_fields(g.modified_imm());
    g.t32(0xF000 | (fields >> 16) | op << 5 | s << 4 | rn, (fields & 0xFFFF) | rd << 8);
}

void dp_shifted_reg(Gen& g) {
    const std::uint32_t imm5 = g.amount5();
    if (g.pick(8) == 0) {  // PKHBT, PKHTB
        const std::uint32_t tb = g.pick(2);
        g.t32(0xEAC0 | g.of(kSrc),
              (imm5 >> 2) << 12 | g.of(kDst) << 8 | (imm5 & 3) << 6 | tb << 5 | g.of(kSrc));
        return;
    }
    const std::uint32_t op = g.of(kDpOps);
    std::uint32_t s = 0, rn = 0, rd = 0;
    dp_fields(g, op, s, rn, rd);
    g.t32(0xEA00 | op << 5 | s << 4 | rn,
          (imm5 >> 2) << 12 | rd << 8 | (imm5 & 3) << 6 | g.pick(4) << 4 | g.of(kSrc));
}

void plain_imm(Gen& g) {
    const std::uint32_t rd = g.of(kDst);
    const std::uint32_t rn = g.of(kSrc);
    const std::uint32_t imm12 = g.pick(4096);
    const std::uint32_t f = Gen::imm12_fields(imm12);
    const std::uint32_t lsb = g.pick(32);
    const std::uint32_t lsb_fields = (lsb >> 2) << 12 | (lsb & 3) << 6;
    switch (g.pick(9)) {
        case 0:  // ADDW, SUBW, ADR
            g.t32(0xF200 | (f >> 16) | g.pick(2) * 0xA0 | (g.pick(4) == 0 ? 15 : rn),
                  (f & 0xFFFF) | rd << 8);
            break;
        case 1:  // MOVW, MOVT
            g.t32(0xF240 | (f >> 16) | g.pick(2) * 0x80 | g.pick(16), (f & 0xFFFF) | rd << 8);
            break;
        case 2:
        case 3: {  // SSAT, USAT (shifted), SSAT16, USAT16
            const std::uint32_t op = g.coin() ? 0x300 : 0x380;  // signed, unsigned
            const std::uint32_t sh = g.pick(2);
            std::uint32_t fields = lsb_fields;
            std::uint32_t sat = g.pick(32);
            if (sh != 0 && g.coin()) {
                fields = 0;
                sat = g.pick(16);
            } else if (sh != 0 && lsb == 0) {
                fields = 1 << 6;
            }
            g.t32(0xF300 | (op & 0x80) | sh << 5 | rn, fields | rd << 8 | sat);
            break;
        }
        case 4:
        case 5: {  // SBFX, UBFX
            const std::uint32_t width = 1 + g.pick(32 - lsb);
            g.t32(g.coin() ? 0xF340 | rn : 0xF3C0 | rn, lsb_fields | rd << 8 | (width - 1));
            break;
        }
        default: {  // BFI, BFC
            const std::uint32_t msb = lsb + g.pick(32 - lsb);
            g.t32(0xF360 | (g.pick(4) == 0 ? 15 : rn), lsb_fields | rd << 8 | msb);
            break;
        }
    }
}

void shift_reg32(Gen& g) {
    g.t32(0xFA00 | g.pick(4) << 5 | g.pick(2) << 4 | g.of(kSrc),
          0xF000 | g.of(kDst) << 8 | g.of(kSrc));
}

void extend32(Gen& g) {
    g.t32(0xFA00 | g.pick(6) << 4 | (g.coin() ? 15 : g.of(kSrc)),
          0xF080 | g.of(kDst) << 8 | g.pick(4) << 4 | g.of(kSrc));
}

void reverse32(Gen& g) {
    const std::uint32_t rm = g.of(kSrc);
    if (g.pick(5) == 0) {
        g.t32(0xFAB0 | rm, 0xF080 | g.of(kDst) << 8 | rm);
    } else {
        g.t32(0xFA90 | rm, 0xF080 | g.of(kDst) << 8 | g.pick(4) << 4 | rm);
    }
}

void multiply32(Gen& g) {
    const std::uint32_t kind = g.pick(3);
    const std::uint32_t ra = kind == 0 ? 15 : g.of(kSrc);
    g.t32(0xFB00 | g.of(kSrc), ra << 12 | g.of(kDst) << 8 | (kind == 2 ? 0x10 : 0) | g.of(kSrc));
}

void long_multiply(Gen& g) {
    constexpr std::uint32_t kOps[][2] = {{0, 0}, {2, 0}, {4, 0}, {6, 0}, {6, 6}, {1, 15}, {3, 15}};
    const auto& op = kOps[g.pick(7)];
    const std::uint32_t rn = g.of(kSrc);
    const std::uint32_t rm = g.of(kSrc);
    if (op[1] == 15) {
        g.t32(0xFB80 | op[0] << 4 | rn, 0xF0F0 | g.of(kDst) << 8 | rm);
        return;
    }
    const std::uint32_t lo = g.of(kDst);
    const std::uint32_t hi = g.other(kDst, lo);
    g.t32(0xFB80 | op[0] << 4 | rn, lo << 12 | hi << 8 | op[1] << 4 | rm);
}

void load_store32(Gen& g) {
    // size, L, S: STRB STRH STR LDRB LDRH LDR LDRSB LDRSH
    constexpr std::uint32_t kKinds[][3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {0, 1, 0},
                                           {1, 1, 0}, {2, 1, 0}, {0, 1, 1}, {1, 1, 1}};
    const auto& k = kKinds[g.pick(8)];
    const std::uint32_t rn = g.of(kBase);
    std::uint32_t rt = k[1] != 0 ? g.of(kDst) : g.of(kSrc);
    if (rt == rn) {
        rt = 0;  // written back, the base may not be Rt
    }
    const std::uint32_t hw1 = 0xF800 | k[2] << 8 | k[0] << 5 | k[1] << 4 | rn;
    switch (g.pick(4)) {
        case 0:  // imm12
            g.t32(hw1 | 0x80, rt << 12 | g.pick(4096));
            break;
        case 1: {  // imm8 with writeback: words only, to keep the base aligned
            const std::uint32_t p = g.pick(2);
            g.t32(hw1, rt << 12 | 0x800 | p << 10 | g.pick(2) << 9 | 0x100 | (g.pick(64) * 4));
            break;
        }
        case 2:  // imm8 offset (negative) or unprivileged (positive)
            g.t32(hw1, rt << 12 | 0xC00 | g.pick(2) << 9 | g.pick(256));
            break;
        default:  // register
            g.t32(hw1, rt << 12 | g.pick(4) << 4 | kIndex);
            break;
    }
}

void load_literal32(Gen& g) {
    constexpr std::uint32_t kOps[] = {0xF8DF, 0xF89F, 0xF8BF, 0xF99F, 0xF9BF};
    g.t32(g.of(kOps), g.of(kDst) << 12 | g.pick(2048));
}

void dual32(Gen& g) {
    const std::uint32_t is_load = g.pick(2);
    std::uint32_t p = g.pick(2);
    const std::uint32_t w = p == 0 ? 1 : g.pick(2);
    const std::uint32_t rn = g.of(kBase);
    const std::uint32_t rt = is_load != 0 ? g.of(kDst) : g.of(kDstLow);
    const std::uint32_t rt2 = is_load != 0 ? g.other(kDst, rt) : g.of(kDstLow);
    g.t32(0xE840 | p << 8 | g.pick(2) << 7 | w << 5 | is_load << 4 | rn,
          rt << 12 | rt2 << 8 | g.pick(64));
}

void multiple32(Gen& g) {
    const std::uint32_t is_load = g.pick(2);
    const std::uint32_t rn = g.coin() ? 9 : 10;
    const std::uint32_t first = g.of(kDst);
    std::uint32_t list = 1u << first | 1u << g.other(kDst, first);
    list |= g.coin() ? 1u << g.of(kDst) : 0;
    const std::uint32_t op = g.coin() ? 0xE880 : 0xE900;  // IA, DB
    g.t32(op | g.pick(2) << 5 | is_load << 4 | rn, list);
}

void exclusive_pair(Gen& g) {
    // LDREX{,B,H} and then STREX{,B,H} at the same address, as one item of two instructions.
    const std::uint32_t rn = g.of(kBase);
    const std::uint32_t rt = g.of(kDst);
    const std::uint32_t rt2 = g.of(kSrc);
    const std::uint32_t rd = g.other(kDst, rt2);
    const std::uint32_t kind = g.pick(3);
    if (kind == 0) {
        const std::uint32_t imm8 = g.pick(64);
        g.t32(0xE850 | rn, rt << 12 | 0xF00 | imm8);
        g.pair = (0xE840 | rn) << 16 | rt2 << 12 | rd << 8 | imm8;
    } else {
        const std::uint32_t op3 = kind == 1 ? 0x4 : 0x5;
        g.t32(0xE8D0 | rn, rt << 12 | 0xF0F | op3 << 4);
        g.pair = (0xE8C0 | rn) << 16 | rt2 << 12 | 0xF00 | op3 << 4 | rd;
    }
}

void b32(Gen& g) {
    const std::uint32_t kind = g.pick(3);
    if (kind == 0) {
        g.t32(0xF000, 0x9000);
        g.branch(Branch::kB32);
    } else if (kind == 1) {
        g.t32(0xF000, 0xD000);
        g.branch(Branch::kBl);
    } else {
        g.t32(0xF000 | g.pick(14) << 6, 0x8000);
        g.branch(Branch::kBcond32);
    }
}

void status(Gen& g) {
    constexpr std::uint32_t kSysm[] = {0, 1, 2, 3, 5, 6, 7, 8, 16, 17, 19, 20};
    if (g.coin()) {
        g.t32(0xF3EF, 0x8000 | g.of(kDst) << 8 | g.of(kSysm));
    } else {
        g.t32(0xF380 | g.of(kSrc), 0x8000 | (1 + g.pick(3)) << 10);
    }
}

void barrier(Gen& g) {
    constexpr std::uint32_t kOps[] = {0x8F2F, 0x8F4F, 0x8F5F, 0x8F6F};
    if (g.pick(5) == 0) {
        g.t32(0xF3AF, 0x8000);  // NOP.W
    } else {
        g.t32(0xF3BF, g.of(kOps));
    }
}

// --- the DSP extension ----------------------------------------------------------------------

void parallel32(Gen& g) {
    constexpr std::uint32_t kOps[] = {0, 1, 2, 4, 5, 6};
    g.t32(0xFA80 | g.of(kOps) << 4 | g.of(kSrc),
          0xF000 | g.of(kDst) << 8 | g.pick(2) << 6 | g.pick(3) << 4 | g.of(kSrc));
}

void saturating32(Gen& g) {
    if (g.pick(5) == 0) {
        g.t32(0xFAA0 | g.of(kSrc), 0xF080 | g.of(kDst) << 8 | g.of(kSrc));  // SEL
    } else {
        g.t32(0xFA80 | g.of(kSrc), 0xF080 | g.of(kDst) << 8 | g.pick(4) << 4 | g.of(kSrc));
    }
}

void dsp_multiply(Gen& g) {
    const std::uint32_t op1 = 1 + g.pick(7);
    std::uint32_t op2 = op1 == 1 ? g.pick(4) : g.pick(2);
    std::uint32_t ra = g.coin() ? 15 : g.of(kSrc);
    if (op1 == 6) {
        ra = g.of(kSrc);
    } else if (op1 == 7) {
        op2 = 0;
    }
    g.t32(0xFB00 | op1 << 4 | g.of(kSrc), ra << 12 | g.of(kDst) << 8 | op2 << 4 | g.of(kSrc));
}

void dsp_long_multiply(Gen& g) {
    const std::uint32_t kind = g.pick(3);
    const std::uint32_t op1 = kind == 2 ? 5 : 4;
    const std::uint32_t op2 = kind == 0 ? 8 | g.pick(4) : 0xC | g.pick(2);
    const std::uint32_t lo = g.of(kDst);
    const std::uint32_t hi = g.other(kDst, lo);
    g.t32(0xFB80 | op1 << 4 | g.of(kSrc), lo << 12 | hi << 8 | op2 << 4 | g.of(kSrc));
}

// --- FPv4-SP ---------------------------------------------------------------------------------

// An S register as the Vx field and its extra bit (Vd:D, Vn:N, Vm:M).
std::uint32_t vfield(std::uint32_t s) {
    return s >> 1;
}
std::uint32_t vbit(std::uint32_t s) {
    return s & 1;
}

// A data-processing instruction: hw1 bits 7, 5, 4 from opc1; Sd, Sn, Sm; op in hw2 bit 6.
void fp_dp(Gen& g, std::uint32_t opc1, std::uint32_t op, std::uint32_t sd, std::uint32_t sn,
           std::uint32_t sm) {
    g.t32(0xEE00 | (opc1 >> 2) << 7 | vbit(sd) << 6 | (opc1 & 3) << 4 | vfield(sn),
          vfield(sd) << 12 | 0xA00 | vbit(sn) << 7 | op << 6 | vbit(sm) << 5 | vfield(sm));
}

void fp_arith(Gen& g) {
    // VMLA VMLS VNMLS VNMLA VMUL VNMUL VADD VSUB VDIV VFNMS VFNMA VFMA VFMS
    constexpr std::uint32_t kOps[][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}, {3, 0},
                                         {3, 1}, {4, 0}, {5, 0}, {5, 1}, {6, 0}, {6, 1}};
    const auto& op = kOps[g.pick(13)];
    fp_dp(g, op[0], op[1], g.pick(32), g.pick(32), g.pick(32));
}

void fp_unary(Gen& g) {
    const std::uint32_t sd = g.pick(32);
    const std::uint32_t sm = g.pick(32);
    switch (g.pick(5)) {
        case 0: {  // VMOV immediate
            const std::uint32_t imm8 = g.pick(256);
            g.t32(0xEEB0 | vbit(sd) << 6 | imm8 >> 4, vfield(sd) << 12 | 0xA00 | (imm8 & 0xF));
            break;
        }
        default: {  // VMOV VABS VNEG VSQRT
            const std::uint32_t kind = g.pick(4);
            const std::uint32_t hw2 =
                vfield(sd) << 12 | 0xA40 | (kind & 1) << 7 | vbit(sm) << 5 | vfield(sm);
            g.t32(0xEEB0 | vbit(sd) << 6 | kind >> 1, hw2);
            break;
        }
    }
}

void fp_compare(Gen& g) {
    const std::uint32_t sd = g.pick(32);
    const std::uint32_t e = g.pick(2);
    if (g.coin()) {
        const std::uint32_t sm = g.pick(32);
        g.t32(0xEEB4 | vbit(sd) << 6,
              vfield(sd) << 12 | 0xA40 | e << 7 | vbit(sm) << 5 | vfield(sm));
    } else {
        g.t32(0xEEB5 | vbit(sd) << 6, vfield(sd) << 12 | 0xA40 | e << 7);
    }
}

void fp_convert(Gen& g) {
    const std::uint32_t sd = g.pick(32);
    const std::uint32_t sm = g.pick(32);
    const std::uint32_t op = g.pick(2);
    const std::uint32_t tail = vfield(sd) << 12 | 0xA40 | op << 7 | vbit(sm) << 5 | vfield(sm);
    switch (g.pick(4)) {
        case 0:
            g.t32(0xEEB8 | vbit(sd) << 6, tail);
            break;  // from integer
        case 1:
            g.t32(0xEEBC | vbit(sd) << 6 | g.pick(2), tail);
            break;  // to integer
        case 2:
            g.t32(0xEEB2 | vbit(sd) << 6 | g.pick(2), tail);
            break;  // half
        default: {  // fixed point
            const std::uint32_t size = op != 0 ? 32 : 16;
            const std::uint32_t imm5 = g.pick(size == 32 ? 32 : 17);  // fraction bits 0-size
            g.t32(0xEEBA | vbit(sd) << 6 | g.pick(2) << 2 | g.pick(2),
                  vfield(sd) << 12 | 0xA40 | op << 7 | (imm5 & 1) << 5 | imm5 >> 1);
            break;
        }
    }
}

void fp_load_store(Gen& g) {
    const std::uint32_t is_load = g.pick(2);
    const std::uint32_t rn = g.of(kBase);
    if (g.coin()) {  // VLDR, VSTR, single or double
        const std::uint32_t dbl = g.pick(2);
        const std::uint32_t sd = dbl != 0 ? 2 * g.pick(16) : g.pick(32);
        const std::uint32_t vd = dbl != 0 ? sd >> 1 : vfield(sd);
        const std::uint32_t dbit = dbl != 0 ? 0 : vbit(sd);
        g.t32(0xED00 | g.pick(2) << 7 | dbit << 6 | is_load << 4 | rn,
              vd << 12 | 0xA00 | dbl << 8 | g.pick(64));
        return;
    }
    // VLDM VSTM: IA without writeback, IA with writeback, DB with writeback (VPUSH, VPOP on sp)
    constexpr std::uint32_t kModes[] = {0xEC80, 0xECA0, 0xED20};
    const std::uint32_t first = g.pick(32);
    const std::uint32_t count = 1 + g.pick(std::min<std::uint32_t>(8, 32 - first));
    g.t32(g.of(kModes) | vbit(first) << 6 | is_load << 4 | rn, vfield(first) << 12 | 0xA00 | count);
}

void fp_transfer(Gen& g) {
    const std::uint32_t s = g.pick(32);
    switch (g.pick(5)) {
        case 0:  // VMOV Sn, Rt / Rt, Sn
        {
            const std::uint32_t to_core = g.pick(2);
            const std::uint32_t rt = to_core != 0 ? g.of(kDst) : g.of(kSrc);
            g.t32(0xEE00 | to_core << 4 | vfield(s), rt << 12 | 0xA10 | vbit(s) << 7);
            break;
        }
        case 1: {  // VMOV Sm, Sm1, Rt, Rt2 and the D form
            const std::uint32_t to_core = g.pick(2);
            const std::uint32_t rt = to_core != 0 ? g.of(kDst) : g.of(kSrc);
            const std::uint32_t rt2 = to_core != 0 ? g.other(kDst, rt) : g.of(kSrc);
            const std::uint32_t dbl = g.pick(2);
            const std::uint32_t sm = dbl != 0 ? g.pick(16) : g.pick(31);
            const std::uint32_t m = dbl != 0 ? 0 : vbit(sm);
            const std::uint32_t vm = dbl != 0 ? sm : vfield(sm);
            g.t32(0xEC40 | to_core << 4 | rt2, rt << 12 | 0xA10 | dbl << 8 | m << 5 | vm);
            break;
        }
        case 2: {  // VMOV Dd[x], Rt / Rt, Dn[x]
            const std::uint32_t to_core = g.pick(2);
            const std::uint32_t rt = to_core != 0 ? g.of(kDst) : g.of(kSrc);
            g.t32(0xEE00 | g.pick(2) << 5 | to_core << 4 | g.pick(16), rt << 12 | 0xB10);
            break;
        }
        case 3:  // VMSR FPSCR, Rt
            g.t32(0xEEE1, g.of(kSrc) << 12 | 0xA10);
            break;
        default:  // VMRS Rt, FPSCR / APSR_nzcv, FPSCR
            g.t32(0xEEF1, (g.coin() ? 15 : g.of(kDst)) << 12 | 0xA10);
            break;
    }
}

struct Class {
    const char* name;
    Make make;
    bool in_it;  // may stand inside an IT block
};

const Class kClasses[] = {
    {"16-bit shift by immediate (LSL LSR ASR, MOVS)", shift_imm16, true},
    {"16-bit add/subtract register or 3-bit immediate", add_sub16, true},
    {"16-bit MOV CMP ADD SUB 8-bit immediate", imm8_16, true},
    {"16-bit data processing (AND..MVN, shifts by register, ADC SBC RSB MUL)", data_processing16,
     true},
    {"16-bit ADD CMP MOV of high registers", high_registers16, true},
    {"16-bit load/store register offset", load_store_reg16, true},
    {"16-bit load/store immediate offset (word, byte, halfword)", load_store_imm16, true},
    {"16-bit load/store SP-relative", load_store_sp16, true},
    {"16-bit LDR literal", load_literal16, true},
    {"16-bit ADR, ADD Rd, SP", adr_add_sp16, true},
    {"16-bit ADD/SUB SP", adjust_sp16, true},
    {"16-bit SXTH SXTB UXTH UXTB", extend16, true},
    {"16-bit REV REV16 REVSH", reverse16, true},
    {"16-bit PUSH POP", push_pop16, true},
    {"16-bit LDM STM", multiple16, true},
    {"16-bit NOP", nop16, true},
    {"16-bit B<c>", bcond16, false},
    {"16-bit B", b16, false},
    {"CBZ CBNZ", cbz16, false},
    {"32-bit data processing, modified immediate (incl. TST TEQ CMP CMN MOV MVN)", dp_modified_imm,
     true},
    {"32-bit data processing, shifted register (incl. shifts, RRX, PKH)", dp_shifted_reg, true},
    {"32-bit ADDW SUBW ADR MOVW MOVT SSAT USAT SSAT16 USAT16 SBFX UBFX BFI BFC", plain_imm, true},
    {"32-bit LSL LSR ASR ROR by register", shift_reg32, true},
    {"32-bit extend and extend-add (incl. B16 forms)", extend32, true},
    {"32-bit REV REV16 RBIT REVSH CLZ", reverse32, true},
    {"32-bit MUL MLA MLS", multiply32, true},
    {"SMULL UMULL SMLAL UMLAL UMAAL SDIV UDIV", long_multiply, true},
    {"32-bit load/store single (imm12, imm8 pre/post/offset, unprivileged, register)", load_store32,
     true},
    {"32-bit load literal (word, byte, halfword, signed)", load_literal32, true},
    {"LDRD STRD (offset, pre, post)", dual32, true},
    {"32-bit LDM STM (IA, DB, writeback)", multiple32, true},
    {"LDREX STREX (word, byte, halfword)", exclusive_pair, false},
    {"32-bit B, BL, B<c>", b32, false},
    {"MRS MSR (APSR forms)", status, true},
    {"DMB DSB ISB CLREX NOP.W", barrier, true},
    {"parallel add/subtract (S Q SH U UQ UH; ADD16 ASX SAX SUB16 ADD8 SUB8)", parallel32, true},
    {"QADD QDADD QSUB QDSUB SEL", saturating32, true},
    {"SMLAxy SMULxy SMLAWy SMULWy SMLAD SMUAD SMLSD SMUSD SMMLA SMMUL SMMLS USAD8 USADA8",
     dsp_multiply, true},
    {"SMLALxy SMLALD SMLSLD", dsp_long_multiply, true},
    {"VADD VSUB VMUL VNMUL VDIV VMLA VMLS VNMLA VNMLS VFMA VFMS VFNMA VFNMS", fp_arith, true},
    {"VMOV (register, immediate) VABS VNEG VSQRT", fp_unary, true},
    {"VCMP VCMPE (register, zero)", fp_compare, true},
    {"VCVT (integer, VCVTR, fixed point, half precision B/T)", fp_convert, true},
    {"VLDR VSTR (single, double) VLDM VSTM VPUSH VPOP", fp_load_store, true},
    {"VMOV (core register, two core registers, scalar) VMRS VMSR", fp_transfer, true},
};
constexpr std::size_t kItClass = std::size(kClasses);  // "IT block", made here

// The condition of IT's n-th instruction (1-based) from firstcond and mask.
std::uint32_t it_mask(Gen& g, std::uint32_t firstcond, unsigned length) {
    std::uint32_t mask = 0;
    for (unsigned i = 1; i < length; ++i) {
        const std::uint32_t then = g.coin() ? firstcond & 1 : ~firstcond & 1;
        mask |= then << (4 - i);
    }
    return mask | 1u << (4 - length);
}

void layout_branches(std::vector<Item>& items, std::vector<unsigned>& offsets) {
    offsets.assign(items.size() + 1, 0);
    for (std::size_t i = 0; i < items.size(); ++i) {
        offsets[i + 1] = offsets[i] + items[i].size;
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        Item& it = items[i];
        if (it.branch == Branch::kNone) {
            continue;
        }
        const std::uint32_t from = offsets[i] + 4;
        unsigned target = std::max<unsigned>(it.target, static_cast<unsigned>(i + 1));
        if (it.branch == Branch::kCbz) {
            while (target < items.size() && offsets[target] < from) {
                ++target;
            }
            while (target > i + 1 && offsets[target] >= from && offsets[target] - from > 126) {
                --target;
            }
            if (offsets[target] < from || offsets[target] - from > 126) {
                it.hw[0] = 0xBF00;  // no target in reach: a NOP instead
                continue;
            }
        }
        const std::uint32_t off = offsets[target] - from;  // may be -2
        switch (it.branch) {
            case Branch::kB16:
                it.hw[0] = static_cast<std::uint16_t>(0xE000 | ((off >> 1) & 0x7FF));
                break;
            case Branch::kBcond16:
                it.hw[0] = static_cast<std::uint16_t>((it.hw[0] & 0xFF00) | ((off >> 1) & 0xFF));
                break;
            case Branch::kCbz:
                it.hw[0] = static_cast<std::uint16_t>((it.hw[0] & 0xFD07) | ((off >> 6) & 1) << 9 |
                                                      ((off >> 1) & 0x1F) << 3);
                break;
            case Branch::kBcond32: {
                const std::uint32_t s = (off >> 20) & 1;
                it.hw[0] = static_cast<std::uint16_t>((it.hw[0] & 0xFBC0) | s << 10 |
                                                      ((off >> 12) & 0x3F));
                it.hw[1] =
                    static_cast<std::uint16_t>(0x8000 | ((off >> 18) & 1) << 13 |
                                               ((off >> 19) & 1) << 11 | ((off >> 1) & 0x7FF));
                break;
            }
            default: {  // B.W, BL
                const std::uint32_t s = (off >> 24) & 1;
                const std::uint32_t j1 = (~((off >> 23) & 1) ^ s) & 1;
                const std::uint32_t j2 = (~((off >> 22) & 1) ^ s) & 1;
                it.hw[0] = static_cast<std::uint16_t>(0xF000 | s << 10 | ((off >> 12) & 0x3FF));
                it.hw[1] = static_cast<std::uint16_t>((it.branch == Branch::kBl ? 0xD000 : 0x9000) |
                                                      j1 << 13 | j2 << 11 | ((off >> 1) & 0x7FF));
                break;
            }
        }
    }
}

}  // namespace

const std::vector<std::string>& instruction_classes() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (const Class& c : kClasses) {
            v.emplace_back(c.name);
        }
        v.emplace_back("IT blocks of 1-4 instructions, every condition");
        return v;
    }();
    return names;
}

Stream generate_stream(const Choice& next, unsigned count) {
    Gen g(next);
    std::vector<Item> items;
    std::vector<std::size_t> it_allowed;
    for (std::size_t c = 0; c < kItClass; ++c) {
        if (kClasses[c].in_it) {
            it_allowed.push_back(c);
        }
    }
    auto emit = [&](std::size_t c) {
        items.emplace_back();
        g.item_ = &items.back();
        g.item_->name = kClasses[c].name;
        g.pair = 0;
        kClasses[c].make(g);
        if (g.pair != 0) {
            const std::uint32_t second = g.pair;
            items.emplace_back();
            items.back().hw[0] = static_cast<std::uint16_t>(second >> 16);
            items.back().hw[1] = static_cast<std::uint16_t>(second);
            items.back().size = 4;
            items.back().name = kClasses[c].name;
        }
    };
    while (items.size() < count) {
        const std::size_t c = g.pick(kItClass + 1);  // kItClass itself: an IT block
        {
            // Half the conditional instructions follow flags set from a random register, so that
            // every condition meets every combination of N, Z, C and V.
            const bool conditional =
                c == kItClass || kClasses[c].make == bcond16 || kClasses[c].make == b32;
            if (conditional && g.coin()) {
                items.emplace_back();
                items.back().hw[0] = static_cast<std::uint16_t>(0xF380 | g.of(kSrc));
                items.back().hw[1] = 0x8800;  // msr apsr_nzcvq, rn
                items.back().size = 4;
                items.back().name = "MRS MSR (APSR forms)";
            }
        }
        if (c == kItClass) {
            const std::uint32_t firstcond = g.pick(14);
            const unsigned length = 1 + g.pick(4);
            items.emplace_back();
            items.back().hw[0] =
                static_cast<std::uint16_t>(0xBF00 | firstcond << 4 | it_mask(g, firstcond, length));
            items.back().name = instruction_classes()[kItClass];
            g.in_it = true;
            for (unsigned i = 0; i < length; ++i) {
                emit(it_allowed[g.pick(static_cast<std::uint32_t>(it_allowed.size()))]);
            }
            g.in_it = false;
            continue;
        }
        emit(c);
        if (items.back().branch != Branch::kNone) {
            items.back().target = static_cast<unsigned>(items.size()) + g.pick(4);  // short hops
        }
    }
    for (Item& it : items) {
        it.target = std::min<unsigned>(it.target, static_cast<unsigned>(items.size()));
    }
    std::vector<unsigned> offsets;
    layout_branches(items, offsets);
    Stream s;
    for (const Item& it : items) {
        for (unsigned h = 0; h < it.size / 2; ++h) {
            s.code.push_back(static_cast<std::uint8_t>(it.hw[h]));
            s.code.push_back(static_cast<std::uint8_t>(it.hw[h] >> 8));
        }
        s.classes.push_back(it.name);
    }
    s.code.push_back(0x00);  // bkpt #0
    s.code.push_back(0xBE);
    return s;
}

void initial_state(const Choice& next, Core& core, std::vector<std::uint8_t>& sram) {
    Gen g(next);
    for (std::uint32_t r : kDst) {
        core.reg.r[r] = g.value();
    }
    core.reg.r[kIndex] = g.pick(16);
    core.reg.r[6] = kSramBase + 0x2000;
    core.reg.r[7] = kSramBase + 0x3000;
    core.reg.r[9] = kSramBase + 0x4000;
    core.reg.r[10] = kSramBase + 0x5000;
    core.reg.r[13] = kSramBase + 0x6000;
    core.set_xpsr(g.pick(32) << 27 | g.pick(16) << 16 | 1u << 24);
    // Zeros, infinities, NaNs (quiet, signalling), denormals, the extremes; and random patterns.
    constexpr std::uint32_t kFloats[] = {
        0x00000000, 0x80000000, 0x3F800000, 0xBF800000, 0x7F800000, 0xFF800000, 0x7FC00000,
        0xFFC00001, 0x7F800001, 0xFFBFFFFF, 0x00000001, 0x807FFFFF, 0x00800000, 0x7F7FFFFF,
        0x4B000000, 0xCF000000, 0x4F800000, 0x3F000000, 0x47800000, 0x33800000};
    for (auto& v : core.reg.s) {
        v = g.coin() ? g.of(kFloats) : static_cast<std::uint32_t>(g.value());
    }
    // The rounding mode, FZ, DN and AHP at random; the cumulative flags clear or set.
    core.reg.fpscr = (g.pick(16) << 22 | g.pick(2) * 0x9F) & 0x07C0009Fu;
    core.set_control(4);  // inside an FP context, so that the modes above hold
    std::mt19937 bytes(next());
    for (auto& byte : sram) {
        byte = static_cast<std::uint8_t>(bytes());
    }
}

}  // namespace nimbo::isa::test
