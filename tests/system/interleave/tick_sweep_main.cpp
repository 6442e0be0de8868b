// tick-sweep: the tick at every instruction of one whole background-loop period of an image (see
// tick_sweep.h), each position with a plain and with an activating extra tick.
//
//   tick-sweep pin-toggle|bridge [FIRMWARE.elf] [--every N] [--jobs N]
//
// --every N tries every N-th position only (default 1: all); --jobs N runs N positions at a time
// (default 4). Prints each failing position, then positions tried / total and the host time.
// Exit status: 0 every position passed, 1 one failed, 2 bad arguments or image.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "tests/system/interleave/tick_sweep.h"

namespace {

bool number(const std::string& text, unsigned long& out) {
    char* end = nullptr;
    out = std::strtoul(text.c_str(), &end, 10);
    return !text.empty() && text[0] != '-' && *end == '\0' && out > 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace nimbo;
    const std::vector<std::string> args(argv + 1, argv + argc);
    unsigned long every = 1;
    unsigned long jobs = 4;
    std::vector<std::string> words;
    bool ok = true;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--every" || args[i] == "--jobs") {
            ok = ok && i + 1 < args.size() &&
                 number(args[i + 1], args[i] == "--every" ? every : jobs);
            ++i;
        } else {
            words.push_back(args[i]);
        }
    }
    if (!ok || words.empty() || words.size() > 2 ||
        (words[0] != "pin-toggle" && words[0] != "bridge")) {
        std::fprintf(stderr,
                     "usage: tick-sweep pin-toggle|bridge [FIRMWARE.elf] [--every N] [--jobs N]\n");
        return 2;
    }
    const bool bridge = words[0] == "bridge";
    const std::string image = words.size() > 1 ? words[1]
                              : bridge         ? BRIDGE_IMAGE
                                               : PIN_TOGGLE_IMAGE;
    try {
        const auto t0 = std::chrono::steady_clock::now();
        sweep::TickSweep sweep(bridge ? sweep::Program::kBridge : sweep::Program::kPinToggle,
                               image);
        std::vector<sweep::Position> tried;
        for (std::size_t i = 0; i < sweep.positions().size(); i += every) {
            tried.push_back(sweep.positions()[i]);
        }
        std::size_t failed = 0;
        for (sweep::Variant v : {sweep::Variant::kPlain, sweep::Variant::kActivating}) {
            for (const std::string& r : sweep.check_all(tried, v, static_cast<unsigned>(jobs))) {
                if (!r.empty()) {
                    ++failed;
                    std::printf("FAIL (%s tick) %s\n",
                                v == sweep::Variant::kPlain ? "plain" : "activating", r.c_str());
                }
            }
        }
        const double host =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf(
            "%s\n  %zu of %zu positions tried (the period: %llu instructions from the tick "
            "to Schedule's return, %zu ROM calls that wait), each with a plain and an "
            "activating tick\n  %zu runs failed; %.1f s\n",
            image.c_str(), tried.size(), sweep.positions().size(),
            static_cast<unsigned long long>(sweep.period_instructions()), sweep.waits(), failed,
            host);
        return failed == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tick-sweep: %s\n", e.what());
        return 2;
    }
}
