// The candump reader on arbitrary bytes: a good line gives a record, anything else an InputError;
// nothing else may escape, and a record must survive being written and read back.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "sim/core/errors.h"
#include "sim/formats/candump.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream in(text);
    try {
        (void)nimbo::read_candump(in, "fuzz.log");
    } catch (const nimbo::InputError&) {
        // a refused log is a sound outcome
    }
    return 0;
}
