// What nimbo-sim builds for a live run: the live side of the run loop, with pacing when asked for,
// SIGINT and SIGTERM caught, and the live peers of the command line (socketcand server, slcan
// adapter, serial console). Each peer's address or terminal is announced on `announce` (standard
// error) as soon as it is ready, before any board exists and before any output file is opened.
//
// The peers outlive boards: attach() connects them to a board's buses and UART0 through a part of
// that board, which disconnects them again when the board goes. The session must outlive every
// board attached to it.
//
// With a debugger, a board may be built again to replay the past. What the peers sent (frames,
// typed bytes) is recorded with the simulated time it arrived, and a replayed board gets it again
// at that time (inputs(), between two pieces, as it came the first time), so the replay is the
// same run; while a replay goes over time the peers have seen, nothing is sent to them again
// (set_live). A power-on reset by the debugger starts a new history without them.
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/board/can_half.h"
#include "sim/bus/can_frame.h"
#include "sim/live/live_options.h"
#include "sim/live/run_loop.h"

namespace nimbo::live {

class SocketcandServer;
class SlcanPort;
class SerialConsole;

class LiveSession {
  public:
    // InputError when a peer cannot be had (an address in use, no terminal). With
    // `catch_signals`, SIGINT and SIGTERM end the run (between two pieces) instead of the program.
    LiveSession(const LiveConfig& config, bool catch_signals, std::ostream& announce);
    ~LiveSession();
    LiveSession(const LiveSession&) = delete;
    LiveSession& operator=(const LiveSession&) = delete;

    // Connects the peers to `board`, whose CAN half is `can`; `new_history` forgets what the peers
    // sent before. InputError when a CAN peer is asked for and the bus has no external node.
    void attach(Board& board, CanHalf& can, bool new_history = false);
    // Opens (true) or shuts the way from the board to the peers.
    void set_live(bool live);
    // Before a piece of the board's run from `now`: gives the board what the peers sent at `now`
    // in an earlier pass; how far the piece may go before the next such input.
    SimTime inputs(SimTime now, SimTime until);

    RunLoop& loop() { return loop_; }
    // SIGINT or SIGTERM when one ended the run, else 0.
    int signal() const;
    // The --stats lines of pacing and of every peer.
    std::string stats() const;

  private:
    class Attachment;
    // A frame a peer put on a bus (bus 0: can0, 1: can1) or bytes typed on the console.
    struct Input {
        SimTime time;
        int bus;  // -1 for typed bytes
        CanFrame frame;
        std::string bytes;
    };
    void detached(Attachment* gone);
    void record(Input input);
    void give(const Input& input);

    LiveConfig config_;
    RunLoop loop_;
    std::optional<StopSignals> signals_;
    std::unique_ptr<SocketcandServer> socketcand_;
    std::unique_ptr<SlcanPort> slcan_;
    std::unique_ptr<SerialConsole> console_;
    Attachment* current_ = nullptr;
    bool live_ = true;
    std::vector<Input> inputs_;  // in time order
    std::size_t given_ = 0;      // how many of them the current board has had
};

}  // namespace nimbo::live
