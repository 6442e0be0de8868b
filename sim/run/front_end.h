// What stands around a run's timeline: the board's builder, and the front ends (the command
// line's progress, the live peers and their pacing, the outputs' gate, the debugger) that the
// timeline tells where the run stands and asks how far it may go.
#pragma once

#include <memory>
#include <string>

#include "sim/board/board.h"
#include "sim/core/time.h"
#include "sim/run/input.h"

namespace nimbo::run {

class Timeline;

// Builds every board of a run with all its parts and outputs.
class Builder {
  public:
    virtual ~Builder() = default;
    // `new_history` is true for a power-on reset by the debugger (`monitor reset`), false for the
    // first board and for replays.
    virtual std::unique_ptr<Board> build(bool new_history) = 0;
    // What --stats prints for `board` as it is now.
    virtual std::string stats(Board& /*board*/) const { return "no statistics\n"; }
};

// Every call has a default that does nothing, so a front end says only what it cares about.
class FrontEnd {
  public:
    virtual ~FrontEnd() = default;

    // Once, when Timeline::add takes it: the timeline it may record inputs into.
    virtual void joined(Timeline& /*timeline*/) {}
    // The run goes over new time (true) or over time already seen, after going back (false):
    // outputs are written and peers are served only over new time.
    virtual void set_live(bool /*live*/) {}
    // A forward run begins with the board at `now`.
    virtual void started(SimTime /*now*/) {}
    // How far a piece over new time from `now`, that would end at `until`, may go.
    virtual SimTime limit(SimTime /*now*/, SimTime until) { return until; }
    // After a piece of a forward run that ended at `now` (over new time when `live`): true stops
    // the run there, as an interrupt.
    virtual bool between(SimTime /*now*/, bool /*live*/) { return false; }
    // An input recorded in an earlier pass (a peer's frame, typed bytes), again at its time.
    virtual void replay(const Stimulus& /*input*/) {}
    // The run is over: hand on what is still queued, put the outputs in place.
    virtual void finished(Board& /*board*/) {}

    // With checkpoints: before the process is copied or hands the run to a copy, every byte
    // written so far goes out (a copy must not write it again).
    virtual void flush() {}
    // What this front end keeps that a woken checkpoint must have as it is now (it has it as it
    // was), and taking it in there.
    virtual std::string carried() const { return {}; }
    virtual void carry(const std::string& /*kept*/) {}
};

}  // namespace nimbo::run
