#include "sim/cli/pin_script.h"

#include <fstream>

#include "sim/cli/options.h"
#include "sim/core/errors.h"
#include "sim/run/pin_name.h"

namespace nimbo::cli {
namespace {

std::string trimmed(const std::string& s) {
    const auto begin = s.find_first_not_of(" \t\r");
    if (begin == std::string::npos) {
        return {};
    }
    return s.substr(begin, s.find_last_not_of(" \t\r") - begin + 1);
}

run::Input parse_entry(const std::string& entry) {
    const auto bad = [&](const std::string& why) {
        return InputError("bad pin input " + quote_excerpt(entry) + ": " + why +
                          " (give PIN=LEVEL@TIME: PF4=0@1.2s, SW1=1@1.3s; LEVEL 0, 1 or z)");
    };
    const auto eq = entry.find('=');
    const auto at = entry.find('@');
    if (eq == std::string::npos || at == std::string::npos || at < eq) {
        throw bad("no = and @");
    }
    const std::string pin = entry.substr(0, eq);
    const std::string level = entry.substr(eq + 1, at - eq - 1);
    const std::string time = entry.substr(at + 1);
    run::Input in;
    try {
        in.what = run::pin_level(pin, level);
    } catch (const InputError& e) {
        throw bad(e.what());
    }
    try {
        in.time = time == "0" ? 0 : parse_duration(time);
    } catch (const InputError& e) {
        throw bad(e.what());
    }
    return in;
}

}  // namespace

std::vector<run::Input> parse_pins(const std::string& text) {
    std::vector<run::Input> inputs;
    std::size_t from = 0;
    for (;;) {
        const auto comma = text.find(',', from);
        const std::string entry = trimmed(text.substr(from, comma - from));
        if (entry.empty()) {
            throw InputError("empty pin input in " + quote_excerpt(text));
        }
        inputs.push_back(parse_entry(entry));
        if (comma == std::string::npos) {
            return inputs;
        }
        from = comma + 1;
    }
}

std::vector<run::Input> read_pins(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        throw InputError("cannot read the pin script " + path);
    }
    std::vector<run::Input> inputs;
    std::string line;
    for (unsigned number = 1; std::getline(in, line); ++number) {
        const std::string text = trimmed(line.substr(0, line.find('#')));
        if (text.empty()) {
            continue;
        }
        try {
            for (run::Input& i : parse_pins(text)) {
                inputs.push_back(std::move(i));
            }
        } catch (const InputError& e) {
            throw InputError(path + ":" + std::to_string(number) + ": " + e.what());
        }
    }
    if (in.bad()) {
        throw InputError("cannot read the pin script " + path);
    }
    return inputs;
}

}  // namespace nimbo::cli
