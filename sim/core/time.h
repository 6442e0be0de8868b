// Virtual time of the emulated board.
//
// One clock drives everything: the CPU's cycle count converted at the current system clock. Time is
// kept in picoseconds so that a change of the system clock (16 MHz after reset, 80 MHz after
// ROM_SysCtlClockSet) never rescales events already scheduled; at both clocks a cycle is a whole
// number of picoseconds (62500 and 12500).
#pragma once

#include <cstdint>
#include <string>

namespace nimbo {

using SimTime = std::uint64_t;  // picoseconds since reset

constexpr SimTime kPicosecond = 1;
constexpr SimTime kNanosecond = 1000;
constexpr SimTime kMicrosecond = 1000 * kNanosecond;
constexpr SimTime kMillisecond = 1000 * kMicrosecond;
constexpr SimTime kSecond = 1000 * kMillisecond;

// Picoseconds of `cycles` clock periods at `hz`, rounded down.
constexpr SimTime cycles_to_time(std::uint64_t cycles, std::uint64_t hz) {
    return static_cast<SimTime>((static_cast<unsigned __int128>(cycles) * kSecond) / hz);
}

// Whole clock periods at `hz` that fit in `t`.
constexpr std::uint64_t time_to_cycles(SimTime t, std::uint64_t hz) {
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(t) * hz) / kSecond);
}

constexpr double to_seconds(SimTime t) {
    return static_cast<double>(t) / kSecond;
}

// "1.250000000 s" style text for messages.
std::string format_time(SimTime t);

}  // namespace nimbo
