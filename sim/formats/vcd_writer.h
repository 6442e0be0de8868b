// Value change dump of 1-bit wires (IEEE 1364), readable by GTKWave, PulseView and sigrok-cli.
//
// The timescale is 1 ns; virtual time (picoseconds) is cut down to whole nanoseconds, so times
// never decrease. At most 64 wires (sigrok's limit), each named once. finish() writes the final
// timestamp, without which sigrok drops the state after the last change.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "sim/core/time.h"

namespace nimbo {

class VcdWriter {
  public:
    static constexpr std::size_t kMaxWires = 64;

    // Writes the header and the initial values (time 0). `scope` names the module.
    VcdWriter(std::ostream& out, const std::vector<std::string>& wires,
              const std::vector<bool>& initial, const std::string& scope = "board");

    // Records `wire` at `level` from time `t` on (no output when the level does not change).
    void change(std::size_t wire, bool level, SimTime t);
    // Ends the dump at `end` (not before the last change). Further calls are ignored.
    void finish(SimTime end);

    std::size_t changes() const { return changes_; }

  private:
    static char id(std::size_t wire) { return static_cast<char>('!' + wire); }

    std::ostream& out_;
    std::vector<bool> levels_;
    std::uint64_t last_ns_ = 0;
    bool stamped_ = false;  // a "#time" line for last_ns_ has been written
    bool finished_ = false;
    std::size_t changes_ = 0;
};

}  // namespace nimbo
