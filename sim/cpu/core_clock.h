// The core's time: cycles and instructions since reset, and the system clock that turns cycles
// into virtual time.
//
// Every instruction takes one cycle (a ROM call counts as one instruction); a core that waits or
// sleeps lets cycles pass without instructions. Virtual time is the time of the last clock change
// plus the cycles since then at the clock's rate, so a change of clock never moves time already
// passed. The clock holds the cycles the core has finished; the Cpu adds those of an engine run
// under way.
#pragma once

#include <algorithm>
#include <cstdint>

#include "sim/core/errors.h"
#include "sim/core/time.h"

namespace nimbo {

class CoreClock {
  public:
    std::uint64_t hz() const { return hz_; }
    std::uint64_t cycles() const { return cycles_; }
    std::uint64_t instructions() const { return instructions_; }

    // The time at `cycles` (at least those of the last clock change).
    SimTime time_at(std::uint64_t cycles) const {
        SimTime t;
        if (period_ != 0 && !__builtin_mul_overflow(cycles - base_cycles_, period_, &t)) {
            return base_time_ + t;
        }
        return base_time_ + cycles_to_time(cycles - base_cycles_, hz_);
    }

    // The clock runs at `hz` from `cycles` on (the cycle count at the moment of the change).
    void set_hz(std::uint64_t hz, std::uint64_t cycles) {
        if (hz == 0) {
            throw EmulatorLimit("a system clock of 0 Hz");
        }
        base_time_ = time_at(cycles);
        base_cycles_ = cycles;
        hz_ = hz;
        period_ = kSecond % hz == 0 ? kSecond / hz : 0;
    }

    // The cycles still to run before time reaches `t`: the smallest count m, from the cycles
    // finished, with time_at(cycles() + m) >= t.
    std::uint64_t cycles_until(SimTime t) const {
        if (t <= base_time_) {
            return 0;
        }
        const std::uint64_t done = cycles_ - base_cycles_;
        if (period_ != 0) {
            // A whole number of picoseconds per cycle (80 MHz: 12 500): one 64-bit division.
            const std::uint64_t m = (t - base_time_ - 1) / period_ + 1;
            return m > done ? m - done : 0;
        }
        const unsigned __int128 target = t - base_time_;
        const unsigned __int128 m = (target * hz_ + kSecond - 1) / kSecond;
        return m > done ? static_cast<std::uint64_t>(m - done) : 0;
    }

    // `count` instructions ran, one cycle each.
    void ran(std::uint64_t count) {
        cycles_ += count;
        instructions_ += count;
    }

    // Time passes up to `t` without instructions: at least one cycle, so that a core that waits
    // always moves on.
    void pass_until(SimTime t) { cycles_ += std::max<std::uint64_t>(cycles_until(t), 1); }

  private:
    std::uint64_t cycles_ = 0;
    std::uint64_t instructions_ = 0;
    // At base_cycles_ the time was base_time_; the clock ran at hz_ since then.
    std::uint64_t base_cycles_ = 0;
    SimTime base_time_ = 0;
    std::uint64_t hz_ = 16'000'000;
    SimTime period_ = kSecond / 16'000'000;  // picoseconds per cycle when whole, else 0
};

}  // namespace nimbo
