// The command line as a front end of the run's timeline: the run to its end with the progress
// line, or the debugger's run with --gdb; then the outputs in place and what nimbo-sim says at the
// end of the run.
#pragma once

#include "sim/cli/board_setup.h"
#include "sim/cli/options.h"
#include "sim/gdb/server.h"
#include "sim/live/session.h"
#include "sim/run/timeline.h"

namespace nimbo::cli {

// Runs `timeline` as the options ask (the debugger on `server`, if there is one) and finishes it.
// Returns the exit status; EmulatorLimit propagates once the outputs are in place.
int drive(const Options& o, run::Timeline& timeline, gdb::Server* server,
          const live::LiveSession& live, const BoardSetup& setup);

}  // namespace nimbo::cli
