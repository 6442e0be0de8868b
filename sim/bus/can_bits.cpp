/*
 * Turns a CAN frame into its bit sequence and works out how long that is on the wire. Header and
 * data bits feed the CRC, the CRC is appended, and stuffing or the layout count runs over the
 * result. can_arbitration_key() stands apart, packing the arbitration field into an integer for
 * comparing frames.
 */
#include "sim/bus/can_bits.h"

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

// Repeats the run counting of can_stuff() without building the stream. A standard data frame with
// identifier 0 and no data is 34 zero bits: 6 stuff bits put crc_end at 40, eof_end at 50 and
// total at 53, with arbitration_end at 15.
CanFrameLayout can_frame_layout(const CanFrame& frame) {
    const CanBits raw = can_unstuffed_bits(frame);
    const unsigned arbitration_raw = frame.extended ? 33 : 13;  // SOF through RTR

    CanFrameLayout layout;
    unsigned run = 0;
    bool last = false;
    unsigned stuffed = 0;
    for (unsigned i = 0; i < raw.size(); ++i) {
        const bool bit = raw[i];
        ++stuffed;
        run = (run > 0 && bit == last) ? run + 1 : 1;
        last = bit;
        if (run == 5) {
            ++stuffed;
            ++layout.stuff_bits;
            last = !bit;
            run = 1;
        }
        if (i + 1 == arbitration_raw) {
            layout.arbitration_end = stuffed;
        }
    }
    layout.crc_end = stuffed;
    layout.eof_end = stuffed + kCanCrcDelimiterBits + kCanAckBits + kCanEofBits;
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
