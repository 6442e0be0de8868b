#include "sim/run/timeline.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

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

// ---- what a woken checkpoint is told

void put_bytes(Pack& p, const std::vector<std::uint8_t>& bytes) {
    p.put_string(std::string(bytes.begin(), bytes.end()));
}

std::vector<std::uint8_t> get_bytes(Unpack& u) {
    const std::string s = u.get_string();
    return {s.begin(), s.end()};
}

void put_input(Pack& p, const Input& in) {
    p.put(in.time).put<std::uint8_t>(static_cast<std::uint8_t>(in.what.index()));
    std::visit(Overloaded{
                   [&](const RegisterWrite& w) { p.put(w); },
                   [&](const FpuRegisterWrite& w) { p.put(w); },
                   [&](const MemoryWrite& w) { put_bytes(p.put(w.address), w.bytes); },
                   [&](const FlashWrite& w) { put_bytes(p.put(w.address), w.bytes); },
                   [&](const PeerFrame& f) { p.put(f); },
                   [&](const TypedBytes& t) { p.put_string(t.bytes); },
                   [&](const PinLevel& l) { p.put(l); },
               },
               in.what);
}

Input get_input(Unpack& u) {
    Input in;
    in.time = u.get<SimTime>();
    switch (u.get<std::uint8_t>()) {
        case 0:
            in.what = u.get<RegisterWrite>();
            break;
        case 1:
            in.what = u.get<FpuRegisterWrite>();
            break;
        case 2: {
            const auto address = u.get<std::uint32_t>();
            in.what = MemoryWrite{address, get_bytes(u)};
            break;
        }
        case 3: {
            const auto address = u.get<std::uint32_t>();
            in.what = FlashWrite{address, get_bytes(u)};
            break;
        }
        case 4:
            in.what = u.get<PeerFrame>();
            break;
        case 6:
            in.what = u.get<PinLevel>();
            break;
        default:
            in.what = TypedBytes{u.get_string()};
            break;
    }
    return in;
}

void put_stop(Pack& p, const Stop& s) {
    p.put(s.kind).put(s.watch).put_string(s.reason);
}

Stop get_stop(Unpack& u) {
    Stop s;
    s.kind = u.get<Stop::Kind>();
    s.watch = u.get<Cpu::WatchHit>();
    s.reason = u.get_string();
    return s;
}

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
        if (std::optional<Stop> there = mark()) {
            return *there;  // a checkpoint, woken: the stop of what it was woken for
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
    since_mark_ += host;
    give_due(until);
    return stop;
}

bool Timeline::interrupted(bool live) {
    const SimTime now = board_->now();
    return std::any_of(front_ends_.begin(), front_ends_.end(),
                       [&](FrontEnd* f) { return f->between(now, live); });
}

Stop Timeline::run_to_end() {
    return unmarked([this] { return run_alone(); });
}

Stop Timeline::forward_unmarked() {
    return unmarked([this] { return forward(false); });
}

// A checkpoint woken in `run` would go on with it instead of what it was woken for: none is
// taken there.
template <typename Run>
Stop Timeline::unmarked(const Run& run) {
    const bool marking = std::exchange(marking_, false);
    try {
        Stop s = run();
        marking_ = marking;
        return s;
    } catch (...) {
        marking_ = marking;
        throw;
    }
}

Stop Timeline::run_alone() {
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
            case Stop::Kind::kHalt:
                drain_uarts();
                return s;
            case Stop::Kind::kEnd:
            case Stop::Kind::kInterrupt:
                return s;
            default:
                break;  // nothing else stops a run without points
        }
    }
}

void Timeline::drain_uarts() {
    for (;;) {
        std::optional<SimTime> idle;
        for (const Uart& u : board_->chip().uarts) {
            const std::optional<SimTime> t = u.busy() ? u.idle_time() : std::nullopt;
            if (t) {
                idle = std::max(idle.value_or(0), *t);
            }
        }
        if (!idle || board_->now() >= std::min(*idle, end_)) {
            return;  // all sent, or a stopped UART that never will
        }
        const bool live = board_->now() >= frontier_;
        const SimTime until = std::min(*idle, piece_end(live));
        set_live(live);
        if (!run_piece(until, kNoLimit) || interrupted(live)) {
            return;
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
    replay_here(to, instructions, hits);
}

// The replay from where the board is, its points set as `hits` asks. With `marks` (a woken
// checkpoint's replay), in pieces that leave checkpoints on the way too, so that the next steps
// back from where it goes start near; a checkpoint left here and woken later returns the stop of
// what it was woken for.
std::optional<Stop> Timeline::replay_here(SimTime to, std::uint64_t instructions,
                                          std::vector<Hit>* hits, bool marks) {
    for (;;) {
        SimTime until = give_due(to);
        if (marks) {
            until = std::min(until, board_->now() + piece_);
        }
        const auto start = std::chrono::steady_clock::now();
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
        if (marks) {
            since_mark_ +=
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (std::optional<Stop> there = mark()) {
                return there;
            }
        }
    }
    if (hits == nullptr) {
        install_points();
    }
    return std::nullopt;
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
    // An engine that runs IT blocks whole stops only at their ends: a goal inside one lands at its
    // end, which may be where the core stands now. One goal further back at a time finds the
    // boundary before (an IT block has at most five instructions).
    return go_to(now, done - 1, Stop{}, done);
}

Stop Timeline::reverse_continue() {
    return scan_back(board_->now());
}

// To the point (`to`, or `instructions` run), from the nearest checkpoint before it or from
// power-on; `stop` is what is reported there. Where the board lands with `below` instructions run
// or more, the goal moves one instruction further back.
Stop Timeline::go_to(SimTime to, std::uint64_t instructions, const Stop& stop,
                     std::uint64_t below) {
    while (checkpoints_ && to > 0) {
        const Checkpoints::Mark* m = checkpoints_->before(to, instructions);
        if (m == nullptr) {
            break;
        }
        hand_over(*m, Job{Job::Kind::kGoTo, to, instructions, below, stop});  // back if it is gone
    }
    replay(to, instructions, nullptr);
    return landed(to, instructions, stop, below);
}

// After going to a point: there, or one instruction further back.
Stop Timeline::landed(SimTime to, std::uint64_t instructions, const Stop& stop,
                      std::uint64_t below) {
    if (board_->cpu().instructions() < below || instructions == 0) {
        return stop;
    }
    return go_to(to, instructions - 1, stop, below);
}

// Back to the last stop at a breakpoint or watchpoint before `to`: looked for from the nearest
// checkpoint before `to`, then from the one before it, and so on; from power-on before the first.
Stop Timeline::scan_back(SimTime to) {
    while (checkpoints_ && to > 0) {
        const Checkpoints::Mark* m = checkpoints_->before(to - 1, kNoLimit);
        if (m == nullptr) {
            break;
        }
        hand_over(*m, Job{Job::Kind::kScan, to, kNoLimit, kNoLimit, Stop{}});
    }
    std::vector<Hit> hits;
    replay(to, kNoLimit, &hits);
    if (hits.empty()) {
        replay(0, kNoLimit, nullptr);
        return stop_of_kind(Stop::Kind::kHistoryBegin);
    }
    const Hit last = hits.back();
    return go_to(last.time, kNoLimit, last.stop);
}

// ---- checkpoints -----------------------------------------------------------------------------

void Timeline::keep_checkpoints(std::size_t most, double host_seconds) {
    checkpoints_ = std::make_unique<Checkpoints>(most);
    mark_every_ = host_seconds;
    since_mark_ = host_seconds;  // the first at the end of the next piece
}

void Timeline::flush_front_ends() {
    for (FrontEnd* f : front_ends_) {
        f->flush();
    }
}

// Between the pieces of a forward run: a checkpoint when one is due. In the copy, once woken, the
// stop of what it was woken for.
std::optional<Stop> Timeline::mark() {
    if (!checkpoints_ || !marking_ || since_mark_ < mark_every_) {
        return std::nullopt;
    }
    since_mark_ = 0;
    flush_front_ends();
    std::optional<std::string> package;
    try {
        package = checkpoints_->take(board_->now(), board_->cpu().instructions());
    } catch (const std::runtime_error&) {
        checkpoints_.reset();  // no checkpoints on this host: replays go from power-on
        return std::nullopt;
    }
    if (!package) {
        return std::nullopt;
    }
    return woken(*package);
}

// Hands the run to the checkpoint at `mark` with this history's record and `job`; returns only
// if that checkpoint is gone.
void Timeline::hand_over(const Checkpoints::Mark& mark, const Job& job) {
    Pack p;
    p.put<std::uint64_t>(inputs_.size());
    for (const Input& in : inputs_) {
        put_input(p, in);
    }
    p.put<std::uint64_t>(flashed_.size());
    for (const FlashWrite& f : flashed_) {
        put_input(p, Input{0, f});
    }
    p.put<std::uint64_t>(breakpoints_.size());
    for (const std::uint32_t a : breakpoints_) {
        p.put(a);
    }
    p.put<std::uint64_t>(watchpoints_.size());
    for (const Watch& w : watchpoints_) {
        p.put(w);
    }
    p.put(frontier_).put(fixed_piece_).put(replays_ + 1);
    for (const FrontEnd* f : front_ends_) {
        p.put_string(f->carried());
    }
    p.put(job.kind).put(job.to).put(job.instructions).put(job.below);
    put_stop(p, job.stop);
    flush_front_ends();
    checkpoints_->hand_over(mark, p.bytes());
}

// In a checkpoint woken with `package`: this history's record as it is now, the points moved to
// it, then the job.
Stop Timeline::woken(const std::string& package) {
    Unpack u(package);
    take_record(u);
    Job job;
    job.kind = u.get<Job::Kind>();
    job.to = u.get<SimTime>();
    job.instructions = u.get<std::uint64_t>();
    job.below = u.get<std::uint64_t>();
    job.stop = get_stop(u);
    const SimTime now = board_->now();
    set_live(false);
    if (job.kind == Job::Kind::kGoTo) {
        if (std::optional<Stop> there = replay_here(job.to, job.instructions, nullptr, true)) {
            return *there;
        }
        return landed(job.to, job.instructions, job.stop, job.below);
    }
    std::vector<Hit> hits;
    install_points();
    if (std::optional<Stop> there = replay_here(job.to, kNoLimit, &hits, true)) {
        return *there;
    }
    if (hits.empty()) {
        return scan_back(now);
    }
    const Hit last = hits.back();
    return go_to(last.time, kNoLimit, last.stop);
}

// The record hand_over() packed, in place of this process's own; the points on the core as it
// says, none set yet.
void Timeline::take_record(Unpack& u) {
    Cpu& cpu = board_->cpu();
    for (const std::uint32_t a : breakpoints_) {
        cpu.remove_breakpoint(a);
    }
    for (const Watch& w : watchpoints_) {
        cpu.remove_watchpoint(w.address, w.size, w.kind);
    }
    inputs_.clear();
    for (auto n = u.get<std::uint64_t>(); n > 0; --n) {
        inputs_.push_back(get_input(u));
    }
    flashed_.clear();
    for (auto n = u.get<std::uint64_t>(); n > 0; --n) {
        flashed_.push_back(std::get<FlashWrite>(get_input(u).what));
    }
    breakpoints_.clear();
    for (auto n = u.get<std::uint64_t>(); n > 0; --n) {
        breakpoints_.insert(u.get<std::uint32_t>());
    }
    watchpoints_.clear();
    for (auto n = u.get<std::uint64_t>(); n > 0; --n) {
        watchpoints_.insert(u.get<Watch>());
    }
    frontier_ = u.get<SimTime>();
    fixed_piece_ = u.get<std::optional<SimTime>>();
    replays_ = u.get<std::uint64_t>();
    for (FrontEnd* f : front_ends_) {
        f->carry(u.get_string());
    }
    // The board had every input up to its time when it was frozen (and a change at or before
    // that time dropped this checkpoint).
    const SimTime now = board_->now();
    given_ = static_cast<std::size_t>(
        std::upper_bound(inputs_.begin(), inputs_.end(), now,
                         [](SimTime t, const Input& in) { return t < in.time; }) -
        inputs_.begin());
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
                   [&](const TypedBytes& t) { board_->chip().uart0_rx.send(t.bytes); },
                   [&](const PinLevel& p) {
                       if (GpioPort* port =
                               board_->chip().gpio_index(static_cast<unsigned>(p.port - 'A'))) {
                           port->set_input(p.pin, p.level);
                       }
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
    if (checkpoints_) {
        checkpoints_->drop_from(board_->now());  // their future is another one now
    }
}

void Timeline::record(Stimulus input) {
    inputs_.insert(inputs_.begin() + static_cast<std::ptrdiff_t>(given_),
                   Input{board_->now(), std::move(input)});
    ++given_;  // it came to this board as it happened
}

void Timeline::script(std::vector<Input> inputs) {
    std::stable_sort(inputs.begin(), inputs.end(),
                     [](const Input& a, const Input& b) { return a.time < b.time; });
    for (const Input& in : inputs) {
        const auto at =
            std::upper_bound(inputs_.begin() + static_cast<std::ptrdiff_t>(given_), inputs_.end(),
                             in.time, [](SimTime t, const Input& other) { return t < other.time; });
        inputs_.insert(at, in);
        scripted_.push_back(in);
    }
}

void Timeline::reset() {
    for (const Input& in : inputs_) {
        if (const auto* f = std::get_if<FlashWrite>(&in.what)) {
            flashed_.push_back(*f);
        }
    }
    inputs_ = scripted_;
    if (checkpoints_) {
        checkpoints_->drop_from(0);
    }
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
