#include "sim/cli/board_setup.h"

#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>

#include "sim/board/can_half.h"
#include "sim/cli/stats.h"
#include "sim/core/errors.h"
#include "sim/formats/uart_capture.h"
#include "sim/trace/pin_trace.h"
#include "sim/trace/task_monitor.h"

namespace nimbo::cli {
namespace {

// Peak resident memory of the process so far, in MiB.
double peak_memory_mib() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in KiB: 51200 becomes 50.0.
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

// No put area is ever set, so each single character arrives here. While shut it returns a value
// other than eof, which the ostream takes as success; eof would set badbit and silence the stream
// even after the gate reopens.
GateBuffer::int_type GateBuffer::overflow(int_type c) {
    if (!open_ || traits_type::eq_int_type(c, traits_type::eof())) {
        return traits_type::not_eof(c);
    }
    return target_->sputc(traits_type::to_char_type(c));
}

// Claims all n bytes while shut, because a smaller count makes the ostream set badbit.
std::streamsize GateBuffer::xsputn(const char* s, std::streamsize n) {
    return open_ ? target_->sputn(s, n) : n;
}

// Counts the transmission attempts on one bus for the statistics.
struct BusCounter {
    BusReport report;
    // A retransmitted frame counts once per attempt: one left unacknowledged twice and then
    // completed adds 2 to ack_errors and 1 to frames.
    void count(CanBusOutcome outcome) {
        switch (outcome) {
            case CanBusOutcome::kOk:
                ++report.frames;
                break;
            case CanBusOutcome::kAckError:
                ++report.ack_errors;
                break;
            case CanBusOutcome::kDestroyed:
                ++report.destroyed;
                break;
        }
    }
};

// The observers of one board; they go with it.
class BoardSetup::Outputs final : public BoardPart {
  public:
    // `watch_tasks`: the task figures of --stats (code hooks, so only when asked for); `trace`:
    // the timeline document, or nullptr.
    Outputs(Board& board, CanHalf& can, std::ostream* uart, std::ostream* itm, std::ostream* vcd,
            bool watch_tasks, TraceDocument* trace)
        : edges(board.gpio_ports(), PinEdgeLog::Keep::kSummary) {
        if (uart != nullptr) {  // none: UART0 goes to a live console instead
            uart_.emplace(board.chip().uart0, *uart);
        }
        if (itm != nullptr) {
            board.cpu().set_itm_output([itm](std::uint8_t b) {
                itm->put(static_cast<char>(b));
                if (b == '\n') {
                    itm->flush();  // a reader of the live output sees whole lines
                }
            });
        }
        if (vcd != nullptr) {
            vcd_ = std::make_unique<PinVcd>(*vcd, board.gpio_ports());
        }
        board_ = &board;
        if (watch_tasks || trace != nullptr) {
            tasks = std::make_unique<TaskMonitor>(board.cpu());
        }
        if (trace != nullptr) {
            trace_ =
                std::make_unique<TimelineTrace>(*trace, board.cpu(), *tasks, board.chip().uart0);
        }
        const std::vector<CanBus*> buses = can.buses();
        for (std::size_t i = 0; i < buses.size(); ++i) {
            auto& counter = *bus_counts.emplace_back(std::make_unique<BusCounter>());
            counter.report.name = "can" + std::to_string(i);
            buses[i]->add_attempt_observer(
                [&counter](const CanBusFrame&, CanBusOutcome outcome) { counter.count(outcome); });
            if (trace_) {
                trace_->add_bus(*buses[i], static_cast<unsigned>(i));
            }
        }
    }
    // The slices still open end with the run.
    void finish_trace() {
        if (trace_) {
            trace_->finish(board_->now());
        }
    }
    // A board that goes (replaced by a power-on reset) ends its VCD at its time.
    ~Outputs() override { finish(); }
    void finish() {
        if (vcd_) {
            vcd_->finish(board_->now());
        }
    }

  private:
    Board* board_;
    std::optional<UartCapture> uart_;
    std::unique_ptr<PinVcd> vcd_;
    std::unique_ptr<TimelineTrace> trace_;

  public:
    PinEdgeLog edges;
    std::unique_ptr<TaskMonitor> tasks;
    std::vector<std::unique_ptr<BusCounter>> bus_counts;
};

namespace {

// The names of the timeline's bus tracks, in the CAN half's bus order.
std::vector<std::string> bus_track_names(const CanHalfConfig& can) {
    // Worked out from the configuration because the trace document is created in the constructor,
    // before any board has buses to ask.
    if (can.buses == CanBusLayout::kShared) {
        return {"CAN bus (can0 and can1)"};
    }
    return {"CAN bus can0", "CAN bus can1"};
}

}  // namespace

BoardSetup::BoardSetup(const Options& options, live::LiveSession& live)
    : o_(options), live_(live), image_(ElfImage::load_file(options.firmware)) {
    if (o_.can_log) {
        can_log_file_ = std::make_unique<OutputFile>(*o_.can_log, "CAN log file");
        can_log_ = gate(can_log_file_->stream());
    }
    uart_file_ =
        std::make_unique<OutputFile>(o_.uart.value_or("-"), o_.uart ? "UART file" : "UART output");
    uart_ = gate(uart_file_->stream());
    if (o_.itm) {
        itm_file_ = std::make_unique<OutputFile>(*o_.itm, "ITM file");
        itm_ = gate(itm_file_->stream());
    }
    if (o_.vcd) {
        vcd_file_ = std::make_unique<OutputFile>(*o_.vcd, "VCD file");
        vcd_ = gate(vcd_file_->stream());
    }
    if (o_.trace) {
        trace_file_ = std::make_unique<OutputFile>(*o_.trace, "trace file");
        trace_ = gate(trace_file_->stream());
        trace_doc_ =
            std::make_unique<TraceDocument>(*trace_.stream, "UART0", bus_track_names(o_.can));
    }
    if (o_.stats_json) {
        stats_file_ = std::make_unique<OutputFile>(*o_.stats_json, "statistics file");
    }
}

BoardSetup::~BoardSetup() = default;

// Both parts live on the heap, so the ostream's pointer to its buffer stays valid when the Gated
// is moved into a member.
BoardSetup::Gated BoardSetup::gate(std::ostream& target) {
    Gated g;
    g.buffer = std::make_unique<GateBuffer>(target.rdbuf());
    g.stream = std::make_unique<std::ostream>(g.buffer.get());
    return g;
}

std::unique_ptr<Board> BoardSetup::build(bool new_history) {
    if (new_history) {
        ++histories_;
    }
    const bool first = histories_ == 0;
    auto board = std::make_unique<Board>(image_, EngineChoice{o_.engine});
    board->cpu().set_idle_skip(o_.fast_forward);
    board->chip().uart0_rx.set_wait_for_receiver(o_.uart_in.has_value());
    CanHalf& can = board->add_part<CanHalf>(o_.can);
    if (o_.inject) {
        // A file is read and checked whole before the run, and its frames kept for the replays:
        // it is parsed once. A pipe is read as the run goes.
        if (!inject_checked_ && *o_.inject != "-" && std::filesystem::is_regular_file(*o_.inject)) {
            const std::unique_ptr<CandumpReplay> log =
                CandumpReplay::open(*o_.inject, o_.inject_at);
            FrameSpool::Recorder recorder(*log);
            can.check_injection(recorder);
            injected_ = recorder.finish();
        }
        inject_checked_ = true;
        can.inject(injected_ ? FrameSpool::replay(injected_)
                             : CandumpReplay::open(*o_.inject, o_.inject_at));
    }
    can_ = &can;
    if (can_log_.stream && first) {
        can.log_frames(*can_log_.stream);
    }
    current_ =
        &board->add_part<Outputs>(can, o_.live.console ? nullptr : uart_.stream.get(),
                                  itm_.stream.get(), first ? vcd_.stream.get() : nullptr,
                                  o_.stats || o_.stats_json, first ? trace_doc_.get() : nullptr);
    live_.attach(*board, can);
    return board;
}

void BoardSetup::set_live(bool live) {
    for (Gated* g : {&uart_, &itm_, &vcd_, &can_log_, &trace_}) {
        if (g->buffer) {
            g->buffer->set_open(live);
        }
    }
}

void BoardSetup::flush() {
    for (Gated* g : {&uart_, &vcd_, &can_log_, &trace_}) {
        if (g->stream) {
            g->stream->flush();
        }
    }
}

void BoardSetup::finished(Board& board) {
    current_->finish();
    if (trace_doc_) {
        set_live(true);  // the end of the document is written whatever the replays did
        current_->finish_trace();
        trace_doc_->close(board.now());
    }
    if (stats_file_) {
        stats_file_->stream() << stats_json(board);
    }
    for (Gated* g : {&uart_, &itm_, &vcd_, &can_log_, &trace_}) {
        if (g->stream) {
            g->stream->flush();
        }
    }
    finish_outputs({uart_file_.get(), itm_file_.get(), vcd_file_.get(), can_log_file_.get(),
                    trace_file_.get(), stats_file_.get()});
}

std::string BoardSetup::readers_left() const {
    std::string left;
    for (const OutputFile* out : {uart_file_.get(), itm_file_.get(), vcd_file_.get(),
                                  can_log_file_.get(), trace_file_.get(), stats_file_.get()}) {
        if (out != nullptr && out->reader_left()) {
            left += (left.empty() ? "" : " and ") + out->where() + " (the " + out->what() + ")";
        }
    }
    return left;
}

RunReport BoardSetup::report(Board& board) const {
    RunReport r;
    r.board = board.stats();
    r.peak_memory_mib = peak_memory_mib();
    r.frames_injected = can_->injected();
    r.live_json = live_.stats_json();
    r.live_host_json = live_.host_json();
    if (const TaskMonitor* tasks = current_->tasks.get()) {
        r.tasks_watched = true;
        r.refused_seen = tasks->refused_seen();
        for (std::size_t i = 0; i < tasks->task_names().size(); ++i) {
            r.tasks.push_back({tasks->task_names()[i], tasks->figures()[i]});
        }
        r.handler_time = tasks->handler_time(board.now());
    }
    for (GpioPort* port : board.gpio_ports()) {
        for (unsigned pin = 0; pin < 8; ++pin) {
            r.pins.push_back({std::string("P") + port->name() + std::to_string(pin),
                              current_->edges.count(port->name(), pin)});
        }
    }
    for (const auto& b : current_->bus_counts) {
        r.buses.push_back(b->report);
    }
    return r;
}

std::string BoardSetup::stats(Board& board) const {
    const RunReport r = report(board);
    char memory[96];
    std::snprintf(memory, sizeof memory, "peak memory       %.1f MiB\nframes injected   %zu\n",
                  r.peak_memory_mib, r.frames_injected);
    std::string late;
    if (o_.inject) {
        late = can_->injected_late() == 0
                   ? "injected late     none (every frame went at its time)\n"
                   : "injected late     " + std::to_string(can_->injected_late()) +
                         " frames, at most " + format_time(can_->injected_most_behind()) +
                         " behind the log\n";
    }
    return format_stats(r.board) + memory + late + (r.tasks_watched ? format_task_stats(r) : "") +
           live_.stats() + "pin edges:\n" + current_->edges.summary();
}

std::string BoardSetup::stats_json(Board& board) const {
    return format_stats_json(report(board));
}

}  // namespace nimbo::cli
