// nimbo-sim: runs a firmware image on the emulated board.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "sim/cli/board_setup.h"
#include "sim/cli/drive.h"
#include "sim/cli/files.h"
#include "sim/cli/options.h"
#include "sim/cli/pin_script.h"
#include "sim/cli/svd.h"
#include "sim/core/errors.h"
#include "sim/gdb/server.h"
#include "sim/live/session.h"
#include "sim/run/timeline.h"

namespace {

using namespace nimbo;

int run_board(const cli::Options& o) {
    // Every file first, then the port: a run refused for either leaves every file as it was.
    cli::check_run_files(cli::run_files(o));
    std::vector<run::Input> inputs = o.pins ? cli::parse_pins(*o.pins) : std::vector<run::Input>{};
    if (o.pins_file) {
        for (run::Input& in : cli::read_pins(*o.pins_file)) {
            inputs.push_back(std::move(in));
        }
    }
    if (o.uart_in) {
        inputs.push_back({0, run::TypedBytes{cli::read_uart_input(*o.uart_in)}});
    }
    std::unique_ptr<gdb::Server> server;
    if (o.gdb) {
        server = std::make_unique<gdb::Server>(gdb::parse_endpoint(*o.gdb));
    }
    // Then the live peers' addresses and terminals. SIGINT, SIGTERM and SIGHUP end the run with
    // every output written up to that moment, with a debugger too (whose Ctrl-C comes over its
    // connection and only interrupts the board).
    live::LiveSession live(o.live, true, std::cerr);
    if (server) {
        server->stop_on([] { return live::StopSignals::caught(); });
    }
    cli::BoardSetup setup(o, live);
    run::Timeline timeline(setup, o.duration);
    timeline.script(std::move(inputs));
    timeline.add(live);
    timeline.add(setup);
    return cli::drive(o, timeline, server.get(), live, setup);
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
        if (o.svd) {
            cli::write_svd(*o.svd);
            return kExitOk;
        }
        return run_board(o);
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
