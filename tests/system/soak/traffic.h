// Seeded random CAN traffic at a chosen bus load, as the soak runs of the bridge use it.
//
// Frames: standard or extended identifier (even odds, uniform over 11 or 29 bits), one in four a
// remote frame, a length code uniform over 0-15 (9-15 carry 8 data bytes), random data bytes. The
// same seed gives the same frames on every machine (the generator is SplitMix64, mapped without
// the standard library's distributions, whose results differ between implementations).
//
// Load: a frame and the idle time after it take its bits on the bus (stuff bits and intermission
// included) divided by the load, so at 100 % one frame starts as the one before ends.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "sim/bus/can_external_node.h"
#include "sim/bus/can_frame.h"
#include "sim/core/event_queue.h"
#include "sim/core/time.h"
#include "sim/core/timer.h"

namespace nimbo::soak {

class TrafficGenerator {
  public:
    // `load` in (0, 1]; std::invalid_argument otherwise.
    TrafficGenerator(std::uint64_t seed, double load, double bit_rate = 500'000);

    CanFrame next();
    // From the start of a frame of `bits` bits on the bus (intermission included) to the start of
    // the next one at this load.
    SimTime spacing(unsigned bits) const;

  private:
    std::uint64_t random();

    std::uint64_t state_;
    double load_;
    double bit_rate_;
};

// Feeds a generator's frames into an external node as simulated time goes, keeping at most one
// frame waiting in it: memory stays flat however long the run. Each next frame is due one spacing
// after the start of the one before (so, unlike an injected log, its time is known only once the
// one before has gone out); a frame delayed by arbitration is followed at once, so the load holds
// when the bridge's own frames take the bus.
class TrafficFeeder {
  public:
    // The first frame goes at `start`. The node's sent handler is taken over. `queue` is the
    // node's.
    TrafficFeeder(EventQueue& queue, CanExternalNode& node, TrafficGenerator generator,
                  SimTime start);
    TrafficFeeder(const TrafficFeeder&) = delete;
    TrafficFeeder& operator=(const TrafficFeeder&) = delete;

    std::uint64_t sent() const { return sent_; }
    // Bus time of the frames sent (their bits, intermission included).
    SimTime busy() const { return busy_; }

  private:
    void sent_one(const CanFrame& frame, SimTime end);
    // Queues `frame` in the node at `due`, or now when that has come.
    void send_when(SimTime due, const CanFrame& frame);

    EventQueue& queue_;
    CanExternalNode& node_;
    TrafficGenerator generator_;
    double bit_rate_;
    std::uint64_t sent_ = 0;
    SimTime busy_ = 0;
    CanFrame due_frame_;
    Timer due_{queue_, [this] { node_.send(due_frame_); }};
};

// Writes `duration` of traffic as a candump log (`(0000000000.000000) can0 123#...`, length codes
// above 8 with their `_X` suffix), one generator per interface (`can0`, and `can1` when `split`),
// lines in time order. Timestamps count from 0 and are the nominal starts at the load.
void write_traffic(std::ostream& out, std::uint64_t seed, double load, SimTime duration,
                   bool split);

// The seed of the generator of bus `index` (0 CAN0's, 1 the MCP2515's when split).
std::uint64_t bus_seed(std::uint64_t seed, unsigned index);

}  // namespace nimbo::soak
