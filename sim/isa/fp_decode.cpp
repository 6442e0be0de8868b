// The coprocessor space: FPv4-SP in CP10 and CP11, NOCP for every other coprocessor.
#include "sim/isa/exec.h"

namespace nimbo::isa {
namespace {

bool no_coprocessor(Core& core, const Decoded&) {
    return core.raise(Exception::kNoCp);
}

// An encoding of CP10/CP11 the unit does not have: NOCP while CPACR denies the unit.
bool fp_undefined(Core& core, const Decoded&) {
    return core.raise(core.fp_enabled() ? Exception::kUndefInstr : Exception::kNoCp);
}

}  // namespace

void decode32_coprocessor(std::uint32_t, std::uint32_t hw1, std::uint32_t hw2, Decoded& d) {
    const std::uint32_t coproc = bits(hw2, 11, 8);
    if ((coproc & 0xE) != 0xA) {
        d.fn = no_coprocessor;
        return;
    }
    if (bit(hw1, 12)) {
        set_undefined(d);
        return;
    }
    d.fn = fp_undefined;
}

}  // namespace nimbo::isa
