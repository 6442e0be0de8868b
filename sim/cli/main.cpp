// nimbo-sim: runs a firmware image on the emulated board.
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
#include "sim/cli/stats.h"
#include "sim/core/errors.h"
#include "sim/trace/pin_trace.h"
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

    PinEdgeLog edges(board.gpio_ports());
    const Cpu::Stop stop = board.run_until(o.duration);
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
    if (o.stats) {
        std::cerr << cli::format_stats(board.stats()) << "pin edges:\n" << edges.summary();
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
