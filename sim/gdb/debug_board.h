// The emulated board as a debugger sees it: forwards in pieces with a look at the outside world
// between them, and backwards by replay.
//
// The board is a pure function of its image, its options, its input streams and what the
// debugger changed (registers, memory, flash), each change stamped with the simulated time at
// which it was made. So a point in the past is reached by building the board afresh (power-on
// reset of everything: core, peripherals, buses, external nodes) and running the same inputs
// again, the debugger's changes applied at their times, up to the earlier point. Re-running from
// reset was chosen over checkpoints: a board starts in milliseconds and the firmware runs at about
// 100 simulated seconds per host second with idle fast-forward, no model would need a way to save
// and restore its state, and the replay is the definition of the past anyway.
//
// Positions are simulated times: every stop (breakpoint, step, watchpoint, end of a piece) is a
// state at the start of an instruction boundary after the events and exception entries of its
// time, and running the same inputs to that time gives that same state.
//
// Outputs (UART bytes, CAN log, VCD) are written once: while a run goes over time that was
// already written (after going back), the output gate is shut; it opens where the run passes the
// furthest time reached. Going back and changing something makes a new future; the outputs keep
// what the first pass wrote up to the furthest time, and the new future after it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "sim/board/board.h"
#include "sim/gdb/target.h"

namespace nimbo::gdb {

class DebugBoard final : public DebugTarget {
  public:
    // Builds the board with all its parts and outputs. `new_history` is true for a power-on reset
    // by the debugger (`monitor reset`), false for the first board and for replays.
    using Factory = std::function<std::unique_ptr<Board>(bool new_history)>;
    // Opens (true) or shuts (false) the gate of the outputs.
    using OutputGate = std::function<void(bool live)>;

    DebugBoard(Factory factory, SimTime end, OutputGate gate);

    Board& board() { return *board_; }
    SimTime end() const { return end_; }

    // The run without a debugger from here: breakpoints and watchpoints removed, to the end of
    // time or the first halt, `interrupted` asked between pieces (true ends the run there).
    // EmulatorLimit propagates.
    Cpu::Stop run_to_end(const std::function<bool()>& interrupted);

    // The exit status the run has earned so far: halted (3), emulator limit (4), or 0.
    int exit_status() const;
    // The message of a halt or limit, empty otherwise.
    std::string end_reason() const;

    // The text of `monitor stats` (the CLI's --stats text).
    void set_stats(std::function<std::string()> stats) { stats_ = std::move(stats); }

    // Reverse execution statistics, for benches.
    std::uint64_t replays() const { return replays_; }

    // DebugTarget
    std::optional<std::uint64_t> read_register(unsigned regno) override;
    bool write_register(unsigned regno, std::uint64_t value) override;
    std::vector<std::uint8_t> read_memory(std::uint32_t address, std::size_t size) override;
    bool write_memory(std::uint32_t address, const std::vector<std::uint8_t>& bytes) override;
    bool flash_erase(std::uint32_t address, std::uint32_t size) override;
    bool flash_write(std::uint32_t address, const std::vector<std::uint8_t>& bytes) override;
    bool insert_point(PointKind kind, std::uint32_t address, std::uint32_t size) override;
    bool remove_point(PointKind kind, std::uint32_t address, std::uint32_t size) override;
    StopInfo resume(ResumeKind kind, const std::function<bool()>& interrupted) override;
    std::optional<std::string> monitor(std::string_view command) override;

  private:
    // A change the debugger made, replayed at `time`.
    struct Action {
        enum class Kind { kRegister, kMemory, kFlash };
        Kind kind = Kind::kRegister;
        SimTime time = 0;
        unsigned regno = 0;
        std::uint64_t value = 0;
        std::uint32_t address = 0;
        std::vector<std::uint8_t> bytes;
    };
    struct Point {
        PointKind kind;
        std::uint32_t address;
        std::uint32_t size;
        bool operator<(const Point& o) const {
            return std::tie(kind, address, size) < std::tie(o.kind, o.address, o.size);
        }
    };
    struct Hit {
        SimTime time;
        StopInfo stop;
    };

    StopInfo forward(bool step, const std::function<bool()>& interrupted);
    StopInfo reverse_step();
    StopInfo reverse_continue();
    StopInfo stop_of(Cpu::Stop stop);
    void rebuild(bool new_history);
    void replay(SimTime to, std::uint64_t instructions, std::vector<Hit>* hits);
    void record(Action action);
    void apply(const Action& action);
    void apply_due();
    void install_points();
    void set_point(const Point& p, bool on);
    std::string why() const;

    Factory factory_;
    SimTime end_;
    OutputGate gate_;
    std::function<std::string()> stats_;
    std::unique_ptr<Board> board_;

    std::vector<Action> history_;      // this history's changes, in time order
    std::size_t applied_ = 0;          // how many of them the board has had; the rest lie ahead
    std::vector<Action> flash_loads_;  // flash programmed in earlier histories, kept over resets
    SimTime frontier_ = 0;             // the furthest time this history reached
    std::set<Point> points_;
    std::optional<StopInfo> halt_;   // the halt of this history, once reached
    std::optional<StopInfo> limit_;  // the board cannot go on (an emulator limit)
    StopInfo last_stop_;
    SimTime piece_ = kMillisecond;  // simulated time per piece of a forward run
    std::uint64_t replays_ = 0;
};

}  // namespace nimbo::gdb
