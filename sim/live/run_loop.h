// The live run loop: the board runs in chunks of Board::run_until, and between two chunks every
// endpoint (socketcand clients, terminals, a debugger) is polled and served, SIGINT and SIGTERM
// are looked for, and, when paced, the loop sleeps until the wall clock lets the board go on.
//
// Chunks: at most kChunk of simulated time (and, when paced, no further than PacingClock::limit),
// so that a signal or a peer is seen within one chunk of the board's run even when it runs flat
// out. Peers act at the simulated time of the end of the chunk before: with pacing that is within
// PacingClock::kLead of the wall clock.
#pragma once

#include <csignal>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>

#include "sim/board/board.h"
#include "sim/cpu/cpu.h"
#include "sim/live/pacing.h"

namespace nimbo::live {

// The descriptors the endpoints wait on in one turn of the loop.
class PollSet {
  public:
    // Adds `fd`; the index for revents().
    std::size_t want(int fd, short events);
    short revents(std::size_t index) const { return fds_[index].revents; }

  private:
    friend class RunLoop;
    std::vector<pollfd> fds_;
};

class Endpoint {
  public:
    virtual ~Endpoint() = default;
    // The descriptors to wait on this turn.
    virtual void watch(PollSet& set) = 0;
    // After each poll (with or without anything ready): accept, read, act, write what is queued.
    virtual void serve(const PollSet& set) = 0;
    // Lines for --stats, each ending in a line feed.
    virtual std::string stats() const { return {}; }
    // Whether output still waits for the peer (the loop gives it a moment at the end).
    virtual bool pending() const { return false; }
    // While an endpoint holds the board (a debugger that has it halted), the loop only polls:
    // simulated time stands still, and pacing starts again from where it is once released.
    virtual bool holds_board() const { return false; }
};

struct RunEnd {
    Cpu::Stop stop = Cpu::Stop::kTime;
    int signal = 0;  // SIGINT or SIGTERM when one ended the run
};

class RunLoop {
  public:
    static constexpr SimTime kChunk = 10 * kMillisecond;
    // At the end, how long peers that still have output waiting get to take it.
    static constexpr std::chrono::milliseconds kDrain{200};

    // Pacing at `speed` times wall-clock time; flat out without. The message that the host
    // cannot keep up goes to `notices`.
    RunLoop(Board& board, std::optional<double> speed, std::ostream& notices);

    void add(Endpoint& endpoint) { endpoints_.push_back(&endpoint); }

    // Runs the board until `end`, a halt of the firmware or SIGINT / SIGTERM (caught while it
    // runs; a second one ends the program as usual).
    RunEnd run(SimTime end);

    const std::optional<PacingClock>& pacing() const { return pacing_; }
    // The pacing line for --stats; empty without pacing.
    std::string stats() const;

  private:
    void poll_endpoints(int timeout_us);

    Board& board_;
    std::optional<double> speed_;
    std::ostream& notices_;
    std::optional<PacingClock> pacing_;
    std::vector<Endpoint*> endpoints_;
    PacingClock::Clock::time_point started_{};
    SimTime sim_started_ = 0;
    PacingClock::Clock::time_point ended_{};
};

}  // namespace nimbo::live
