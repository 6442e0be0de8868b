// nimbo-sim's command-line parser on arbitrary argument lists (the input split at NUL bytes): a
// good line gives options, a bad one an InputError with a short message; nothing else may escape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/cli/options.h"
#include "sim/core/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.emplace_back();
        } else {
            args.back().push_back(static_cast<char>(data[i]));
        }
    }
    try {
        (void)nimbo::cli::parse_options(args);
    } catch (const nimbo::InputError& e) {
        if (std::string(e.what()).size() > 400) {
            std::abort();  // a message must stay short whatever the user typed
        }
    }
    return 0;
}
