// nimbo-sim: runs a firmware image on the emulated board.
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/board/can_half.h"
#include "sim/formats/candump.h"
#include "sim/cli/files.h"
#include "sim/cli/options.h"
#include "sim/cli/stats.h"
#include "sim/core/errors.h"
#include "sim/trace/pin_trace.h"
#include "sim/formats/uart_capture.h"

namespace {

using namespace nimbo;

// Peak resident memory of the process so far, in MiB.
double peak_memory_mib() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

int run(const cli::Options& o) {
    cli::check_run_files(cli::run_files(o));
    Board board(o.firmware);
    board.cpu().set_idle_skip(o.fast_forward);
    CanHalf& can = board.add_part<CanHalf>(o.can);
    if (o.inject) {
        // A log in a file is read through once before the run, so that a bad line anywhere in
        // it refuses the run at once; a pipe is checked as the run reaches each line.
        if (*o.inject != "-" && std::filesystem::is_regular_file(*o.inject)) {
            can.check_injection(*CandumpReplay::open(*o.inject, o.inject_at));
        }
        can.inject(CandumpReplay::open(*o.inject, o.inject_at));
    }
    // Outputs are opened only once every input has been read far enough to be known good.
    std::vector<cli::OutputFile*> outputs;
    std::unique_ptr<cli::OutputFile> can_log;
    if (o.can_log) {
        can_log = std::make_unique<cli::OutputFile>(*o.can_log, "CAN log file");
        can.log_frames(can_log->stream());
        outputs.push_back(can_log.get());
    }
    cli::OutputFile uart_file(o.uart.value_or("-"), o.uart ? "UART file" : "UART output");
    UartCapture uart(board.chip().uart0, uart_file.stream());
    outputs.push_back(&uart_file);
    std::unique_ptr<cli::OutputFile> vcd_file;
    std::unique_ptr<PinVcd> vcd;
    if (o.vcd) {
        vcd_file = std::make_unique<cli::OutputFile>(*o.vcd, "VCD file");
        vcd = std::make_unique<PinVcd>(vcd_file->stream(), board.gpio_ports());
        outputs.push_back(vcd_file.get());
    }

    PinEdgeLog edges(board.gpio_ports(), PinEdgeLog::Keep::kSummary);
    // An emulator limit ends the run with what it wrote so far; bad input (a bad line late in
    // an injected log) refuses it, and the outputs are given up.
    auto keep_outputs = [&] {
        if (vcd) {
            vcd->finish(board.now());
        }
        for (cli::OutputFile* out : outputs) {
            out->finish();
        }
        for (cli::OutputFile* out : outputs) {
            out->commit();
        }
    };
    Cpu::Stop stop{};
    try {
        stop = board.run_until(o.duration);
    } catch (const EmulatorLimit&) {
        keep_outputs();
        throw;
    }
    keep_outputs();
    if (o.stats) {
        std::cerr << cli::format_stats(board.stats()) << "peak memory       " << std::fixed
                  << std::setprecision(1) << peak_memory_mib() << " MiB\n"
                  << "frames injected   " << can.injected() << '\n'
                  << "pin edges:\n"
                  << edges.summary();
    }
    if (stop == Cpu::Stop::kHalted) {
        std::cerr << "nimbo-sim: " << board.cpu().halt()->message() << '\n';
        return kExitHalted;
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);  // an injected log on standard input is read in blocks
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
