#include "sim/cpu/cpu.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>

#include "sim/core/errors.h"
#include "sim/core/hex.h"

namespace nimbo {
namespace {

constexpr std::uint32_t kCpuidValue = 0x410FC241;   // Cortex-M4 r0p1
constexpr std::uint16_t kThumbBranchSelf = 0xE7FE;  // b.n .
constexpr std::uint16_t kThumbWfi = 0xBF30;
// Idle fast-forward probes only when the time to the next event is worth the probe.
constexpr std::uint64_t kIdleMinBudget = 256;
// The first chunk after a stretch starts while a proven loop may be near; each next one is 4 times
// longer, until the chunk reaches the next event anyway.
constexpr std::uint64_t kFirstRecheck = 1024;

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

Cpu::Cpu(EventQueue& queue, const ElfImage& image, Engine::Counting counting)
    : queue_(queue),
      image_(image),
      memory_(image_),
      engine_(counting),
      exceptions_(*this, memory_),
      idle_(memory_) {
    map_memory();
    reset();
}

Cpu::~Cpu() = default;

void Cpu::map_memory() {
    engine_.map(kFlashBase, kFlashSize, memory_.flash().data(), false, true);
    engine_.map(kRomBase, kRomSize, memory_.rom().data(), false, true);
    engine_.map(kSramBase, kSramSize, memory_.sram().data(), true, true);
    engine_.map_mmio(
        kScsBase, 0x1000, [this](std::uint32_t a, unsigned size) { return scs_read(a, size); },
        [this](std::uint32_t a, unsigned size, std::uint32_t v) { scs_write(a, size, v); });
    engine_.set_trap_handler([this](std::uint32_t pc) { return trap(pc); });
}

void Cpu::reset() {
    memory_.reset_sram();
    engine_.invalidate(kSramBase, kSramBase + kSramSize);  // code run from SRAM is gone
    idle_.clear();
    cpacr_ = 0;
    exceptions_.reset();
    pend_at_.clear();
    forced_fault_.reset();
    halt_.reset();
    halt_reported_ = false;
    locked_ = false;
    sleeping_ = false;
    waiting_ = false;
    last_fault_.reset();
    skip_breakpoint_.reset();
    watch_hit_.reset();
    watch_seen_.reset();
    resume_watch_ = false;
    rom_outcome_.reset();
    update_exits();
    probe_anywhere_ = true;
    probe_known_ = false;
    recheck_chunk_ = 0;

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
        force_fault("a reset vector without the Thumb bit (" + hex32(entry) + ")");
    }
}

// ---- time ------------------------------------------------------------------------------------

std::uint64_t Cpu::cycles() const {
    return cycles_ + (engine_.running() ? engine_.executed_so_far() : 0);
}

std::uint64_t Cpu::instructions() const {
    return instructions_ + (cycles() - cycles_);
}

SimTime Cpu::now() const {
    return base_time_ + cycles_to_time(cycles() - base_cycles_, hz_);
}

void Cpu::set_clock_hz(std::uint64_t hz) {
    if (hz == 0) {
        throw EmulatorLimit("a system clock of 0 Hz");
    }
    base_time_ = now();
    base_cycles_ = cycles();
    hz_ = hz;
    chunk_invalid_ = chunk_invalid_ || engine_.running();  // its length was for the old clock
}

std::uint64_t Cpu::cycles_until(SimTime t) const {
    if (t <= base_time_) {
        return 0;
    }
    // The smallest m with floor(m * 1e12 / hz) >= t - base_time.
    const unsigned __int128 target = t - base_time_;
    const unsigned __int128 m = (target * hz_ + kSecond - 1) / kSecond;
    const std::uint64_t done = cycles_ - base_cycles_;
    return m > done ? static_cast<std::uint64_t>(m - done) : 0;
}

void Cpu::account(std::uint64_t executed) {
    cycles_ += executed;
    instructions_ += executed;
}

void Cpu::advance_to(SimTime t) {
    cycles_ += std::max<std::uint64_t>(cycles_until(t), 1);
}

// ---- registers and the system control space ----------------------------------------------------

std::uint32_t Cpu::reg(unsigned index) const {
    if (index < kCoreRegs && !engine_.running()) {
        return core()[index];
    }
    return engine_.reg(index);
}

void Cpu::set_reg(unsigned index, std::uint32_t value) {
    engine_.set_reg(index, value);
    if (index < kCoreRegs) {
        core_cached_ = false;  // the engine may keep another form (the Thumb bit of PC)
    }
}

CoreRegisters Cpu::core() const {
    if (engine_.running()) {
        return engine_.core_registers();
    }
    if (!core_cached_) {
        core_cache_ = engine_.core_registers();
        core_cached_ = true;
    }
    return core_cache_;
}

void Cpu::set_core(const CoreRegisters& r) {
    if (core_cached_ && !engine_.running()) {
        // Writing a register costs the engine more than comparing it (xPSR rebuilds its state).
        for (unsigned i = 0; i < kCoreRegs; ++i) {
            if (r[i] != core_cache_[i]) {
                engine_.set_reg(i, r[i]);
            }
        }
    } else {
        engine_.set_core_registers(r);
    }
    core_cache_ = r;
    core_cached_ = true;
}

std::uint32_t Cpu::scs_read(std::uint32_t address, unsigned size) {
    const std::uint32_t word = address & ~3u;
    const unsigned shift = (address & 3u) * 8;
    const std::uint64_t mask = size >= 4 ? 0xFFFFFFFFull : ((1ull << (size * 8)) - 1);
    if (word == kCpacr) {
        return static_cast<std::uint32_t>((cpacr_ >> shift) & mask);
    }
    if (word == kCpuid) {
        return static_cast<std::uint32_t>((kCpuidValue >> shift) & mask);
    }
    scs_limit("read of", address);
    return 0;
}

void Cpu::scs_write(std::uint32_t address, unsigned size, std::uint32_t value) {
    if ((address & ~3u) == kCpacr) {
        const unsigned shift = (address & 3u) * 8;
        const std::uint32_t mask =
            size >= 4 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(((1ull << (size * 8)) - 1));
        // Only the CP10 and CP11 fields (bits 20-23) exist on the M4; the rest reads as zero.
        const std::uint32_t merged = (cpacr_ & ~(mask << shift)) | ((value & mask) << shift);
        cpacr_ = merged & 0x00F00000u;
        return;
    }
    scs_limit("write to", address);
}

void Cpu::scs_limit(const char* access, std::uint32_t address) {
    if (!hook_error_) {
        hook_error_ = std::make_exception_ptr(EmulatorLimit(
            std::string("the firmware made a ") + access + " system control register " +
            hex32(address) + " at pc " + hex32(reg(kRegPc)) + ", which the board does not model"));
    }
    engine_.stop();
}

// ---- the run loop ------------------------------------------------------------------------------

Cpu::Stop Cpu::run(SimTime until) {
    return run_loop(until, std::numeric_limits<std::uint64_t>::max());
}

Cpu::Stop Cpu::step(std::uint64_t count) {
    return run_loop(std::numeric_limits<SimTime>::max(), instructions_ + count);
}

// Each pass stands at an instruction boundary: events due by now have run, and what is pending
// is taken before anything else runs.
Cpu::Stop Cpu::run_to(SimTime until, std::uint64_t instructions) {
    return run_loop(until, instructions);
}

Cpu::Stop Cpu::run_loop(SimTime until, std::uint64_t instruction_goal) {
    for (;;) {
        queue_.run_until(now());
        while (!pend_at_.empty() && pend_at_.begin()->first <= instructions_) {
            exceptions_.set_pending(pend_at_.begin()->second);
            pend_at_.erase(pend_at_.begin());
        }
        if (halt_ && !halt_reported_) {
            halt_reported_ = true;
            return Stop::kHalted;
        }
        if (!locked_ && take_pending()) {
            continue;
        }
        if (stop_requested_) {
            stop_requested_ = false;
            return Stop::kStopRequested;
        }
        if (now() >= until) {
            return Stop::kTime;
        }
        if (instructions_ >= instruction_goal) {
            return Stop::kInstructionLimit;
        }
        const SimTime horizon = std::min(until, queue_.next_time().value_or(until));
        if (locked_ || sleeping_) {
            advance_to(horizon);  // nothing runs until an exception (never, when locked up)
            continue;
        }
        if (waiting_) {
            // A wait cut short by the end of this run (not by an event) goes on when the run is
            // continued, so a run split in pieces takes exactly the cycles of one run.
            const SimTime end = std::max(wait_until_, now());
            waiting_ = until < end && until < queue_.next_time().value_or(end);
            advance_to(std::min(horizon, end));
            continue;
        }
        const std::uint32_t pc = reg(kRegPc);
        if (breakpoints_.count(pc) != 0 && skip_breakpoint_ != pc) {
            skip_breakpoint_ = pc;
            update_exits();
            return Stop::kBreakpoint;
        }
        run_chunk(pc, horizon, instruction_goal);
        if (watch_seen_) {
            watch_hit_ = watch_seen_;
            watch_seen_.reset();
            if (reg(kRegPc) == watch_hit_->pc) {
                resume_watch_ = true;
                return Stop::kWatchpoint;
            }
        }
    }
}

// Runs from `pc` towards the horizon: a ROM call, a spin, a fast-forward or an engine run.
void Cpu::run_chunk(std::uint32_t pc, SimTime horizon, std::uint64_t instruction_goal) {
    if (stub_call(pc)) {
        rom_call(pc);
        return;
    }
    std::uint64_t n = std::max<std::uint64_t>(cycles_until(horizon), 1);
    n = std::min(n, instruction_goal - instructions_);
    if (!pend_at_.empty()) {
        n = std::min(n, pend_at_.begin()->first - instructions_);
    }
    if (is_self_branch(pc)) {
        if (ipsr() != 0 && !halt_) {
            halt_ = Halt{Halt::Kind::kHandler, name_of(pc), ipsr(), now(), std::string()};
            return;
        }
        account(n);  // a branch to itself: only an exception leaves it
        return;
    }
    if (skip_breakpoint_) {
        // Step over the breakpoint we stopped at, then arm it again.
        const bool at_skip = *skip_breakpoint_ == pc;
        if (at_skip) {
            execute(1);
        }
        skip_breakpoint_.reset();
        update_exits();
        if (at_skip) {
            return;
        }
    }
    if (resume_watch_) {
        // The instruction of the last watchpoint stop runs once without stopping again.
        resume_watch_ = false;
        ignore_watches_ = true;
        execute(1);
        ignore_watches_ = false;
        return;
    }
    if (fast_forward_allowed()) {
        if (n >= kIdleMinBudget && fast_forward(pc, n)) {
            return;
        }
        if (recheck_chunk_ != 0 && recheck_chunk_ < n) {
            n = recheck_chunk_;
            recheck_chunk_ *= 4;
        } else {
            recheck_chunk_ = 0;
        }
    }
    chunk_horizon_ = horizon;
    execute(n);
}

bool Cpu::take_pending() {
    if (forced_fault_) {
        const std::string reason = *forced_fault_;
        forced_fault_.reset();
        fault(reason, reg(kRegPc));
        return true;
    }
    if (auto number = exceptions_.next()) {
        take_exception(*number, reg(kRegPc));
        return true;
    }
    return false;
}

void Cpu::execute(std::uint64_t count) {
    chunk_invalid_ = false;
    const std::uint32_t pc = reg(kRegPc);
    core_cached_ = false;
    const EngineStop s = engine_.run(pc, count);
    if (hook_error_) {
        account(s.executed);
        auto e = hook_error_;
        hook_error_ = nullptr;
        std::rethrow_exception(e);
    }
    account(s.executed);
    switch (s.kind) {
        case EngineStop::Kind::kBudget:
        case EngineStop::Kind::kRequested:
            return;
        case EngineStop::Kind::kEarly:
            // An exit (breakpoint) or WFI.
            if (s.executed > 0 && s.pc >= 2 && memory_.fetch16(s.pc - 2) == kThumbWfi &&
                breakpoints_.count(s.pc) == 0) {
                sleeping_ = true;
            }
            return;
        case EngineStop::Kind::kExceptionReturn:
            return_from_exception(s.pc);
            return;
        case EngineStop::Kind::kBkpt:
            if (rom_outcome_) {
                const RomOutcome out = *rom_outcome_;
                rom_outcome_.reset();
                set_reg(kRegPc, s.pc);
                finish_rom_call(s.pc, out);
            } else if (stub_call(s.pc)) {
                set_reg(kRegPc, s.pc);  // the run loop issues the call
            } else {
                fault("a breakpoint instruction with no debugger attached", s.pc);
            }
            return;
        case EngineStop::Kind::kSvc:
            account(1);
            if (ExceptionModel::priority(kExcSvc) < exceptions_.execution_priority()) {
                take_exception(kExcSvc, s.pc);
            } else {
                fault("an SVC inside a handler", s.pc);
            }
            return;
        case EngineStop::Kind::kArmState:
            fault("an instruction in ARM state (a branch to an address without the Thumb bit)",
                  s.pc);
            return;
        case EngineStop::Kind::kUndefined:
            fault("an undefined instruction", s.pc);
            return;
        case EngineStop::Kind::kNoCoprocessor:
            fault("a coprocessor instruction", s.pc);
            return;
        case EngineStop::Kind::kUnaligned:
            fault("an unaligned access", s.pc);
            return;
        case EngineStop::Kind::kMemoryFault:
            fault(s.access ? describe(*s.access) : "a bus error", s.pc);
            return;
        case EngineStop::Kind::kEngineError:
            fault(s.detail, s.pc);
            return;
        case EngineStop::Kind::kOther:
            throw EmulatorLimit(s.detail);
    }
}

std::string Cpu::describe(const BadAccess& a) const {
    using Kind = BadAccess::Kind;
    std::string what;
    if (a.address >= MemoryMap::kPeripheralBase && a.address < MemoryMap::kPeripheralEnd) {
        what = std::string(a.kind == Kind::kFetch
                               ? "instruction fetch from"
                               : (a.kind == Kind::kWrite ? "write to" : "read of")) +
               " peripheral register " + hex32(a.address) +
               " (the firmware reaches peripherals only through the ROM)";
    } else if (a.kind == Kind::kFetch) {
        what = "instruction fetch from " +
               std::string(a.mapped ? "non-executable address " : "unmapped address ") +
               hex32(a.address);
    } else if (a.kind == Kind::kWrite && a.mapped) {
        what = std::string(a.address < kFlashSize ? "write to flash" : "write to ROM") + " at " +
               hex32(a.address);
    } else {
        what = std::string(a.kind == Kind::kWrite ? "write to" : "read of") + " unmapped address " +
               hex32(a.address);
    }
    return what + " (" + std::to_string(a.size) + " bytes)";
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

// ---- idle fast-forward ------------------------------------------------------------------------

// Idle fast-forward: a loop through a hooked instruction is never proven (fast_forward()), so code
// hooks may stay.
bool Cpu::fast_forward_allowed() const {
    const bool load_watch = std::any_of(watches_.begin(), watches_.end(),
                                        [](const Watch& w) { return w.kind != WatchKind::kWrite; });
    return idle_skip_ && breakpoints_.empty() && !load_watch;
}

// ROM calls inside the engine's run as well.
bool Cpu::shortcuts_allowed() const {
    return fast_forward_allowed() && code_hooks_.empty();
}

// Counts the instructions of a proven idle loop up to `budget`, or probes for one. True when it did
// something (the run loop then starts over with what is left).
bool Cpu::fast_forward(std::uint32_t pc, std::uint64_t budget) {
    const bool at_known_pc = idle_.known_pc(pc);
    CoreRegisters r{};
    if (at_known_pc) {
        r = core();
        if (idle_.known(r)) {
            skip(r, budget);
            return true;
        }
    }
    if (!probe_anywhere_ && !(probe_known_ && at_known_pc)) {
        return false;
    }
    probe_anywhere_ = false;
    probe_known_ = false;
    if (!at_known_pc) {
        r = core();
    }
    // Run instruction by instruction, each one checked before it runs, until a state comes back.
    idle_.begin(r);
    const std::size_t active = exceptions_.active().size();
    for (std::uint64_t step = 1; step <= IdleDetector::kMaxPeriod && step < budget; ++step) {
        // A loop through an instruction with a code hook must run: its hook is called each pass.
        if (hooked_.count(r[kRegPc]) != 0 || !idle_.before_step(r)) {
            return true;
        }
        execute(1);
        if (exceptions_.active().size() != active || halt_ || waiting_ || sleeping_ ||
            forced_fault_) {
            return true;  // a fault or something else than a plain instruction happened
        }
        r = core();
        if (idle_.after_step(r)) {
            skip(r, budget - step);
            return true;
        }
    }
    return true;
}

// The loop from state `r` runs `count` instructions: memory stays as it is (the loop stores
// nothing) and the registers are the loop's state `count` instructions on.
void Cpu::skip(const CoreRegisters& r, std::uint64_t count) {
    CoreRegisters after = idle_.state_after(r, count);
    after[kRegXpsr] |= kXpsrThumb;
    set_core(after);
    const SimTime from = now();
    account(count);
    idle_skipped_ += count;
    recheck_chunk_ = 0;
    for (auto* l : listeners_) {
        l->idle_skipped(from, now(), count);
    }
}

// ---- ROM calls ---------------------------------------------------------------------------------

RomOutcome Cpu::issue_rom_call(std::uint32_t pc) {
    RomCall call = *stub_call(pc);
    for (unsigned i = 0; i < 4; ++i) {
        call.args[i] = reg(i);
    }
    const std::uint32_t sp = reg(kRegSp);
    for (unsigned i = 0; i < 2; ++i) {
        try {
            call.args[4 + i] = read32(sp + 4 * i);
        } catch (const GuestFault&) {
            call.args[4 + i] = 0;
        }
    }
    if (!rom_) {
        throw EmulatorLimit("the firmware called the ROM, but the board has no ROM attached");
    }
    try {
        return rom_(call);  // at the time of the call: the queue is up to now()
    } catch (const GuestFault& f) {
        return RomOutcome::fault(std::string("a ROM operation's ") + f.what());
    }
}

void Cpu::rom_call(std::uint32_t pc) {
    finish_rom_call(pc, issue_rom_call(pc));
}

void Cpu::finish_rom_call(std::uint32_t pc, const RomOutcome& out) {
    account(1);  // the call itself takes a cycle, so a call that keeps waiting still lets time pass
    switch (out.kind) {
        case RomOutcome::Kind::kReturn: {
            rom_returned();
            set_reg(0, out.value);
            const std::uint32_t lr = reg(kRegLr);
            set_reg(kRegPc, lr & ~1u);
            if ((lr & 1u) == 0) {
                fault("a return from the ROM to ARM state (lr " + hex32(lr) + ")", lr & ~1u);
            }
            break;
        }
        case RomOutcome::Kind::kWait:
            waiting_ = true;
            wait_until_ = out.until;
            break;
        case RomOutcome::Kind::kFault:
            fault(out.reason, pc);
            break;
    }
}

void Cpu::rom_returned() {
    probe_known_ = true;
    recheck_chunk_ = idle_.loops() > 0 ? kFirstRecheck : 0;
}

// A BKPT inside the engine's run. A ROM call that returns at once is served here, without ending
// the run, when nothing it did needs the run loop before the chunk's end: no event earlier than
// the chunk's horizon, nothing pending to take, no stop asked for, no change of clock. Anything
// else ends the run and the run loop finishes the call: the same call, the same cycle.
Engine::TrapAction Cpu::trap(std::uint32_t pc) {
    if (!stub_call(pc) || !rom_ || !shortcuts_allowed() || chunk_invalid_) {
        return Engine::TrapAction::kStop;
    }
    // The queue's clock to the call's time, for the models that schedule from it (nothing falls
    // due: the chunk ends before its horizon, the next event).
    queue_.run_until(now());
    serving_ = true;
    RomOutcome out;
    try {
        out = issue_rom_call(pc);
    } catch (...) {
        serving_ = false;
        hook_error_ = std::current_exception();
        return Engine::TrapAction::kStop;
    }
    serving_ = false;
    const std::uint32_t lr = reg(kRegLr);
    if (out.kind != RomOutcome::Kind::kReturn || (lr & 1u) == 0 || is_self_branch(lr & ~1u)) {
        rom_outcome_ = out;
        return Engine::TrapAction::kStop;
    }
    set_reg(0, out.value);
    set_reg(kRegPc, lr);  // inside a run, bit 0 of a PC write is the Thumb state
    rom_returned();
    const bool earlier_event = queue_.next_time().value_or(chunk_horizon_) < chunk_horizon_;
    if (earlier_event || chunk_invalid_ || stop_requested_ || forced_fault_ || halt_ ||
        exceptions_.next()) {
        return Engine::TrapAction::kResumeThenStop;
    }
    if (recheck_chunk_ != 0) {
        engine_.limit_remaining(recheck_chunk_);
    }
    return Engine::TrapAction::kResume;
}

// ---- exceptions --------------------------------------------------------------------------------

void Cpu::set_pending(unsigned number) {
    exceptions_.set_pending(number);
    if (engine_.running() && !serving_ &&
        ExceptionModel::priority(number) < exceptions_.execution_priority()) {
        engine_.stop();  // raised from a hook: taken before the next instruction
    }
}

void Cpu::pend_at_instruction(std::uint64_t count, unsigned number) {
    pend_at_.emplace(count, number);
    chunk_invalid_ = chunk_invalid_ || engine_.running();
}

void Cpu::force_fault(const std::string& reason) {
    forced_fault_ = reason;
    if (engine_.running() && !serving_) {
        engine_.stop();
    }
}

void Cpu::take_exception(unsigned number, std::uint32_t return_address) {
    sleeping_ = false;
    waiting_ = false;
    const ExceptionModel::Entry entry = exceptions_.enter(number, return_address);
    if (!entry.vector) {
        lockup(entry.lockup);
        return;
    }
    const std::uint32_t vector = *entry.vector;
    for (auto* l : listeners_) {
        l->exception_entered(number, now());
    }
    if ((vector & 1u) == 0) {
        fault("exception " + std::to_string(number) + " has no handler (vector " + hex32(vector) +
                  ")",
              vector & ~1u);
        return;
    }
    if (!halt_ && is_self_branch(vector & ~1u)) {
        halt_ = Halt{Halt::Kind::kHandler, name_of(vector & ~1u), number, now(),
                     number == kExcHardFault && last_fault_ ? last_fault_->reason : std::string()};
    }
}

void Cpu::return_from_exception(std::uint32_t exc_return) {
    const ExceptionModel::Return r = exceptions_.leave(exc_return);
    switch (r.kind) {
        case ExceptionModel::Return::Kind::kFault:
            fault(r.reason, exc_return & ~1u);
            return;
        case ExceptionModel::Return::Kind::kLockup:
            lockup(r.reason);
            return;
        case ExceptionModel::Return::Kind::kReturned:
            break;
    }
    probe_anywhere_ = true;
    probe_known_ = true;
    recheck_chunk_ = idle_.loops() > 0 ? kFirstRecheck : 0;
    for (auto* l : listeners_) {
        l->exception_returned(r.number, now());
    }
}

void Cpu::fault(const std::string& reason, std::uint32_t return_address) {
    last_fault_ = FaultRecord{reason + " at pc " + hex32(return_address), return_address, now()};
    if (exceptions_.execution_priority() <= ExceptionModel::priority(kExcHardFault)) {
        lockup("a fault inside the HardFault or NMI handler: " + reason);
        return;
    }
    take_exception(kExcHardFault, return_address);
}

void Cpu::lockup(const std::string& reason) {
    locked_ = true;
    if (!halt_) {
        const auto& active = exceptions_.active();
        halt_ =
            Halt{Halt::Kind::kLockup, "lockup", active.empty() ? 0 : active.back(), now(), reason};
    }
}

// ---- breakpoints and hooks ---------------------------------------------------------------------

void Cpu::update_exits() {
    // Exits end the engine's run before the instruction at the address; they cost nothing while
    // it runs.
    std::set<std::uint32_t> exits;
    for (std::uint32_t b : breakpoints_) {
        if (b != skip_breakpoint_.value_or(0xFFFFFFFF)) {
            exits.insert(b);
        }
    }
    engine_.set_exits(exits);
}

// The engine runs an IT block without a stop inside it: a breakpoint on one of its conditional
// instructions stops at the block's end.
std::uint32_t Cpu::stop_address(std::uint32_t address) const {
    address &= ~1u;
    return it_block_end(memory_, address).value_or(address);
}

void Cpu::add_breakpoint(std::uint32_t address) {
    breakpoints_.insert(stop_address(address));
    update_exits();
}

void Cpu::remove_breakpoint(std::uint32_t address) {
    const auto it = breakpoints_.find(stop_address(address));
    if (it != breakpoints_.end()) {
        breakpoints_.erase(it);
    }
    update_exits();
}

void Cpu::add_code_hook(std::uint32_t address, CodeHook hook) {
    auto fn = std::make_unique<CodeHook>(std::move(hook));
    CodeHook* f = fn.get();
    address &= ~1u;
    const Engine::HookId id = engine_.add_code_hook(address, address, [this, f](std::uint32_t) {
        if (hook_error_) {
            return;
        }
        try {
            (*f)();
        } catch (...) {
            hook_error_ = std::current_exception();
            engine_.stop();
        }
        if (stop_requested_) {
            engine_.stop();
        }
    });
    code_hooks_.emplace_back(id, std::move(fn));
    hooked_.insert(address);
    idle_.clear();  // a loop proven before may pass the hooked instruction
}

// ---- watchpoints and flash programming ---------------------------------------------------------

void Cpu::watch_access(std::uint32_t address, unsigned size, bool write) {
    if (ignore_watches_ || watch_seen_) {
        return;
    }
    const std::uint32_t last = address + (size > 0 ? size - 1 : 0);
    for (const Watch& w : watches_) {
        const bool kind = w.kind == WatchKind::kAccess || (w.kind == WatchKind::kWrite) == write;
        if (kind && address <= w.address + (w.length - 1) && last >= w.address) {
            watch_seen_ = WatchHit{std::max(address, w.address), write, reg(kRegPc), w.kind};
            engine_.stop();  // before the instruction completes: it runs again on resume
            return;
        }
    }
}

void Cpu::add_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
    length = std::max<std::uint32_t>(length, 1);
    Watch w{address, length, kind, {}};
    const std::uint32_t last = address + (length - 1);
    for (const bool write : {false, true}) {
        if (kind == WatchKind::kAccess || (kind == WatchKind::kWrite) == write) {
            w.hooks.push_back(engine_.add_memory_hook(
                address, last, write, [this, write](std::uint32_t a, unsigned size, std::uint32_t) {
                    watch_access(a, size, write);
                }));
        }
    }
    watches_.push_back(std::move(w));
}

void Cpu::remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
    length = std::max<std::uint32_t>(length, 1);
    for (auto it = watches_.begin(); it != watches_.end(); ++it) {
        if (it->address == address && it->length == length && it->kind == kind) {
            for (Engine::HookId id : it->hooks) {
                engine_.remove_hook(id);
            }
            watches_.erase(it);
            return;
        }
    }
}

void Cpu::program_flash(std::uint32_t address, const std::uint8_t* data, std::size_t size) {
    if (address < kFlashBase || address - kFlashBase > kFlashSize || size > kFlashSize ||
        address - kFlashBase + size > kFlashSize) {
        throw GuestFault("flash programming outside flash", address);
    }
    std::copy(data, data + size, memory_.flash().begin() + (address - kFlashBase));
    engine_.invalidate(address, static_cast<std::uint32_t>(address + size));
    idle_.clear();  // proven loops may have read the old bytes
}

}  // namespace nimbo
