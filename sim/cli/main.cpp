// nimbo-sim: runs a firmware image on the emulated board.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/board/can_half.h"
#include "sim/formats/candump.h"
#include "sim/cli/options.h"
#include "sim/cli/progress.h"
#include "sim/cli/stats.h"
#include "sim/core/errors.h"
#include "sim/trace/pin_trace.h"
#include "sim/trace/task_monitor.h"
#include "sim/trace/timeline_trace.h"
#include "sim/formats/uart_capture.h"

namespace {

using namespace nimbo;

std::unique_ptr<std::ofstream> open_output(const std::string& path, const char* what) {
    auto out = std::make_unique<std::ofstream>(path, std::ios::binary | std::ios::trunc);
    if (!*out) {
        throw InputError(std::string("cannot write the ") + what + " file '" + path + "'");
    }
    return out;
}

// What the statistics need to hear of the CAN buses.
struct BusCounter {
    cli::BusReport report;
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

cli::RunReport report_of(Board& board, const TaskMonitor* tasks, const PinEdgeLog& edges,
                         const std::vector<std::unique_ptr<BusCounter>>& buses) {
    cli::RunReport r;
    r.board = board.stats();
    if (tasks != nullptr) {
        r.tasks_watched = true;
        for (std::size_t i = 0; i < tasks->task_names().size(); ++i) {
            r.tasks.push_back({tasks->task_names()[i], tasks->figures()[i]});
        }
        r.handler_time = tasks->handler_time(board.now());
    }
    for (GpioPort* port : board.gpio_ports()) {
        for (unsigned pin = 0; pin < 8; ++pin) {
            r.pins.push_back({std::string("P") + port->name() + std::to_string(pin),
                              edges.of(port->name(), pin).size()});
        }
    }
    for (const auto& b : buses) {
        r.buses.push_back(b->report);
    }
    return r;
}

int run(const cli::Options& o) {
    Board board(o.firmware);
    board.cpu().set_idle_skip(o.fast_forward);
    CanHalf& can = board.add_part<CanHalf>(o.can);
    if (o.inject) {
        can.inject(read_candump_file(*o.inject), o.inject_at, *o.inject);
    }
    std::unique_ptr<std::ofstream> can_log;
    if (o.can_log) {
        can_log = open_output(*o.can_log, "CAN log");
        can.log_frames(*can_log);
    }

    std::unique_ptr<std::ofstream> uart_file;
    std::ostream* uart_out = &std::cout;
    if (o.uart) {
        uart_file = open_output(*o.uart, "UART");
        uart_out = uart_file.get();
    }
    UartCapture uart(board.chip().uart0, *uart_out);

    std::unique_ptr<std::ofstream> vcd_file;
    std::unique_ptr<PinVcd> vcd;
    if (o.vcd) {
        vcd_file = open_output(*o.vcd, "VCD");
        vcd = std::make_unique<PinVcd>(*vcd_file, board.gpio_ports());
    }

    // Task figures take code hooks: only when asked for.
    std::unique_ptr<TaskMonitor> tasks;
    if (o.stats || o.stats_json || o.trace) {
        tasks = std::make_unique<TaskMonitor>(board.cpu());
    }
    std::vector<std::unique_ptr<BusCounter>> bus_counters;
    const std::vector<CanBus*> buses = can.buses();
    for (std::size_t i = 0; i < buses.size(); ++i) {
        auto& counter = *bus_counters.emplace_back(std::make_unique<BusCounter>());
        counter.report.name = "can" + std::to_string(i);
        buses[i]->add_attempt_observer(
            [&counter](const CanBusFrame&, CanBusOutcome outcome) { counter.count(outcome); });
    }
    std::unique_ptr<std::ofstream> trace_file;
    std::unique_ptr<TimelineTrace> trace;
    if (o.trace) {
        trace_file = open_output(*o.trace, "trace");
        trace =
            std::make_unique<TimelineTrace>(*trace_file, board.cpu(), *tasks, board.chip().uart0);
        for (std::size_t i = 0; i < buses.size(); ++i) {
            trace->add_bus(*buses[i], buses.size() == 1 ? "CAN bus (can0 and can1)"
                                                        : "CAN bus can" + std::to_string(i));
        }
    }

    PinEdgeLog edges(board.gpio_ports());
    const bool terminal = isatty(STDERR_FILENO) != 0;
    const bool show_progress = o.progress == cli::Options::Progress::kOn ||
                               (o.progress == cli::Options::Progress::kAuto && terminal);
    Cpu::Stop stop;
    if (show_progress) {
        cli::ProgressLine progress(stderr, terminal, board.now(), o.duration);
        stop = cli::run_with_progress(board, o.duration, progress);
    } else {
        stop = board.run_until(o.duration);
    }
    if (trace) {
        trace->finish(board.now());
        if (!*trace_file) {
            throw InputError("writing the trace file '" + *o.trace + "' failed");
        }
    }
    if (vcd) {
        vcd->finish(board.now());
        if (!*vcd_file) {
            throw InputError("writing the VCD file '" + *o.vcd + "' failed");
        }
    }
    uart_out->flush();
    if (can_log) {
        can_log->flush();
        if (!*can_log) {
            throw InputError("writing the CAN log file '" + *o.can_log + "' failed");
        }
    }
    if (o.stats || o.stats_json) {
        const cli::RunReport report = report_of(board, tasks.get(), edges, bus_counters);
        if (o.stats) {
            std::cerr << cli::format_stats(report.board) << cli::format_task_stats(report)
                      << "pin edges:\n"
                      << edges.summary();
        }
        if (o.stats_json) {
            auto json = open_output(*o.stats_json, "statistics");
            *json << cli::format_stats_json(report);
            json->close();
            if (!*json) {
                throw InputError("writing the statistics file '" + *o.stats_json + "' failed");
            }
        }
    }
    if (stop == Cpu::Stop::kHalted) {
        std::cerr << "nimbo-sim: " << board.cpu().halt()->message() << '\n';
        return kExitHalted;
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const cli::Options o = cli::parse_options(std::vector<std::string>(argv + 1, argv + argc));
        if (o.help) {
            std::cout << cli::usage();
            return kExitOk;
        }
        return run(o);
    } catch (const InputError& e) {
        std::cerr << "nimbo-sim: " << e.what() << '\n';
        return kExitInput;
    } catch (const EmulatorLimit& e) {
        std::cerr << "nimbo-sim: emulator limit: " << e.what() << '\n';
        return kExitLimit;
    } catch (const std::exception& e) {
        std::cerr << "nimbo-sim: internal error: " << e.what() << '\n';
        return 1;
    }
}
