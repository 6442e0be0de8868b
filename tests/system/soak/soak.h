// A soak run of the CAN bridge: the image on a fresh board with its CAN half, seeded random
// traffic at a chosen load on every bus from a time after bring-up, and the BridgeChecker
// watching; figures and failures printed at the end, progress lines on the way.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/board/can_half.h"
#include "sim/core/time.h"
#include "tests/system/soak/bridge_check.h"
#include "tests/system/soak/traffic.h"

namespace nimbo::soak {

struct SoakConfig {
    std::string image;
    SimTime duration = 3 * kSecond;
    double load = 1.0;  // (0, 1]
    std::uint64_t seed = 1;
    CanBusLayout buses = CanBusLayout::kShared;
    SimTime traffic_start = 50 * kMillisecond;  // the bridge is up 2 ms after reset
    SimTime progress = 0;                       // a progress line this often (0: none)
    EngineKind engine = EngineKind::kInterpreter;
};

class SoakRun {
  public:
    // Builds the board (InputError for a bad image) and attaches traffic and checker.
    explicit SoakRun(const SoakConfig& config);
    SoakRun(const SoakRun&) = delete;
    SoakRun& operator=(const SoakRun&) = delete;

    Board& board() { return board_; }
    CanHalf& can() { return can_; }
    BridgeChecker& checker() { return checker_; }

    // Runs to the end of the configured time, writing a progress line to `progress` (if not
    // null) at each progress interval; then the checker's end-of-run checks.
    void run(std::ostream* progress);
    bool passed() const { return checker_.failures() == 0; }
    // The run's figures, the checker's and the verdict.
    void print(std::ostream& out) const;

    // Bus time taken by frames (intermission included) over the time since the traffic started,
    // per bus.
    std::vector<double> bus_load() const;

  private:
    void progress_line(std::ostream& out);

    SoakConfig config_;
    Board board_;
    CanHalf& can_;
    BridgeChecker checker_;
    std::vector<std::unique_ptr<TrafficFeeder>> feeders_;
    std::vector<SimTime> busy_;  // per bus
    double host_seconds_ = 0;
};

// Resident memory of this process now, and its peak so far, in KiB.
std::uint64_t resident_kib();
std::uint64_t peak_resident_kib();

}  // namespace nimbo::soak
