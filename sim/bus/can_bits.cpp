#include "sim/bus/can_bits.h"

#include <algorithm>
#include <array>
#include <bit>

namespace nimbo {
namespace {

constexpr std::uint32_t kStdIdMask = 0x7FF;
constexpr std::uint32_t kExtIdMask = 0x1FFFFFFF;

void put(CanBits& bits, std::uint32_t value, unsigned width) {
    for (unsigned i = width; i-- > 0;) {
        bits.push_back(((value >> i) & 1u) != 0);
    }
}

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
            out.push_back(!bit);
            last = !bit;
            run = 1;
        }
    }
    return out;
}

namespace {

// The frame's unstuffed bits from SOF through the CRC, packed most significant bit first into two
// words, after `pad` leading dominant (0) bits that make the CRC's input a whole number of bytes:
// leading zeros leave a CRC register that starts at 0 unchanged.
struct PackedBits {
    std::array<std::uint64_t, 2> word{};
    unsigned size = 0;  // pad included

    void put(std::uint64_t value, unsigned width) {
        for (unsigned done = 0; done < width;) {
            const unsigned room = 64 - size % 64;
            const unsigned take = std::min(room, width - done);
            const std::uint64_t part = (value >> (width - done - take)) & ((1ull << take) - 1);
            word[size / 64] |= part << (room - take);
            size += take;
            done += take;
        }
    }
    std::uint8_t byte(unsigned i) const {
        return static_cast<std::uint8_t>(word[i / 8] >> (56 - 8 * (i % 8)));
    }
    bool bit(unsigned at) const { return ((word[at / 64] >> (63 - at % 64)) & 1u) != 0; }
    // The 64 bits from `at` on (zeros past the end).
    std::uint64_t window(unsigned at) const {
        const unsigned shift = at % 64;
        const std::uint64_t hi = word[at / 64] << shift;
        const std::uint64_t lo = at / 64 == 0 && shift != 0 ? word[1] >> (64 - shift) : 0;
        return hi | lo;
    }
};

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

PackedBits crc_input(const CanFrame& frame) {
    PackedBits bits;
    // SOF through DLC is 19 bits (standard) or 39 (extended), then whole data bytes.
    bits.size = frame.extended ? 1 : 5;
    bits.put(0, 1);  // SOF
    if (frame.extended) {
        const std::uint32_t id = frame.id & kExtIdMask;
        bits.put(id >> 18, 11);
        bits.put(0b11, 2);  // SRR, IDE
        bits.put(id & 0x3FFFF, 18);
        bits.put(frame.remote ? 1 : 0, 1);
        bits.put(0, 2);  // r1, r0
    } else {
        bits.put(frame.id & kStdIdMask, 11);
        bits.put(frame.remote ? 1 : 0, 1);
        bits.put(0, 2);  // IDE, r0
    }
    bits.put(frame.dlc & 0xFu, 4);
    for (unsigned i = 0; i < frame.data_len(); ++i) {
        bits.put(frame.data[i], 8);
    }
    return bits;
}

std::uint16_t crc15_of(const PackedBits& bits) {
    unsigned crc = 0;
    for (unsigned i = 0; i < bits.size / 8; ++i) {
        crc = ((crc << 8) ^ kCrc15Table[((crc >> 7) ^ bits.byte(i)) & 0xFFu]) & 0x7FFFu;
    }
    return static_cast<std::uint16_t>(crc);
}

// Counts stuffing run by run: a stretch of `length` equal bits that continues a run of `run`
// (0 when it starts a new one) takes a stuff bit each time the run reaches five, and a stuff bit
// starts the next run.
struct StuffCounter {
    unsigned run = 0;
    bool last = false;
    unsigned stuffed = 0;  // bits so far, stuff bits included
    unsigned stuff_bits = 0;

    void over(const PackedBits& bits, unsigned from, unsigned to) {
        while (from < to) {
            const bool value = bits.bit(from);
            const std::uint64_t w = bits.window(from);
            const unsigned same = static_cast<unsigned>(std::countl_zero(value ? ~w : w));
            const unsigned length = std::min(same, to - from);
            const unsigned start = value == last ? run : 0;
            const unsigned stuff = (start + length) / 5;
            stuffed += length + stuff;
            stuff_bits += stuff;
            if (stuff > 0 && (start + length) % 5 == 0) {
                run = 1;  // the stuff bit, complementary
                last = !value;
            } else {
                run = (start + length) % 5;
                last = value;
            }
            from += length;
        }
    }
};

}  // namespace

std::uint16_t can_frame_crc15(const CanFrame& frame) {
    return crc15_of(crc_input(frame));
}

CanFrameLayout can_frame_layout(const CanFrame& frame) {
    PackedBits bits = crc_input(frame);
    bits.put(crc15_of(bits), 15);
    const unsigned begin = frame.extended ? 1 : 5;
    const unsigned arbitration = begin + (frame.extended ? 33 : 13);  // SOF through RTR

    StuffCounter count;
    count.over(bits, begin, arbitration);
    CanFrameLayout layout;
    layout.arbitration_end = count.stuffed;
    count.over(bits, arbitration, bits.size);
    layout.crc_end = count.stuffed;
    layout.stuff_bits = count.stuff_bits;
    layout.eof_end = layout.crc_end + kCanCrcDelimiterBits + kCanAckBits + kCanEofBits;
    layout.total = layout.eof_end + kCanIntermissionBits;
    return layout;
}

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
