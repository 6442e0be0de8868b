#include "sim/trace/timeline_trace.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "sim/formats/json.h"

namespace nimbo {
namespace {

// Simulated picoseconds as microseconds with all six decimals: no rounding, so slices that touch
// stay touching.
void append_micros(std::string& out, SimTime t) {
    char buf[32];
    char* end = std::to_chars(buf, buf + sizeof buf, t / 1000000).ptr;
    *end++ = '.';
    char digits[8];
    const char* last = std::to_chars(digits, digits + sizeof digits, t % 1000000).ptr;
    const auto count = static_cast<std::size_t>(last - digits);
    out.append(buf, end);
    out.append(6 - count, '0');
    out.append(digits, count);
}

std::string micros(SimTime t) {
    std::string out;
    append_micros(out, t);
    return out;
}

std::string hex(std::uint32_t v, int digits) {
    char buf[16];
    // The digits are a minimum width: 0x12 with 3 digits gives "012", while a larger value is not
    // cut.
    std::snprintf(buf, sizeof buf, "%0*X", digits, v);
    return buf;
}

const char* outcome_name(CanBusOutcome outcome) {
    switch (outcome) {
        case CanBusOutcome::kOk:
            return "ok";
        case CanBusOutcome::kAckError:
            return "ACK error";
        case CanBusOutcome::kDestroyed:
            return "destroyed by an error flag";
    }
    return "?";
}

}  // namespace

TraceDocument::TraceDocument(std::ostream& out, const std::string& uart_name,
                             const std::vector<std::string>& bus_names)
    : out_(out) {
    out_ << "{\"displayTimeUnit\":\"ns\",\"traceEvents\":[\n";
    // The one event without a leading comma; each later event writes its comma first, so the array
    // never ends in a stray one.
    out_
        << R"j({"ph":"M","name":"process_name","pid":1,"tid":0,"args":{"name":"EK-TM4C123GXL (emulated)"}})j";
    metadata(kBackgroundTrack, "background (tasks)");
    metadata(kExceptionTrack, "exceptions");
    metadata(kIdleTrack, "idle fast-forward");
    metadata(kUartTrack, uart_name);
    for (std::size_t i = 0; i < bus_names.size(); ++i) {
        metadata(kFirstBusTrack + static_cast<unsigned>(i), bus_names[i]);
    }
    // A zero-length slice at time 0 makes the timeline start at reset even if the first activity
    // comes later.
    slice(kBackgroundTrack, "reset", 0, 0);
}

void TraceDocument::metadata(unsigned track, const std::string& name) {
    out_ << ",\n"
         << R"({"ph":"M","name":"thread_name","pid":1,"tid":)" << track << R"(,"args":{"name":)"
         << json_string(name) << "}}";
    out_ << ",\n"
         << R"({"ph":"M","name":"thread_sort_index","pid":1,"tid":)" << track
         << R"(,"args":{"sort_index":)" << track << "}}";
}

void TraceDocument::slice(unsigned track, std::string_view name, SimTime start, SimTime end,
                          std::string_view args_json) {
    if (closed_) {
        return;
    }
    auto known = names_json_.find(name);  // slices come with a few names over and over
    if (known == names_json_.end()) {
        if (names_json_.size() >= kNamesKept) {
            names_json_.clear();
        }
        known = names_json_.emplace(std::string(name), json_string(name)).first;
    }
    line_.assign(R"(,
{"ph":"X","pid":1,"tid":)");
    char number[16];
    line_.append(number, std::to_chars(number, number + sizeof number, track).ptr);
    line_ += ",\"name\":";
    line_ += known->second;
    line_ += ",\"ts\":";
    append_micros(line_, start);
    line_ += ",\"dur\":";
    append_micros(line_, end - start);
    if (!args_json.empty()) {
        line_ += ",\"args\":{";
        line_ += args_json;
        line_ += '}';
    }
    line_ += '}';
    out_.write(line_.data(), static_cast<std::streamsize>(line_.size()));
}

void TraceDocument::close(SimTime end) {
    if (closed_) {
        return;
    }
    // This has to precede setting closed_, or slice() would drop it. A second close() writes
    // nothing, which keeps the JSON well formed.
    slice(kBackgroundTrack, "end of run", end, end);
    out_ << "\n]}\n";
    out_.flush();
    closed_ = true;
}

TimelineTrace::TimelineTrace(TraceDocument& doc, Cpu& cpu, TaskMonitor& tasks, Uart& uart)
    : doc_(doc), cpu_(cpu), tasks_(tasks), uart_(uart) {
    tasks_.add_observer(this);
    cpu_.add_listener(this);
    uart_id_ = uart_.add_tx_observer([this](const UartByte& b) { uart_byte(b); });
}

TimelineTrace::~TimelineTrace() {
    // The UART's observer captures this object, so it must not stay registered after destruction.
    uart_.remove_tx_observer(uart_id_);
}

void TimelineTrace::add_bus(CanBus& bus, unsigned index) {
    // Bus index 1 lands on track 6, so the indexes must follow the order of the bus names given to
    // the document.
    const unsigned track = TraceDocument::kFirstBusTrack + index;
    bus.add_attempt_observer([this, track](const CanBusFrame& frame, CanBusOutcome outcome) {
        bus_attempt(track, frame, outcome);
    });
}

void TimelineTrace::task_started(std::size_t task, SimTime time) {
    // The name is stored now because task_ended() ignores its task number and closes the innermost
    // run.
    open_tasks_.push_back(Open{tasks_.task_names()[task], time});
}

void TimelineTrace::task_ended(std::size_t, SimTime time) {
    // An end with no recorded start has no slice to write.
    if (open_tasks_.empty()) {
        return;
    }
    const Open run = open_tasks_.back();
    open_tasks_.pop_back();
    doc_.slice(TraceDocument::kBackgroundTrack, run.name, run.start, time);
}

void TimelineTrace::exception_entered(unsigned number, SimTime time) {
    const std::uint32_t vector = cpu_.read32(4 * number) & ~1u;
    auto [known, added] = exception_names_.try_emplace({number, vector});
    if (added) {
        known->second =
            cpu_.image().function_at(vector).value_or("exception " + std::to_string(number));
    }
    open_exceptions_.push_back(Open{known->second, time});
}

void TimelineTrace::exception_returned(unsigned, SimTime time) {
    if (open_exceptions_.empty()) {
        return;
    }
    const Open run = open_exceptions_.back();
    open_exceptions_.pop_back();
    doc_.slice(TraceDocument::kExceptionTrack, run.name, run.start, time);
}

void TimelineTrace::idle_skipped(SimTime from, SimTime to, std::uint64_t instructions) {
    char args[48] = "\"instructions\":";
    const std::size_t label = std::strlen(args);
    const char* end = std::to_chars(args + label, args + sizeof args, instructions).ptr;
    doc_.slice(TraceDocument::kIdleTrack, "idle loop skipped", from, to,
               std::string_view(args, static_cast<std::size_t>(end - args)));
}

void TimelineTrace::uart_byte(const UartByte& byte) {
    // An empty buffer means this byte opens a line, so its start time becomes the slice's start.
    if (line_.empty()) {
        line_start_ = byte.start;
    }
    line_ += static_cast<char>(byte.value);
    line_end_ = byte.end;
    // The newline is already in the buffer, so it appears in the text and an empty line still
    // gives a slice.
    if (byte.value == '\n') {
        doc_.slice(TraceDocument::kUartTrack, "line", line_start_, line_end_,
                   "\"text\":" + json_string(line_));
        line_.clear();
    }
}

void TimelineTrace::bus_attempt(unsigned track, const CanBusFrame& f, CanBusOutcome outcome) {
    const CanFrame& frame = f.frame;
    std::string data;
    for (std::size_t i = 0; i < frame.data_len(); ++i) {
        // Bytes 0x01 and 0xA0 give "01 A0"; a frame without data gives an empty string.
        data += (i == 0 ? "" : " ") + hex(frame.data[i], 2);
    }
    // Standard identifiers have 11 bits and fit 3 hex digits; extended ones have 29 and need 8.
    const std::string id = frame.extended ? hex(frame.id, 8) : hex(frame.id, 3);
    std::string args =
        "\"id\":\"0x" + id + "\",\"extended\":" + (frame.extended ? "true" : "false") +
        ",\"remote\":" + (frame.remote ? "true" : "false") +
        ",\"dlc\":" + std::to_string(frame.dlc) + ",\"data\":\"" + data +
        "\",\"end_of_frame\":" + micros(f.end) + ",\"sender\":" + std::to_string(f.sender) +
        ",\"lost_arbitration\":" + std::to_string(f.arbitration_losers);
    std::string name = (frame.remote ? "remote " : "") + id;
    // A failed attempt keeps its identifier in the name, as in "error frame (012)", and gains an
    // error argument.
    if (outcome != CanBusOutcome::kOk) {
        args += ",\"error\":" + json_string(outcome_name(outcome));
        name = "error frame (" + name + ")";
    }
    // The slice lasts until idle_at; the earlier end of frame is given only as an argument.
    doc_.slice(track, name, f.start, f.idle_at, args);
}

void TimelineTrace::finish(SimTime end) {
    while (!open_exceptions_.empty()) {
        // Each call pops one entry, so the loop ends, innermost slice first. The number 0 is a
        // filler that the callee ignores, as in the task loop below.
        exception_returned(0, end);
    }
    while (!open_tasks_.empty()) {
        task_ended(0, end);
    }
    // Output that stopped without a newline still gets its slice, ending with its last byte and
    // not at the end of the run.
    if (!line_.empty()) {
        doc_.slice(TraceDocument::kUartTrack, "line", line_start_, line_end_,
                   "\"text\":" + json_string(line_));
        line_.clear();
    }
}

}  // namespace nimbo
