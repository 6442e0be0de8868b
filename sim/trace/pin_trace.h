// Observers of the board's GPIO pins: a VCD of every pin of the given ports, and a record of
// pin edges for summaries and tests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "sim/periph/gpio.h"
#include "sim/formats/vcd_writer.h"

namespace nimbo {

// One wire per pin ("PF2"), eight per port, in the order of `ports`.
class PinVcd {
  public:
    PinVcd(std::ostream& out, const std::vector<GpioPort*>& ports);
    ~PinVcd();
    PinVcd(const PinVcd&) = delete;
    PinVcd& operator=(const PinVcd&) = delete;

    void finish(SimTime end) { vcd_->finish(end); }
    std::size_t changes() const { return vcd_->changes(); }

  private:
    std::vector<GpioPort*> ports_;
    std::vector<ObserverId> ids_;
    std::unique_ptr<VcdWriter> vcd_;
};

// Every change of a pin's level, in time order.
struct PinEdge {
    char port;
    unsigned pin;
    bool level;
    SimTime time;
};

class PinEdgeLog {
  public:
    // kSummary keeps only what summary() prints (counts, first and last edge per pin), so a run of
    // any length costs the same memory; edges() and of() then stay empty.
    enum class Keep { kEveryEdge, kSummary };

    explicit PinEdgeLog(const std::vector<GpioPort*>& ports, Keep keep = Keep::kEveryEdge);
    ~PinEdgeLog();
    PinEdgeLog(const PinEdgeLog&) = delete;
    PinEdgeLog& operator=(const PinEdgeLog&) = delete;

    const std::vector<PinEdge>& edges() const { return edges_; }
    // Edges of one pin.
    std::vector<PinEdge> of(char port, unsigned pin) const;
    // How many edges one pin made (kept in either mode).
    std::size_t count(char port, unsigned pin) const;
    // "PF2: 35 edges (first rising at 0.100006262 s)" per pin that moved.
    std::string summary() const;

  private:
    struct Count {
        std::size_t edges = 0;
        PinEdge first{};
        PinEdge last{};
    };

    std::vector<GpioPort*> ports_;
    Keep keep_;
    std::vector<ObserverId> ids_;
    std::vector<std::uint8_t> levels_;  // last level per port, to keep only level changes
    std::vector<PinEdge> edges_;
    std::map<std::pair<char, unsigned>, Count> counts_;  // per pin that moved
};

}  // namespace nimbo
