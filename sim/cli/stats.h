// The statistics of a nimbo-sim run: the text of --stats and the JSON object of --stats-json.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/trace/task_monitor.h"

namespace nimbo::cli {

struct TaskReport {
    std::string name;
    TaskFigures figures;
};

struct PinReport {
    std::string pin;  // "PF2"
    std::uint64_t edges = 0;
};

struct BusReport {
    std::string name;              // "can0"
    std::uint64_t frames = 0;      // completed without error
    std::uint64_t ack_errors = 0;  // attempts that nobody acknowledged
    std::uint64_t destroyed = 0;   // attempts destroyed by an error flag
};

struct RunReport {
    BoardStats board;
    bool tasks_watched = false;  // the task figures below were gathered
    bool refused_seen = false;   // and their refused activations
    std::vector<TaskReport> tasks;
    SimTime handler_time = 0;  // all exception handlers, entry to return
    std::vector<PinReport> pins;
    std::vector<BusReport> buses;
    double peak_memory_mib = 0;  // of the whole process
    std::size_t frames_injected = 0;
    std::string live_json;       // members of the live sections (pacing, peers), empty for none
    std::string live_host_json;  // and their wall-clock figures, members of "speed"

    // Time in the background outside tasks and handlers (start-up included).
    SimTime idle_time() const;
};

std::string format_stats(const BoardStats& s);
// The task table of --stats: per task activations, runs, CPU time in all and at most, share of
// the CPU; the handlers' and the idle share.
std::string format_task_stats(const RunReport& r);
// Everything --stats prints, as one JSON object (times in seconds, as numbers).
std::string format_stats_json(const RunReport& r);

}  // namespace nimbo::cli
