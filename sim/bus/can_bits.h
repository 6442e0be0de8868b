// The bit stream of a classic CAN 2.0 frame: fields, CRC-15, bit stuffing and the length in bits
// that the frame occupies on the bus.
//
// Bits are given in transmission order as `true` = recessive (1), `false` = dominant (0).
// Identifiers are taken modulo their width (11 or 29 bits) and the DLC modulo 16, as a controller
// would put them on the wire.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/bus/can_frame.h"

namespace nimbo {

using CanBits = std::vector<bool>;

// Bits that follow the CRC sequence and are never stuffed: CRC delimiter, ACK slot, ACK delimiter
// and 7 bits of end of frame. The 3-bit intermission follows before the bus is idle.
constexpr unsigned kCanCrcDelimiterBits = 1;
constexpr unsigned kCanAckBits = 2;
constexpr unsigned kCanEofBits = 7;
constexpr unsigned kCanIntermissionBits = 3;
constexpr unsigned kCanTrailerBits =
    kCanCrcDelimiterBits + kCanAckBits + kCanEofBits + kCanIntermissionBits;

// Unstuffed bits from SOF to the end of the data field: what the CRC covers.
CanBits can_crc_input_bits(const CanFrame& frame);

// CRC-15 (x^15 + x^14 + x^10 + x^8 + x^7 + x^4 + x^3 + 1, register starting at 0) over `bits`.
std::uint16_t can_crc15(const CanBits& bits);

// The frame's CRC sequence: can_crc15(can_crc_input_bits(frame)), a byte at a time.
std::uint16_t can_frame_crc15(const CanFrame& frame);

// Unstuffed bits from SOF to the last bit of the CRC sequence.
CanBits can_unstuffed_bits(const CanFrame& frame);

// `bits` with a complementary stuff bit after every run of five equal bits (stuff bits count toward
// the next run). A run that ends on the last bit is followed by its stuff bit too.
CanBits can_stuff(const CanBits& bits);

// Where a frame's bits fall, counted on the stuffed stream.
struct CanFrameLayout {
    unsigned arbitration_end = 0;  // stuffed bits from SOF through the last arbitration bit (RTR)
    unsigned crc_end = 0;          // stuffed bits from SOF through the last CRC bit
    unsigned stuff_bits = 0;       // stuff bits among them
    unsigned eof_end = 0;          // ... through the last bit of end of frame
    unsigned total = 0;            // ... through intermission: the bus is idle after this many bits
};

// The layout that can_stuff(can_unstuffed_bits(frame)) gives, worked out on the frame's bits packed
// in one word, with tables for the CRC and the stuffing: cheap enough for every attempt.
CanFrameLayout can_frame_layout(const CanFrame& frame);

// Bits the frame occupies on the bus, stuff bits and intermission included.
inline unsigned can_frame_bit_length(const CanFrame& frame) {
    return can_frame_layout(frame).total;
}

// The largest length any frame with `data_bytes` data bytes can have (intermission included).
constexpr unsigned can_worst_case_bit_length(unsigned data_bytes, bool extended) {
    const unsigned n = 8 * data_bytes;
    return extended ? n + 67 + (54 + n - 1) / 4 : n + 47 + (34 + n - 1) / 4;
}

// The arbitration field as one number, most significant bit sent first, so that the frame with the
// smaller key wins arbitration: standard identifier, RTR, IDE for a standard frame; base
// identifier, SRR, IDE, identifier extension, RTR for an extended one.
std::uint32_t can_arbitration_key(const CanFrame& frame);

}  // namespace nimbo
