// What nimbo-sim builds for a live run: the live side of the run loop, with pacing when asked for,
// the stop signals caught, and the live peers of the command line (socketcand server, slcan
// adapter, serial console). Each peer's address or terminal is announced on `announce` (standard
// error) as soon as it is ready, before any board exists and before any output file is opened.
//
// The peers outlive boards: attach() connects them to a board's buses and UART0 through a part of
// that board, which disconnects them again when the board goes. The session must outlive every
// board attached to it.
//
// The session is a front end of the run's timeline: it paces the pieces of a forward run and
// serves the peers between them. With a debugger, a board may be built again to replay the past.
// What the peers sent (frames, typed bytes) is recorded in the timeline with the simulated time it
// arrived, and a replayed board gets it again at that time (replay(), as it came the first time),
// so the replay is the same run; while a replay goes over time the peers have seen, nothing is
// sent to them again (set_live). A power-on reset by the debugger starts a new history without
// them.
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/board/can_half.h"
#include "sim/live/live_options.h"
#include "sim/live/run_loop.h"
#include "sim/run/front_end.h"
#include "sim/run/timeline.h"

namespace nimbo::live {

class SocketcandServer;
class SlcanPort;
class SerialConsole;

class LiveSession final : public run::FrontEnd {
  public:
    // InputError when a peer cannot be had (an address in use, no terminal). With
    // `catch_signals`, SIGINT, SIGTERM and SIGHUP end the run (between two pieces) instead of the
    // program, and so does an output whose reader left (see StopSignals).
    LiveSession(const LiveConfig& config, bool catch_signals, std::ostream& announce);
    ~LiveSession() override;
    LiveSession(const LiveSession&) = delete;
    LiveSession& operator=(const LiveSession&) = delete;

    // Connects the peers to `board`, whose CAN half is `can`. InputError when a CAN peer is asked
    // for and the bus has no external node.
    void attach(Board& board, CanHalf& can);

    // run::FrontEnd: what the peers send is recorded in `timeline`; the way from the board to the
    // peers is open while live; forward runs are paced and the peers served between pieces over
    // new time; a replay gives the board what the peers sent; at the end they get what is queued.
    void joined(run::Timeline& timeline) override { timeline_ = &timeline; }
    void set_live(bool live) override;
    void started(SimTime now) override { loop_.start(now); }
    SimTime limit(SimTime now, SimTime until) override { return loop_.limit(now, until); }
    bool between(SimTime now, bool live) override { return live && loop_.between(now); }
    void replay(const run::Stimulus& input) override;
    void finished(Board& /*board*/) override { loop_.drain(); }
    // With checkpoints (only without peers: see cli::drive): the pacing figures so far.
    std::string carried() const override { return loop_.carried(); }
    void carry(const std::string& kept) override { loop_.carry(kept); }

    RunLoop& loop() { return loop_; }
    // The signal that ended the run (SIGPIPE: an output's reader left), else 0.
    int signal() const;
    // The --stats lines of pacing and of every peer.
    std::string stats() const;
    // The same as members of --stats-json (`"pacing":{...},"socketcand":{...}`); empty for none.
    // Figures that differ from run to run (wall clock, addresses) are left out: the wall clock's
    // go into the host figures of "speed" (host_json()).
    std::string stats_json() const;
    std::string host_json() const;

  private:
    class Attachment;
    void detached(Attachment* gone);
    void record(run::Stimulus input);

    LiveConfig config_;
    RunLoop loop_;
    std::optional<StopSignals> signals_;
    std::unique_ptr<SocketcandServer> socketcand_;
    std::unique_ptr<SlcanPort> slcan_;
    std::unique_ptr<SerialConsole> console_;
    Attachment* current_ = nullptr;
    bool live_ = true;
    run::Timeline* timeline_ = nullptr;
};

}  // namespace nimbo::live
