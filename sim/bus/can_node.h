// The contract between a CAN controller model and the bus it is attached to.
//
// The bus knows frames, bit timing, arbitration, acknowledgement and fault confinement; acceptance
// filtering and buffers belong to each controller. A controller tells the bus when it has a frame
// to send; the bus asks for that frame when it starts arbitration and tells the controller the
// outcome.
#pragma once

#include <cstdint>
#include <optional>

#include "sim/bus/can_frame.h"
#include "sim/core/time.h"

namespace nimbo {

class CanBusLink;

// Transmit and receive error counters and the fault-confinement state that follows from them.
struct CanErrorCounters {
    unsigned tec = 0;
    unsigned rec = 0;
    bool error_warning() const { return tec >= 96 || rec >= 96; }
    bool error_passive() const { return tec > 127 || rec > 127; }
    bool bus_off() const { return tec > 255; }
};

enum class CanTxResult {
    kOk,        // acknowledged and completed
    kAckError,  // nobody acknowledged
    kBitError,  // the frame was destroyed on the bus (e.g. other nodes at another bit rate)
};

// Implemented by a controller model.
class CanController {
  public:
    virtual ~CanController() = default;

    // Called by the bus when the controller attaches, with the controller's handle on that bus
    // (valid as long as the bus lives).
    virtual void attached(CanBusLink& link) { (void)link; }

    // Nominal bit rate in bit/s from the controller's timing registers; 0 while it cannot take part
    // (configuration mode, initialisation, sleep).
    virtual double bit_rate() const = 0;

    // Whether the controller takes part in bus traffic now: receives and acknowledges frames.
    virtual bool on_bus() const = 0;

    // Whether it drives the ACK slot of the frames it receives. A controller that only listens
    // (listen-only mode) takes part and receives, but leaves the slot recessive.
    virtual bool acknowledges() const { return on_bus(); }

    // Whether it takes part as a silent receiver (listen-only): it drives nothing at all, neither
    // the ACK slot nor an error flag, so at another bit rate it leaves the frame intact, and the
    // bus does not count its errors.
    virtual bool listens_only() const { return false; }

    // The frame the controller wants to send next, asked when the bus starts arbitration; the
    // highest-priority pending buffer. nullopt when nothing is pending.
    virtual std::optional<CanFrame> next_tx() = 0;

    // The frame last returned by next_tx() took part in arbitration and lost; it stays pending.
    virtual void tx_arbitration_lost() {}

    // The frame last returned by next_tx() ended with `result`.
    virtual void tx_done(CanTxResult result) = 0;

    // A frame sent by another node ended without error at this node.
    virtual void rx(const CanFrame& frame) = 0;

    // An error seen as a receiver (a frame destroyed, or sent at a different bit rate).
    virtual void rx_error() {}

    // A frame at this controller's bit rate that ended in an error, as far as a receiver had
    // assembled it when the error came: whole when only the acknowledgement was missing; when it
    // was destroyed after its arbitration field, its identifier, IDE and RTR with DLC and data 0.
    // Called just before rx_error(), for a controller that keeps such frames.
    virtual void rx_error_frame(const CanFrame& assembled) { (void)assembled; }

    // A frame started on the bus while this controller took no part in it (asleep, say).
    virtual void bus_activity() {}

    // The bus has just become idle after a frame or an error frame, whose last 11 bits were
    // recessive (ACK delimiter, end of frame and intermission, or error delimiter and
    // intermission). Called before the bus looks for the next frame, so a controller that
    // completes its 11 recessive bits here takes part in that frame.
    virtual void bus_idle() {}
};

// The controller's handle on the bus, returned when it attaches.
class CanBusLink {
  public:
    virtual ~CanBusLink() = default;
    // The controller has a frame pending (or its bit rate or bus state changed): the bus looks
    // again.
    virtual void tx_pending() = 0;
    // Counters kept by the bus under the protocol's fault-confinement rules.
    virtual const CanErrorCounters& errors() const = 0;
    // Since when the bus has been idle (the end of the last frame's intermission, or 0);
    // nullopt while a frame or an error frame is on it. The 11 bit times before it were
    // recessive too (see CanController::bus_idle). A controller that must see 11 recessive bits
    // before it takes part asks this.
    virtual std::optional<SimTime> idle_since() const { return SimTime{0}; }
    // The controller resets its own counters to 0 (the MCP2515 does on entering configuration
    // or listen-only mode); a bus-off recovery in progress ends with them.
    virtual void reset_error_counters() {}
    // A bus-off controller asks to come back: its counters return to 0 once the bus has shown 128
    // sequences of 11 recessive bits. Ignored while the controller is not bus-off.
    virtual void recover_from_bus_off() {}
};

}  // namespace nimbo
