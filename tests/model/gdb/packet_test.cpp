// The framing of the GDB remote protocol, byte by byte: what the reader makes of a stream from the
// debugger, and what a reply looks like on the wire.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/gdb/packet.h"

namespace nimbo::gdb {
namespace {

using Kind = PacketEvent::Kind;

// Feeds the bytes one at a time to a single reader and gathers the events. `feed` returns an event
// only at a byte that completes one, so a stream cut short gives fewer events, or none.
std::vector<PacketEvent> read_all(const std::string& bytes) {
    PacketReader r;
    std::vector<PacketEvent> out;
    for (char c : bytes) {
        if (auto e = r.feed(c)) {
            out.push_back(*e);
        }
    }
    return out;
}

TEST(PacketReader, Streams_GiveTheirEvents) {
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<PacketEvent> events;
    };
    // The two digits after `#` are the sum of the bytes between `$` and `#` modulo 256. For "m0,4"
    // that is 0x6D + 0x30 + 0x2C + 0x34 = 0xFD. An escape counts as sent: in "}]" both bytes go
    // into the sum.
    const std::vector<Case> cases = {
        {"a packet", "$g#67", {{Kind::kPacket, "g"}}},
        {"upper-case checksum digits", "$m0,4#FD", {{Kind::kPacket, "m0,4"}}},
        {"an empty packet", "$#00", {{Kind::kPacket, ""}}},
        {"a wrong checksum", "$g#68", {{Kind::kBadChecksum, ""}}},
        {"a checksum that is not hex", "$g#6z", {{Kind::kBadChecksum, ""}}},
        {"acks, an interrupt and noise between packets",
         "+-\x03xyz$?#3f",
         {{Kind::kAck, ""}, {Kind::kNack, ""}, {Kind::kInterrupt, ""}, {Kind::kPacket, "?"}}},
        {"0x03 inside a packet is data", "$\x03#03", {{Kind::kPacket, "\x03"}}},
        {"a `$` inside a packet starts it over", "$m0,$g#67", {{Kind::kPacket, "g"}}},
        {"escapes stay for the command to undo", "$X0,1:}]#f9", {{Kind::kPacket, "X0,1:}]"}}},
        {"an unfinished packet gives nothing", "$m0,4#f", {}},
    };
    for (const auto& c : cases) {
        const auto got = read_all(c.bytes);
        // Stops here on a different count, since the loop below indexes both lists by
        // `got.size()`.
        ASSERT_EQ(got.size(), c.events.size()) << c.what;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].kind, c.events[i].kind) << c.what;
            EXPECT_EQ(got[i].data, c.events[i].data) << c.what;
        }
    }
}

TEST(PacketReader, OverlongPacket_IsDroppedWholeAndTheNextOneIsRead) {
    std::string body(kMaxPacket + 1, 'a');
    // One byte over the limit, then exactly the limit, then a short packet. 'a' and 'b' need no
    // escape, so the body length is also the length on the wire.
    const auto events = read_all(frame(body) + frame(std::string(kMaxPacket, 'b')) + "$g#67");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, Kind::kOverlong);
    EXPECT_EQ(events[1].kind, Kind::kPacket);
    EXPECT_EQ(events[1].data.size(), kMaxPacket);
    EXPECT_EQ(events[2].data, "g");
}

TEST(Frame, EscapesWhatTheProtocolReservesAndReadsBack) {
    EXPECT_EQ(frame("OK"), "$OK#9a");
    // The length is given because the text holds a NUL, at which a plain literal would end.
    const std::string binary = std::string("a#b$c}d*e\0f", 11);
    const std::string wire = frame(binary);
    // The search starts at 1 to skip the opening `$`. The frame ends in `#` and two digits, hence
    // size - 3.
    EXPECT_EQ(wire.find_first_of("#$*", 1), wire.size() - 3) << "only the final # is bare";
    const auto events = read_all(wire);
    ASSERT_EQ(events.size(), 1u);
    const auto back = unescape(events[0].data);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(std::string(back->begin(), back->end()), binary);
    // An escape character at the end has no byte left to restore.
    EXPECT_FALSE(unescape("ab}").has_value());
}

TEST(Hex, ParsesOnlyWhatFits) {
    EXPECT_EQ(parse_hex("1f"), 0x1fu);
    EXPECT_EQ(parse_hex("FFFFFFFFFFFFFFFF"), ~0ull);
    // Sixteen digits fill 64 bits, so a seventeenth overflows.
    EXPECT_FALSE(parse_hex("10000000000000000").has_value());
    EXPECT_FALSE(parse_hex("").has_value());
    EXPECT_FALSE(parse_hex("-1").has_value());
    EXPECT_FALSE(parse_hex("0x10").has_value());
    EXPECT_FALSE(parse_hex_bytes("abc").has_value());
    EXPECT_FALSE(parse_hex_bytes("zz").has_value());
    EXPECT_EQ(to_hex_le(0x12345678, 4), "78563412");
}

}  // namespace
}  // namespace nimbo::gdb
