// The DSP extension's encodings: parallel addition and subtraction, saturating arithmetic, SEL,
// the halfword and most-significant-word multiplies, the dual multiplies.
#include "sim/isa/exec.h"

namespace nimbo::isa {

bool decode32_dsp_multiply(std::uint32_t, std::uint32_t, std::uint32_t, Decoded&) {
    return false;
}
bool decode32_dsp_long_multiply(std::uint32_t, std::uint32_t, Decoded&) {
    return false;
}
bool decode32_dsp_misc(std::uint32_t, Decoded&) {
    return false;
}
bool decode32_dsp_parallel(std::uint32_t, std::uint32_t, Decoded&) {
    return false;
}

}  // namespace nimbo::isa
