#include "sim/cpu/system_control.h"

namespace nimbo {
namespace {

// The bits of a `size`-byte access within its word.
std::uint32_t access_mask(unsigned size) {
    return size >= 4 ? 0xFFFFFFFFu : static_cast<std::uint32_t>((1ull << (size * 8)) - 1);
}

}  // namespace

std::optional<std::uint32_t> SystemControl::read(std::uint32_t address, unsigned size) const {
    const std::uint32_t word = address & ~3u;
    const unsigned shift = (address & 3u) * 8;
    if (word == kCpacr) {
        return (cpacr_ >> shift) & access_mask(size);
    }
    if (word == kCpuid) {
        return (kCpuidValue >> shift) & access_mask(size);
    }
    return std::nullopt;
}

bool SystemControl::write(std::uint32_t address, unsigned size, std::uint32_t value) {
    if ((address & ~3u) != kCpacr) {
        return false;
    }
    const unsigned shift = (address & 3u) * 8;
    const std::uint32_t mask = access_mask(size);
    // Only the CP10 and CP11 fields (bits 20-23) exist on the M4; the rest reads as zero.
    const std::uint32_t merged = (cpacr_ & ~(mask << shift)) | ((value & mask) << shift);
    cpacr_ = merged & 0x00F00000u;
    return true;
}

}  // namespace nimbo
