// A timeline of the run in the trace-event JSON format that Perfetto's UI (ui.perfetto.dev) and
// chrome://tracing open: one clock, simulated microseconds since reset.
//
// Tracks (one "thread" each, named in metadata events):
//   1 background    a slice per task run, named by the task function, entry to return
//   2 exceptions    a slice per exception handler run, named by the handler, entry to return
//   3 idle skip     a slice per idle fast-forward jump (instructions counted, not run)
//   4 UART0         a slice per line of output, from the start bit of its first character to the
//                   stop bit of its newline (or of the last character at the end), the text in
//                   its arguments
//   5.. CAN buses   a slice per transmission attempt, start of frame to end of intermission, with
//                   identifier, length code and data in the arguments; a frame that ended in an
//                   error is named "error frame" with the error; "lost arbitration" counts the
//                   nodes whose frames lost to it
//
// Events are written as each slice ends ("X" events), so memory stays flat whatever the length of
// the run. The document (header, track names, end) is a TraceDocument of its own, so that a board
// built again for a replay (the debugger going back in time) can write into the same document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sim/bus/can_bus.h"
#include "sim/core/time.h"
#include "sim/cpu/cpu.h"
#include "sim/periph/uart.h"
#include "sim/trace/task_monitor.h"

namespace nimbo {

// The JSON document: opened with its tracks, closed by close().
class TraceDocument {
  public:
    static constexpr unsigned kBackgroundTrack = 1;
    static constexpr unsigned kExceptionTrack = 2;
    static constexpr unsigned kIdleTrack = 3;
    static constexpr unsigned kUartTrack = 4;
    static constexpr unsigned kFirstBusTrack = 5;

    // Writes the header and the names of the tracks: UART0's and one per bus, in order.
    TraceDocument(std::ostream& out, const std::string& uart_name,
                  const std::vector<std::string>& bus_names);
    TraceDocument(const TraceDocument&) = delete;
    TraceDocument& operator=(const TraceDocument&) = delete;

    void slice(unsigned track, std::string_view name, SimTime start, SimTime end,
               std::string_view args_json = {});
    // Marks the end of the run at `end`, so the timeline spans it whole, and closes the document.
    // Further slices are dropped.
    void close(SimTime end);

  private:
    void metadata(unsigned track, const std::string& name);

    std::ostream& out_;
    bool closed_ = false;
    static constexpr std::size_t kNamesKept = 64;
    std::string line_;  // the slice being written (one write each)
    std::map<std::string, std::string, std::less<>> names_json_;  // slice names as JSON
};

// What one board does, as slices of a TraceDocument.
class TimelineTrace final : public TaskObserver, public CpuListener {
  public:
    // Subscribes to `tasks`, `cpu` and `uart`; buses join with add_bus(). `doc` must outlive it.
    TimelineTrace(TraceDocument& doc, Cpu& cpu, TaskMonitor& tasks, Uart& uart);
    ~TimelineTrace() override;
    TimelineTrace(const TimelineTrace&) = delete;
    TimelineTrace& operator=(const TimelineTrace&) = delete;

    // `bus` on the document's bus track `index` (from 0).
    void add_bus(CanBus& bus, unsigned index);

    // Ends every open slice at `end`.
    void finish(SimTime end);

    void task_started(std::size_t task, SimTime time) override;
    void task_ended(std::size_t task, SimTime time) override;
    void exception_entered(unsigned number, SimTime time) override;
    void exception_returned(unsigned number, SimTime time) override;
    void idle_skipped(SimTime from, SimTime to, std::uint64_t instructions) override;

  private:
    struct Open {
        std::string name;
        SimTime start;
    };

    void uart_byte(const UartByte& byte);
    void bus_attempt(unsigned track, const CanBusFrame& frame, CanBusOutcome outcome);

    TraceDocument& doc_;
    Cpu& cpu_;
    TaskMonitor& tasks_;
    Uart& uart_;
    ObserverId uart_id_ = 0;
    std::vector<Open> open_tasks_;       // innermost last
    std::vector<Open> open_exceptions_;  // innermost last
    // The name of each exception's handler, by number and vector (looked up once).
    std::map<std::pair<unsigned, std::uint32_t>, std::string> exception_names_;
    std::string line_;  // UART characters since the last newline
    SimTime line_start_ = 0;
    SimTime line_end_ = 0;
};

}  // namespace nimbo
