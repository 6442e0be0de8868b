// Framing of the GDB remote serial protocol: `$DATA#CS` packets with a two-digit checksum, the
// `+`/`-` acknowledgements, the interrupt byte 0x03, and the `}` escape of binary data.
//
// Everything here is pure: bytes in, events or bytes out. Every buffer is bounded, so a peer that
// sends garbage or endless data costs at most kMaxPacket bytes of memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/core/hex.h"

namespace nimbo::gdb {

// The largest packet body we accept (what qSupported announces as PacketSize, in hex there).
constexpr std::size_t kMaxPacket = 0x4000;

struct PacketEvent {
    enum class Kind {
        kPacket,       // a good packet: `data` holds its body, escapes still in place
        kBadChecksum,  // answer `-`: the sender repeats the packet
        kOverlong,     // a body longer than kMaxPacket (dropped): answer with an error
        kInterrupt,    // 0x03 outside any packet
        kAck,          // `+`
        kNack,         // `-`: repeat the last reply
    };
    Kind kind;
    std::string data;
};

// Turns the byte stream from the debugger into events. Bytes outside a packet other than `+`, `-`
// and 0x03 are ignored; a `$` inside a packet starts the packet over (the sender gave up on the
// first one).
class PacketReader {
  public:
    std::optional<PacketEvent> feed(char c);
    // A packet has begun and not yet ended.
    bool in_packet() const { return state_ != State::kIdle; }

  private:
    enum class State { kIdle, kBody, kCheck1, kCheck2 };
    State state_ = State::kIdle;
    std::string body_;
    bool overlong_ = false;
    std::uint8_t sum_ = 0;
    int check_ = 0;
};

// `$DATA#CS` with `#`, `$`, `}` and `*` in DATA escaped.
std::string frame(std::string_view data);

// Undoes the `}` escape of binary data (X, vFlashWrite). nullopt when the data ends in a lone `}`.
std::optional<std::vector<std::uint8_t>> unescape(std::string_view data);

}  // namespace nimbo::gdb
