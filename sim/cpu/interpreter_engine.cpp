#include "sim/cpu/interpreter_engine.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/core/errors.h"
#include "sim/core/hex.h"
#include "sim/isa/core.h"

namespace nimbo {
namespace {

using isa::Exception;
using isa::StopReason;

// Code hooks are host addresses of the core, one per halfword of their range.
constexpr std::uint32_t kMaxCodeHookRange = 4096;

}  // namespace

// The interpreter behind the engine interface. The memory map is the interpreter's Memory: plain
// host buffers are its flat regions; register pages and unmapped addresses come here. Exits and
// code hooks are the core's host addresses (a run stops before the instruction there). A BKPT is a
// direct call of the trap handler from inside the core's run (the core's BreakpointHost): a ROM
// call served there is a host function call, and the run goes on without stopping. Watched
// accesses take the core's slow path while a memory hook is set; without exits, hooks or
// watches nothing of them is looked at.
//
// A run ends right after an instruction whose effect the board must see before the next one: a
// CPS or MSR that lowered a mask, a register page's access that asked for it (a system register
// write that made an exception pending), WFI, WFE and SEV.
//
// IT blocks by the architecture's rules or, on request, Unicorn's (engine.h). The instructions
// obey CPACR and CCR's traps as the board sets them (set_core_settings).
class InterpreterEngine final : public Engine, private isa::Memory, private isa::BreakpointHost {
  public:
    explicit InterpreterEngine(ItRules it_rules) : it_rules_(it_rules) {}
    InterpreterEngine(const InterpreterEngine&) = delete;
    InterpreterEngine& operator=(const InterpreterEngine&) = delete;

    ItRules it_rules() const override { return it_rules_; }
    void map(std::uint32_t base, std::uint32_t size, std::uint8_t* host, bool writable,
             bool executable) override;
    void map_mmio(std::uint32_t base, std::uint32_t size, MmioRead read, MmioWrite write) override;
    std::uint32_t reg(unsigned r) const override;
    void set_reg(unsigned r, std::uint32_t value) override;
    CoreRegisters core_registers() const override;
    void set_core_registers(const CoreRegisters& values) override;
    std::uint64_t fpu_reg(unsigned index) const override;
    void set_fpu_reg(unsigned index, std::uint64_t value) override;
    EngineStop run(std::uint32_t pc, std::uint64_t count) override;
    std::uint64_t executed_so_far() const override;
    void stop() override;
    void limit_remaining(std::uint64_t count) override;
    void clear_exclusive() override { core().clear_exclusive(); }
    void set_exits(const std::set<std::uint32_t>& addresses) override;
    HookId add_code_hook(std::uint32_t begin, std::uint32_t end, CodeHook hook) override;
    HookId add_memory_hook(std::uint32_t begin, std::uint32_t end, bool write,
                           MemoryHook hook) override;
    void remove_hook(HookId id) override;
    void invalidate(std::uint32_t begin, std::uint32_t end) override;
    bool set_core_settings(const CoreSettings& settings) override;
    bool refuse_access() override {
        refused_ = true;
        return true;
    }

  private:
    struct Mmio {
        std::uint32_t base;
        std::uint32_t size;
        MmioRead read;
        MmioWrite write;
    };
    struct Hook {
        std::uint32_t begin;
        std::uint32_t end;
        bool code;
        bool write;
        CodeHook on_code;
        MemoryHook on_access;
    };

    // isa::Memory
    std::span<const isa::FlatRegion> flat_regions() const override { return flat_; }
    bool load(std::uint32_t address, unsigned size, std::uint32_t& value) override;
    bool store(std::uint32_t address, unsigned size, std::uint32_t value) override;
    bool fetch16(std::uint32_t address, std::uint16_t& value) override;
    // isa::BreakpointHost
    bool serve_breakpoint(std::uint32_t pc) override;

    isa::Core& core() const;
    const isa::FlatRegion* flat_at(std::uint32_t address, unsigned size) const;
    const Mmio* mmio_at(std::uint32_t address) const;
    bool refuse(BadAccess::Kind kind, std::uint32_t address, unsigned size);
    bool watched(std::uint32_t address, unsigned size, std::uint32_t value, bool write);
    bool call_code_hooks(std::uint32_t pc);
    void update_host_addresses();
    // One pass of the core, and what its stop means for the run.
    isa::Stop run_core(std::uint64_t count, std::optional<std::uint32_t> past_host_address);
    std::optional<EngineStop> finish(const isa::Stop& s);
    EngineStop ended(EngineStop::Kind kind, std::uint32_t pc) const;

    const ItRules it_rules_;
    std::vector<isa::FlatRegion> flat_;
    std::vector<Mmio> mmio_;
    // Built at the first register access or run, once the memory is mapped.
    mutable std::unique_ptr<isa::Core> core_;

    std::set<std::uint32_t> exits_;
    std::set<std::uint32_t> host_addresses_;  // exits and hooked instructions, as the core has them
    std::map<HookId, Hook> hooks_;
    HookId next_hook_ = 1;
    unsigned memory_hooks_ = 0;

    // The run under way.
    std::uint64_t executed_ = 0;    // up to the start of the core's pass under way
    std::uint64_t pass_start_ = 0;  // the core's count at that start
    std::uint64_t limit_ = 0;
    bool stop_requested_ = false;
    bool in_core_ = false;  // inside the core's run: r15 is the instruction's address + 4
    bool in_page_ = false;  // inside a register page's callback
    bool refused_ = false;  // a register page's callback refused the access under way
    std::optional<BadAccess> bad_access_;
};

isa::Core& InterpreterEngine::core() const {
    if (!core_) {
        auto& memory = static_cast<isa::Memory&>(const_cast<InterpreterEngine&>(*this));
        const bool unicorn = it_rules_ == ItRules::kUnicorn;
        core_ = std::make_unique<isa::Core>(
            memory, isa::Core::Options{.count_failed_it = !unicorn, .whole_it_blocks = unicorn});
        core_->set_breakpoint_host(&const_cast<InterpreterEngine&>(*this));
    }
    return *core_;
}

void InterpreterEngine::map(std::uint32_t base, std::uint32_t size, std::uint8_t* host,
                            bool writable, bool /*executable*/) {
    if (core_) {
        throw EmulatorLimit("CPU engine: memory mapped after the core started");
    }
    flat_.push_back({base, size, host, writable});
}

void InterpreterEngine::map_mmio(std::uint32_t base, std::uint32_t size, MmioRead read,
                                 MmioWrite write) {
    mmio_.push_back({base, size, std::move(read), std::move(write)});
}

// ---- registers ---------------------------------------------------------------------------------

std::uint32_t InterpreterEngine::reg(unsigned r) const {
    const isa::Core& c = core();
    switch (r) {
        case kRegPc:
            return in_core_ ? c.current_pc() : c.pc();
        case kRegXpsr:
            return c.xpsr();
        case kRegPrimask:
            return c.reg.primask;
        case kRegControl:
            return c.reg.control;
        case kRegBasepri:
            return c.reg.basepri;
        case kRegFaultmask:
            return c.reg.faultmask;
        case kRegMsp:
            return c.msp();
        case kRegPsp:
            return c.psp();
        default:
            if (r < kRegPc) {
                return c.reg.r[r];
            }
            throw std::out_of_range("register index " + std::to_string(r));
    }
}

void InterpreterEngine::set_reg(unsigned r, std::uint32_t value) {
    isa::Core& c = core();
    switch (r) {
        case kRegPc:
            // Bit 0 of a PC write is the Thumb state, as on Unicorn: the board writes PC without
            // it between runs (xPSR then reads T clear), and a run starts in Thumb state. Inside
            // the core's run (a ROM call served in place) it is where the instruction goes on.
            if (in_core_) {
                c.blx(value);
                return;
            }
            c.reg.t = (value & 1u) != 0;
            c.set_pc(value);
            return;
        case kRegXpsr:
            c.set_xpsr(value);
            return;
        case kRegPrimask:
            c.reg.primask = static_cast<std::uint8_t>(value & 1u);
            return;
        case kRegControl:
            c.set_control(static_cast<std::uint8_t>(value));
            return;
        case kRegBasepri:
            c.reg.basepri = static_cast<std::uint8_t>(value);
            return;
        case kRegFaultmask:
            c.reg.faultmask = static_cast<std::uint8_t>(value & 1u);
            return;
        case kRegMsp:
            c.set_msp(value);
            return;
        case kRegPsp:
            c.set_psp(value);
            return;
        default:
            if (r < kRegPc) {
                c.reg.r[r] = value;
                return;
            }
            throw std::out_of_range("register index " + std::to_string(r));
    }
}

CoreRegisters InterpreterEngine::core_registers() const {
    const isa::Core& c = core();
    CoreRegisters values{};
    std::copy_n(c.reg.r.begin(), kRegPc, values.begin());
    values[kRegPc] = in_core_ ? c.current_pc() : c.pc();
    values[kRegXpsr] = c.xpsr();
    return values;
}

// As set_reg of each in turn: the Thumb bit ends as xPSR says.
void InterpreterEngine::set_core_registers(const CoreRegisters& values) {
    isa::Core& c = core();
    std::copy_n(values.begin(), kRegPc, c.reg.r.begin());
    c.set_pc(values[kRegPc]);
    c.set_xpsr(values[kRegXpsr]);
}

std::uint64_t InterpreterEngine::fpu_reg(unsigned index) const {
    if (index >= kFpuRegs) {
        throw std::out_of_range("FPU register index " + std::to_string(index));
    }
    const isa::Registers& r = core().reg;
    if (index == 16) {
        return r.fpscr;
    }
    const std::size_t low = std::size_t{2} * index;
    return std::uint64_t{r.s[low + 1]} << 32 | r.s[low];
}

void InterpreterEngine::set_fpu_reg(unsigned index, std::uint64_t value) {
    if (index >= kFpuRegs) {
        throw std::out_of_range("FPU register index " + std::to_string(index));
    }
    isa::Registers& r = core().reg;
    if (index == 16) {
        r.fpscr = static_cast<std::uint32_t>(value);
        return;
    }
    const std::size_t low = std::size_t{2} * index;
    r.s[low] = static_cast<std::uint32_t>(value);
    r.s[low + 1] = static_cast<std::uint32_t>(value >> 32);
}

// ---- memory ------------------------------------------------------------------------------------

const isa::FlatRegion* InterpreterEngine::flat_at(std::uint32_t address, unsigned size) const {
    for (const isa::FlatRegion& f : flat_) {
        if (address - f.base < f.size && f.size - (address - f.base) >= size) {
            return &f;
        }
    }
    return nullptr;
}

const InterpreterEngine::Mmio* InterpreterEngine::mmio_at(std::uint32_t address) const {
    for (const Mmio& m : mmio_) {
        if (address - m.base < m.size) {
            return &m;
        }
    }
    return nullptr;
}

bool InterpreterEngine::refuse(BadAccess::Kind kind, std::uint32_t address, unsigned size) {
    BadAccess a;
    a.kind = kind;
    a.address = address;
    a.size = static_cast<int>(size);
    a.mapped = flat_at(address, 1) != nullptr;
    bad_access_ = a;
    return false;
}

// The memory hooks of an access; false when one of them stopped the run (the access is then
// refused and the instruction runs again, whole, when the run goes on).
bool InterpreterEngine::watched(std::uint32_t address, unsigned size, std::uint32_t value,
                                bool write) {
    for (auto& [id, h] : hooks_) {
        if (!h.code && h.write == write && address >= h.begin && address <= h.end) {
            h.on_access(address, size, value);
        }
    }
    return !stop_requested_;
}

bool InterpreterEngine::load(std::uint32_t address, unsigned size, std::uint32_t& value) {
    if (memory_hooks_ != 0 && !watched(address, size, 0, false)) {
        return false;
    }
    if (const isa::FlatRegion* f = flat_at(address, size)) {
        value = 0;
        std::memcpy(&value, f->host + (address - f->base), size);
        return true;
    }
    if (const Mmio* m = mmio_at(address)) {
        in_page_ = true;
        value = m->read(address, size);
        in_page_ = false;
        if (refused_) {
            refused_ = false;
            return refuse(BadAccess::Kind::kRead, address, size);
        }
        return true;
    }
    return refuse(BadAccess::Kind::kRead, address, size);
}

bool InterpreterEngine::store(std::uint32_t address, unsigned size, std::uint32_t value) {
    if (memory_hooks_ != 0 && !watched(address, size, value, true)) {
        return false;
    }
    if (const isa::FlatRegion* f = flat_at(address, size); f != nullptr && f->writable) {
        std::memcpy(f->host + (address - f->base), &value, size);
        return true;
    }
    if (const Mmio* m = mmio_at(address)) {
        in_page_ = true;
        m->write(address, size, value);
        in_page_ = false;
        if (refused_) {
            refused_ = false;
            return refuse(BadAccess::Kind::kWrite, address, size);
        }
        return true;
    }
    return refuse(BadAccess::Kind::kWrite, address, size);
}

bool InterpreterEngine::fetch16(std::uint32_t address, std::uint16_t& value) {
    if (const isa::FlatRegion* f = flat_at(address, 2)) {
        std::memcpy(&value, f->host + (address - f->base), 2);
        return true;
    }
    return refuse(BadAccess::Kind::kFetch, address, 2);
}

bool InterpreterEngine::set_core_settings(const CoreSettings& settings) {
    isa::Core& c = core();
    c.set_fp_access(settings.fp_access);
    c.set_unaligned_trap(settings.unaligned_trap);
    c.set_div0_trap(settings.div0_trap);
    c.set_fp_auto_state(settings.fp_auto_state);
    c.set_fp_default_status(settings.fp_default_status);
    c.set_fp_lazy(settings.fp_lazy);
    return true;
}

void InterpreterEngine::invalidate(std::uint32_t begin, std::uint32_t end) {
    if (core_ && end > begin) {
        core_->invalidate(begin, end - begin);
    }
}

// ---- exits and hooks ---------------------------------------------------------------------------

void InterpreterEngine::update_host_addresses() {
    std::set<std::uint32_t> wanted = exits_;
    for (const auto& [id, h] : hooks_) {
        if (h.code) {
            for (std::uint64_t a = h.begin & ~1u; a <= h.end; a += 2) {
                wanted.insert(static_cast<std::uint32_t>(a));
            }
        }
    }
    isa::Core& c = core();
    for (std::uint32_t a : host_addresses_) {
        if (wanted.count(a) == 0) {
            c.remove_host_address(a);
        }
    }
    for (std::uint32_t a : wanted) {
        if (host_addresses_.count(a) == 0) {
            c.add_host_address(a);
        }
    }
    host_addresses_ = std::move(wanted);
}

void InterpreterEngine::set_exits(const std::set<std::uint32_t>& addresses) {
    exits_.clear();
    for (std::uint32_t a : addresses) {
        exits_.insert(a & ~1u);
    }
    update_host_addresses();
}

Engine::HookId InterpreterEngine::add_code_hook(std::uint32_t begin, std::uint32_t end,
                                                CodeHook hook) {
    if (end < begin || end - begin >= kMaxCodeHookRange) {
        throw EmulatorLimit("CPU engine: a code hook over more than " +
                            std::to_string(kMaxCodeHookRange) + " bytes");
    }
    const HookId id = next_hook_++;
    hooks_.emplace(id, Hook{begin, end, true, false, std::move(hook), {}});
    update_host_addresses();
    return id;
}

Engine::HookId InterpreterEngine::add_memory_hook(std::uint32_t begin, std::uint32_t end,
                                                  bool write, MemoryHook hook) {
    const HookId id = next_hook_++;
    hooks_.emplace(id, Hook{begin, end, false, write, {}, std::move(hook)});
    if (memory_hooks_++ == 0) {
        core().set_flat_data(false);
    }
    return id;
}

void InterpreterEngine::remove_hook(HookId id) {
    const auto it = hooks_.find(id);
    if (it == hooks_.end()) {
        return;
    }
    const bool code = it->second.code;
    hooks_.erase(it);
    if (code) {
        update_host_addresses();
    } else if (--memory_hooks_ == 0) {
        core().set_flat_data(true);
    }
}

bool InterpreterEngine::call_code_hooks(std::uint32_t pc) {
    for (auto& [id, h] : hooks_) {
        if (h.code && pc >= h.begin && pc <= h.end) {
            h.on_code(pc);
        }
    }
    return !stop_requested_;
}

// ---- the run -----------------------------------------------------------------------------------

std::uint64_t InterpreterEngine::executed_so_far() const {
    return executed_ + (in_core_ ? core().instructions() - pass_start_ : 0);
}

// A register page's access completes: the run ends at the next instruction boundary, so what
// the access did (an exception made pending, an event due earlier) is seen before anything else
// runs, and the access is never made twice.
void InterpreterEngine::stop() {
    if (in_page_) {
        core().stop_at_boundary();
    } else {
        stop_requested_ = true;
    }
}

void InterpreterEngine::limit_remaining(std::uint64_t count) {
    if (in_page_ && count == 0) {
        core().stop_at_boundary();
        return;
    }
    // The instruction under way (a BKPT served as a call, an access) counts as one.
    limit_ = std::min(limit_, executed_so_far() + 1 + count);
    if (in_core_) {
        core().limit_run(1 + count);
    }
}

EngineStop InterpreterEngine::ended(EngineStop::Kind kind, std::uint32_t pc) const {
    EngineStop s;
    s.kind = kind;
    s.executed = executed_;
    s.pc = pc;
    s.access = bad_access_;
    return s;
}

isa::Stop InterpreterEngine::run_core(std::uint64_t count,
                                      std::optional<std::uint32_t> past_host_address) {
    isa::Core& c = core();
    pass_start_ = c.instructions();
    in_core_ = true;
    isa::Stop s =
        past_host_address && c.pc() == *past_host_address ? c.run_past_host(count) : c.run(count);
    in_core_ = false;
    executed_ += c.instructions() - pass_start_;
    return s;
}

EngineStop InterpreterEngine::run(std::uint32_t pc, std::uint64_t count) {
    isa::Core& c = core();
    c.set_pc(pc);
    c.reg.t = true;
    c.reg.boundary = 0;
    in_page_ = false;
    executed_ = 0;
    limit_ = count;
    stop_requested_ = false;
    bad_access_.reset();
    running_ = true;
    std::optional<std::uint32_t> past_host_address;
    std::optional<EngineStop> end;
    while (!end) {
        if (executed_ >= limit_ && (c.reg.it == 0 || it_rules_ == ItRules::kArchitecture)) {
            // A branch to an address without the Thumb bit as the budget's last instruction: the
            // next instruction faults, and the next run would start in Thumb state.
            end = ended(c.reg.t ? EngineStop::Kind::kBudget : EngineStop::Kind::kArmState, c.pc());
            break;
        }
        // Past a hooked instruction, the run goes on until it comes back there.
        const isa::Stop s = run_core(limit_ - std::min(limit_, executed_), past_host_address);
        past_host_address.reset();
        if (s.reason == StopReason::kHostAddress) {
            if (exits_.count(s.pc) != 0) {
                end = ended(EngineStop::Kind::kEarly, s.pc);
            } else if (!call_code_hooks(s.pc)) {
                end = ended(EngineStop::Kind::kRequested, s.pc);
            } else {
                past_host_address = s.pc;
            }
            continue;
        }
        if (s.reason == StopReason::kException && s.exception != Exception::kSvc) {
            c.set_pc(s.pc);  // the instruction that raised it did not take effect
        }
        end = finish(s);
    }
    running_ = false;
    return *end;
}

// What a stop of the core other than a host address means: nothing when the run goes on.
std::optional<EngineStop> InterpreterEngine::finish(const isa::Stop& s) {
    using Kind = EngineStop::Kind;
    isa::Core& c = core();
    switch (s.reason) {
        case StopReason::kCount:
            return std::nullopt;  // the loop checks the budget
        case StopReason::kWfi:
            return ended(Kind::kWfi, c.pc());
        case StopReason::kWfe:
            return ended(Kind::kWfe, c.pc());
        case StopReason::kSev:
            return ended(Kind::kSev, c.pc());
        case StopReason::kYield:
            return std::nullopt;  // a hint: the run goes on
        case StopReason::kMaskLowered:
            if (c.reg.it != 0) {
                limit_ = executed_;  // the block's end
                return std::nullopt;
            }
            return ended(Kind::kBoundary, c.pc());
        case StopReason::kBoundary:
            return ended(Kind::kBoundary, c.pc());
        case StopReason::kExceptionReturn:
            return ended(Kind::kExceptionReturn, s.value | 1u);
        case StopReason::kBreakpoint:
            return ended(Kind::kBkpt, s.pc);  // not served in place (serve_breakpoint)
        case StopReason::kHostAddress:
            break;
        case StopReason::kException:
            switch (s.exception) {
                case Exception::kSvc:
                    --executed_;  // reported before it completes, as the engine interface says
                    return ended(Kind::kSvc, c.pc());
                case Exception::kUndefInstr:
                    return ended(Kind::kUndefined, s.pc);
                case Exception::kInvState:
                    return ended(Kind::kArmState, s.pc);
                case Exception::kNoCp:
                    return ended(Kind::kNoCoprocessor, s.pc);
                case Exception::kUnaligned:
                    return ended(Kind::kUnaligned, s.pc);
                case Exception::kDivByZero:
                    return ended(Kind::kDivideByZero, s.pc);
                case Exception::kLazyFp:
                    return ended(Kind::kLazyFp, s.pc);
                case Exception::kFetchFault:
                case Exception::kDataFault:
                    return ended(stop_requested_ ? Kind::kRequested : Kind::kMemoryFault, s.pc);
                default:
                    break;
            }
            break;
    }
    EngineStop other = ended(Kind::kOther, s.pc);
    other.detail =
        "the interpreter stopped at pc " + hex32(s.pc) + " for a reason the board does not model";
    return other;
}

// A BKPT at `pc`, inside the core's run: a ROM call the trap handler may serve in place (it then
// counts as the BKPT, one instruction), or the end of the run.
bool InterpreterEngine::serve_breakpoint(std::uint32_t pc) {
    if (!trap_handler_ || stop_requested_) {
        return false;
    }
    switch (trap_handler_(pc)) {
        case TrapAction::kStop:
            return false;
        case TrapAction::kResumeThenStop:
            limit_remaining(0);
            return true;
        case TrapAction::kResume:
            return true;
    }
    return false;
}

std::unique_ptr<Engine> make_interpreter_engine(ItRules it_rules) {
    return std::make_unique<InterpreterEngine>(it_rules);
}

}  // namespace nimbo
