// nimbo-sim: runs a firmware image on the emulated board.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/cli/board_setup.h"
#include "sim/cli/files.h"
#include "sim/cli/options.h"
#include "sim/cli/progress.h"
#include "sim/core/errors.h"
#include "sim/gdb/debug_board.h"
#include "sim/gdb/server.h"

namespace {

using namespace nimbo;

// With --gdb: serve the debugger, then what its end asks for. Returns the exit status.
int debug(gdb::DebugBoard& board, gdb::Server& server) {
    std::cerr << "nimbo-sim: waiting for GDB on " << server.address() << std::endl;
    switch (server.serve(board)) {
        case gdb::Server::End::kDetached:
            board.run_to_end(nullptr);
            return board.exit_status();
        case gdb::Server::End::kExited:
            return board.exit_status();
        case gdb::Server::End::kKilled:
            std::cerr << "nimbo-sim: the debugger killed the run at "
                      << format_time(board.board().now()) << '\n';
            return kExitDebugger;
        case gdb::Server::End::kDisconnected:
            break;
    }
    std::cerr << "nimbo-sim: the debugger's connection dropped at "
              << format_time(board.board().now()) << '\n';
    return kExitDebugger;
}

int run(const cli::Options& o) {
    // Every file first, then the port: a run refused for either leaves every file as it was.
    cli::check_run_files(cli::run_files(o));
    std::unique_ptr<gdb::Server> server;
    if (o.gdb) {
        server = std::make_unique<gdb::Server>(gdb::parse_endpoint(*o.gdb));
    }
    cli::BoardSetup setup(o);
    gdb::DebugBoard board([&](bool new_history) { return setup.build(new_history); }, o.duration,
                          [&](bool live) { setup.set_live(live); });
    board.set_stats([&] { return setup.stats(board.board()); });
    int status = 0;
    try {
        if (server) {
            status = debug(board, *server);
        } else {
            const bool terminal = isatty(STDERR_FILENO) != 0;
            std::optional<cli::ProgressLine> progress;
            if (o.progress == cli::Options::Progress::kOn ||
                (o.progress == cli::Options::Progress::kAuto && terminal)) {
                progress.emplace(stderr, terminal, board.board().now(), o.duration);
            }
            board.run_to_end([&] {
                if (progress) {
                    progress->update(board.board().now());
                }
                return false;
            });
            status = board.exit_status();
        }
    } catch (const EmulatorLimit&) {
        setup.finish(board.board());  // a run that ends at a limit keeps what it wrote until then
        throw;
    }
    // Bad input found during the run (a bad line late in a log on a pipe) refuses it: the
    // outputs are given up and every file stays as it was.
    setup.finish(board.board());
    if (o.stats) {
        std::cerr << setup.stats(board.board());
    }
    if (status == kExitHalted || status == kExitLimit) {
        std::cerr << "nimbo-sim: " << board.end_reason() << '\n';
    }
    return status;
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
