// Random instruction streams of valid encodings (defined and predictable), for the lockstep test
// and the fuzz target: every instruction class, register values and shift amounts at their edges.
//
// A stream runs from the start of flash and ends with a BKPT. It keeps to a few rules so that it
// runs to its end on both cores: branches go forward; loads and stores use the base registers
// r6, r7, r9, r10 and sp, which point into SRAM and move only by writeback in steps of words; the
// index register r5 stays below 16; results go to r0-r4, r8, r11, r12 and lr.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/isa/core.h"

namespace nimbo::isa::test {

// The choices a stream is made of: a seeded generator or the fuzzer's bytes.
using Choice = std::function<std::uint32_t()>;

struct Stream {
    std::vector<std::uint8_t> code;
    std::vector<std::string> classes;  // the class of each instruction, in order
};

// The instruction classes the generator knows, by name (for the table of classes covered).
const std::vector<std::string>& instruction_classes();

// `count` instructions (and the IT instructions and flag settings around some) of every class.
Stream generate_stream(const Choice& next, unsigned count);

// Registers and flags at the start of a stream: edge values, the bases and the index; SRAM filled
// with bytes from a generator seeded by `next`.
void initial_state(const Choice& next, Core& core, std::vector<std::uint8_t>& sram);

}  // namespace nimbo::isa::test
