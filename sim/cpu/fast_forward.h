// When the Cpu looks for an idle loop to fast-forward (idle.h), and what it skipped.
//
// A probe runs instruction by instruction until the registers repeat, so it is worth it only where
// a loop is likely: once after reset and after each exception return wherever the core is, and
// after a ROM call returns at a PC of a loop proven before. Until the core is back in a proven
// loop, engine runs grow from short ones (recheck chunks, 4 times longer each time), so that the
// loop is found soon after the core comes back to it.
#pragma once

#include <cstdint>

#include "sim/cpu/idle.h"

namespace nimbo {

class FastForward {
  public:
    // A probe only when the time to the next event is worth it.
    static constexpr std::uint64_t kMinBudget = 256;
    // The first recheck chunk after a stretch without a loop.
    static constexpr std::uint64_t kFirstRecheck = 1024;

    explicit FastForward(MemoryMap& memory) : detector_(memory) {}

    IdleDetector& detector() { return detector_; }

    // On by default; instruction counts and times are the same either way.
    void set_enabled(bool on) { enabled_ = on; }
    bool enabled() const { return enabled_; }
    std::uint64_t skipped() const { return skipped_; }

    // After a reset: one probe wherever the core is.
    void reset() {
        probe_anywhere_ = true;
        probe_known_ = false;
        recheck_chunk_ = 0;
    }
    // After an exception return: one probe wherever the core is, and chunks recheck soon.
    void exception_returned() {
        probe_anywhere_ = true;
        rom_returned();
    }
    // After a ROM call returned: one probe if the core is at a PC of a proven loop.
    void rom_returned() {
        probe_known_ = true;
        recheck_chunk_ = detector_.loops() > 0 ? kFirstRecheck : 0;
    }

    // Takes the probe allowed at a PC that is (`at_known_pc`) or is not a proven loop's, if any.
    bool take_probe(bool at_known_pc) {
        if (!probe_anywhere_ && !(probe_known_ && at_known_pc)) {
            return false;
        }
        probe_anywhere_ = false;
        probe_known_ = false;
        return true;
    }

    // The length of the next engine run of at most `budget` instructions.
    std::uint64_t chunk(std::uint64_t budget) {
        if (recheck_chunk_ != 0 && recheck_chunk_ < budget) {
            const std::uint64_t n = recheck_chunk_;
            recheck_chunk_ *= 4;
            return n;
        }
        recheck_chunk_ = 0;
        return budget;
    }
    // The recheck chunk under way (0 for none).
    std::uint64_t recheck_chunk() const { return recheck_chunk_; }

    // `count` instructions of a proven loop were counted instead of run: the core is in a loop,
    // so the probe an exception return allowed is spent (without it the next exception's handler
    // would be probed, in vain, at its first instructions).
    void count_skipped(std::uint64_t count) {
        skipped_ += count;
        recheck_chunk_ = 0;
        probe_anywhere_ = false;
        probe_known_ = false;
    }

  private:
    IdleDetector detector_;
    bool enabled_ = true;
    std::uint64_t skipped_ = 0;
    bool probe_anywhere_ = true;
    bool probe_known_ = false;
    std::uint64_t recheck_chunk_ = 0;
};

}  // namespace nimbo
