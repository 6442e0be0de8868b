#include "sim/isa/core.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "sim/isa/decode.h"
#include "sim/isa/exec.h"

namespace nimbo::isa {
namespace {

constexpr std::uint32_t kPage = 1024;

// ITAdvance
std::uint8_t it_advance(std::uint8_t it) {
    if ((it & 0x07) == 0) {
        return 0;
    }
    return static_cast<std::uint8_t>((it & 0xE0) | ((it << 1) & 0x1F));
}

bool host_stop(Core& core, const Decoded&) {
    return core.finish(StopReason::kHostAddress);
}

}  // namespace

Core::Core(Memory& memory, Options options) : memory_(memory), options_(options) {
    for (const FlatRegion& flat : memory.flat_regions()) {
        auto region = std::make_unique<Region>();
        region->flat = flat;
        // Zeroed pages the system maps only when code runs there: a cache of a whole flash costs
        // the entries that hold code.
        const std::size_t entries = flat.size / 2 + 1;
        region->cache = static_cast<Decoded*>(std::calloc(entries, sizeof(Decoded)));
        if (region->cache == nullptr) {
            throw std::bad_alloc();
        }
        region->pages.assign(flat.size / kPage + 2, 0);
        regions_.push_back(std::move(region));
    }
    set_flat_data(true);
}

Core::~Core() {
    for (auto& region : regions_) {
        std::free(region->cache);
    }
}

Stop Core::run_past_host(std::uint64_t max) {
    const std::uint32_t pc = reg.r[15];
    std::uint16_t hw1;
    if (max == 0 || !fetch(pc, hw1)) {
        return run(max);  // a fetch that faults faults there
    }
    stop_ = Stop{};
    decode_at(past_, pc, hw1, false);
    if (past_.fn == nullptr) {
        return stop_;  // its second halfword could not be fetched: the fault
    }
    return run_from(max, &past_);
}

Stop Core::run_from(std::uint64_t max, Decoded* first) {
    stop_ = Stop{};
    // The count and the budget live in members, so that a callback of the memory or of a
    // breakpoint sees the count of the run under way and may end the run after the instruction.
    run_left_ = max;
    run_budget_ = max;
    // The region code runs from, in locals: handlers cannot change it, only lookup_slow does.
    Decoded* cache = code_cache_;
    std::uint32_t base = code_base_;
    // 0 while `first` waits: the first instruction takes the slow way, which takes it.
    std::uint32_t size = first != nullptr ? 0 : code_size_;
    // pc in a local too: r[15] is pc + 4 while a handler runs, and pc again when the run ends.
    std::uint32_t pc = reg.r[15];
    while (run_left_ != 0 || (options_.whole_it_blocks && reg.it != 0)) {
        const std::uint32_t off = pc - base;
        Decoded* e = off < size ? &cache[off >> 1] : nullptr;
        if (e == nullptr || e->fn == nullptr) [[unlikely]] {
            e = slow_entry(pc, first);
            if (e == nullptr) {
                break;
            }
            cache = code_cache_;
            base = code_base_;
            size = code_size_;
        }
        if (special_state()) [[unlikely]] {
            reg.r[15] = pc;
            const int counted = execute_special(*e);
            pc = reg.r[15];
            if (counted < 0) {
                break;
            }
            count_special(static_cast<unsigned>(counted));
            continue;
        }
        const std::uint32_t sequential = pc + e->size;
        reg.r[15] = pc + 4;
        next_pc = sequential;
        if (!e->fn(*this, *e)) [[unlikely]] {
            if (completed_) {
                pc = next_pc;
                --run_left_;
            }
            break;
        }
        // The next address as data. Made a branch the processor predicts instead (a compare with
        // `sequential`, and the entry's size tested rather than added), a register-only loop ran
        // 10 % faster, but both images on the board 4-6 % slower: the host mispredicts wherever
        // the guest's branches and instruction sizes do not repeat.
        pc = next_pc;
        --run_left_;
    }
    reg.r[15] = pc;
    instructions_ += run_budget_ - run_left_;
    run_left_ = 0;
    run_budget_ = 0;
    if (stop_.reason == StopReason::kCount) {
        stop_.pc = pc;
    }
    return stop_;
}

// Inside an IT block, with EPSR.T clear or at a boundary where a stop was asked for. Returns how
// many instructions it counted, or -1 when the run stops (stop_ says why; counted if completed_).
int Core::execute_special(Decoded& e) {
    const std::uint32_t pc = reg.r[15];
    if (reg.boundary != 0 && !(options_.whole_it_blocks && reg.it != 0)) {
        reg.boundary = 0;
        stop_.reason = StopReason::kBoundary;
        stop_.pc = pc;
        completed_ = false;
        return -1;
    }
    reg.r[15] = pc + 4;
    next_pc = pc + e.size;
    const std::uint8_t it = reg.it;
    bool go_on = true;
    if (!reg.t) {
        go_on = raise(Exception::kInvState);
    } else if ((e.flags & kItNever) != 0 || ((e.flags & kItLast) != 0 && !last_in_it())) {
        go_on = raise(Exception::kUndefInstr);
    } else if ((e.flags & kUnconditional) == 0 && !condition_passed(reg, it >> 4)) {
        reg.it = it_advance(it);
        reg.r[15] = next_pc;
        return options_.count_failed_it ? 1 : 0;
    } else {
        go_on = e.fn(*this, e);
    }
    if (go_on || completed_) {
        reg.it = it_advance(it);
        reg.r[15] = next_pc;
        if (!go_on) {
            count_special(1);
        }
        return go_on ? 1 : -1;
    }
    reg.r[15] = pc;
    return -1;
}

// Instructions of an IT block may run past the budget (Options::whole_it_blocks): the budget
// grows by those.
void Core::count_special(std::uint64_t n) {
    const std::uint64_t within = std::min(n, run_left_);
    run_left_ -= within;
    run_budget_ += n - within;
}

void Core::limit_run(std::uint64_t count) {
    if (count < run_left_) {
        run_budget_ -= run_left_ - count;
        run_left_ = count;
    }
}

bool Core::raise(Exception kind, std::uint32_t address) {
    stop_.reason = StopReason::kException;
    stop_.exception = kind;
    stop_.pc = current_pc();
    stop_.address = address;
    completed_ = false;
    return false;
}

bool Core::finish(StopReason reason, Exception kind, std::uint32_t value) {
    stop_.reason = reason;
    stop_.exception = kind;
    stop_.pc = current_pc();
    stop_.value = value;
    completed_ = reason != StopReason::kHostAddress;
    return false;
}

bool Core::breakpoint(std::uint32_t value) {
    if (breakpoint_host_ != nullptr && breakpoint_host_->serve_breakpoint(current_pc())) {
        return true;
    }
    stop_.reason = StopReason::kBreakpoint;
    stop_.pc = current_pc();
    stop_.value = value;
    completed_ = false;
    return false;
}

bool Core::bx(std::uint32_t address) {
    if (handler_mode() && (address >> 28) == 0xF) {
        next_pc = address & ~1u;
        return finish(StopReason::kExceptionReturn, Exception::kNone, address);
    }
    reg.t = (address & 1) != 0;
    next_pc = address & ~1u;
    return true;
}

Decoded* Core::slow_entry(std::uint32_t pc, Decoded*& first) {
    if (first != nullptr) {
        Decoded* e = first;
        first = nullptr;
        return e;
    }
    reg.r[15] = pc;
    return lookup_slow(pc);
}

Decoded* Core::lookup_slow(std::uint32_t pc) {
    Region* rg = region_of(pc);
    if (rg != nullptr) {
        const std::uint32_t off = pc - rg->flat.base;
        if (off < rg->flat.size && rg->flat.size - off >= 2) {
            code_cache_ = rg->cache;
            code_base_ = rg->flat.base;
            code_size_ = rg->flat.size;
            Decoded& e = rg->cache[off >> 1];
            if (e.fn != nullptr) {
                return &e;  // decoded when code last ran in this region
            }
            std::uint16_t hw1;
            std::memcpy(&hw1, rg->flat.host + off, 2);
            decode_at(e, pc, hw1);
            if (e.fn == nullptr) {
                return nullptr;  // the second halfword could not be fetched
            }
            rg->pages[off / kPage] = 1;
            rg->pages[(off + e.size - 1) / kPage] = 1;
            return &e;
        }
    }
    std::uint16_t hw1;
    if (!fetch(pc, hw1)) {
        reg.r[15] = pc + 4;
        raise(Exception::kFetchFault, pc);
        reg.r[15] = pc;
        return nullptr;
    }
    decode_at(scratch_, pc, hw1);
    return scratch_.fn == nullptr ? nullptr : &scratch_;
}

bool Core::fetch(std::uint32_t address, std::uint16_t& value) {
    const Region* rg = region_of(address);
    if (rg != nullptr) {
        const std::uint32_t off = address - rg->flat.base;
        if (off < rg->flat.size && rg->flat.size - off >= 2) {
            std::memcpy(&value, rg->flat.host + off, 2);
            return true;
        }
    }
    return memory_.fetch16(address, value);
}

void Core::decode_at(Decoded& e, std::uint32_t pc, std::uint16_t hw1, bool host) {
    e = Decoded{};
    if (host &&
        std::find(host_addresses_.begin(), host_addresses_.end(), pc) != host_addresses_.end()) {
        e.fn = host_stop;
        e.flags = kUnconditional;  // inside an IT block too, whatever the condition
        return;
    }
    if ((hw1 >> 11) < 0x1D) {
        decode16(pc, hw1, e);
        return;
    }
    std::uint16_t hw2;
    if (!fetch(pc + 2, hw2)) {
        reg.r[15] = pc + 4;
        raise(Exception::kFetchFault, pc + 2);
        reg.r[15] = pc;
        e.fn = nullptr;
        return;
    }
    decode32(pc, hw1, hw2, e);
}

void Core::drop_code(Region& region, std::uint32_t off, std::uint32_t length) {
    // A 32-bit instruction starting two bytes before the range covers its first halfword.
    const std::uint32_t first = off >= 2 ? (off - 2) >> 1 : 0;
    const std::uint32_t last =
        std::min<std::uint32_t>((off + length - 1) >> 1, region.flat.size / 2);
    for (std::uint32_t i = first; i <= last; ++i) {
        region.cache[i].fn = nullptr;
    }
}

void Core::invalidate(std::uint32_t address, std::uint32_t length) {
    if (length == 0) {
        return;
    }
    for (auto& region : regions_) {
        const std::uint32_t base = region->flat.base;
        const std::uint32_t end = base + region->flat.size;
        const std::uint64_t last = std::uint64_t{address} + length;
        if (last <= base || address >= end) {
            continue;
        }
        const std::uint32_t from = std::max(address, base);
        const auto to = static_cast<std::uint32_t>(std::min<std::uint64_t>(last, end));
        drop_code(*region, from - base, to - from);
    }
}

void Core::set_flat_data(bool on) {
    top_.fill(nullptr);
    if (!on) {
        return;
    }
    for (auto& region : regions_) {
        const FlatRegion& flat = region->flat;
        const std::uint32_t last = flat.size == 0 ? flat.base : flat.base + flat.size - 1;
        for (std::uint32_t top = flat.base >> 24; top <= last >> 24; ++top) {
            top_[top] = region.get();
        }
    }
}

void Core::add_host_address(std::uint32_t address) {
    address &= ~1u;
    if (std::find(host_addresses_.begin(), host_addresses_.end(), address) ==
        host_addresses_.end()) {
        host_addresses_.push_back(address);
    }
    invalidate(address, 2);
}

void Core::remove_host_address(std::uint32_t address) {
    address &= ~1u;
    std::erase(host_addresses_, address);
    invalidate(address, 2);
}

bool Core::load_slow(std::uint32_t address, unsigned size, std::uint32_t& value) {
    if (memory_.load(address, size, value)) {
        return true;
    }
    return raise(Exception::kDataFault, address);
}

bool Core::store_slow(std::uint32_t address, unsigned size, std::uint32_t value) {
    if (memory_.store(address, size, value)) {
        // A store the board took may still land in a flat region (a write through an alias).
        invalidate(address, size);
        return true;
    }
    return raise(Exception::kDataFault, address);
}

std::uint32_t Core::apsr() const {
    return (reg.n ? 1u << 31 : 0) | (reg.z ? 1u << 30 : 0) | (reg.c ? 1u << 29 : 0) |
           (reg.v ? 1u << 28 : 0) | (reg.q ? 1u << 27 : 0) | std::uint32_t{reg.ge} << 16;
}

std::uint32_t Core::xpsr() const {
    // ITSTATE: IT[1:0] in bits 26:25, IT[7:2] in bits 15:10.
    return apsr() | (std::uint32_t{reg.it} & 3) << 25 | (std::uint32_t{reg.it} >> 2) << 10 |
           (reg.t ? 1u << 24 : 0) | reg.ipsr;
}

void Core::set_xpsr(std::uint32_t value, bool keep_ipsr) {
    reg.n = (value >> 31 & 1) != 0;
    reg.z = (value >> 30 & 1) != 0;
    reg.c = (value >> 29 & 1) != 0;
    reg.v = (value >> 28 & 1) != 0;
    reg.q = (value >> 27 & 1) != 0;
    reg.ge = static_cast<std::uint8_t>(value >> 16 & 0xF);
    reg.it = static_cast<std::uint8_t>((value >> 25 & 3) | (value >> 10 & 0x3F) << 2);
    if ((reg.it & 0x0F) == 0) {
        reg.it = 0;  // IT[3:0] zero: outside any block, whatever IT[7:4] held
    }
    reg.t = (value >> 24 & 1) != 0;
    if (!keep_ipsr) {
        set_ipsr(static_cast<std::uint16_t>(value & 0x1FF));
    }
}

void Core::set_ipsr(std::uint16_t exception_number) {
    const bool before = uses_psp();
    reg.ipsr = exception_number & 0x1FF;
    if (uses_psp() != before) {
        std::swap(reg.r[13], reg.other_sp);
    }
}

void Core::set_control(std::uint8_t value) {
    const bool before = uses_psp();
    reg.control = value & 7;
    if (uses_psp() != before) {
        std::swap(reg.r[13], reg.other_sp);
    }
}

}  // namespace nimbo::isa
