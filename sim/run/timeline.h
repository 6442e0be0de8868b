// One run of the emulated board: forwards in pieces with a look at the outside world between them,
// and backwards by replay.
//
// The board is a pure function of its image, its options and its inputs from outside (input.h),
// each stamped with the simulated time at which it came. So a point in the past is reached by
// building the board afresh (power-on reset of everything: core, peripherals, buses, external
// nodes) and running the same inputs again, each given at its time, up to the earlier point.
// The replay is the definition of the past. With checkpoints kept (keep_checkpoints), a replay
// starts from the nearest frozen copy of the run before the point instead of from power-on
// (checkpoints.h): the same inputs from there give the same state, and no model needs a way to
// save and restore its state.
//
// Positions are simulated times: every stop (breakpoint, step, watchpoint, end of a piece) is a
// state at the start of an instruction boundary after the events and exception entries of its
// time, and running the same inputs to that time gives that same state.
//
// Outputs (UART bytes, CAN log, VCD) and live peers see a time once: while a run goes over time
// that was already reached (after going back), the front ends are told it is not live; it is live
// again where the run passes the furthest time reached (the frontier). Going back and changing
// something makes a new future: the changes the debugger made later in the old one are gone, the
// outputs keep what the first pass wrote up to the frontier, and the new future after it.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "sim/board/board.h"
#include "sim/run/checkpoints.h"
#include "sim/run/front_end.h"
#include "sim/run/input.h"

namespace nimbo::run {

struct Stop {
    enum class Kind {
        kStep,          // a step ended, or nothing ran yet
        kBreakpoint,    // pc is at a breakpoint, not yet executed
        kWatchpoint,    // an instruction is about to access a watched address
        kInterrupt,     // a front end asked to stop
        kHalt,          // the firmware stopped in a stop handler, faulted or locked up
        kLimit,         // the firmware used something the board does not model
        kHistoryBegin,  // going backwards reached power-on reset
        kEnd,           // the run's time is over
    };
    Kind kind = Kind::kStep;
    Cpu::WatchHit watch;       // of a watchpoint stop
    std::optional<Halt> halt;  // of a halt
    std::string reason;        // what led to a halt or limit
};

class Timeline {
  public:
    // Builds the first board; the run ends at simulated time `end`.
    Timeline(Builder& builder, SimTime end);

    // `front_end` is asked in the order added; it must outlive the timeline or be removed.
    void add(FrontEnd& front_end);
    void remove(FrontEnd& front_end);

    Board& board() { return *board_; }
    SimTime end() const { return end_; }
    // The furthest time this history reached.
    SimTime frontier() const { return frontier_; }

    // ---- forwards
    // From now on, forward runs are cut at every multiple of `piece` of simulated time, however
    // fast the host runs them (by default a piece takes about 10 ms of host time, so that an
    // interrupt is seen soon): two runs of the same inputs are then cut alike, and so are their
    // idle fast-forwards.
    void cut_at(SimTime piece) { fixed_piece_ = piece; }
    // Until a stop: the end of time, a breakpoint, a watchpoint, a halt, an emulator limit or a
    // front end's interrupt; with `step`, after at most one instruction.
    Stop forward(bool step);
    // The run without a debugger from here: breakpoints and watchpoints removed, to the end of
    // time, the first halt or an interrupt. EmulatorLimit propagates.
    Stop run_to_end();
    // As forward(false), leaving no checkpoint: for a run whose caller does something else after
    // it than after the runs checkpoints were left in (a woken checkpoint goes on from there).
    Stop forward_unmarked();

    // ---- backwards, by replay
    // One instruction back; kHistoryBegin at power-on reset.
    Stop reverse_step();
    // Back to the last breakpoint or watchpoint before now; kHistoryBegin (at power-on reset)
    // when there is none.
    Stop reverse_continue();

    // ---- inputs
    // The debugger's change, made now: applied, recorded, and what the debugger changed after
    // now in the old future is gone.
    void change(Stimulus change);
    // What came from outside now (a peer's frame, typed bytes), which the board has had.
    void record(Stimulus input);
    // Inputs known before the run (--pin): given to the board at their times in this history and
    // in every history after a reset.
    void script(std::vector<Input> inputs);
    // Power-on reset of the whole board by the debugger: a new history, the frontier at 0. Flash
    // the debugger programmed stays programmed.
    void reset();

    // ---- breakpoints and watchpoints, kept over replays
    void add_breakpoint(std::uint32_t address);
    void remove_breakpoint(std::uint32_t address);
    void add_watchpoint(std::uint32_t address, std::uint32_t size, Cpu::WatchKind kind);
    void remove_watchpoint(std::uint32_t address, std::uint32_t size, Cpu::WatchKind kind);

    // ---- the run's end
    // The exit status the run has earned so far: halted (3), emulator limit (4), or 0.
    int exit_status() const;
    // The message of a halt or limit, empty otherwise.
    std::string end_reason() const;
    // What --stats prints, so far.
    std::string stats() { return builder_.stats(*board_); }
    // Tells every front end the run is over.
    void finish();

    // Replays so far, for benches.
    std::uint64_t replays() const { return replays_; }

    // ---- checkpoints
    // From now on, forward runs leave a checkpoint every `host_seconds` of host time spent running
    // the board, at most `most` at once, and going back replays from the nearest one. Only for a
    // run whose front ends carry what they keep (FrontEnd::carried) and whose live peers, if any,
    // are not served: a woken checkpoint goes on with the process as it was then.
    void keep_checkpoints(std::size_t most, double host_seconds);
    // No checkpoints from now on: replays go from power-on.
    void forget_checkpoints() { checkpoints_.reset(); }
    // The checkpoints kept so far go (the debugger that they would serve left), new ones come.
    void drop_checkpoints() {
        if (checkpoints_) {
            checkpoints_->drop_from(0);
        }
    }
    // The checkpoints kept, or nullptr.
    const Checkpoints* checkpoints() const { return checkpoints_.get(); }

  private:
    struct Watch {
        std::uint32_t address;
        std::uint32_t size;
        Cpu::WatchKind kind;
        bool operator<(const Watch& o) const {
            return std::tie(address, size, kind) < std::tie(o.address, o.size, o.kind);
        }
    };
    struct Hit {
        SimTime time;
        Stop stop;
    };
    // What a woken checkpoint does: go to a point, or look for the last stop at a breakpoint or
    // watchpoint before `to`.
    struct Job {
        enum class Kind : std::uint8_t { kGoTo, kScan };
        Kind kind = Kind::kGoTo;
        SimTime to = 0;
        std::uint64_t instructions = 0;
        std::uint64_t below = 0;  // of kGoTo: fewer instructions run than this there
        Stop stop;                // of kGoTo: the stop to report there
    };

    SimTime piece_end(bool live);
    std::optional<Cpu::Stop> run_piece(SimTime until, std::uint64_t goal);
    bool interrupted(bool live);
    Stop stop_of(Cpu::Stop stop);
    Stop limit_stop(const char* what);
    void rebuild(bool new_history);
    void replay(SimTime to, std::uint64_t instructions, std::vector<Hit>* hits);
    bool replay_stop(Cpu::Stop stop, SimTime to, std::vector<Hit>* hits);
    SimTime give_due(SimTime until);
    void give(const Stimulus& input);
    void set_live(bool live);
    void install_points();
    std::optional<Stop> replay_here(SimTime to, std::uint64_t instructions, std::vector<Hit>* hits,
                                    bool marks = false);
    Stop go_to(SimTime to, std::uint64_t instructions, const Stop& stop,
               std::uint64_t below = std::numeric_limits<std::uint64_t>::max());
    Stop landed(SimTime to, std::uint64_t instructions, const Stop& stop, std::uint64_t below);
    Stop run_alone();
    // After a halt: the core stands in its stop handler (or locked up) while the chip goes on, so
    // what the UARTs' FIFOs and shift registers still hold goes out on the line, up to the end of
    // time at most, before a run alone ends.
    void drain_uarts();
    template <typename Run>
    Stop unmarked(const Run& run);
    Stop scan_back(SimTime to);
    std::optional<Stop> mark();
    void hand_over(const Checkpoints::Mark& mark, const Job& job);
    Stop woken(const std::string& package);
    void take_record(Unpack& u);
    void flush_front_ends();

    Builder& builder_;
    SimTime end_;
    std::vector<FrontEnd*> front_ends_;
    std::unique_ptr<Board> board_;
    bool live_ = true;

    std::vector<Input> inputs_;        // this history's inputs, in time order
    std::size_t given_ = 0;            // how many of them the board has had; the rest lie ahead
    std::vector<FlashWrite> flashed_;  // flash programmed in earlier histories, kept over resets
    std::vector<Input> scripted_;      // script(), in time order, kept over resets
    SimTime frontier_ = 0;
    std::set<std::uint32_t> breakpoints_;
    std::set<Watch> watchpoints_;
    std::optional<Stop> halt_;      // the halt of this history, once reached
    std::optional<Stop> limit_;     // the board cannot go on (an emulator limit)
    SimTime piece_ = kMillisecond;  // simulated time per piece of a forward run
    std::optional<SimTime> fixed_piece_;
    std::uint64_t replays_ = 0;
    std::unique_ptr<Checkpoints> checkpoints_;
    double mark_every_ = 0;  // host seconds of running between checkpoints
    double since_mark_ = 0;
    bool marking_ = true;  // not while the run goes on without a debugger
};

}  // namespace nimbo::run
