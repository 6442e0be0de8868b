// The candump reader on arbitrary bytes, read as a replay reads it: a good line gives a frame, a
// bad one an InputError whose message stays short (a prefix of the text, control bytes
// escaped), whatever the file holds; nothing else may escape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "sim/core/errors.h"
#include "sim/formats/candump.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    nimbo::CandumpReplay replay(in, "fuzz.log", 1250 * nimbo::kMillisecond);
    try {
        while (replay.next()) {
        }
    } catch (const nimbo::InputError& e) {
        const std::string message = e.what();
        if (message.size() > 300 || message.find_first_of("\r\n", 0) != std::string::npos) {
            std::abort();  // a message must stay one short line
        }
    }
    return 0;
}
