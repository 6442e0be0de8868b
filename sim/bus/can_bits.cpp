#include "sim/bus/can_bits.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace nimbo {
namespace {

constexpr std::uint32_t kStdIdMask = 0x7FF;
constexpr std::uint32_t kExtIdMask = 0x1FFFFFFF;

// Emits the top bit of the field first and drops bits above `width`: value 5 in width 4 gives 0,
// 1, 0, 1.
void put(CanBits& bits, std::uint32_t value, unsigned width) {
    for (unsigned i = width; i-- > 0;) {
        bits.push_back(((value >> i) & 1u) != 0);
    }
}

using Bits128 = unsigned __int128;

constexpr std::array<std::uint16_t, 256> make_crc15_table() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned crc = i << 7;
        for (int b = 0; b < 8; ++b) {
            crc = (crc & 0x4000u) != 0 ? (crc << 1) ^ 0x4599u : crc << 1;
        }
        table[i] = static_cast<std::uint16_t>(crc & 0x7FFFu);
    }
    return table;
}

constexpr std::array<std::uint16_t, 256> kCrc15Table = make_crc15_table();

// What the CRC covers, SOF to the end of the data field, as a number whose lowest bit is the last
// one sent.
struct CrcInput {
    Bits128 bits = 0;
    unsigned size = 0;
};

CrcInput crc_input(const CanFrame& frame) {
    const std::uint64_t rtr = frame.remote ? 1 : 0;
    const std::uint64_t dlc = frame.dlc & 0xFu;
    std::uint64_t header = 0;  // SOF (dominant) through DLC
    unsigned header_bits = 0;
    if (frame.extended) {
        const std::uint64_t id = frame.id & kExtIdMask;
        // base identifier, SRR, IDE, identifier extension, RTR, r1, r0, DLC
        header = (id >> 18) << 27 | 3u << 25 | (id & 0x3FFFF) << 7 | rtr << 6 | dlc;
        header_bits = 39;
    } else {
        // identifier, RTR, IDE, r0, DLC
        header = std::uint64_t{frame.id & kStdIdMask} << 7 | rtr << 6 | dlc;
        header_bits = 19;
    }
    std::uint64_t data = 0;
    for (unsigned i = 0; i < frame.data_len(); ++i) {
        data = data << 8 | frame.data[i];
    }
    const unsigned data_bits = 8 * frame.data_len();
    return {Bits128{header} << data_bits | data, header_bits + data_bits};
}

// A byte at a time from the first bit: the leading dominant bits that fill the first byte leave a
// register that starts at 0 unchanged.
std::uint16_t crc15_of(const CrcInput& in) {
    unsigned crc = 0;
    for (unsigned k = (in.size + 7) / 8; k-- > 0;) {
        const auto byte = static_cast<std::uint8_t>(in.bits >> (8 * k));
        crc = ((crc << 8) ^ kCrc15Table[((crc >> 7) ^ byte) & 0xFFu]) & 0x7FFFu;
    }
    return static_cast<std::uint16_t>(crc);
}

// Stuffing as a state machine over chunks of up to 8 bits. The state is the run of equal bits the
// next bit may continue: state = 2 * run + last bit, run 1-4 (a stuff bit starts a run of 1),
// state 0 before the first bit. Entry [state][chunk] holds the state after the chunk and, above
// it, the stuff bits inserted in it; a chunk of `width` bits `v` is found at (1 << width) | v.
constexpr std::size_t kStuffStates = 10;
constexpr std::size_t kStuffChunks = 512;
using StuffTable = std::array<std::uint8_t, kStuffStates * kStuffChunks>;

constexpr StuffTable make_stuff_table() {
    StuffTable table{};
    for (unsigned state = 0; state < kStuffStates; ++state) {
        for (unsigned width = 1; width <= 8; ++width) {
            for (unsigned v = 0; v < (1u << width); ++v) {
                unsigned run = state / 2;
                bool last = (state & 1u) != 0;
                unsigned stuff = 0;
                for (unsigned i = width; i-- > 0;) {
                    const bool bit = ((v >> i) & 1u) != 0;
                    run = (run > 0 && bit == last) ? run + 1 : 1;
                    last = bit;
                    if (run == 5) {
                        ++stuff;
                        last = !bit;
                        run = 1;
                    }
                }
                table[state * kStuffChunks + ((1u << width) | v)] =
                    static_cast<std::uint8_t>(2 * run + (last ? 1 : 0) + (stuff << 4));
            }
        }
    }
    return table;
}

constexpr StuffTable kStuffTable = make_stuff_table();

struct StuffCounter {
    Bits128 rest = 0;  // the bits not yet counted, the next one on top
    unsigned state = 0;
    unsigned stuffed = 0;  // bits so far, stuff bits included
    unsigned stuff_bits = 0;

    // Counts the next `bits` bits.
    void count(unsigned bits) {
        stuffed += bits;
        while (bits > 0) {
            const unsigned width = std::min(bits, 8u);
            const auto chunk = static_cast<unsigned>(rest >> (128 - width));
            const unsigned entry = kStuffTable[state * kStuffChunks + ((1u << width) | chunk)];
            state = entry & 0xFu;
            stuff_bits += entry >> 4;
            stuffed += entry >> 4;
            rest <<= width;
            bits -= width;
        }
    }
};

}  // namespace

CanBits can_crc_input_bits(const CanFrame& frame) {
    CanBits bits;
    bits.reserve(128);
    bits.push_back(false);  // SOF
    if (frame.extended) {
        const std::uint32_t id = frame.id & kExtIdMask;
        put(bits, id >> 18, 11);  // base identifier
        bits.push_back(true);     // SRR
        bits.push_back(true);     // IDE
        put(bits, id & 0x3FFFF, 18);
        bits.push_back(frame.remote);  // RTR
        bits.push_back(false);         // r1
        bits.push_back(false);         // r0
    } else {
        put(bits, frame.id & kStdIdMask, 11);
        bits.push_back(frame.remote);  // RTR
        bits.push_back(false);         // IDE
        bits.push_back(false);         // r0
    }
    put(bits, frame.dlc & 0xFu, 4);
    for (unsigned i = 0; i < frame.data_len(); ++i) {
        put(bits, frame.data[i], 8);
    }
    return bits;
}

std::uint16_t can_crc15(const CanBits& bits) {
    std::uint16_t crc = 0;
    for (bool bit : bits) {
        // 0x4599 leaves out the x^15 term, whose bit the mask drops. From 0, an input 1 gives
        // 0x4599 and a following 0 gives 0x4EAB.
        const bool next = bit != (((crc >> 14) & 1u) != 0);
        crc = static_cast<std::uint16_t>((crc << 1) & 0x7FFF);
        if (next) {
            crc ^= 0x4599;
        }
    }
    return crc;
}

CanBits can_unstuffed_bits(const CanFrame& frame) {
    CanBits bits = can_crc_input_bits(frame);
    // The CRC is computed before put() appends anything, so it covers only the fields.
    put(bits, can_crc15(bits), 15);
    return bits;
}

CanBits can_stuff(const CanBits& bits) {
    CanBits out;
    out.reserve(bits.size() + bits.size() / 4 + 1);
    unsigned run = 0;
    bool last = false;
    for (bool bit : bits) {
        out.push_back(bit);
        run = (run > 0 && bit == last) ? run + 1 : 1;
        last = bit;
        if (run == 5) {
            // The stuff bit opens the next run at 1, so 000001111 becomes 00000111110: four more
            // ones complete a second run.
            out.push_back(!bit);
            last = !bit;
            run = 1;
        }
    }
    return out;
}

std::uint16_t can_frame_crc15(const CanFrame& frame) {
    return crc15_of(crc_input(frame));
}

CanFrameLayout can_frame_layout(const CanFrame& frame) {
    const CrcInput in = crc_input(frame);
    const unsigned size = in.size + 15;
    const Bits128 bits = in.bits << 15 | crc15_of(in);
    const unsigned arbitration = frame.extended ? 33 : 13;  // SOF through RTR

    StuffCounter stuffing{bits << (128 - size)};
    stuffing.count(arbitration);
    CanFrameLayout layout;
    layout.arbitration_end = stuffing.stuffed;
    stuffing.count(size - arbitration);
    layout.crc_end = stuffing.stuffed;
    layout.stuff_bits = stuffing.stuff_bits;
    layout.eof_end = layout.crc_end + kCanCrcDelimiterBits + kCanAckBits + kCanEofBits;
    layout.total = layout.eof_end + kCanIntermissionBits;
    return layout;
}

// For base identifier 0x123, a standard data frame gives 0x24600000, a remote one 0x24700000 and
// an extended data frame with a zero extension 0x24780000, so they win in that order.
std::uint32_t can_arbitration_key(const CanFrame& frame) {
    const std::uint32_t rtr = frame.remote ? 1u : 0u;
    if (frame.extended) {
        const std::uint32_t id = frame.id & kExtIdMask;
        return (id >> 18) << 21 | 1u << 20 /* SRR */ | 1u << 19 /* IDE */ | (id & 0x3FFFF) << 1 |
               rtr;
    }
    return (frame.id & kStdIdMask) << 21 | rtr << 20;  // IDE dominant
}

}  // namespace nimbo
