// The live side of the run loop. The board runs forward in pieces (run::Timeline::forward, the
// one loop that runs nimbo-sim's board, with or without a debugger); before each piece limit()
// says how far it may go, and after it between() polls and serves every endpoint (socketcand
// clients, terminals) and looks for a stop signal (StopSignals).
//
// Pacing: limit() sleeps, serving the endpoints, while the board is ahead of the wall clock, and
// never lets a piece end more than PacingClock::kLead ahead of it. start() begins each forward run
// from where the board is, so time spent halted (a debugger at a breakpoint) is not caught up
// afterwards. Pieces end on a fixed grid of simulated time (kChunk without pacing, one quantum
// with it), so a signal or a peer is seen within one grid step even when the board runs flat out,
// and the same inputs are cut into the same pieces however the host keeps up. Peers act at the
// simulated time of the end of the piece before: with pacing that is within kLead of the wall
// clock.
#pragma once

#include <csignal>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>

#include "sim/core/time.h"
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
    // The same figures for --stats-json: one member `"name":{...}`, empty for none.
    virtual std::string stats_json() const { return {}; }
    // Whether output still waits for the peer (the loop gives it a moment at the end).
    virtual bool pending() const { return false; }
};

// Catches SIGINT, SIGTERM and SIGHUP while it lives, so that they end the run (between two pieces)
// instead of the program; the handler resets itself, so a second signal ends the program at once,
// as without it. SIGPIPE is ignored meanwhile: a write to a pipe whose reader left fails with
// EPIPE instead, and the output that sees it ends the run through request(SIGPIPE). One at a time.
class StopSignals {
  public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    // The first stop signal that came (or was requested), else 0.
    static int caught();
    // Ends the run as signal `number` would, unless a signal came first.
    static void request(int number);
    // "SIGINT", "SIGTERM", "SIGHUP", "SIGPIPE".
    static std::string name(int number);

  private:
    static constexpr int kCaught[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction old_[3]{};
    struct sigaction old_pipe_ {};
};

class RunLoop {
  public:
    static constexpr SimTime kChunk = 10 * kMillisecond;
    // At the end, how long peers that still have output waiting get to take it.
    static constexpr std::chrono::milliseconds kDrain{200};

    // Pacing at `speed` times wall-clock time; flat out without. The message that the host
    // cannot keep up goes to `notices`.
    RunLoop(std::optional<double> speed, std::ostream& notices);

    void add(Endpoint& endpoint) { endpoints_.push_back(&endpoint); }

    // A forward run begins with the board at `now`.
    void start(SimTime now);
    // How far the piece from `now` that would end at `until` may go: to the next multiple of
    // kChunk of simulated time, or with pacing of one pacing quantum, at most; waits (serving the
    // endpoints) while the board is ahead. Returns `now` once a signal asks to stop.
    SimTime limit(SimTime now, SimTime until);
    // After a piece that ended at `now`: serves the endpoints; true once a signal asks to stop.
    bool between(SimTime now);
    // Hands peers what is still queued for them, for at most kDrain.
    void drain();

    const std::optional<PacingClock>& pacing() const { return pacing_; }
    // The pacing lines for --stats; empty without pacing.
    std::string stats() const;
    // The member "pacing" of --stats-json, or with `host` its wall-clock figures (members of
    // "speed", which differ from run to run); empty without pacing.
    std::string stats_json(bool host) const;
    // The pacing figures so far, for a woken checkpoint of the run (which has them as they were
    // when it was made), and taking them in there.
    std::string carried() const;
    void carry(const std::string& kept);

  private:
    void poll_endpoints(int timeout_us);

    std::optional<double> speed_;
    std::ostream& notices_;
    std::optional<PacingClock> pacing_;
    std::vector<Endpoint*> endpoints_;
    PacingClock::Clock::time_point run_started_{};  // of the current forward run
    SimTime run_sim_started_ = 0;
    double wall_paced_ = 0;  // wall-clock seconds of the forward runs before it
    SimTime sim_paced_ = 0;  // and their simulated time
    PacingClock::Clock::time_point last_{};
    SimTime last_sim_ = 0;
};

}  // namespace nimbo::live
