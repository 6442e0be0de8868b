// The Lawicel / slcan ASCII protocol of a USB-CAN adapter, without the terminal: command bytes
// in, replies out. The adapter (slcan_port.h) owns the pseudo-terminal; the fuzz target drives
// this class alone.
//
// Commands end with CR (LF is taken as CR too, so a terminal program can type them; an empty line
// is ignored). Replies end with CR; an error is BEL (0x07).
//   O     open the channel (frames flow both ways)      L   open listen-only (receive only)
//   C     close it                                      Sn  bit rate, channel closed: only S6
// The board's buses run at 500 kbit/s, and a channel opens only at the rate of its bus: O and L are
// refused until S6 has been given, and again after any other rate (Sn, or sxxyy bit timing) was
// asked for, so a client set up for another rate hears nothing rather than a bus it misreads. The
// rate stays chosen across C and O, as on an adapter.
//   tiiildd..  standard data frame (3 hex digits of identifier up to 7FF, length 0-8, the bytes)
//   Tiiiiiiiildd..  extended data frame (8 hex digits up to 1FFFFFFF)
//   riiil / Riiiiiiiil  remote frames
//   F     status flags (bit 3: frames were dropped since the last F)
//   V     version  V0101       N  serial number  NNIMB       Zn  timestamps off (0) / on (1)
// A frame sent is answered `z` (standard) or `Z` (extended) before the CR. While the channel is
// open each frame on the bus comes as `tiiildd..` (or T, r, R), with a 4-hex-digit timestamp in
// milliseconds (simulated time, modulo 60000) when Z1 is set; a length code of 9-15 is given as 8.
// A line longer than kMaxLine is an error as a whole.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sim/bus/can_bus.h"
#include "sim/bus/can_frame.h"

namespace nimbo::live {

class SlcanSession {
  public:
    static constexpr std::size_t kMaxLine = 32;

    class Host {
      public:
        virtual ~Host() = default;
        // Puts a frame on the bus; false when it cannot be queued.
        virtual bool send(const CanFrame& frame) = 0;
    };

    explicit SlcanSession(Host& host) : host_(host) {}

    // Bytes from the terminal; replies are appended to `out`.
    void feed(std::string_view bytes, std::string& out);

    bool open() const { return state_ != State::kClosed; }
    // True once after O or L was refused for want of the buses' bit rate.
    bool take_refused_open() { return std::exchange(refused_open_, false); }
    // The line for a frame on the bus while open (the frame counts as dropped when the caller
    // cannot deliver it: call dropped()).
    std::string frame_line(const CanBusFrame& f) const;
    void dropped() { overrun_ = true; }

    // One command line without its CR: the reply.
    std::string command(std::string_view line);

  private:
    enum class State { kClosed, kOpen, kListenOnly };

    std::string channel_command(char c, std::string_view arg);
    std::string send_frame(std::string_view line);

    Host& host_;
    State state_ = State::kClosed;
    bool rate_set_ = false;  // S6 given, and no other rate asked for since
    bool refused_open_ = false;
    bool timestamps_ = false;
    bool overrun_ = false;
    bool too_long_ = false;
    std::string line_;
};

}  // namespace nimbo::live
