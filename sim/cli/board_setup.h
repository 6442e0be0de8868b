// What nimbo-sim builds for every board of a run: the board with its CAN half and injected frames,
// and the outputs the options ask for (UART, ITM, VCD, CAN log, pin edges for --stats). The outputs
// are OutputFiles: complete when finish() returns, untouched when the run is refused.
//
// The set-up builds the boards of the run's timeline and is one of its front ends. A debugger may
// rebuild the board (going back in time replays from a fresh board; `monitor reset` starts a new
// history), so every output is written through a gate: shut while a replay goes over time already
// written. The VCD and the CAN log hold one timeline each, from power-on to
// the first `monitor reset` (where the VCD ends); UART and ITM bytes of every history go to their
// outputs, one after the other. The trace (--trace) is one document, like the VCD; the task figures
// of --stats and --stats-json are those of the board as it is.
#pragma once

#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/board/can_half.h"
#include "sim/cli/files.h"
#include "sim/cli/options.h"
#include "sim/cli/stats.h"
#include "sim/formats/frame_spool.h"
#include "sim/live/session.h"
#include "sim/run/front_end.h"
#include "sim/trace/timeline_trace.h"

namespace nimbo::cli {

// Passes bytes on to `target` while open, drops them while shut.
class GateBuffer final : public std::streambuf {
  public:
    explicit GateBuffer(std::streambuf* target) : target_(target) {}
    void set_open(bool open) { open_ = open; }

  protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override { return target_->pubsync(); }

  private:
    std::streambuf* target_;
    bool open_ = true;
};

class BoardSetup final : public run::Builder, public run::FrontEnd {
  public:
    // Reads the image, opens the output files (InputError names a file that cannot be read or
    // written). The inject log is read as each board's run reaches it; a log in a file is read
    // through once when the first board is built, so that a bad line anywhere refuses the run.
    // Every board built is attached to `live`, which must outlive it.
    BoardSetup(const Options& options, live::LiveSession& live);
    ~BoardSetup() override;
    BoardSetup(const BoardSetup&) = delete;
    BoardSetup& operator=(const BoardSetup&) = delete;

    // run::Builder
    std::unique_ptr<Board> build(bool new_history) override;
    // What --stats prints for the board as it is now.
    std::string stats(Board& board) const override;

    // run::FrontEnd: the outputs' gate, open over new time.
    void set_live(bool live) override;
    // Every byte the outputs hold goes to its file.
    void flush() override;
    // Ends the outputs of the last board built at its time, checks that every write went through
    // and puts the output files in place.
    void finished(Board& board) override;
    // The same as one JSON object (--stats-json).
    std::string stats_json(Board& board) const;
    // The outputs whose reader left (a closed pipe), as "standard output (the UART output)"; empty
    // when there is none.
    std::string readers_left() const;

  private:
    class Outputs;
    RunReport report(Board& board) const;
    struct Gated {
        std::unique_ptr<GateBuffer> buffer;
        std::unique_ptr<std::ostream> stream;
    };
    Gated gate(std::ostream& target);

    const Options& o_;
    live::LiveSession& live_;
    ElfImage image_;
    bool inject_checked_ = false;
    std::shared_ptr<const FrameSpool> injected_;  // the --inject file's frames, once checked
    std::unique_ptr<OutputFile> uart_file_, itm_file_, vcd_file_, can_log_file_, trace_file_,
        stats_file_;
    Gated uart_, itm_, vcd_, can_log_, trace_;
    std::unique_ptr<TraceDocument> trace_doc_;
    unsigned histories_ = 0;
    Outputs* current_ = nullptr;  // the outputs part of the last board built
    CanHalf* can_ = nullptr;      // and its CAN half
};

}  // namespace nimbo::cli
