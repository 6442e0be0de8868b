// bridge-soak: soaks the CAN bridge on the emulated board under seeded random traffic and checks
// every report against the bus log (see bridge_check.h); or, with --generate, writes that traffic
// as a candump log for nimbo-sim --inject.
//
//   bridge-soak [--time 60s] [--load 100] [--seed 1] [--bus shared|split] [--progress 10s]
//               [--image FIRMWARE.elf] [--engine unicorn|interpreter]
//   bridge-soak --generate [--time 60s] [--load 100] [--seed 1] [--bus shared|split]
//
// Exit status: 0 every check passed, 1 a check failed (the first failures are listed), 2 bad
// arguments or image.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "sim/cli/options.h"
#include "sim/core/errors.h"
#include "tests/system/soak/soak.h"
#include "tests/system/soak/traffic.h"

namespace {

using namespace nimbo;

const char kUsage[] =
    "usage: bridge-soak [--time DURATION] [--load PERCENT] [--seed N] [--bus shared|split]\n"
    "                   [--progress DURATION] [--image FIRMWARE.elf]\n"
    "                   [--engine unicorn|interpreter]\n"
    "       bridge-soak --generate [--time DURATION] [--load PERCENT] [--seed N] [--bus ...]\n"
    "Soaks the CAN bridge (default " BRIDGE_IMAGE
    ")\n"
    "for --time of simulated time (default 60s) under seeded random traffic at --load percent of\n"
    "the bus (default 100) on every bus, and checks every report against the frames on the bus.\n"
    "--generate writes that traffic as a candump log to standard output instead. --engine picks\n"
    "the CPU engine (default unicorn).\n"
    "Exit status: 0 passed, 1 a check failed, 2 bad arguments.\n";

struct Args {
    soak::SoakConfig soak;
    bool generate = false;
};

Args parse(const std::vector<std::string>& args) {
    Args a;
    a.soak.image = BRIDGE_IMAGE;
    a.soak.duration = 60 * kSecond;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& opt = args[i];
        if (opt == "--generate") {
            a.generate = true;
            continue;
        }
        if (i + 1 >= args.size()) {
            throw InputError("option '" + opt + "' needs a value, or is unknown");
        }
        const std::string& v = args[++i];
        if (opt == "--time") {
            a.soak.duration = cli::parse_duration(v);
        } else if (opt == "--progress") {
            a.soak.progress = cli::parse_duration(v);
        } else if (opt == "--image") {
            a.soak.image = v;
        } else if (opt == "--engine" && engine_named(v)) {
            a.soak.engine = *engine_named(v);
        } else if (opt == "--bus" && (v == "shared" || v == "split")) {
            a.soak.buses = v == "shared" ? CanBusLayout::kShared : CanBusLayout::kSplit;
        } else if (opt == "--load") {
            char* end = nullptr;
            const double p = std::strtod(v.c_str(), &end);
            if (v.empty() || *end != '\0' || !(p > 0 && p <= 100)) {
                throw InputError("bad --load '" + v + "': a percentage above 0, at most 100");
            }
            a.soak.load = p / 100;
        } else if (opt == "--seed") {
            char* end = nullptr;
            const unsigned long long s = std::strtoull(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || v[0] == '-') {
                throw InputError("bad --seed '" + v + "': a whole number");
            }
            a.soak.seed = s;
        } else {
            throw InputError("bad option '" + opt + " " + v + "'");
        }
    }
    if (a.soak.duration <= a.soak.traffic_start && !a.generate) {
        throw InputError("--time must be longer than the " + format_time(a.soak.traffic_start) +
                         " before the traffic starts");
    }
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::cout << kUsage;
        return 0;
    }
    try {
        const Args a = parse(args);
        if (a.generate) {
            soak::write_traffic(std::cout, a.soak.seed, a.soak.load, a.soak.duration,
                                a.soak.buses == CanBusLayout::kSplit);
            // Output may sit in the buffer until now, so a full disk or closed pipe might show
            // only after the flush; testing the stream earlier could miss it.
            std::cout.flush();
            if (!std::cout) {
                std::cerr << "bridge-soak: writing standard output failed\n";
                return 2;
            }
            return 0;
        }
        soak::SoakRun run(a.soak);
        run.run(&std::cout);
        run.print(std::cout);
        // The verdict covers the end-of-run checks too, because run calls the checker's finish
        // before it returns.
        return run.passed() ? 0 : 1;
    } catch (const InputError& e) {
        // A bad image arrives here as well, since SoakRun's constructor throws InputError for it.
        // Other exceptions exit with 1 and without the usage text.
        std::cerr << "bridge-soak: " << e.what() << "\n" << kUsage;
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "bridge-soak: " << e.what() << "\n";
        return 1;
    }
}
