// What nimbo-sim builds for a live run: the live side of the run loop, with pacing when asked for,
// SIGINT and SIGTERM caught, and the live peers of the command line (socketcand server, slcan
// adapter, serial console). Each peer's address or terminal is announced on `announce` (standard
// error) as soon as it is ready, before any board exists and before any output file is opened.
//
// The peers outlive boards: attach() connects them to a board's buses and UART0 through a part of
// that board, which disconnects them again when the board goes. The session must outlive every
// board attached to it.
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

    // Connects the peers to `board`, whose CAN half is `can`. InputError when a CAN peer is asked
    // for and the bus has no external node.
    void attach(Board& board, CanHalf& can);

    RunLoop& loop() { return loop_; }
    // SIGINT or SIGTERM when one ended the run, else 0.
    int signal() const;
    // The --stats lines of pacing and of every peer.
    std::string stats() const;

  private:
    class Attachment;
    void detached(Attachment* gone);

    LiveConfig config_;
    RunLoop loop_;
    std::optional<StopSignals> signals_;
    std::unique_ptr<SocketcandServer> socketcand_;
    std::unique_ptr<SlcanPort> slcan_;
    std::unique_ptr<SerialConsole> console_;
    Attachment* current_ = nullptr;
};

}  // namespace nimbo::live
