// Loads and stores: single registers in every addressing mode, dual, multiple, exclusive; and the
// table branches, which load their offset.
#include <array>
#include <bit>

#include "sim/isa/exec.h"

namespace nimbo::isa {
namespace {

enum class Mode : std::uint8_t {
    kOffset,    // rn + imm
    kRegister,  // rn + (rm << amount)
    kPre,       // rn + imm, written back
    kPost,      // rn, then rn + imm written back
    kLiteral,   // imm (the address, fixed at decoding)
};

template <Mode mode>
std::uint32_t address_of(const Core& core, const Decoded& d) {
    if constexpr (mode == Mode::kRegister) {
        return reg(core, d.rn) + (reg(core, d.rm) << d.amount);
    } else if constexpr (mode == Mode::kPost) {
        return reg(core, d.rn);
    } else if constexpr (mode == Mode::kLiteral) {
        return d.imm;
    } else {
        return reg(core, d.rn) + d.imm;
    }
}

template <Mode mode>
void write_back(Core& core, const Decoded& d, std::uint32_t address) {
    if constexpr (mode == Mode::kPre) {
        write_alu(core, d.rn, address);
    } else if constexpr (mode == Mode::kPost) {
        write_alu(core, d.rn, address + d.imm);
    }
}

// Unaligned halfword and word accesses are allowed unless CCR.UNALIGN_TRP.
bool check_unaligned(Core& core, std::uint32_t address, unsigned size) {
    if (size > 1 && (address & (size - 1)) != 0 && core.unaligned_trap()) {
        return core.raise(Exception::kUnaligned, address);
    }
    return true;
}

bool check_aligned(Core& core, std::uint32_t address, unsigned size) {
    if ((address & (size - 1)) != 0) {
        return core.raise(Exception::kUnaligned, address);
    }
    return true;
}

// rd: Rt
template <unsigned size, bool is_signed, Mode mode>
bool load(Core& core, const Decoded& d) {
    const std::uint32_t address = address_of<mode>(core, d);
    if (d.rd == 15 && (address & 3) != 0) {
        return core.raise(Exception::kUndefInstr);  // a load into PC must be word aligned
    }
    std::uint32_t value = 0;
    if (!check_unaligned(core, address, size) || !core.load(address, size, value)) {
        return false;
    }
    if constexpr (is_signed) {
        value = sign_extend(value, size * 8);
    }
    write_back<mode>(core, d, address);
    return write_load(core, d.rd, value);
}

template <unsigned size, Mode mode>
bool store(Core& core, const Decoded& d) {
    const std::uint32_t address = address_of<mode>(core, d);
    if (!check_unaligned(core, address, size) || !core.store(address, size, reg(core, d.rd))) {
        return false;
    }
    write_back<mode>(core, d, address);
    return true;
}

bool hint_nop(Core&, const Decoded&) {
    return true;
}

template <Mode mode>
constexpr std::array<Handler, 5> kLoads = {load<1, false, mode>, load<2, false, mode>,
                                           load<4, false, mode>, load<1, true, mode>,
                                           load<2, true, mode>};
template <Mode mode>
constexpr std::array<Handler, 3> kStores = {store<1, mode>, store<2, mode>, store<4, mode>};

// size_index: 0 byte, 1 halfword, 2 word; signed loads 3 and 4.
Handler load_handler(unsigned size_index, Mode mode) {
    switch (mode) {
        case Mode::kOffset:
            return kLoads<Mode::kOffset>[size_index];
        case Mode::kRegister:
            return kLoads<Mode::kRegister>[size_index];
        case Mode::kPre:
            return kLoads<Mode::kPre>[size_index];
        case Mode::kPost:
            return kLoads<Mode::kPost>[size_index];
        default:
            return kLoads<Mode::kLiteral>[size_index];
    }
}

Handler store_handler(unsigned size_index, Mode mode) {
    switch (mode) {
        case Mode::kOffset:
            return kStores<Mode::kOffset>[size_index];
        case Mode::kRegister:
            return kStores<Mode::kRegister>[size_index];
        case Mode::kPre:
            return kStores<Mode::kPre>[size_index];
        default:
            return kStores<Mode::kPost>[size_index];
    }
}

void set_access(Decoded& d, bool is_load, unsigned size_index, Mode mode, std::uint32_t rt,
                std::uint32_t rn, std::uint32_t imm) {
    d.fn = is_load ? load_handler(size_index, mode) : store_handler(size_index, mode);
    d.rd = u8(rt);
    d.rn = u8(rn);
    d.imm = imm;
}

// --- multiple --------------------------------------------------------------------------------

// Every value is read before any register changes: a fault in the middle leaves them as they were.
bool load_multiple(Core& core, const Decoded& d, std::uint32_t address, std::uint32_t end) {
    const std::uint32_t list = d.imm;
    std::array<std::uint32_t, 16> values{};
    for (unsigned i = 0; i < 16; ++i) {
        if ((list >> i & 1) != 0) {
            if (!core.load(address, 4, values[i])) {
                return false;
            }
            address += 4;
        }
    }
    if (d.x != 0) {
        write_alu(core, d.rn, end);
    }
    for (unsigned i = 0; i < 15; ++i) {
        if ((list >> i & 1) != 0) {
            write_alu(core, i, values[i]);
        }
    }
    return (list >> 15 & 1) == 0 || core.bx(values[15]);
}

bool store_multiple(Core& core, const Decoded& d, std::uint32_t address, std::uint32_t end) {
    const std::uint32_t list = d.imm;
    for (unsigned i = 0; i < 15; ++i) {
        if ((list >> i & 1) != 0) {
            if (!core.store(address, 4, reg(core, i))) {
                return false;
            }
            address += 4;
        }
    }
    if (d.x != 0) {
        write_alu(core, d.rn, end);
    }
    return true;
}

// imm: the register list; x: write back; rn: the base.
template <bool is_load, bool increment>
bool multiple(Core& core, const Decoded& d) {
    const auto count = static_cast<std::uint32_t>(std::popcount(d.imm));
    const std::uint32_t base = reg(core, d.rn);
    const std::uint32_t start = increment ? base : base - 4 * count;
    const std::uint32_t end = increment ? base + 4 * count : base - 4 * count;
    if (!check_aligned(core, start, 4)) {
        return false;
    }
    return is_load ? load_multiple(core, d, start, end) : store_multiple(core, d, start, end);
}

void set_multiple(Decoded& d, bool is_load, bool increment, std::uint32_t rn, std::uint32_t list,
                  bool wback) {
    static constexpr Handler kHandlers[] = {multiple<false, false>, multiple<false, true>,
                                            multiple<true, false>, multiple<true, true>};
    d.fn = kHandlers[(is_load ? 2 : 0) + (increment ? 1 : 0)];
    d.rn = u8(rn);
    d.imm = list;
    d.x = wback ? 1 : 0;
    if (is_load && bit(list, 15)) {
        d.flags = kItLast;
    }
}

// --- dual, exclusive, table branch ------------------------------------------------------------

// rd: Rt, ra: Rt2
template <bool is_load, Mode mode>
bool dual(Core& core, const Decoded& d) {
    const std::uint32_t address = address_of<mode>(core, d);
    if (!check_aligned(core, address, 4)) {
        return false;
    }
    if constexpr (is_load) {
        std::uint32_t lo = 0;
        std::uint32_t hi = 0;
        if (!core.load(address, 4, lo) || !core.load(address + 4, 4, hi)) {
            return false;
        }
        write_back<mode>(core, d, address);
        core.reg.r[d.rd] = lo;
        core.reg.r[d.ra] = hi;
    } else {
        if (!core.store(address, 4, reg(core, d.rd)) ||
            !core.store(address + 4, 4, reg(core, d.ra))) {
            return false;
        }
        write_back<mode>(core, d, address);
    }
    return true;
}

// rd: Rt, rn, imm: offset
template <unsigned size>
bool load_exclusive(Core& core, const Decoded& d) {
    const std::uint32_t address = reg(core, d.rn) + d.imm;
    std::uint32_t value = 0;
    if (!check_aligned(core, address, size) || !core.load(address, size, value)) {
        return false;
    }
    core.exclusive() = true;
    core.reg.r[d.rd] = value;
    return true;
}

// ra: the status register Rd, rd: Rt
template <unsigned size>
bool store_exclusive(Core& core, const Decoded& d) {
    const std::uint32_t address = reg(core, d.rn) + d.imm;
    if (!check_aligned(core, address, size)) {
        return false;
    }
    if (core.exclusive()) {
        if (!core.store(address, size, reg(core, d.rd))) {
            return false;
        }
        core.exclusive() = false;
        core.reg.r[d.ra] = 0;
    } else {
        core.reg.r[d.ra] = 1;
    }
    return true;
}

template <unsigned size>
bool table_branch(Core& core, const Decoded& d) {
    const std::uint32_t address =
        reg(core, d.rn) + (size == 2 ? reg(core, d.rm) << 1 : reg(core, d.rm));
    std::uint32_t offset = 0;
    if (!check_unaligned(core, address, size) || !core.load(address, size, offset)) {
        return false;
    }
    core.branch(reg(core, 15) + 2 * offset);
    return true;
}

Mode indexed_mode(bool p, bool w) {
    if (!p) {
        return Mode::kPost;
    }
    return w ? Mode::kPre : Mode::kOffset;
}

void decode_dual(std::uint32_t pc, std::uint32_t hw1, std::uint32_t hw2, Decoded& d) {
    const bool p = bit(hw1, 8);
    const bool u = bit(hw1, 7);
    const bool w = bit(hw1, 5);
    const bool is_load = bit(hw1, 4);
    const std::uint32_t rn = bits(hw1, 3, 0);
    const std::uint32_t rt = bits(hw2, 15, 12);
    const std::uint32_t rt2 = bits(hw2, 11, 8);
    const std::uint32_t offset = bits(hw2, 7, 0) * 4;
    const std::uint32_t imm = u ? offset : 0u - offset;
    Mode mode = indexed_mode(p, w);
    bool bad = sp_or_pc(rt) || sp_or_pc(rt2) || (w && (rn == rt || rn == rt2));
    if (is_load) {
        bad = bad || rt == rt2;
        if (rn == 15) {
            mode = Mode::kLiteral;
            bad = bad || w;
        }
    } else {
        bad = bad || rn == 15;
    }
    static constexpr Handler kLoads[] = {dual<true, Mode::kOffset>, dual<true, Mode::kRegister>,
                                         dual<true, Mode::kPre>, dual<true, Mode::kPost>,
                                         dual<true, Mode::kLiteral>};
    static constexpr Handler kStores[] = {dual<false, Mode::kOffset>, dual<false, Mode::kRegister>,
                                          dual<false, Mode::kPre>, dual<false, Mode::kPost>};
    d.fn = is_load ? kLoads[static_cast<unsigned>(mode)] : kStores[static_cast<unsigned>(mode)];
    d.rd = u8(rt);
    d.ra = u8(rt2);
    d.rn = u8(rn);
    d.imm = mode == Mode::kLiteral ? aligned_pc(pc) + imm : imm;
    if (bad) {
        set_undefined(d);
    }
}

// STREX and LDREX (op2 0 and 1); false: unpredictable.
bool decode_exclusive_word(std::uint32_t op2, std::uint32_t rn, std::uint32_t hw2, Decoded& d) {
    const std::uint32_t rt = bits(hw2, 15, 12);
    const std::uint32_t rd = bits(hw2, 11, 8);
    d.imm = bits(hw2, 7, 0) * 4;
    if (op2 == 0) {
        d.fn = store_exclusive<4>;
        d.ra = u8(rd);
        return !(sp_or_pc(rd) || sp_or_pc(rt) || rn == 15 || rd == rn || rd == rt);
    }
    d.fn = load_exclusive<4>;
    return !(sp_or_pc(rt) || rn == 15 || rd != 15);
}

// STREXB, STREXH (op2 0), LDREXB, LDREXH, TBB and TBH (op2 1) by op3; false: undefined or
// unpredictable.
bool decode_exclusive_narrow_table(std::uint32_t op2, std::uint32_t rn, std::uint32_t hw2,
                                   Decoded& d) {
    const std::uint32_t op3 = bits(hw2, 7, 4);
    const std::uint32_t rt = bits(hw2, 15, 12);
    const std::uint32_t rd = bits(hw2, 11, 8);
    const std::uint32_t rm = bits(hw2, 3, 0);
    const bool narrow = op3 == 4 || op3 == 5;
    if (op2 == 0 && narrow) {
        d.fn = op3 == 4 ? store_exclusive<1> : store_exclusive<2>;
        d.ra = u8(rm);
        return !(sp_or_pc(rm) || sp_or_pc(rt) || rn == 15 || rm == rn || rm == rt || rd != 15);
    }
    if (op2 == 1 && narrow) {
        d.fn = op3 == 4 ? load_exclusive<1> : load_exclusive<2>;
        return !(sp_or_pc(rt) || rn == 15 || rd != 15 || rm != 15);
    }
    if (op2 == 1 && (op3 == 0 || op3 == 1)) {
        d.fn = op3 == 0 ? table_branch<1> : table_branch<2>;
        d.rm = u8(rm);
        d.flags = kItLast;
        return !(rn == 13 || sp_or_pc(rm) || rt != 15 || rd != 0);
    }
    return false;
}

// What the addressing form of a single load or store leaves to the rules on Rt.
struct SingleForm {
    bool bad = false;
    bool hint_form = false;  // where Rt = PC makes a load a memory hint
    bool wback = false;
};

// The imm8 forms, P U W in bits 10:8; false: undefined.
bool decode_single_imm8(std::uint32_t hw2, bool is_load, unsigned size_index, std::uint32_t rn,
                        Decoded& d, SingleForm& form) {
    const std::uint32_t rt = bits(hw2, 15, 12);
    const bool p = bit(hw2, 10);
    const bool u = bit(hw2, 9);
    const bool w = bit(hw2, 8);
    const std::uint32_t imm8 = bits(hw2, 7, 0);
    if (!p && !w) {
        return false;
    }
    const bool unprivileged = p && u && !w;  // LDRT, STRT, ...: as the privileged form here
    set_access(d, is_load, size_index, indexed_mode(p, w), rt, rn, u ? imm8 : 0u - imm8);
    form.wback = w;
    form.hint_form = p && !u && !w;
    form.bad = unprivileged && sp_or_pc(rt);
    return true;
}

// The addressing forms: literal, imm12, imm8 and register; false: undefined.
bool decode_single_addressing(std::uint32_t pc, std::uint32_t hw1, std::uint32_t hw2,
                              unsigned size_index, Decoded& d, SingleForm& form) {
    const bool imm12_form = bit(hw1, 7);
    const bool is_load = bit(hw1, 4);
    const std::uint32_t rn = bits(hw1, 3, 0);
    const std::uint32_t rt = bits(hw2, 15, 12);
    if (rn == 15) {  // literal: U in bit 7
        const std::uint32_t imm12 = bits(hw2, 11, 0);
        set_access(d, true, size_index, Mode::kLiteral, rt, 15,
                   imm12_form ? aligned_pc(pc) + imm12 : aligned_pc(pc) - imm12);
        form.hint_form = true;
        return true;
    }
    if (imm12_form) {
        set_access(d, is_load, size_index, Mode::kOffset, rt, rn, bits(hw2, 11, 0));
        form.hint_form = true;
        return true;
    }
    if (bit(hw2, 11)) {
        return decode_single_imm8(hw2, is_load, size_index, rn, d, form);
    }
    if (bits(hw2, 10, 6) != 0) {
        return false;
    }
    set_access(d, is_load, size_index, Mode::kRegister, rt, rn, 0);
    d.rm = u8(bits(hw2, 3, 0));
    d.amount = u8(bits(hw2, 5, 4));
    form.hint_form = true;
    form.bad = sp_or_pc(d.rm);
    return true;
}

// The rules on Rt, by the access; false: unpredictable.
bool single_rt_allowed(bool is_load, std::uint32_t size, std::uint32_t rt, bool hint_form,
                       Decoded& d) {
    if (is_load && size != 2 && rt == 15) {  // PLD, PLI, and the unallocated hints: no effect
        d.fn = hint_nop;
        return hint_form;
    }
    if (is_load && size != 2) {
        return rt != 13;
    }
    if (is_load) {
        if (rt == 15) {
            d.flags = kItLast;
        }
        return true;
    }
    return !(rt == 15 || (size != 2 && rt == 13));
}

}  // namespace

void decode16_load_store(std::uint32_t pc, std::uint32_t hw, Decoded& d) {
    const std::uint32_t rt = bits(hw, 2, 0);
    const std::uint32_t rn = bits(hw, 5, 3);
    const std::uint32_t imm5 = bits(hw, 10, 6);
    const std::uint32_t op = hw >> 11;
    if (op == 0x09) {  // LDR literal
        set_access(d, true, 2, Mode::kLiteral, bits(hw, 10, 8), 15,
                   aligned_pc(pc) + bits(hw, 7, 0) * 4);
    } else if (op == 0x0A || op == 0x0B) {  // register offset
        // STR STRH STRB LDRSB LDR LDRH LDRB LDRSH
        static constexpr std::uint8_t kSize[] = {2, 1, 0, 3, 2, 1, 0, 4};
        const std::uint32_t opb = bits(hw, 11, 9);
        set_access(d, opb >= 3, kSize[opb], Mode::kRegister, rt, rn, 0);
        d.rm = u8(bits(hw, 8, 6));
    } else if (op >= 0x0C && op <= 0x0F) {  // STR LDR STRB LDRB with imm5
        const bool byte = op >= 0x0E;
        set_access(d, (op & 1) != 0, byte ? 0 : 2, Mode::kOffset, rt, rn, byte ? imm5 : imm5 * 4);
    } else if (op == 0x10 || op == 0x11) {  // STRH LDRH
        set_access(d, op == 0x11, 1, Mode::kOffset, rt, rn, imm5 * 2);
    } else {  // STR LDR SP-relative
        set_access(d, op == 0x13, 2, Mode::kOffset, bits(hw, 10, 8), 13, bits(hw, 7, 0) * 4);
    }
}

void decode16_multiple(std::uint32_t hw, Decoded& d) {
    const std::uint32_t rn = bits(hw, 10, 8);
    const std::uint32_t list = bits(hw, 7, 0);
    const bool is_load = bit(hw, 11);
    // LDM writes the base back unless the base is in the list.
    set_multiple(d, is_load, true, rn, list, !is_load || !bit(list, rn));
    if (list == 0) {
        set_undefined(d);
    }
}

// PUSH and POP of the 16-bit encodings (1011 x10x).
void decode16_push_pop(std::uint32_t hw, Decoded& d) {
    const bool is_load = bit(hw, 11);
    const std::uint32_t list = bits(hw, 7, 0) | (bit(hw, 8) ? (is_load ? 0x8000u : 0x4000u) : 0);
    set_multiple(d, is_load, is_load, 13, list, true);
    if (list == 0) {
        set_undefined(d);
    }
}

void decode32_multiple(std::uint32_t hw1, std::uint32_t hw2, Decoded& d) {
    const std::uint32_t op = bits(hw1, 8, 7);
    const bool w = bit(hw1, 5);
    const bool is_load = bit(hw1, 4);
    const std::uint32_t rn = bits(hw1, 3, 0);
    const std::uint32_t list = hw2;
    if (op == 0 || op == 3) {  // SRS, RFE: not in this profile
        set_undefined(d);
        return;
    }
    set_multiple(d, is_load, op == 1, rn, list, w);
    bool bad = rn == 15 || std::popcount(list) < 2 || bit(list, 13) || (w && bit(list, rn));
    bad = bad || (is_load ? bit(list, 14) && bit(list, 15) : bit(list, 15));
    if (bad) {
        set_undefined(d);
    }
}

void decode32_dual_exclusive_table(std::uint32_t pc, std::uint32_t hw1, std::uint32_t hw2,
                                   Decoded& d) {
    const std::uint32_t op1 = bits(hw1, 8, 7);
    const std::uint32_t op2 = bits(hw1, 5, 4);
    const std::uint32_t rn = bits(hw1, 3, 0);
    if ((op1 & 2) != 0 || (op2 & 2) != 0) {
        decode_dual(pc, hw1, hw2, d);
        return;
    }
    d.rn = u8(rn);
    d.rd = u8(bits(hw2, 15, 12));
    const bool good = op1 == 0 ? decode_exclusive_word(op2, rn, hw2, d)
                               : decode_exclusive_narrow_table(op2, rn, hw2, d);
    if (!good) {
        set_undefined(d);
    }
}

void decode32_load_store_single(std::uint32_t pc, std::uint32_t hw1, std::uint32_t hw2,
                                Decoded& d) {
    const bool is_signed = bit(hw1, 8);
    const std::uint32_t size = bits(hw1, 6, 5);
    const bool is_load = bit(hw1, 4);
    const std::uint32_t rn = bits(hw1, 3, 0);
    const std::uint32_t rt = bits(hw2, 15, 12);
    if (size == 3 || (is_signed && (!is_load || size == 2)) || (!is_load && rn == 15)) {
        set_undefined(d);
        return;
    }
    SingleForm form;
    if (!decode_single_addressing(pc, hw1, hw2, is_signed ? 3 + size : size, d, form)) {
        set_undefined(d);
        return;
    }
    const bool bad = form.bad || (form.wback && rn == rt);
    if (!single_rt_allowed(is_load, size, rt, form.hint_form, d) || bad) {
        set_undefined(d);
    }
}

}  // namespace nimbo::isa
