// Thumb instruction decoding: an encoding into a Decoded entry (handler and operand fields).
#pragma once

#include <cstdint>

#include "sim/isa/core.h"

namespace nimbo::isa {

// A 16-bit instruction at `pc`.
void decode16(std::uint32_t pc, std::uint16_t hw, Decoded& d);
// A 32-bit instruction at `pc`: first halfword `hw1`, second `hw2`.
void decode32(std::uint32_t pc, std::uint16_t hw1, std::uint16_t hw2, Decoded& d);

}  // namespace nimbo::isa
