// What nimbo-sim builds for a run: the run loop, with pacing when asked for, and the live peers
// of the command line (socketcand server, slcan adapter, serial console) on the board's buses and
// UART0. Each peer's address or terminal is announced on `announce` (standard error) as soon as
// it is ready, before the board starts.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/board/can_half.h"
#include "sim/live/can_port.h"
#include "sim/live/live_options.h"
#include "sim/live/run_loop.h"

namespace nimbo::live {

class LiveSession {
  public:
    // InputError when a peer cannot be had (an address in use, no external node on the bus).
    LiveSession(Board& board, CanHalf& can, const LiveConfig& config, std::ostream& announce);
    ~LiveSession();

    RunLoop& loop() { return loop_; }
    RunEnd run(SimTime end) { return loop_.run(end); }
    // The --stats lines of pacing and of every peer.
    std::string stats() const;

  private:
    LiveCanBus& live_bus(CanHalf& can, CanBus& bus);

    RunLoop loop_;
    std::vector<std::unique_ptr<LiveCanBus>> buses_;  // per board bus a live peer uses
    std::vector<CanBus*> bus_of_;                     // the board bus of each entry
    std::vector<std::unique_ptr<Endpoint>> endpoints_;
};

}  // namespace nimbo::live
