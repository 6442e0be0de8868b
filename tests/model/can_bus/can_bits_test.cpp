#include "sim/bus/can_bits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/can_frames.h"

namespace nimbo {
namespace {

using test_support::can_frame;

std::vector<std::uint8_t> text(const std::string& s) {
    return {s.begin(), s.end()};
}

// CRCs and stuffed lengths worked out apart from this code (polynomial division of the frame
// times x^15; stuff bits counted run by run). "000 empty" can be checked by hand: 34 dominant bits
// from SOF to the end of an all-zero CRC take a stuff bit after every fifth, 6 in all.
struct KnownFrame {
    const char* name;
    CanFrame frame;
    std::uint16_t crc;
    unsigned crc_end;  // stuffed bits SOF..CRC
    unsigned total;    // with delimiter, ACK, EOF and intermission
};

const KnownFrame kKnownFrames[] = {
    {"std 0A0 Native", can_frame(0x0A0, false, false, 6, text("Native")), 0x4A31, 83, 96},
    {"std 0C0 External", can_frame(0x0C0, false, false, 8, text("External")), 0x114D, 99, 112},
    {"std 000 empty", can_frame(0x000, false, false, 0), 0x0000, 40, 53},
    {"std 7FF remote", can_frame(0x7FF, false, true, 0), 0x54EA, 37, 50},
    {"std 000 eight zero bytes", can_frame(0x000, false, false, 8, std::vector<std::uint8_t>(8, 0)),
     0x145B, 114, 127},
    {"std 7FF eight FF bytes",
     can_frame(0x7FF, false, false, 8, std::vector<std::uint8_t>(8, 0xFF)), 0x4C89, 113, 126},
    {"std 123 length code 15", can_frame(0x123, false, false, 15, {1, 2, 3, 4, 5, 6, 7, 8}), 0x71EC,
     105, 118},
    {"std 008 CRC ends in five equal bits", can_frame(0x008, false, false, 1, {0x55}), 0x4C40, 45,
     58},
    {"ext 1ABCDE01 eight bytes", can_frame(0x1ABCDE01, true, false, 8, {0, 1, 2, 3, 4, 5, 6, 7}),
     0x2F13, 129, 142},
    {"ext 00000000 remote length 3", can_frame(0x0, true, true, 3), 0x3EE7, 60, 73},
    {"ext 1FFFFFFF empty", can_frame(0x1FFFFFFF, true, false, 0), 0x1C88, 61, 74},
};

TEST(CanBits, KnownFrames_CrcAndStuffedLengthMatchHandWork) {
    for (const KnownFrame& k : kKnownFrames) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(can_crc15(can_crc_input_bits(k.frame)), k.crc);
        const CanFrameLayout layout = can_frame_layout(k.frame);
        EXPECT_EQ(layout.crc_end, k.crc_end);
        EXPECT_EQ(layout.eof_end, k.crc_end + 10);
        EXPECT_EQ(layout.total, k.total);
        EXPECT_EQ(can_frame_bit_length(k.frame), k.total);
        EXPECT_EQ(can_stuff(can_unstuffed_bits(k.frame)).size(), k.crc_end);
    }
}

TEST(CanBits, Crc15_CatalogueCheckValue) {
    // CRC-15/CAN of the ASCII digits "123456789", sent most significant bit first.
    CanBits bits;
    for (char c : std::string("123456789")) {
        for (int i = 7; i >= 0; --i) {
            bits.push_back(((c >> i) & 1) != 0);
        }
    }
    EXPECT_EQ(can_crc15(bits), 0x059E);
}

TEST(CanBits, FieldsOfStandardAndExtendedFrames_InWireOrder) {
    // id 0x555 = 101 0101 0101, RTR, IDE, r0, DLC 0001, one data byte 0x80.
    const CanBits std_bits = can_crc_input_bits(can_frame(0x555, false, false, 1, {0x80}));
    const CanBits expected_std = {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 0,
                                  0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std_bits, expected_std);

    // Extended 0x00040001 remote: base 0x001, SRR, IDE, extension 0x00001, RTR, r1, r0, DLC 0010.
    const CanBits ext_bits = can_crc_input_bits(can_frame(0x00040001, true, true, 2));
    CanBits expected_ext = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1};
    for (int i = 0; i < 17; ++i) {
        expected_ext.push_back(false);
    }
    for (bool b : {1, 1, 0, 0, 0, 0, 1, 0}) {
        expected_ext.push_back(b);
    }
    EXPECT_EQ(ext_bits, expected_ext);
}

TEST(CanBits, Stuff_InsertsComplementAfterFiveEqualBits_StuffBitStartsNextRun) {
    struct Case {
        CanBits in;
        CanBits out;
    };
    const Case cases[] = {
        {{0, 0, 0, 0}, {0, 0, 0, 0}},
        {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 1}},
        {{1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 0, 1}},
        // The stuff bit 1 and four more 1s make a run of five: stuffed again.
        {{0, 0, 0, 0, 0, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0}},
        {{0, 1, 0, 1, 0, 1}, {0, 1, 0, 1, 0, 1}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(can_stuff(c.in), c.out);
    }
}

// A deterministic spread of frames of every kind and length.
std::vector<CanFrame> sample_frames() {
    std::vector<CanFrame> frames;
    std::uint32_t x = 12345;
    auto next = [&x] {
        x = x * 1103515245u + 12345u;
        return x >> 8;
    };
    for (int i = 0; i < 4000; ++i) {
        CanFrame f;
        f.extended = (i & 1) != 0;
        f.remote = (i % 7) == 0;
        f.id = next() & (f.extended ? 0x1FFFFFFF : 0x7FF);
        f.dlc = static_cast<std::uint8_t>(i % 16);
        for (unsigned b = 0; b < f.data_len(); ++b) {
            // Mostly runs of equal bits, which is what makes stuffing long.
            f.data[b] =
                (next() % 3 == 0) ? static_cast<std::uint8_t>(next()) : (next() & 1 ? 0xFF : 0);
        }
        frames.push_back(f);
    }
    return frames;
}

TEST(CanBits, AnyFrame_StaysWithinWorstCaseAndCrcLeavesZeroResidue) {
    EXPECT_EQ(can_worst_case_bit_length(8, false), 135u);
    EXPECT_EQ(can_worst_case_bit_length(8, true), 160u);
    for (const CanFrame& f : sample_frames()) {
        const CanBits raw = can_unstuffed_bits(f);
        const unsigned n = f.data_len();
        const unsigned total = can_frame_bit_length(f);
        EXPECT_LE(total, can_worst_case_bit_length(n, f.extended));
        EXPECT_GE(total, raw.size() + kCanTrailerBits);
        // Dividing the frame with its CRC appended leaves nothing.
        EXPECT_EQ(can_crc15(raw), 0u);
        // No six equal bits survive stuffing.
        const CanBits s = can_stuff(raw);
        unsigned run = 0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            run = (i > 0 && s[i] == s[i - 1]) ? run + 1 : 1;
            ASSERT_LE(run, 5u);
        }
    }
}

// The layout worked out on the bits themselves.
CanFrameLayout bitwise_layout(const CanFrame& f) {
    const CanBits raw = can_unstuffed_bits(f);
    const CanBits arbitration(raw.begin(), raw.begin() + (f.extended ? 33 : 13));
    CanFrameLayout l;
    l.arbitration_end = static_cast<unsigned>(can_stuff(arbitration).size());
    l.crc_end = static_cast<unsigned>(can_stuff(raw).size());
    l.stuff_bits = l.crc_end - static_cast<unsigned>(raw.size());
    l.eof_end = l.crc_end + 10;
    l.total = l.eof_end + 3;
    return l;
}

// Frames that take as many stuff bits as their fixed bits allow: each identifier and data bit
// continues the run on the wire before it, so a stuff bit follows every four of them. The last
// byte (of data, or of the identifier) runs through all 256 values, which moves the CRC and the
// stuff bits inside it.
std::vector<CanFrame> worst_stuffing_frames() {
    std::vector<CanFrame> frames;
    for (const bool extended : {false, true}) {
        for (const bool remote : {false, true}) {
            for (std::uint8_t dlc = 0; dlc < 16; ++dlc) {
                CanFrame f = can_frame(0, extended, remote, dlc);
                // Free bits in wire order: (position among the CRC's input bits, setter).
                std::vector<std::pair<unsigned, std::function<void(bool)>>> free;
                const unsigned id_bits = extended ? 29 : 11;
                for (unsigned k = id_bits; k-- > 0;) {
                    const unsigned at = extended && k < 18 ? 14 + (17 - k) : 1 + (id_bits - 1 - k);
                    free.emplace_back(at, [&f, k](bool v) { f.id |= (v ? 1u : 0u) << k; });
                }
                const unsigned data_at = extended ? 39 : 19;
                for (unsigned b = 0; b < f.data_len(); ++b) {
                    for (unsigned j = 8; j-- > 0;) {
                        free.emplace_back(data_at + 8 * b + (7 - j), [&f, b, j](bool v) {
                            f.data[b] = static_cast<std::uint8_t>(f.data[b] | (v ? 1u : 0u) << j);
                        });
                    }
                }
                for (const auto& [at, set] : free) {
                    const CanBits bits = can_crc_input_bits(f);
                    set(can_stuff(CanBits(bits.begin(), bits.begin() + at)).back());
                }
                for (unsigned v = 0; v < 256; ++v) {
                    CanFrame g = f;
                    if (g.data_len() > 0) {
                        g.data[g.data_len() - 1] = static_cast<std::uint8_t>(v);
                    } else {
                        g.id = (g.id & ~0xFFu) | v;
                    }
                    frames.push_back(g);
                }
            }
        }
    }
    return frames;
}

TEST(CanBits, LayoutAndCrc_EqualTheBitByBitWork) {
    struct Set {
        const char* name;
        std::vector<CanFrame> frames;
    };
    std::vector<CanFrame> random;
    std::uint64_t x = 7;
    for (int i = 0; i < 20000; ++i) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        CanFrame f;
        f.extended = ((x >> 60) & 1) != 0;
        f.remote = ((x >> 61) & 3) == 0;
        f.dlc = static_cast<std::uint8_t>((x >> 54) & 31);  // 16-31 too: taken modulo 16
        f.id = static_cast<std::uint32_t>(x >> 22);         // bits above the identifier too
        const std::uint64_t bytes = x * 0x9E3779B97F4A7C15ull;
        for (unsigned b = 0; b < f.data_len(); ++b) {
            f.data[b] = static_cast<std::uint8_t>(bytes >> (8 * b));
        }
        random.push_back(f);
    }
    const Set sets[] = {
        {"random", random},
        {"long runs", sample_frames()},
        {"worst stuffing", worst_stuffing_frames()},
    };
    unsigned most_stuff[3] = {0, 0, 0};  // per set
    for (const Set& set : sets) {
        SCOPED_TRACE(set.name);
        for (const CanFrame& f : set.frames) {
            const CanFrameLayout fast = can_frame_layout(f);
            const CanFrameLayout bitwise = bitwise_layout(f);
            ASSERT_EQ(can_frame_crc15(f), can_crc15(can_crc_input_bits(f)))
                << std::hex << f.id << " dlc " << unsigned{f.dlc};
            ASSERT_EQ(fast.arbitration_end, bitwise.arbitration_end) << std::hex << f.id;
            ASSERT_EQ(fast.crc_end, bitwise.crc_end) << std::hex << f.id;
            ASSERT_EQ(fast.stuff_bits, bitwise.stuff_bits) << std::hex << f.id;
            ASSERT_EQ(fast.eof_end, bitwise.eof_end);
            ASSERT_EQ(fast.total, bitwise.total);
            unsigned& most = most_stuff[&set - sets];
            most = std::max(most, fast.stuff_bits);
        }
    }
    // The worst frames do stuff more than any other.
    EXPECT_GT(most_stuff[2], std::max(most_stuff[0], most_stuff[1]));
}

TEST(CanBits, ArbitrationKey_SmallerFieldWins) {
    struct Case {
        const char* why;
        CanFrame winner;
        CanFrame loser;
    };
    const Case cases[] = {
        {"lower identifier", can_frame(0x100, false, false, 0), can_frame(0x101, false, false, 8)},
        {"data beats remote", can_frame(0x100, false, false, 8), can_frame(0x100, false, true, 0)},
        {"standard beats extended with its base", can_frame(0x100, false, false, 0),
         can_frame(0x100 << 18, true, false, 0)},
        {"standard remote beats extended at IDE", can_frame(0x100, false, true, 0),
         can_frame(0x100 << 18 | 0x3FFFF, true, false, 0)},
        {"extended with lower base beats standard", can_frame(0x0FF << 18 | 0x3FFFF, true, true, 0),
         can_frame(0x100, false, false, 0)},
        {"extended: lower extension", can_frame(0x00000010, true, false, 0),
         can_frame(0x00000011, true, false, 0)},
        {"extended: data beats remote", can_frame(0x1234567, true, false, 0),
         can_frame(0x1234567, true, true, 0)},
    };
    for (const Case& c : cases) {
        EXPECT_LT(can_arbitration_key(c.winner), can_arbitration_key(c.loser)) << c.why;
    }
}

}  // namespace
}  // namespace nimbo
