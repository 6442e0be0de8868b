#include "sim/cpu/idle.h"

#include <cstring>

namespace nimbo {
namespace {

// Loops kept at most; past it the cache starts over, so memory stays flat.
constexpr std::size_t kMaxLoops = 256;

// The engine reports the Thumb bit of xPSR only after it ran; the state is Thumb throughout.
CoreRegisters normalised(CoreRegisters r) {
    r[kRegXpsr] &= ~kXpsrThumb;
    return r;
}

IdleInstruction load(unsigned base, std::int32_t offset, unsigned access) {
    IdleInstruction i;
    i.kind = IdleInstruction::Kind::kLoad;
    i.base = base;
    i.offset = offset;
    i.access = access;
    return i;
}

IdleInstruction plain() {
    IdleInstruction i;
    i.kind = IdleInstruction::Kind::kPlain;
    return i;
}

// The addressing of a 32-bit load from a register base `rn` (not PC) into `rt`: a 12-bit offset,
// an 8-bit one with its P, U and W bits, or an index register shifted. Nothing for an encoding that
// is not a load, or not one the detector may follow.
std::optional<IdleInstruction> register_load(std::uint16_t h, std::uint16_t h2, unsigned rn,
                                             unsigned rt, unsigned access) {
    if (((h >> 7) & 1u) != 0) {
        return load(rn, h2 & 0xFFF, access);
    }
    if ((h2 & 0x800) != 0) {
        const bool p = (h2 & 0x400) != 0;
        const bool u = (h2 & 0x200) != 0;
        const bool w = (h2 & 0x100) != 0;
        if ((!p && !w) || (w && rt == rn)) {
            return std::nullopt;  // not a load; write-back to the loaded register unpredictable
        }
        const std::int32_t imm = h2 & 0xFF;
        return load(rn, p ? (u ? imm : -imm) : 0, access);
    }
    const unsigned rm = h2 & 0xFu;
    if ((h2 & 0x0FC0) != 0 || rm == 13 || rm == 15) {
        return std::nullopt;
    }
    IdleInstruction i = load(rn, 0, access);
    i.index = static_cast<int>(rm);
    i.shift = (h2 >> 4) & 3u;
    return i;
}

// LDR{,B,H,SB,SH}.W and PLD/PLI: 1111 100S U sz 1 Rn, the second halfword Rt and the addressing.
IdleInstruction decode_load32(std::uint16_t h, std::uint16_t h2) {
    IdleInstruction none;
    none.size = 4;
    const unsigned size = (h >> 5) & 3u;
    const bool sign = ((h >> 8) & 1u) != 0;
    if (size == 3 || (sign && size == 2)) {
        return none;  // not a load of this group
    }
    const unsigned rn = h & 0xFu;
    const unsigned rt = h2 >> 12;
    std::optional<IdleInstruction> i;
    if (rn == 15) {
        const std::int32_t imm = h2 & 0xFFF;
        i = load(0, ((h >> 7) & 1u) != 0 ? imm : -imm, 1u << size);
        i->literal = true;
    } else {
        i = register_load(h, h2, rn, rt, 1u << size);
    }
    if (!i) {
        return none;
    }
    if (rt == 15 && size != 2) {
        IdleInstruction hint = plain();  // PLD, PLI: no register or memory changes
        hint.size = 4;
        return hint;
    }
    i->size = 4;
    return *i;
}

}  // namespace

IdleInstruction decode_idle(std::uint16_t h, std::uint16_t h2) {
    if ((h >> 11) >= 0x1D) {
        if ((h & 0xFE10) == 0xF810) {
            return decode_load32(h, h2);
        }
        IdleInstruction none;
        none.size = 4;
        return none;
    }
    const unsigned rn = (h >> 3) & 7u;
    const std::uint16_t op5 = h & 0xF800;
    switch (op5) {
        case 0x6800:
            return load(rn, ((h >> 6) & 31) * 4, 4);  // LDR Rt, [Rn, #imm5 * 4]
        case 0x7800:
            return load(rn, (h >> 6) & 31, 1);  // LDRB Rt, [Rn, #imm5]
        case 0x8800:
            return load(rn, ((h >> 6) & 31) * 2, 2);  // LDRH Rt, [Rn, #imm5 * 2]
        case 0x4800: {
            IdleInstruction i = load(0, (h & 0xFF) * 4, 4);  // LDR Rt, [PC, #imm8 * 4]
            i.literal = true;
            return i;
        }
        case 0x9800:
            return load(kRegSp, (h & 0xFF) * 4, 4);  // LDR Rt, [SP, #imm8 * 4]
        default:
            break;
    }
    const std::uint16_t op7 = h & 0xFE00;
    if (op7 == 0x5600 || op7 == 0x5800 || op7 == 0x5A00 || op7 == 0x5C00 || op7 == 0x5E00) {
        // LDRSB, LDR, LDRH, LDRB, LDRSH Rt, [Rn, Rm]
        const unsigned access = op7 == 0x5800 ? 4 : (op7 == 0x5A00 || op7 == 0x5E00 ? 2 : 1);
        IdleInstruction i = load(rn, 0, access);
        i.index = static_cast<int>((h >> 6) & 7u);
        return i;
    }
    if ((h & 0xE000) == 0x0000 || op5 == 0x2000 || op5 == 0x2800 || (h & 0xFC00) == 0x4000 ||
        (h & 0xFF00) == 0x4500) {
        return plain();  // shifts, add/sub, MOVS/CMP immediate, register data processing, CMP high
    }
    if ((h & 0xF000) == 0xD000 && (h & 0x0F00) < 0x0E00) {
        return plain();  // conditional branch (not UDF or SVC)
    }
    if (op5 == 0xE000 || (h & 0xF500) == 0xB100) {
        return plain();  // B, CBZ, CBNZ
    }
    if (h == 0xBF00) {
        return plain();  // NOP
    }
    // Everything else, IT included: an engine may run an IT block as one step, so a proof could
    // not check the conditional instructions one by one.
    return IdleInstruction{};
}

std::uint32_t load_address(const IdleInstruction& insn, const CoreRegisters& regs) {
    if (insn.literal) {
        return ((regs[kRegPc] + 4) & ~3u) + static_cast<std::uint32_t>(insn.offset);
    }
    std::uint32_t a = regs[insn.base] + static_cast<std::uint32_t>(insn.offset);
    if (insn.index >= 0) {
        a += regs[static_cast<unsigned>(insn.index)] << insn.shift;
    }
    return a;
}

std::optional<std::uint32_t> it_block_end(const MemoryMap& memory, std::uint32_t address) {
    auto size = [](std::uint16_t h) { return (h >> 11) >= 0x1D ? 4u : 2u; };
    for (std::uint32_t back = 2; back <= 16 && back <= address; back += 2) {
        const std::uint32_t it = address - back;
        const auto h = memory.fetch16(it);
        if (!h || (*h & 0xFF00) != 0xBF00 || (*h & 0x000F) == 0) {
            continue;
        }
        if (it >= 2) {
            const auto before = memory.fetch16(it - 2);
            if (before && size(*before) == 4) {
                continue;  // the second half of a 32-bit instruction, not an IT
            }
        }
        const unsigned mask = *h & 0xF;
        const unsigned count = 4 - static_cast<unsigned>(__builtin_ctz(mask));
        std::uint32_t pc = it + 2;
        bool inside = false;
        for (unsigned i = 0; i < count; ++i) {
            const auto insn = memory.fetch16(pc);
            if (!insn) {
                return std::nullopt;
            }
            inside = inside || pc == address;
            pc += size(*insn);
        }
        if (inside) {
            return pc;
        }
    }
    return std::nullopt;
}

std::size_t IdleDetector::Hash::operator()(const CoreRegisters& r) const {
    // Two registers a lane, each lane with its own odd multiplier: the products do not wait on
    // one another.
    std::uint64_t h = r[kCoreRegs - 1];
    for (std::size_t i = 0; i + 1 < kCoreRegs; i += 2) {
        const std::uint64_t lane = std::uint64_t{r[i]} | std::uint64_t{r[i + 1]} << 32;
        h += lane * (0x9E3779B97F4A7C15ull + 2 * i);
    }
    return h ^ (h >> 29);
}

void IdleDetector::clear() {
    loops_.clear();
    states_.clear();
    last_found_ = nullptr;
    pcs_.clear();
}

std::optional<std::uint32_t> IdleDetector::read(std::uint32_t address, unsigned size) const {
    const std::uint8_t* bytes = memory_.bytes(address, size);
    if (bytes == nullptr) {
        return std::nullopt;  // a register page or nothing: not compared, not kept
    }
    std::uint32_t v = 0;
    std::memcpy(&v, bytes, size);
    return v;
}

std::optional<std::uint64_t> IdleDetector::known(const CoreRegisters& regs) const {
    auto it = states_.find(normalised(regs));
    if (it == states_.end()) {
        return std::nullopt;
    }
    last_found_ = &*it;
    const Loop& loop = loops_[it->second.loop];
    for (const Read& r : loop.reads) {
        if (read(r.address, r.size) != r.value) {
            return std::nullopt;
        }
    }
    return loop.states.size();
}

CoreRegisters IdleDetector::state_after(const CoreRegisters& regs, std::uint64_t count) const {
    const CoreRegisters state = normalised(regs);
    // Mostly the state known() found just before.
    const Place& p = last_found_ != nullptr && last_found_->first == state ? last_found_->second
                                                                           : states_.at(state);
    const Loop& loop = loops_[p.loop];
    return loop.states[(p.index + count) % loop.states.size()];
}

void IdleDetector::begin(const CoreRegisters& regs) {
    seen_.assign(1, normalised(regs));
    step_reads_.clear();
}

bool IdleDetector::before_step(const CoreRegisters& regs) {
    const std::uint32_t pc = regs[kRegPc];
    const auto first = memory_.fetch16(pc);
    if (!first) {
        return false;
    }
    const IdleInstruction insn = decode_idle(*first, memory_.fetch16(pc + 2).value_or(0));
    if (insn.kind == IdleInstruction::Kind::kNotIdle) {
        return false;
    }
    std::vector<std::pair<std::uint32_t, unsigned>> reads;
    if (pc >= MemoryMap::kFlashBase + MemoryMap::kFlashSize) {
        reads.emplace_back(pc, insn.size);  // code outside flash may change (flash: clear())
    }
    if (insn.kind == IdleInstruction::Kind::kLoad) {
        reads.emplace_back(load_address(insn, regs), insn.access);
    }
    step_reads_.push_back(std::move(reads));
    return true;
}

std::optional<std::uint64_t> IdleDetector::after_step(const CoreRegisters& regs) {
    if (auto period = known(regs)) {
        return period;
    }
    const CoreRegisters now = normalised(regs);
    for (std::size_t j = 0; j < seen_.size(); ++j) {
        if (seen_[j] == now) {
            // Memory is what the pass read and nothing but an event changes it before the
            // horizon, so every further pass repeats this one exactly.
            remember(j);
            return seen_.size() - j;
        }
    }
    seen_.push_back(now);
    return std::nullopt;
}

void IdleDetector::remember(std::size_t from) {
    Loop loop;
    loop.states.assign(seen_.begin() + static_cast<std::ptrdiff_t>(from), seen_.end());
    for (std::size_t i = from; i < step_reads_.size(); ++i) {
        for (const auto& [address, size] : step_reads_[i]) {
            auto value = read(address, size);
            if (!value) {
                return;  // reads a register page: proven for this stretch, not kept
            }
            loop.reads.push_back({address, size, *value});
        }
    }
    if (loops_.size() >= kMaxLoops) {
        clear();
    }
    const std::size_t index = loops_.size();
    loops_.push_back(std::move(loop));
    for (std::size_t i = from; i < seen_.size(); ++i) {
        states_.emplace(seen_[i], Place{index, i - from});
        pcs_.insert(seen_[i][kRegPc]);
    }
}

}  // namespace nimbo
