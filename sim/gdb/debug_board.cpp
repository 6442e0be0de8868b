/*
 * Runs the board for a debugger, forwards in pieces and backwards by building it again and
 * replaying recorded changes. resume() picks the direction; forward() and replay() both halt their
 * runs at the time of the next entry in history_, so that apply_due() can make that change at the
 * right moment. Writes to registers, memory and flash go through record(), which applies them and
 * keeps them for later replays. rebuild() replaces the Board object, so a reference to it or its
 * Cpu does not outlive a replay, and the new core has no points until install_points() runs.
 */
#include "sim/gdb/debug_board.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <sstream>

#include "sim/core/errors.h"

namespace nimbo::gdb {
namespace {

// GDB's numbers 26-31 (msp, psp, primask, basepri, faultmask, control) as the core's registers.
constexpr unsigned kSystemRegs[] = {kRegMsp,     kRegPsp,       kRegPrimask,
                                    kRegBasepri, kRegFaultmask, kRegControl};

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
// A forward run is cut into pieces of about this much host time, so an interrupt is seen soon.
constexpr double kPieceHostSeconds = 0.01;
constexpr SimTime kMinPiece = 10 * kMicrosecond;
constexpr SimTime kMaxPiece = 10 * kSecond;

// Any kind that is neither write nor read becomes an access watch, breakpoints included, so
// set_point() asks is_watch() first.
Cpu::WatchKind watch_kind(PointKind k) {
    return k == PointKind::kWrite  ? Cpu::WatchKind::kWrite
           : k == PointKind::kRead ? Cpu::WatchKind::kRead
                                   : Cpu::WatchKind::kAccess;
}

PointKind point_kind(Cpu::WatchKind k) {
    return k == Cpu::WatchKind::kWrite  ? PointKind::kWrite
           : k == Cpu::WatchKind::kRead ? PointKind::kRead
                                        : PointKind::kAccess;
}

bool is_watch(PointKind k) {
    return k == PointKind::kWrite || k == PointKind::kRead || k == PointKind::kAccess;
}

}  // namespace

DebugBoard::DebugBoard(Factory factory, SimTime end, OutputGate gate)
    : factory_(std::move(factory)), end_(end), gate_(std::move(gate)) {
    board_ = factory_(false);
    gate_(true);
}

// ---- running -------------------------------------------------------------------------------

Cpu::Stop DebugBoard::run_to_end(const std::function<bool()>& interrupted) {
    // The loop walks a copy because remove_point() erases from points_.
    for (const Point& p : std::set<Point>(points_)) {
        remove_point(p.kind, p.address, p.size);
    }
    for (;;) {
        const StopInfo s = forward(false, interrupted);
        switch (s.kind) {
            case StopInfo::Kind::kExited:
                return Cpu::Stop::kTime;
            case StopInfo::Kind::kHalt:
                return Cpu::Stop::kHalted;
            case StopInfo::Kind::kLimit:
                // forward() has turned the exception into a StopInfo; here it becomes an exception
                // again for callers without a debugger.
                throw EmulatorLimit(s.reason);
            case StopInfo::Kind::kInterrupt:
                return Cpu::Stop::kStopRequested;
            default:
                break;  // nothing else stops a run without points
        }
    }
}

StopInfo DebugBoard::resume(ResumeKind kind, const std::function<bool()>& interrupted) {
    switch (kind) {
        case ResumeKind::kContinue:
            last_stop_ = forward(false, interrupted);
            break;
        case ResumeKind::kStep:
            last_stop_ = forward(true, interrupted);
            break;
        case ResumeKind::kReverseContinue:
            last_stop_ = reverse_continue();
            break;
        case ResumeKind::kReverseStep:
            last_stop_ = reverse_step();
            break;
    }
    return last_stop_;
}

StopInfo DebugBoard::forward(bool step, const std::function<bool()>& interrupted) {
    // A limit is final for this board: each further run reports it again until rebuild() clears
    // it.
    if (limit_) {
        return *limit_;
    }
    Board& b = *board_;
    // The goal is an absolute count since reset, not a distance: after 41 instructions a step runs
    // to 42.
    const std::uint64_t goal = step ? b.cpu().instructions() + 1 : kNoLimit;
    for (;;) {
        const SimTime now = b.now();
        if (now >= end_) {
            StopInfo s;
            s.kind = StopInfo::Kind::kExited;
            // A halt seen earlier in this history still decides the exit code when time runs out.
            s.exit_code = exit_status();
            return s;
        }
        // The nearest of several bounds ends the piece. At 5 ms with a piece of 1 ms the bound is
        // 6 ms, but a recorded change at 5.4 ms pulls it in to 5.4 ms.
        SimTime until = std::min(end_, now + piece_);
        if (applied_ < history_.size()) {
            until = std::min(until, history_[applied_].time);  // a change made there before
        }
        const bool live = now >= frontier_;
        if (!live) {
            // The gate is set once per piece, so a piece must not cross the frontier; otherwise
            // new output after it would be lost behind the shut gate.
            until = std::min(until, frontier_);
        }
        gate_(live);
        const auto start = std::chrono::steady_clock::now();
        Cpu::Stop stop;
        try {
            stop = b.run_to(until, goal);
        } catch (const EmulatorLimit& e) {
            // Output up to the limit has been written, so this time counts as reached even though
            // the run failed.
            frontier_ = std::max(frontier_, b.now());
            limit_ = StopInfo{StopInfo::Kind::kLimit, kSigIll,    0,
                              PointKind::kWrite,      kExitLimit, e.what()};
            return *limit_;
        }
        const double host =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The piece doubles below 5 ms of host time and halves above 20 ms; the gap between the
        // two keeps it from swinging back and forth. A 1 ms piece that took 2 ms of host time is
        // followed by one of 2 ms.
        if (host < kPieceHostSeconds / 2) {
            piece_ = std::min(kMaxPiece, piece_ * 2);
        } else if (host > 2 * kPieceHostSeconds) {
            piece_ = std::max(kMinPiece, piece_ / 2);
        }
        frontier_ = std::max(frontier_, b.now());
        // This comes before the stop is reported, so the debugger sees a state that includes the
        // changes recorded for this very time.
        apply_due();
        // Reaching the end of a piece is no stop for the debugger, so the loop goes on after
        // asking for an interrupt. A step ends here, as its instruction limit is neither of these
        // two.
        if (stop != Cpu::Stop::kTime && stop != Cpu::Stop::kStopRequested) {
            return stop_of(stop);
        }
        if (interrupted && interrupted()) {
            return StopInfo{StopInfo::Kind::kInterrupt, kSigInt, 0, PointKind::kWrite, 0, {}};
        }
    }
}

// Translates the core's stop into the debugger's terms while the core still holds the details of
// the hit. A halt is also stored in halt_, from which exit_status() and end_reason() answer later.
StopInfo DebugBoard::stop_of(Cpu::Stop stop) {
    Cpu& cpu = board_->cpu();
    StopInfo s;
    switch (stop) {
        case Cpu::Stop::kBreakpoint:
            s.kind = StopInfo::Kind::kBreakpoint;
            break;
        case Cpu::Stop::kWatchpoint:
            s.kind = StopInfo::Kind::kWatchpoint;
            s.address = cpu.watch_hit()->address;
            s.watch = point_kind(cpu.watch_hit()->watch);
            break;
        case Cpu::Stop::kHalted: {
            const Halt& h = *cpu.halt();
            s.kind = StopInfo::Kind::kHalt;
            // The comparison and the or bind tighter than the conditional: a hard fault or a
            // lockup gives SIGSEGV, other halts SIGABRT.
            s.signal =
                h.exception == kExcHardFault || h.kind == Halt::Kind::kLockup ? kSigSegv : kSigAbrt;
            s.exit_code = kExitHalted;
            s.reason = h.message();
            halt_ = s;
            break;
        }
        default:
            s.kind = StopInfo::Kind::kStep;
            break;
    }
    return s;
}

// ---- replay ----------------------------------------------------------------------------------

void DebugBoard::rebuild(bool new_history) {
    board_.reset();  // one engine at a time: its memory goes back before the next is built
    board_ = factory_(new_history);
    if (!flash_loads_.empty()) {
        // Flash from before a reset goes in first, at time 0; the entries of history_ then come on
        // top at their own times.
        for (const Action& a : flash_loads_) {
            board_->cpu().program_flash(a.address, a.bytes.data(), a.bytes.size());
        }
        board_->cpu().reset();  // the vectors of what was loaded
    }
    // With the count at zero the whole history lies ahead again. frontier_ is left alone, since a
    // replay does not undo what the outputs already hold.
    applied_ = 0;
    halt_.reset();
    limit_.reset();
    ++replays_;
}

// Brings a fresh board to time `to` or to an instruction count, whichever comes first. Without
// `hits` the points stay out until the end so that they cannot stop the run; with `hits` they go
// in first and the stops before `to` are collected. Either way the board ends up with its points
// installed and the gate shut, and forward() sets the gate again.
void DebugBoard::replay(SimTime to, std::uint64_t instructions, std::vector<Hit>* hits) {
    gate_(false);
    rebuild(false);
    if (hits != nullptr) {
        install_points();
    }
    Board& b = *board_;
    for (;;) {
        SimTime until = to;
        if (applied_ < history_.size()) {
            until = std::min(until, history_[applied_].time);
        }
        Cpu::Stop stop;
        try {
            stop = b.run_to(until, instructions);
        } catch (const EmulatorLimit& e) {
            limit_ = StopInfo{StopInfo::Kind::kLimit, kSigIll,    0,
                              PointKind::kWrite,      kExitLimit, e.what()};
            break;
        }
        apply_due();
        if (stop == Cpu::Stop::kHalted) {
            stop_of(stop);  // remembered as this history's halt
            // A halt does not end the replay, because the wanted position may lie after it.
            continue;
        }
        if ((stop == Cpu::Stop::kBreakpoint || stop == Cpu::Stop::kWatchpoint) && hits != nullptr) {
            // A hit at the target time is the place the reverse run started from, not one behind
            // it. Going back from 700 ns with hits at 300, 500 and 700 ns keeps the first two.
            if (b.now() >= to) {
                continue;
            }
            Hit hit{b.now(), stop_of(stop)};
            if (stop == Cpu::Stop::kWatchpoint) {
                // GDB steps over the access that triggered a watchpoint, in reverse as forwards:
                // land just after it, and GDB's step back shows the state before it.
                b.run_to(to, b.cpu().instructions() + 1);
                hit.time = b.now();
                apply_due();
            }
            hits->push_back(hit);
            continue;
        }
        if (stop == Cpu::Stop::kInstructionLimit || b.now() >= to) {
            break;
        }
    }
    if (hits == nullptr) {
        install_points();
    }
}

// Goes back one instruction by replaying with a count one lower: after 120 instructions the new
// board runs 119. The current time is passed as an upper bound only.
StopInfo DebugBoard::reverse_step() {
    Cpu& cpu = board_->cpu();
    // Both values are read before replay(), which destroys the board that `cpu` refers to.
    const std::uint64_t done = cpu.instructions();
    const SimTime now = board_->now();
    if (done == 0) {
        // Time can have passed without a single instruction, and then the only earlier position is
        // time 0.
        if (now > 0) {
            replay(0, kNoLimit, nullptr);
        }
        return StopInfo{StopInfo::Kind::kHistoryBegin, kSigTrap, 0, PointKind::kWrite, 0, {}};
    }
    replay(now, done - 1, nullptr);
    return StopInfo{};
}

// Takes two replays: the first runs up to the present and lists the hits, the second runs to the
// last of them. One pass cannot do it, since a hit is known to be the last only once the present
// is reached. Without hits the board goes back to time 0.
StopInfo DebugBoard::reverse_continue() {
    const SimTime now = board_->now();
    std::vector<Hit> hits;
    replay(now, kNoLimit, &hits);
    if (hits.empty()) {
        replay(0, kNoLimit, nullptr);
        return StopInfo{StopInfo::Kind::kHistoryBegin, kSigTrap, 0, PointKind::kWrite, 0, {}};
    }
    const Hit last = hits.back();
    replay(last.time, kNoLimit, nullptr);
    return last.stop;
}

// ---- the debugger's changes ------------------------------------------------------------------

void DebugBoard::record(Action action) {
    action.time = board_->now();
    // With five entries of which two are applied, the last three are dropped and the new one
    // becomes the third. That also keeps history_ in time order, as the applied entries are not
    // later than now.
    if (applied_ < history_.size()) {
        history_.resize(applied_);  // a change in the past: the recorded future is gone
    }
    // The change is applied before it is stored, so one that throws leaves no entry to be
    // replayed.
    apply(action);
    history_.push_back(std::move(action));
    ++applied_;
}

void DebugBoard::apply(const Action& a) {
    Cpu& cpu = board_->cpu();
    switch (a.kind) {
        case Action::Kind::kRegister:
            if (a.regno <= 15) {
                cpu.set_reg(a.regno, static_cast<std::uint32_t>(a.value));
            } else if (a.regno == 25) {
                cpu.set_reg(kRegXpsr, static_cast<std::uint32_t>(a.value));
            } else if (a.regno >= 26 && a.regno <= 31) {
                cpu.set_reg(kSystemRegs[a.regno - 26], static_cast<std::uint32_t>(a.value));
            } else {
                // write_register() has already refused numbers that read_register() does not know,
                // so what is left starts at 32 and the subtraction cannot wrap.
                cpu.set_fpu_reg(a.regno - 32, a.value);
            }
            break;
        case Action::Kind::kMemory:
            for (std::size_t i = 0; i < a.bytes.size(); ++i) {
                cpu.write8(a.address + static_cast<std::uint32_t>(i), a.bytes[i]);
            }
            break;
        case Action::Kind::kFlash:
            cpu.program_flash(a.address, a.bytes.data(), a.bytes.size());
            break;
    }
}

void DebugBoard::apply_due() {
    // Equal times count as due, and several changes made at one stop are applied in the order they
    // were made.
    while (applied_ < history_.size() && history_[applied_].time <= board_->now()) {
        apply(history_[applied_++]);
    }
}

std::optional<std::uint64_t> DebugBoard::read_register(unsigned regno) {
    Cpu& cpu = board_->cpu();
    if (regno <= 15) {
        return cpu.reg(regno);
    }
    if (regno == 25) {
        // The core is always in Thumb state; the engine shows the T bit only once it ran.
        return cpu.reg(kRegXpsr) | kXpsrThumb;
    }
    if (regno >= 26 && regno <= 31) {
        return cpu.reg(kSystemRegs[regno - 26]);
    }
    if (regno >= 32 && regno < 32 + Cpu::kFpuRegs) {
        return cpu.fpu_reg(regno - 32);
    }
    return std::nullopt;
}

bool DebugBoard::write_register(unsigned regno, std::uint64_t value) {
    if (!read_register(regno)) {
        return false;
    }
    Action a;
    a.kind = Action::Kind::kRegister;
    a.regno = regno;
    a.value = value;
    record(std::move(a));
    return true;
}

// A fault ends the read early and the bytes before it are returned: if the fourth byte faults the
// result has three, and if the first does it is empty.
std::vector<std::uint8_t> DebugBoard::read_memory(std::uint32_t address, std::size_t size) {
    std::vector<std::uint8_t> out;
    out.reserve(size);
    try {
        for (std::size_t i = 0; i < size; ++i) {
            out.push_back(board_->cpu().read8(address + static_cast<std::uint32_t>(i)));
        }
    } catch (const GuestFault&) {
    }
    return out;
}

// The size is compared first so that the subtraction from the SRAM size cannot wrap. A block that
// ends exactly at the end of SRAM passes.
bool DebugBoard::write_memory(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
    // Only what the firmware could write itself (SRAM): check every byte before changing any.
    if (bytes.size() > Cpu::kSramSize || address < Cpu::kSramBase ||
        address - Cpu::kSramBase > Cpu::kSramSize - bytes.size()) {
        return false;
    }
    Action a;
    a.kind = Action::Kind::kMemory;
    a.address = address;
    a.bytes = bytes;
    record(std::move(a));
    return true;
}

bool DebugBoard::flash_erase(std::uint32_t address, std::uint32_t size) {
    // Erasing is a write of 0xFF bytes, so it shares the range check and is replayed like other
    // flash changes.
    return flash_write(address, std::vector<std::uint8_t>(size, 0xFF));
}

bool DebugBoard::flash_write(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
    if (address >= Cpu::kFlashSize || bytes.size() > Cpu::kFlashSize - address) {
        return false;
    }
    Action a;
    a.kind = Action::Kind::kFlash;
    a.address = address;
    a.bytes = bytes;
    record(std::move(a));
    return true;
}

// ---- breakpoints and watchpoints -------------------------------------------------------------

void DebugBoard::set_point(const Point& p, bool on) {
    Cpu& cpu = board_->cpu();
    if (is_watch(p.kind)) {
        if (on) {
            cpu.add_watchpoint(p.address, p.size, watch_kind(p.kind));
        } else {
            cpu.remove_watchpoint(p.address, p.size, watch_kind(p.kind));
        }
    } else if (on) {
        cpu.add_breakpoint(p.address);
    } else {
        cpu.remove_breakpoint(p.address);
    }
}

void DebugBoard::install_points() {
    for (const Point& p : points_) {
        set_point(p, true);
    }
}

bool DebugBoard::insert_point(PointKind kind, std::uint32_t address, std::uint32_t size) {
    // The last byte must not pass the top of the address space: four bytes at 0xFFFFFFFC are
    // accepted, at 0xFFFFFFFD they are refused.
    if (is_watch(kind) && (size == 0 || address > 0xFFFFFFFFu - (size - 1))) {
        return false;
    }
    // Software and hardware breakpoints are both emulator breakpoints (flash is never patched);
    // one address may hold both, and stays a breakpoint while either is set.
    const Point p{kind, is_watch(kind) ? address : address & ~1u, is_watch(kind) ? size : 1};
    // Inserting the same point again succeeds without reaching the core.
    if (!points_.insert(p).second) {
        return true;
    }
    set_point(p, true);
    return true;
}

bool DebugBoard::remove_point(PointKind kind, std::uint32_t address, std::uint32_t size) {
    // Formed as in insert_point(), so 0x1235 and 0x1234 name the same breakpoint and the size
    // given for a breakpoint does not matter.
    const Point p{kind, is_watch(kind) ? address : address & ~1u, is_watch(kind) ? size : 1};
    if (points_.erase(p) == 0) {
        return true;
    }
    if (!is_watch(kind)) {
        const PointKind other =
            kind == PointKind::kSoftware ? PointKind::kHardware : PointKind::kSoftware;
        if (points_.count(Point{other, p.address, 1}) != 0) {
            return true;  // still a breakpoint of the other kind
        }
    }
    set_point(p, false);
    return true;
}

// ---- monitor ---------------------------------------------------------------------------------

int DebugBoard::exit_status() const {
    // The limit is asked first, so it wins over a halt reached earlier in the same history.
    if (limit_) {
        return kExitLimit;
    }
    return halt_ ? kExitHalted : kExitOk;
}

std::string DebugBoard::end_reason() const {
    if (limit_) {
        return "emulator limit: " + limit_->reason;
    }
    return halt_ ? halt_->reason : std::string();
}

std::string DebugBoard::why() const {
    std::string r;
    switch (last_stop_.kind) {
        case StopInfo::Kind::kBreakpoint:
            r = "stopped at a breakpoint";
            break;
        case StopInfo::Kind::kWatchpoint:
            r = "stopped at a watchpoint";
            break;
        case StopInfo::Kind::kInterrupt:
            r = "stopped by the debugger (interrupt)";
            break;
        case StopInfo::Kind::kHalt:
            r = last_stop_.reason;
            break;
        case StopInfo::Kind::kLimit:
            r = "emulator limit: " + last_stop_.reason;
            break;
        case StopInfo::Kind::kHistoryBegin:
            r = "at power-on reset (the beginning of the history)";
            break;
        case StopInfo::Kind::kExited:
            r = "the run's time is over";
            break;
        case StopInfo::Kind::kStep:
            r = board_->now() == 0 ? "at power-on reset" : "stopped after a step";
            break;
    }
    const std::string ended = end_reason();
    // For a halt or a limit both texts are equal and are printed once. When the time runs out
    // after a halt, the halt's message follows as the earlier event.
    if (!ended.empty() && ended != r) {
        r += "; earlier: " + ended;
    }
    return r + "\n";
}

std::optional<std::string> DebugBoard::monitor(std::string_view command) {
    std::string c(command);
    while (!c.empty() && c.back() == ' ') {
        c.pop_back();
    }
    if (c == "reset") {
        // Programmed flash survives a reset while register and memory changes do not. The loads
        // must be saved before history_ is cleared, and before rebuild() puts them into the new
        // board.
        for (const Action& a : history_) {
            if (a.kind == Action::Kind::kFlash) {
                flash_loads_.push_back(a);
            }
        }
        history_.clear();
        rebuild(true);
        // A reset starts a new history, so nothing of it has been written and output is live from
        // time 0.
        frontier_ = 0;
        gate_(true);
        install_points();
        last_stop_ = StopInfo{};
        return "power-on reset: the board and its buses start again, the core is at its reset "
               "vector\n";
    }
    if (c == "time") {
        Cpu& cpu = board_->cpu();
        std::ostringstream t;
        t << "simulated time " << format_time(board_->now()) << ", " << cpu.cycles() << " cycles, "
          << cpu.instructions() << " instructions\n";
        return t.str();
    }
    if (c == "stats") {
        return stats_ ? stats_() : std::string("no statistics\n");
    }
    if (c == "why") {
        return why();
    }
    if (c == "help" || c.empty()) {
        return "monitor reset   power-on reset of the whole board (core, peripherals, buses)\n"
               "monitor time    simulated time, cycles and instructions since reset\n"
               "monitor stats   what --stats prints, so far\n"
               "monitor why     why the board stopped (a fault, a halt, an emulator limit)\n";
    }
    return std::nullopt;
}

}  // namespace nimbo::gdb
