#include "sim/cpu/cpu.h"

#include <algorithm>
#include <limits>

#include "sim/core/errors.h"
#include "sim/core/hex.h"

namespace nimbo {
namespace {

constexpr std::uint16_t kThumbBranchSelf = 0xE7FE;  // b.n .
constexpr std::uint16_t kThumbWfi = 0xBF30;

// A refused access in words.
std::string describe(const BadAccess& a) {
    using Kind = BadAccess::Kind;
    std::string what;
    const bool peripheral_region =
        a.address >= MemoryMap::kPeripheralBase && a.address < MemoryMap::kPeripheralEnd;
    if (peripheral_region && a.kind == Kind::kFetch && a.mapped) {
        return "an instruction fetch from peripheral register " + hex32(a.address) +
               " (the peripheral region is never executable)";
    }
    if (peripheral_region) {
        // The pages of the chip's peripherals are mapped: this address belongs to none.
        return "a bus fault: " +
               std::string(a.kind == Kind::kFetch ? "instruction fetch"
                                                  : (a.kind == Kind::kWrite ? "write" : "read")) +
               " of " + std::to_string(a.size) + " bytes at " + hex32(a.address) +
               ", where no peripheral of the chip answers";
    }
    if (a.kind == Kind::kFetch) {
        what = "instruction fetch from " +
               std::string(a.mapped ? "non-executable address " : "unmapped address ") +
               hex32(a.address);
    } else if (a.kind == Kind::kWrite && a.mapped) {
        what = std::string(a.address < MemoryMap::kFlashSize ? "write to flash" : "write to ROM") +
               " at " + hex32(a.address);
    } else {
        what = std::string(a.kind == Kind::kWrite ? "write to" : "read of") + " unmapped address " +
               hex32(a.address);
    }
    return what + " (" + std::to_string(a.size) + " bytes)";
}

// Why the engine's run ended in a fault.
std::string fault_reason(const EngineStop& s) {
    switch (s.kind) {
        case EngineStop::Kind::kArmState:
            return "an instruction in ARM state (a branch to an address without the Thumb bit)";
        case EngineStop::Kind::kUndefined:
            return "an undefined instruction";
        case EngineStop::Kind::kNoCoprocessor:
            return "a coprocessor instruction";
        case EngineStop::Kind::kUnaligned:
            return "an unaligned access";
        case EngineStop::Kind::kDivideByZero:
            return "a division by zero";
        case EngineStop::Kind::kMemoryFault:
            return s.access ? describe(*s.access) : "a bus error";
        default:
            return s.detail;  // kEngineError
    }
}

// The default memory map's execute-never regions: peripherals, devices and the system region.
bool execute_never(std::uint32_t address) {
    return (address >= 0x40000000 && address < 0x60000000) || address >= 0xA0000000;
}

// The fault status of the engine's fault.
std::uint32_t fault_status(const EngineStop& s) {
    switch (s.kind) {
        case EngineStop::Kind::kArmState:
            return fault::kInvState;
        case EngineStop::Kind::kUndefined:
            return fault::kUndefInstr;
        case EngineStop::Kind::kNoCoprocessor:
            return fault::kNoCp;
        case EngineStop::Kind::kUnaligned:
            return fault::kUnaligned;
        case EngineStop::Kind::kDivideByZero:
            return fault::kDivByZero;
        case EngineStop::Kind::kMemoryFault:
            if (s.access && s.access->kind == BadAccess::Kind::kFetch) {
                return execute_never(s.access->address) ? fault::kIaccViol : fault::kIbusErr;
            }
            return fault::kPreciseErr | fault::kBfarValid;
        default:
            return 0;  // kEngineError
    }
}

}  // namespace

std::string Halt::message() const {
    std::string m = kind == Kind::kLockup
                        ? "the core locked up at " + format_time(time)
                        : "the firmware halted in " + handler + " at " + format_time(time);
    if (!cause.empty()) {
        m += " after " + cause;
    }
    return m;
}

Cpu::Cpu(EventQueue& queue, const ElfImage& image, EngineChoice engine)
    : queue_(queue),
      image_(image),
      memory_(image_),
      engine_(Engine::create(engine.kind, engine.counting, engine.it_rules)),
      exceptions_(*this, memory_),
      scs_(exceptions_, *this, [this] { return cycles(); }),
      debug_(*engine_, memory_),
      idle_(memory_) {
    map_memory();
    reset();
}

Cpu::~Cpu() = default;

void Cpu::map_memory() {
    engine_->map(kFlashBase, kFlashSize, memory_.flash().data(), false, true);
    engine_->map(kRomBase, kRomSize, memory_.rom().data(), false, true);
    engine_->map(kSramBase, kSramSize, memory_.sram().data(), true, true);
    engine_->map_mmio(
        SystemControl::kPpbBase, SystemControl::kPpbEnd - SystemControl::kPpbBase,
        [this](std::uint32_t a, unsigned size) { return scs_read(a, size); },
        [this](std::uint32_t a, unsigned size, std::uint32_t v) { scs_write(a, size, v); });
    engine_->map_mmio(
        MemoryMap::kSramBitBand, MemoryMap::kSramBitBandSize,
        [this](std::uint32_t a, unsigned) { return memory_.bit_band_read(a); },
        [this](std::uint32_t a, unsigned, std::uint32_t v) { memory_.bit_band_write(a, v); });
    engine_->set_trap_handler([this](std::uint32_t pc) { return trap(pc); });
}

void Cpu::reset() {
    memory_.reset_sram();
    engine_->invalidate(kSramBase, kSramBase + kSramSize);  // code run from SRAM is gone
    idle_.detector().clear();
    scs_.reset();
    exceptions_.reset();
    pend_at_.clear();
    forced_fault_.reset();
    halt_.reset();
    halt_reported_ = false;
    activity_ = Activity::kRunning;
    sleep_for_event_ = false;
    last_fault_.reset();
    rom_.reset();
    debug_.reset();
    idle_.reset();

    refused_.reset();
    exceptions_.set_lazy_allowed(apply_core_settings());
    for (unsigned r = 0; r < kRegCount; ++r) {
        set_reg(r, 0);
    }
    const std::uint32_t sp = read32(0);
    const std::uint32_t entry = read32(4);
    set_reg(kRegSp, sp & ~3u);
    set_reg(kRegLr, 0xFFFFFFFF);
    set_reg(kRegXpsr, kXpsrThumb);
    set_reg(kRegPc, entry & ~1u);
    if ((entry & 1u) == 0) {
        forced_fault_ = {"a reset vector without the Thumb bit (" + hex32(entry) + ")",
                         Fault(fault::kInvState)};
    }
}

// ---- time ------------------------------------------------------------------------------------

std::uint64_t Cpu::cycles() const {
    return clock_.cycles() + (engine_->running() ? engine_->executed_so_far() : 0);
}

std::uint64_t Cpu::instructions() const {
    return clock_.instructions() + (cycles() - clock_.cycles());
}

SimTime Cpu::now() const {
    return clock_.time_at(cycles());
}

void Cpu::set_clock_hz(std::uint64_t hz) {
    clock_.set_hz(hz, cycles());
    chunk_invalid_ = chunk_invalid_ || engine_->running();  // its length was for the old clock
}

// ---- registers and the system control space ----------------------------------------------------

std::uint32_t Cpu::reg(unsigned index) const {
    if (index < kCoreRegs && !engine_->running()) {
        return core()[index];
    }
    return engine_->reg(index);
}

void Cpu::set_reg(unsigned index, std::uint32_t value) {
    engine_->set_reg(index, value);
    // The engine may keep another form (the Thumb bit of PC); CONTROL, MSP and PSP change what
    // SP reads.
    core_cached_ = false;
}

std::uint32_t Cpu::fp_reg(unsigned index) const {
    if (index == kFpscr) {
        return static_cast<std::uint32_t>(engine_->fpu_reg(16));
    }
    return static_cast<std::uint32_t>(engine_->fpu_reg(index / 2) >> (32 * (index % 2)));
}

void Cpu::set_fp_reg(unsigned index, std::uint32_t value) {
    if (index == kFpscr) {
        engine_->set_fpu_reg(16, value);
        return;
    }
    const unsigned shift = 32 * (index % 2);
    const std::uint64_t d = engine_->fpu_reg(index / 2);
    engine_->set_fpu_reg(index / 2,
                         (d & ~(0xFFFFFFFFull << shift)) | (std::uint64_t{value} << shift));
}

CoreRegisters Cpu::core() const {
    if (engine_->running()) {
        return engine_->core_registers();
    }
    if (!core_cached_) {
        core_cache_ = engine_->core_registers();
        core_cached_ = true;
    }
    return core_cache_;
}

void Cpu::set_core(const CoreRegisters& r) {
    if (core_cached_ && !engine_->running()) {
        // Writing a register costs the engine more than comparing it (xPSR rebuilds its state).
        for (unsigned i = 0; i < kCoreRegs; ++i) {
            if (r[i] != core_cache_[i]) {
                engine_->set_reg(i, r[i]);
            }
        }
    } else {
        engine_->set_core_registers(r);
    }
    core_cache_ = r;
    core_cached_ = true;
}

// A firmware access of the private peripheral bus, inside the engine's run: the models see it at
// the instruction's time; what it made pending or scheduled before the chunk's end ends the run
// before the next instruction. An unprivileged access faults (the stacked PC is the next
// instruction's).
std::uint32_t Cpu::scs_read(std::uint32_t address, unsigned size) {
    try {
        queue_.run_until(now());
        if (const auto value = scs_.read(address, size)) {
            return *value;
        }
        scs_limit("read of", address);
    } catch (const GuestFault& f) {
        scs_refused(f);
    } catch (...) {
        scs_error(std::current_exception());
    }
    return 0;
}

void Cpu::scs_write(std::uint32_t address, unsigned size, std::uint32_t value) {
    try {
        queue_.run_until(now());
        if (!scs_.write(address, size, value)) {
            scs_limit("write to", address);
        } else {
            apply_core_settings();
            if (engine_->running() && chunk_must_end()) {
                engine_->stop();
            }
        }
    } catch (const GuestFault& f) {
        scs_refused(f);
    } catch (...) {
        scs_error(std::current_exception());
    }
}

// A refused access of the private peripheral bus (strongly ordered: a precise BusFault at its
// instruction where the engine can say so, else at the next boundary).
void Cpu::scs_refused(const GuestFault& f) {
    if (engine_->refuse_access()) {
        refused_ = f.what();
        return;
    }
    forced_fault_ = {f.what(), Fault(fault::kPreciseErr | fault::kBfarValid, f.address())};
    if (engine_->running()) {
        engine_->stop();
    }
}

// The system control space's settings to the engine, which follows them (true) or, for CCR's
// traps, is an EmulatorLimit.
bool Cpu::apply_core_settings() {
    const CoreSettings c = scs_.core_settings();
    if (!engine_->set_core_settings(c)) {
        if (c.unaligned_trap || c.div0_trap) {
            throw EmulatorLimit(std::string("CCR's ") +
                                (c.unaligned_trap ? "UNALIGN_TRP" : "DIV_0_TRP") + " on the " +
                                engine_name(EngineKind::kUnicorn) +
                                " engine, which does not trap; the interpreter does");
        }
        return false;
    }
    return true;
}

void Cpu::scs_limit(const char* access, std::uint32_t address) {
    scs_error(std::make_exception_ptr(EmulatorLimit(
        std::string("the firmware made a ") + access + " system register " + hex32(address) +
        " at pc " + hex32(reg(kRegPc)) + ", which the board does not model")));
}

void Cpu::scs_error(std::exception_ptr error) {
    if (!hook_error_) {
        hook_error_ = std::move(error);
    }
    engine_->stop();
}

std::uint32_t Cpu::register_peek(std::uint32_t address, unsigned size) {
    if (is_ppb(address)) {
        if (const auto value = scs_.peek(address, size)) {
            return *value;
        }
        throw GuestFault(
            "read of system register " + hex32(address) + ", which the board does not model",
            address);
    }
    if (const auto value = bus_ != nullptr ? bus_->peek(address, size) : std::nullopt) {
        return *value;
    }
    throw GuestFault("read of peripheral register " + hex32(address) +
                         ", which the board does not model or whose clock is off",
                     address);
}

void Cpu::ppb_poke(std::uint32_t address, unsigned size, std::uint32_t value) {
    if (!scs_.poke(address, size, value)) {
        throw GuestFault(
            "write to system register " + hex32(address) + ", which the board does not model",
            address);
    }
}

// ---- the peripheral region ---------------------------------------------------------------------

void Cpu::set_register_bus(RegisterBus& bus) {
    bus_ = &bus;
    bus_pages_.assign(
        (MemoryMap::kPeripheralEnd - MemoryMap::kPeripheralBase) / RegisterBus::kPageSize, false);
    for (const std::uint32_t base : bus.pages()) {
        engine_->map_mmio(
            base, RegisterBus::kPageSize,
            [this](std::uint32_t a, unsigned size) { return peripheral_read(a, size); },
            [this](std::uint32_t a, unsigned size, std::uint32_t v) {
                peripheral_write(a, size, v);
            });
        bus_pages_[(base - MemoryMap::kPeripheralBase) / RegisterBus::kPageSize] = true;
    }
    engine_->map_mmio(
        MemoryMap::kPeripheralBitBand, MemoryMap::kPeripheralBitBandSize,
        [this](std::uint32_t a, unsigned size) { return peripheral_bit_read(a, size); },
        [this](std::uint32_t a, unsigned size, std::uint32_t v) {
            peripheral_bit_write(a, size, v);
        });
}

std::optional<std::pair<std::uint32_t, unsigned>> Cpu::bit_target(std::uint32_t alias,
                                                                  unsigned size, bool write) {
    const MemoryMap::BitBandBit b = MemoryMap::bit_band_bit(alias - MemoryMap::kPeripheralBitBand);
    const std::uint32_t byte = MemoryMap::kPeripheralBase + b.byte;
    const std::uint32_t target = byte & ~(std::max(size, 1u) - 1u);
    if (!bus_pages_[(byte - MemoryMap::kPeripheralBase) / RegisterBus::kPageSize]) {
        if (!hook_error_ && !forced_fault_) {
            force_fault(std::string("a bus fault: ") + (write ? "write" : "read") +
                        " of the bit-band alias " + hex32(alias) + " (" + hex32(byte) +
                        "), where no peripheral of the chip answers");
            engine_->limit_remaining(0);
        }
        return std::nullopt;
    }
    return std::pair{target, (byte - target) * 8 + b.bit};
}

std::uint32_t Cpu::peripheral_bit_read(std::uint32_t alias, unsigned size) {
    const auto t = bit_target(alias, size, false);
    return t ? (peripheral_read(t->first, size) >> t->second) & 1u : 0;
}

void Cpu::peripheral_bit_write(std::uint32_t alias, unsigned size, std::uint32_t value) {
    const auto t = bit_target(alias, size, true);
    if (!t) {
        return;
    }
    const std::uint32_t word = peripheral_read(t->first, size);
    const std::uint32_t bit = 1u << t->second;
    peripheral_write(t->first, size, (value & 1u) != 0 ? word | bit : word & ~bit);
}

// A load or store of the firmware inside the engine's run. The models see the access's time (the
// queue's clock brought to it; nothing falls due, as the chunk ends before its horizon, the next
// event); what the access did that the run loop must see (an earlier event, a new clock) ends the
// run after this instruction. A refused access faults at the next instruction boundary (as an
// imprecise bus fault: the instruction has completed), a register the board does not model ends
// the run.
std::uint32_t Cpu::peripheral_read(std::uint32_t address, unsigned size) {
    if (hook_error_ || forced_fault_) {
        return 0;
    }
    queue_.run_until(now());
    try {
        const std::uint32_t value = bus_->read(address, size);
        if (chunk_must_end()) {
            engine_->limit_remaining(0);
        }
        return value;
    } catch (...) {
        peripheral_failed(address);
    }
    return 0;
}

void Cpu::peripheral_write(std::uint32_t address, unsigned size, std::uint32_t value) {
    if (hook_error_ || forced_fault_) {
        return;
    }
    queue_.run_until(now());
    try {
        bus_->write(address, size, value);
        if (chunk_must_end()) {
            engine_->limit_remaining(0);
        }
    } catch (...) {
        peripheral_failed(address);
    }
}

// Inside a handler of the exception the bus threw.
void Cpu::peripheral_failed(std::uint32_t address) {
    try {
        throw;
    } catch (const GuestFault& f) {
        force_fault(f.what());
        engine_->limit_remaining(0);
    } catch (const EmulatorLimit& e) {
        hook_error_ = std::make_exception_ptr(EmulatorLimit(
            std::string(e.what()) + " (" + hex32(address) + ", pc " + hex32(reg(kRegPc)) + ")"));
        engine_->stop();
    } catch (...) {
        hook_error_ = std::current_exception();
        engine_->stop();
    }
}

// ---- the run loop ------------------------------------------------------------------------------

Cpu::Stop Cpu::run(SimTime until) {
    return run_loop(until, std::numeric_limits<std::uint64_t>::max());
}

Cpu::Stop Cpu::step(std::uint64_t count) {
    return run_loop(std::numeric_limits<SimTime>::max(), clock_.instructions() + count);
}

Cpu::Stop Cpu::run_to(SimTime until, std::uint64_t instructions) {
    return run_loop(until, instructions);
}

// Each pass stands at an instruction boundary: events due by now have run, and what is pending
// is taken before anything else runs.
Cpu::Stop Cpu::run_loop(SimTime until, std::uint64_t instruction_goal) {
    for (;;) {
        queue_.run_until(now());
        pend_due();
        if (halt_ && !halt_reported_) {
            halt_reported_ = true;
            return Stop::kHalted;
        }
        if (activity_ != Activity::kLocked && take_pending()) {
            continue;
        }
        if (activity_ == Activity::kSleeping && wakes()) {
            activity_ = Activity::kRunning;  // with PRIMASK set: woken, nothing taken
        }
        if (const auto stop = stop_at_boundary(until, instruction_goal)) {
            return *stop;
        }
        const SimTime horizon = std::min(until, queue_.next_time().value_or(until));
        if (activity_ != Activity::kRunning) {
            pass_time(until, horizon);
            continue;
        }
        const std::uint32_t pc = reg(kRegPc);
        if (debug_.stops_at(pc)) {
            return Stop::kBreakpoint;
        }
        run_chunk(pc, horizon, instruction_goal);
        if (debug_.watch_seen() && debug_.watch_stops(reg(kRegPc))) {
            return Stop::kWatchpoint;
        }
    }
}

// Exceptions of pend_at_instruction() whose count is reached.
void Cpu::pend_due() {
    while (!pend_at_.empty() && pend_at_.begin()->first <= clock_.instructions()) {
        exceptions_.set_pending(pend_at_.begin()->second);
        pend_at_.erase(pend_at_.begin());
    }
}

// A stop asked for, the time or the instruction count reached.
std::optional<Cpu::Stop> Cpu::stop_at_boundary(SimTime until, std::uint64_t instruction_goal) {
    if (stop_requested_) {
        stop_requested_ = false;
        return Stop::kStopRequested;
    }
    if (now() >= until) {
        return Stop::kTime;
    }
    if (clock_.instructions() >= instruction_goal) {
        return Stop::kInstructionLimit;
    }
    return std::nullopt;
}

// Nothing runs: time passes to the horizon (a locked core never leaves this), or to the end of the
// wait of a ROM call.
void Cpu::pass_time(SimTime until, SimTime horizon) {
    if (activity_ != Activity::kWaiting) {
        clock_.pass_until(horizon);  // nothing runs until an exception (never, when locked up)
        return;
    }
    // A wait cut short by the end of this run (not by an event) goes on when the run is
    // continued, so a run split in pieces takes exactly the cycles of one run.
    const SimTime end = std::max(wait_until_, now());
    if (!(until < end && until < queue_.next_time().value_or(end))) {
        activity_ = Activity::kRunning;
    }
    clock_.pass_until(std::min(horizon, end));
}

// Runs from `pc` towards the horizon: a ROM call, a spin, a resume from a stop, a fast-forward or
// an engine run.
void Cpu::run_chunk(std::uint32_t pc, SimTime horizon, std::uint64_t instruction_goal) {
    if (stub_call(pc)) {
        rom_call(pc);
        return;
    }
    std::uint64_t n = chunk_length(horizon, instruction_goal);
    if (is_self_branch(pc)) {
        if (ipsr() != 0 && !halt_) {
            halt_ = Halt{Halt::Kind::kHandler, name_of(pc), ipsr(), now(), std::string()};
            return;
        }
        clock_.ran(n);  // a branch to itself: only an exception leaves it
        return;
    }
    if (resume_from_stop(pc)) {
        return;
    }
    if (fast_forward_allowed()) {
        if (n >= FastForward::kMinBudget && fast_forward(pc, n)) {
            return;
        }
        n = idle_.chunk(n);
    }
    chunk_horizon_ = horizon;
    execute(n);
}

// The instructions to the horizon, the instruction goal and the next pend point.
std::uint64_t Cpu::chunk_length(SimTime horizon, std::uint64_t instruction_goal) const {
    std::uint64_t n = std::max<std::uint64_t>(clock_.cycles_until(horizon), 1);
    n = std::min(n, instruction_goal - clock_.instructions());
    if (!pend_at_.empty()) {
        n = std::min(n, pend_at_.begin()->first - clock_.instructions());
    }
    return n;
}

// After a breakpoint stop the instruction there runs with the breakpoint disarmed, then it is
// armed again; after a watchpoint stop the instruction runs once unwatched (and past its
// breakpoint, if it has one). True when it ran.
bool Cpu::resume_from_stop(std::uint32_t pc) {
    const auto skip = debug_.resuming_breakpoint();
    const bool at_skip = skip && *skip == pc;
    if (skip && !at_skip) {
        debug_.rearm();
    }
    const bool watch = debug_.take_watch_resume();
    if (!at_skip && !watch) {
        return false;
    }
    debug_.set_ignore_watches(watch);
    execute(1);
    debug_.set_ignore_watches(false);
    if (at_skip) {
        debug_.rearm();
    }
    return true;
}

bool Cpu::take_pending() {
    if (forced_fault_) {
        const auto [reason, f] = *forced_fault_;
        forced_fault_.reset();
        fault(reason, reg(kRegPc), f);
        return true;
    }
    if (auto number = exceptions_.next()) {
        take_exception(*number, reg(kRegPc));
        return true;
    }
    return false;
}

// ---- one engine run ----------------------------------------------------------------------------

void Cpu::execute(std::uint64_t count) {
    chunk_invalid_ = false;
    const std::uint32_t pc = reg(kRegPc);
    core_cached_ = false;
    const EngineStop s = engine_->run(pc, count);
    clock_.ran(s.executed);
    if (hook_error_) {
        auto e = hook_error_;
        hook_error_ = nullptr;
        std::rethrow_exception(e);
    }
    finish_run(s);
}

void Cpu::finish_run(const EngineStop& s) {
    switch (s.kind) {
        case EngineStop::Kind::kBudget:
        case EngineStop::Kind::kRequested:
        case EngineStop::Kind::kBoundary:
            return;
        case EngineStop::Kind::kEarly:
            stopped_early(s);
            return;
        case EngineStop::Kind::kWfi:
            sleep(false);
            return;
        case EngineStop::Kind::kWfe:
            if (!exceptions_.take_event()) {
                sleep(true);
            }
            return;
        case EngineStop::Kind::kSev:
            exceptions_.set_event();
            return;
        case EngineStop::Kind::kExceptionReturn:
            return_from_exception(s.pc);
            return;
        case EngineStop::Kind::kBkpt:
            breakpoint_instruction(s.pc);
            return;
        case EngineStop::Kind::kSvc:
            supervisor_call(s.pc);
            return;
        case EngineStop::Kind::kOther:
            throw EmulatorLimit(s.detail);
        case EngineStop::Kind::kLazyFp:
            if (!exceptions_.preserve_fp_state()) {
                fault("the lazy preservation of the FP registers at " + hex32(exceptions_.fpcar()) +
                          " failed",
                      s.pc, Fault(fault::kLspErr));
            }
            apply_core_settings();
            return;
        case EngineStop::Kind::kMemoryFault:
            if (refused_) {
                const std::string reason = *refused_;
                refused_.reset();
                fault(reason, s.pc,
                      Fault(fault::kPreciseErr | fault::kBfarValid,
                            s.access ? std::optional(s.access->address) : std::nullopt));
                return;
            }
            [[fallthrough]];
        default:
            fault(
                fault_reason(s), s.pc,
                Fault(fault_status(s), s.access ? std::optional(s.access->address) : std::nullopt));
            return;
    }
}

// An exit (breakpoint) or, on an engine that does not tell them apart, WFI.
void Cpu::stopped_early(const EngineStop& s) {
    if (s.executed > 0 && s.pc >= 2 && memory_.fetch16(s.pc - 2) == kThumbWfi &&
        !debug_.is_breakpoint(s.pc)) {
        sleep(false);
    }
}

// WFI (and the return to thread mode with SLEEPONEXIT) sleeps until an exception would preempt if
// PRIMASK were clear; WFE until one preempts or the event register is set.
void Cpu::sleep(bool for_event) {
    activity_ = Activity::kSleeping;
    sleep_for_event_ = for_event;
}

bool Cpu::wakes() {
    return sleep_for_event_ ? exceptions_.take_event() : exceptions_.wakes_from_wfi();
}

// A BKPT the engine's run ended at: a ROM call issued inside the run, a stub the run loop calls,
// or the firmware's own breakpoint instruction.
void Cpu::breakpoint_instruction(std::uint32_t pc) {
    if (const auto out = rom_.take_deferred()) {
        set_reg(kRegPc, pc);
        finish_rom_call(pc, *out);
    } else if (stub_call(pc)) {
        set_reg(kRegPc, pc);  // the run loop issues the call
    } else {
        fault("a breakpoint instruction with no debugger attached", pc,
              Fault::hard(fault::kDebugEvt));
    }
}

void Cpu::supervisor_call(std::uint32_t pc) {
    clock_.ran(1);
    if (exceptions_.preempts(kExcSvc)) {
        take_exception(kExcSvc, pc);
    } else {
        fault("an SVC inside a handler", pc, Fault::hard(fault::kForced));
    }
}

bool Cpu::is_self_branch(std::uint32_t pc) const {
    const auto first = memory_.fetch16(pc);
    if (first == kThumbBranchSelf) {
        return true;
    }
    return first == 0xF7FF && memory_.fetch16(pc + 2) == 0xBFFE;  // b.w .
}

std::string Cpu::name_of(std::uint32_t address) const {
    if (auto name = image_.function_at(address)) {
        return *name;
    }
    return hex32(address);
}

// ---- ROM calls ---------------------------------------------------------------------------------

// At an instruction boundary, the PC at a stub.
void Cpu::rom_call(std::uint32_t pc) {
    finish_rom_call(pc, rom_.issue(pc, *this, memory_));
}

void Cpu::finish_rom_call(std::uint32_t pc, const RomOutcome& out) {
    clock_.ran(
        1);  // the call itself takes a cycle, so a call that keeps waiting still lets time pass
    switch (out.kind) {
        case RomOutcome::Kind::kReturn: {
            idle_.rom_returned();
            set_reg(0, out.value);
            const std::uint32_t lr = reg(kRegLr);
            set_reg(kRegPc, lr & ~1u);
            if ((lr & 1u) == 0) {
                fault("a return from the ROM to ARM state (lr " + hex32(lr) + ")", lr & ~1u,
                      Fault(fault::kInvState));
            }
            break;
        }
        case RomOutcome::Kind::kWait:
            activity_ = Activity::kWaiting;
            wait_until_ = out.until;
            break;
        case RomOutcome::Kind::kFault:
            fault(out.reason, pc, Fault());
            break;
    }
}

// A BKPT inside the engine's run. A ROM call that returns at once is served here, without ending
// the run, when nothing it did needs the run loop before the chunk's end: no event earlier than
// the chunk's horizon, nothing pending to take, no stop asked for, no change of clock. Anything
// else ends the run and the run loop finishes the call: the same call, the same cycle.
Engine::TrapAction Cpu::trap(std::uint32_t pc) {
    if (!stub_call(pc) || !rom_.attached() || !shortcuts_allowed() || chunk_invalid_) {
        return Engine::TrapAction::kStop;
    }
    // The queue's clock to the call's time, for the models that schedule from it (nothing falls
    // due: the chunk ends before its horizon, the next event).
    queue_.run_until(now());
    const auto out = rom_.serve(pc, *this, memory_, hook_error_);
    if (!out) {
        return Engine::TrapAction::kStop;
    }
    const std::uint32_t lr = reg(kRegLr);
    if (out->kind != RomOutcome::Kind::kReturn || (lr & 1u) == 0 || is_self_branch(lr & ~1u)) {
        rom_.defer(*out);
        return Engine::TrapAction::kStop;
    }
    set_reg(0, out->value);
    set_reg(kRegPc, lr);  // inside a run, bit 0 of a PC write is the Thumb state
    idle_.rom_returned();
    if (chunk_must_end()) {
        return Engine::TrapAction::kResumeThenStop;
    }
    if (idle_.recheck_chunk() != 0) {
        engine_->limit_remaining(idle_.recheck_chunk());
    }
    return Engine::TrapAction::kResume;
}

// What a call served inside the run did that the run loop must see before the chunk's end.
bool Cpu::chunk_must_end() const {
    const bool earlier_event = queue_.next_time().value_or(chunk_horizon_) < chunk_horizon_;
    return earlier_event || chunk_invalid_ || stop_requested_ || forced_fault_ || halt_ ||
           exceptions_.next();
}

// ---- idle fast-forward ------------------------------------------------------------------------

// A loop through a breakpoint or a hooked instruction is never proven (probe()), so breakpoints
// and code hooks may stay.
bool Cpu::fast_forward_allowed() const {
    return idle_.enabled() && !debug_.has_load_watch();
}

// ROM calls inside the engine's run as well.
bool Cpu::shortcuts_allowed() const {
    return fast_forward_allowed() && !debug_.has_breakpoints() && !debug_.has_code_hooks();
}

// Counts the instructions of a proven idle loop up to `budget`, or probes for one. True when it did
// something (the run loop then starts over with what is left).
bool Cpu::fast_forward(std::uint32_t pc, std::uint64_t budget) {
    IdleDetector& loops = idle_.detector();
    const bool at_known_pc = loops.known_pc(pc);
    CoreRegisters r{};
    if (at_known_pc) {
        r = core();
        if (loops.known(r)) {
            skip(r, budget);
            return true;
        }
    }
    if (!idle_.take_probe(at_known_pc)) {
        return false;
    }
    probe(at_known_pc ? r : core(), budget);
    return true;
}

// Runs instruction by instruction from `r`, each one checked before it runs, until a state comes
// back (then the rest of `budget` is skipped) or the proof fails.
void Cpu::probe(CoreRegisters r, std::uint64_t budget) {
    IdleDetector& loops = idle_.detector();
    loops.begin(r);
    const std::size_t active = exceptions_.active().size();
    for (std::uint64_t step = 1; step <= IdleDetector::kMaxPeriod && step < budget; ++step) {
        // A loop through a breakpoint stops there; one through an instruction with a code hook
        // must run: its hook is called each pass.
        if (debug_.is_breakpoint(r[kRegPc]) || debug_.is_hooked(r[kRegPc]) ||
            !loops.before_step(r)) {
            return;
        }
        execute(1);
        if (exceptions_.active().size() != active || halt_ || activity_ != Activity::kRunning ||
            forced_fault_) {
            return;  // a fault or something else than a plain instruction happened
        }
        r = core();
        if (loops.after_step(r)) {
            skip(r, budget - step);
            return;
        }
    }
}

// The loop from state `r` runs `count` instructions: memory stays as it is (the loop stores
// nothing) and the registers are the loop's state `count` instructions on.
void Cpu::skip(const CoreRegisters& r, std::uint64_t count) {
    CoreRegisters after = idle_.detector().state_after(r, count);
    after[kRegXpsr] |= kXpsrThumb;
    set_core(after);
    const SimTime from = now();
    clock_.ran(count);
    idle_.count_skipped(count);
    for (auto* l : listeners_) {
        l->idle_skipped(from, now(), count);
    }
}

// ---- exceptions --------------------------------------------------------------------------------

void Cpu::set_pending(unsigned number) {
    exceptions_.set_pending(number);
    stop_for(number);
}

void Cpu::set_line(unsigned number, bool asserted) {
    exceptions_.set_line(number, asserted);
    if (asserted) {
        stop_for(number);
    }
}

void Cpu::stop_for(unsigned number) {
    if (engine_->running() && !rom_.serving() && exceptions_.is_enabled(number) &&
        exceptions_.preempts(number)) {
        engine_->stop();  // raised from a hook: taken before the next instruction
    }
}

void Cpu::pend_at_instruction(std::uint64_t count, unsigned number) {
    pend_at_.emplace(count, number);
    chunk_invalid_ = chunk_invalid_ || engine_->running();
}

void Cpu::force_fault(const std::string& reason) {
    Fault f(fault::kImpreciseErr);
    f.asynchronous = true;
    forced_fault_ = {reason, f};
    if (engine_->running() && !rom_.serving()) {
        engine_->stop();
    }
}

void Cpu::take_exception(unsigned number, std::uint32_t return_address,
                         std::optional<std::uint32_t> chained_lr) {
    activity_ = Activity::kRunning;
    const ExceptionModel::Entry entry = exceptions_.enter(number, return_address, chained_lr);
    if (!entry.vector) {
        scs_.record_hard_fault(fault::kVectTbl);
        lockup(entry.lockup);
        return;
    }
    engine_->clear_exclusive();
    apply_core_settings();  // a lazy entry set FPCCR.LSPACT
    const std::uint32_t vector = *entry.vector;
    for (auto* l : listeners_) {
        l->exception_entered(number, now());
    }
    if (entry.stacking_failed) {
        // A BusFault derived from the entry, taken before the handler's first instruction.
        Fault f(fault::kStkErr);
        f.stacking = true;
        fault("stacking for exception " + std::to_string(number) + " at sp " +
                  hex32(entry.stack_pointer) + " failed",
              vector & ~1u, f);
        if (exceptions_.active().back() != number) {
            return;  // the fault's handler runs first
        }
    }
    if ((vector & 1u) == 0) {
        fault("exception " + std::to_string(number) + " has no handler (vector " + hex32(vector) +
                  ")",
              vector & ~1u, Fault(fault::kInvState));
        return;
    }
    if (!halt_ && is_self_branch(vector & ~1u)) {
        halt_ = Halt{Halt::Kind::kHandler, name_of(vector & ~1u), number, now(),
                     number == kExcHardFault && last_fault_ ? last_fault_->reason : std::string()};
    }
}

void Cpu::return_from_exception(std::uint32_t exc_return) {
    const ExceptionModel::Return r = exceptions_.leave(exc_return);
    if (r.kind == ExceptionModel::Return::Kind::kFault) {
        fault(r.reason, exc_return & ~1u, Fault());
        return;
    }
    engine_->clear_exclusive();
    apply_core_settings();  // FPCCR.LSPACT cleared
    if (r.kind == ExceptionModel::Return::Kind::kReturned && exceptions_.active().empty() &&
        scs_.sleep_on_exit()) {
        sleep(false);  // what is pending is taken from here, as a tail-chain would
    }
    idle_.exception_returned();
    for (auto* l : listeners_) {
        l->exception_returned(r.number, now());
    }
    if (r.kind == ExceptionModel::Return::Kind::kChain) {
        Fault f(r.cfsr);
        f.chained_lr = exc_return;
        fault(r.reason, exc_return & ~1u, f);
    }
}

// The fault's status bits, then its handler: MemManage, BusFault or UsageFault where SHCSR enables
// it and it preempts what runs, else HardFault (FORCED); where HardFault cannot preempt either (in
// HardFault or NMI, or under FAULTMASK), the core locks up.
void Cpu::fault(const std::string& reason, std::uint32_t return_address, const Fault& f) {
    last_fault_ = FaultRecord{reason + " at pc " + hex32(return_address), return_address, now()};
    scs_.record_fault(f.cfsr, f.address);
    unsigned target = fault::exception_of(f.cfsr);
    std::uint32_t hfsr = f.hfsr;
    if (target != kExcHardFault && !(scs_.fault_enabled(target) && exceptions_.preempts(target))) {
        if (f.asynchronous && scs_.fault_enabled(target)) {
            exceptions_.set_pending(target);  // taken once the priority allows
            return;
        }
        target = kExcHardFault;
        hfsr |= fault::kForced;
    }
    scs_.record_hard_fault(target == kExcHardFault ? hfsr : 0);
    if (!exceptions_.preempts(target)) {
        if (f.stacking) {
            return;  // recorded; the handler whose stacking failed runs
        }
        lockup(
            "a fault at a priority no fault handler preempts (in HardFault or NMI, or under "
            "FAULTMASK): " +
            reason);
        return;
    }
    take_exception(target, return_address, f.chained_lr);
}

void Cpu::lockup(const std::string& reason) {
    activity_ = Activity::kLocked;
    if (!halt_) {
        const auto& active = exceptions_.active();
        halt_ =
            Halt{Halt::Kind::kLockup, "lockup", active.empty() ? 0 : active.back(), now(), reason};
    }
}

// ---- debug points and flash programming --------------------------------------------------------

void Cpu::add_breakpoint(std::uint32_t address) {
    debug_.add_breakpoint(address);
    idle_.detector().clear();  // a loop proven before may pass the breakpoint
}

void Cpu::add_code_hook(std::uint32_t address, CodeHook hook) {
    debug_.add_code_hook(address, [this, hook = std::move(hook)](std::uint32_t) {
        if (hook_error_) {
            return;
        }
        try {
            hook();
        } catch (...) {
            hook_error_ = std::current_exception();
            engine_->stop();
        }
        if (stop_requested_) {
            engine_->stop();
        }
    });
    idle_.detector().clear();  // a loop proven before may pass the hooked instruction
}

void Cpu::program_flash(std::uint32_t address, const std::uint8_t* data, std::size_t size) {
    if (address < kFlashBase || address - kFlashBase > kFlashSize || size > kFlashSize ||
        address - kFlashBase + size > kFlashSize) {
        throw GuestFault("flash programming outside flash", address);
    }
    std::copy(data, data + size, memory_.flash().begin() + (address - kFlashBase));
    engine_->invalidate(address, static_cast<std::uint32_t>(address + size));
    idle_.detector().clear();  // proven loops may have read the old bytes
}

}  // namespace nimbo
