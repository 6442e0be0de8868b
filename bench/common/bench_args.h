// The command line every bench shares: its positional arguments, read by nimbo-sim's own parsers
// where it has one (durations), and its exit status. A bad command line, image or folder exits
// with 2 and a message that names the argument, as nimbo-sim does; a failure while measuring
// exits with 1.
#pragma once

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "sim/core/errors.h"

namespace nimbo::bench {

// argv[1..]; InputError naming the first one past `max`, with the usage line, when there are
// more.
inline std::vector<std::string> arguments(int argc, char** argv, std::size_t max,
                                          const std::string& usage) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() > max) {
        throw InputError("unexpected argument " + quote_excerpt(args[max]) + " (usage: " + usage +
                         ")");
    }
    return args;
}

// `text` as a whole number from 1 to `max` of `what` ("latency samples"); InputError otherwise.
inline unsigned parse_count(const std::string& text, const std::string& what, unsigned max) {
    unsigned long value = 0;
    bool ok = !text.empty() && text.size() <= 9;
    for (const char c : text) {
        ok = ok && c >= '0' && c <= '9';
        value = ok ? value * 10 + static_cast<unsigned long>(c - '0') : 0;
    }
    if (!ok || value < 1 || value > max) {
        throw InputError("bad number of " + what + " " + quote_excerpt(text) +
                         " (expected a whole number from 1 to " + std::to_string(max) + ")");
    }
    return static_cast<unsigned>(value);
}

// Runs `body()` and returns the bench's exit status, with its name before any message.
template <typename Body>
int run_bench(const char* name, Body body) {
    try {
        body();
    } catch (const InputError& e) {
        std::fprintf(stderr, "%s: %s\n", name, e.what());
        return kExitInput;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", name, e.what());
        return 1;
    }
    return 0;
}

}  // namespace nimbo::bench
