#include "sim/run/timeline.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "sim/core/errors.h"

namespace nimbo::run {
namespace {

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
// A forward run is cut into pieces of about this much host time, so an interrupt is seen soon.
constexpr double kPieceHostSeconds = 0.01;
constexpr SimTime kMinPiece = 10 * kMicrosecond;
constexpr SimTime kMaxPiece = 10 * kSecond;

Stop stop_of_kind(Stop::Kind kind) {
    Stop s;
    s.kind = kind;
    return s;
}

template <typename... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

Timeline::Timeline(Builder& builder, SimTime end) : builder_(builder), end_(end) {
    board_ = builder_.build(false);
}

void Timeline::add(FrontEnd& front_end) {
    front_ends_.push_back(&front_end);
    front_end.joined(*this);
    front_end.set_live(live_);
}

void Timeline::remove(FrontEnd& front_end) {
    front_ends_.erase(std::remove(front_ends_.begin(), front_ends_.end(), &front_end),
                      front_ends_.end());
}

// ---- forwards --------------------------------------------------------------------------------

Stop Timeline::forward(bool step) {
    if (limit_) {
        return *limit_;
    }
    const std::uint64_t goal = step ? board_->cpu().instructions() + 1 : kNoLimit;
    for (FrontEnd* f : front_ends_) {
        f->started(board_->now());
    }
    for (;;) {
        const bool live = board_->now() >= frontier_;
        if (board_->now() >= end_) {
            set_live(live);  // back at the frontier after going back: the outputs end there
            return stop_of_kind(Stop::Kind::kEnd);
        }
        const SimTime until = piece_end(live);
        set_live(live);
        const std::optional<Cpu::Stop> stop = run_piece(until, goal);
        if (!stop) {
            return *limit_;
        }
        if (*stop != Cpu::Stop::kTime && *stop != Cpu::Stop::kStopRequested) {
            return stop_of(*stop);
        }
        if (interrupted(live)) {
            return stop_of_kind(Stop::Kind::kInterrupt);
        }
    }
}

// Where the next piece of a forward run ends: one piece on, not past the next recorded input nor,
// over time already seen, past the frontier; over new time, as far as the front ends let it.
SimTime Timeline::piece_end(bool live) {
    const SimTime now = board_->now();
    const SimTime next = fixed_piece_ ? (now / *fixed_piece_ + 1) * *fixed_piece_ : now + piece_;
    SimTime until = std::min(end_, next);
    if (!live) {
        until = std::min(until, frontier_);
    }
    until = give_due(until);
    if (live) {
        for (FrontEnd* f : front_ends_) {
            until = f->limit(now, until);
        }
    }
    return until;
}

// One piece, its host time adapting the next one's length; nullopt at an emulator limit.
std::optional<Cpu::Stop> Timeline::run_piece(SimTime until, std::uint64_t goal) {
    Board& b = *board_;
    const auto start = std::chrono::steady_clock::now();
    Cpu::Stop stop;
    try {
        stop = b.run_to(until, goal);
    } catch (const EmulatorLimit& e) {
        frontier_ = std::max(frontier_, b.now());
        limit_ = limit_stop(e.what());
        return std::nullopt;
    }
    const double host =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (host < kPieceHostSeconds / 2) {
        piece_ = std::min(kMaxPiece, piece_ * 2);
    } else if (host > 2 * kPieceHostSeconds) {
        piece_ = std::max(kMinPiece, piece_ / 2);
    }
    frontier_ = std::max(frontier_, b.now());
    give_due(until);
    return stop;
}

bool Timeline::interrupted(bool live) {
    const SimTime now = board_->now();
    return std::any_of(front_ends_.begin(), front_ends_.end(),
                       [&](FrontEnd* f) { return f->between(now, live); });
}

Stop Timeline::run_to_end() {
    for (const std::uint32_t address : std::set<std::uint32_t>(breakpoints_)) {
        remove_breakpoint(address);
    }
    for (const Watch& w : std::set<Watch>(watchpoints_)) {
        remove_watchpoint(w.address, w.size, w.kind);
    }
    for (;;) {
        Stop s = forward(false);
        switch (s.kind) {
            case Stop::Kind::kLimit:
                throw EmulatorLimit(s.reason);
            case Stop::Kind::kEnd:
            case Stop::Kind::kHalt:
            case Stop::Kind::kInterrupt:
                return s;
            default:
                break;  // nothing else stops a run without points
        }
    }
}

Stop Timeline::stop_of(Cpu::Stop stop) {
    Cpu& cpu = board_->cpu();
    Stop s;
    switch (stop) {
        case Cpu::Stop::kBreakpoint:
            s.kind = Stop::Kind::kBreakpoint;
            break;
        case Cpu::Stop::kWatchpoint:
            s.kind = Stop::Kind::kWatchpoint;
            s.watch = *cpu.watch_hit();
            break;
        case Cpu::Stop::kHalted:
            s.kind = Stop::Kind::kHalt;
            s.halt = *cpu.halt();
            s.reason = s.halt->message();
            halt_ = s;
            break;
        default:
            s.kind = Stop::Kind::kStep;
            break;
    }
    return s;
}

Stop Timeline::limit_stop(const char* what) {
    Stop s = stop_of_kind(Stop::Kind::kLimit);
    s.reason = what;
    return s;
}

// ---- backwards -------------------------------------------------------------------------------

void Timeline::rebuild(bool new_history) {
    board_.reset();  // one engine at a time: its memory goes back before the next is built
    board_ = builder_.build(new_history);
    if (!flashed_.empty()) {
        for (const FlashWrite& f : flashed_) {
            board_->cpu().program_flash(f.address, f.bytes.data(), f.bytes.size());
        }
        board_->cpu().reset();  // the vectors of what was loaded
    }
    given_ = 0;
    halt_.reset();
    limit_.reset();
    ++replays_;
}

// From power-on to `to` (or until `instructions` have run), the inputs given at their times.
// With `hits`, the breakpoints and watchpoints are set during the replay and every stop at one
// before `to` is collected; without, they are set once the replay is there.
void Timeline::replay(SimTime to, std::uint64_t instructions, std::vector<Hit>* hits) {
    set_live(false);
    rebuild(false);
    if (hits != nullptr) {
        install_points();
    }
    for (;;) {
        const SimTime until = give_due(to);
        Cpu::Stop stop;
        try {
            stop = board_->run_to(until, instructions);
        } catch (const EmulatorLimit& e) {
            limit_ = limit_stop(e.what());
            break;
        }
        give_due(to);
        if (replay_stop(stop, to, hits)) {
            break;
        }
    }
    if (hits == nullptr) {
        install_points();
    }
}

// What a replay does after a stop of the core: true when it is where it was going.
bool Timeline::replay_stop(Cpu::Stop stop, SimTime to, std::vector<Hit>* hits) {
    Board& b = *board_;
    if (stop == Cpu::Stop::kHalted) {
        stop_of(stop);  // remembered as this history's halt
        return false;
    }
    if ((stop == Cpu::Stop::kBreakpoint || stop == Cpu::Stop::kWatchpoint) && hits != nullptr) {
        if (b.now() >= to) {
            return false;
        }
        Hit hit{b.now(), stop_of(stop)};
        if (stop == Cpu::Stop::kWatchpoint) {
            // GDB steps over the access that triggered a watchpoint, in reverse as forwards:
            // land just after it, and GDB's step back shows the state before it.
            b.run_to(to, b.cpu().instructions() + 1);
            hit.time = b.now();
            give_due(to);
        }
        hits->push_back(hit);
        return false;
    }
    return stop == Cpu::Stop::kInstructionLimit || b.now() >= to;
}

Stop Timeline::reverse_step() {
    const std::uint64_t done = board_->cpu().instructions();
    const SimTime now = board_->now();
    if (done == 0) {
        if (now > 0) {
            replay(0, kNoLimit, nullptr);
        }
        return stop_of_kind(Stop::Kind::kHistoryBegin);
    }
    // The engine stops only at the ends of IT blocks: a goal inside one lands at its end, which
    // may be where the core stands now. One goal further back at a time finds the boundary
    // before (an IT block has at most five instructions).
    for (std::uint64_t back = 1; back <= done; ++back) {
        replay(now, done - back, nullptr);
        if (board_->cpu().instructions() < done) {
            break;
        }
    }
    return Stop{};
}

Stop Timeline::reverse_continue() {
    const SimTime now = board_->now();
    std::vector<Hit> hits;
    replay(now, kNoLimit, &hits);
    if (hits.empty()) {
        replay(0, kNoLimit, nullptr);
        return stop_of_kind(Stop::Kind::kHistoryBegin);
    }
    const Hit last = hits.back();
    replay(last.time, kNoLimit, nullptr);
    return last.stop;
}

// ---- inputs ----------------------------------------------------------------------------------

// Gives the board every input due by now; the end of the piece up to `until` before the next.
SimTime Timeline::give_due(SimTime until) {
    const SimTime now = board_->now();
    while (given_ < inputs_.size() && inputs_[given_].time <= now) {
        give(inputs_[given_++].what);
    }
    return given_ < inputs_.size() ? std::min(until, inputs_[given_].time) : until;
}

void Timeline::give(const Stimulus& input) {
    Cpu& cpu = board_->cpu();
    std::visit(Overloaded{
                   [&](const RegisterWrite& w) { cpu.set_reg(w.reg, w.value); },
                   [&](const FpuRegisterWrite& w) { cpu.set_fpu_reg(w.reg, w.value); },
                   [&](const MemoryWrite& w) {
                       for (std::size_t i = 0; i < w.bytes.size(); ++i) {
                           cpu.write8(w.address + static_cast<std::uint32_t>(i), w.bytes[i]);
                       }
                   },
                   [&](const FlashWrite& w) {
                       cpu.program_flash(w.address, w.bytes.data(), w.bytes.size());
                   },
                   [&](const auto&) {
                       for (FrontEnd* f : front_ends_) {
                           f->replay(input);
                       }
                   },
               },
               input);
}

void Timeline::change(Stimulus change) {
    // A change in the past: what the debugger changed in the recorded future is gone. What came
    // from the peers then stays; they sent it whatever the board did.
    inputs_.erase(
        std::remove_if(inputs_.begin() + static_cast<std::ptrdiff_t>(given_), inputs_.end(),
                       [](const Input& in) { return from_debugger(in.what); }),
        inputs_.end());
    give(change);
    record(std::move(change));
}

void Timeline::record(Stimulus input) {
    inputs_.insert(inputs_.begin() + static_cast<std::ptrdiff_t>(given_),
                   Input{board_->now(), std::move(input)});
    ++given_;  // it came to this board as it happened
}

void Timeline::reset() {
    for (const Input& in : inputs_) {
        if (const auto* f = std::get_if<FlashWrite>(&in.what)) {
            flashed_.push_back(*f);
        }
    }
    inputs_.clear();
    rebuild(true);
    frontier_ = 0;
    set_live(true);
    install_points();
}

void Timeline::set_live(bool live) {
    live_ = live;
    for (FrontEnd* f : front_ends_) {
        f->set_live(live);
    }
}

// ---- breakpoints and watchpoints -------------------------------------------------------------

void Timeline::install_points() {
    Cpu& cpu = board_->cpu();
    for (const std::uint32_t address : breakpoints_) {
        cpu.add_breakpoint(address);
    }
    for (const Watch& w : watchpoints_) {
        cpu.add_watchpoint(w.address, w.size, w.kind);
    }
}

void Timeline::add_breakpoint(std::uint32_t address) {
    if (breakpoints_.insert(address).second) {
        board_->cpu().add_breakpoint(address);
    }
}

void Timeline::remove_breakpoint(std::uint32_t address) {
    if (breakpoints_.erase(address) != 0) {
        board_->cpu().remove_breakpoint(address);
    }
}

void Timeline::add_watchpoint(std::uint32_t address, std::uint32_t size, Cpu::WatchKind kind) {
    if (watchpoints_.insert(Watch{address, size, kind}).second) {
        board_->cpu().add_watchpoint(address, size, kind);
    }
}

void Timeline::remove_watchpoint(std::uint32_t address, std::uint32_t size, Cpu::WatchKind kind) {
    if (watchpoints_.erase(Watch{address, size, kind}) != 0) {
        board_->cpu().remove_watchpoint(address, size, kind);
    }
}

// ---- the run's end ---------------------------------------------------------------------------

int Timeline::exit_status() const {
    if (limit_) {
        return kExitLimit;
    }
    return halt_ ? kExitHalted : kExitOk;
}

std::string Timeline::end_reason() const {
    if (limit_) {
        return "emulator limit: " + limit_->reason;
    }
    return halt_ ? halt_->reason : std::string();
}

void Timeline::finish() {
    for (FrontEnd* f : front_ends_) {
        f->finished(*board_);
    }
}

}  // namespace nimbo::run
