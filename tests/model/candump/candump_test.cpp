#include "sim/formats/candump.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/core/errors.h"
#include "tests/support/can_frames.h"
#include "tests/support/can_test_bus.h"
#include "tests/support/scripted_frames.h"

namespace nimbo {
namespace {

using test_support::can_frame;

const std::vector<std::uint8_t> kNative = {0x4E, 0x61, 0x74, 0x69, 0x76, 0x65};
// Eight different bytes, so that a dropped or swapped byte shows up in a comparison.
const std::vector<std::uint8_t> k1To8 = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

TEST(CandumpRead, GoodLines_Parsed) {
    struct Case {
        const char* line;
        std::uint64_t time_us;
        const char* interface;
        CanFrame frame;
        // 0 when the line ends without a direction letter.
        char direction;
    };
    // The number of hex digits, not the value, picks the identifier format: 123 is a standard
    // frame, 00000123 an extended one with the same number. A suffix after eight bytes changes
    // only the length code, so _E gives dlc 14 with eight bytes of data. Decimals are a fraction
    // of a second: (0.5) is 500'000 us, not 5.
    const Case cases[] = {
        {"(0001.000125) can0 0A0#4E6174697665", 1'000'125, "can0",
         can_frame(0x0A0, false, false, 6, kNative), 0},
        {"(1700000000.123456) vcan1 1F334455#11 R", 1'700'000'000'123'456, "vcan1",
         can_frame(0x1F334455, true, false, 1, {0x11}), 'R'},
        {"(0.5) can0 123#", 500'000, "can0", can_frame(0x123, false, false, 0), 0},
        {"(0.000001) can0 00000123#", 1, "can0", can_frame(0x123, true, false, 0), 0},
        {"(0.000001) can0 123#R", 1, "can0", can_frame(0x123, false, true, 0), 0},
        {"(0.000001) can0 123#R3 T", 1, "can0", can_frame(0x123, false, true, 3), 'T'},
        {"(0.000001) can0 123#R8_F", 1, "can0", can_frame(0x123, false, true, 15), 0},
        {"(0.000001) can0 123#1122334455667788_E", 1, "can0",
         can_frame(0x123, false, false, 14, k1To8), 0},
        {"(0.000001) can0 123#11.22.33", 1, "can0",
         can_frame(0x123, false, false, 3, {0x11, 0x22, 0x33}), 0},
        {"(0.000001) can0 7ff#deadbeef", 1, "can0",
         can_frame(0x7FF, false, false, 4, {0xDE, 0xAD, 0xBE, 0xEF}), 0},
        {"\t(2.000000)   can0\t123#00 T \r", 2'000'000, "can0",
         can_frame(0x123, false, false, 1, {0}), 'T'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The file name serves only error messages, while line number 4 must come back in the
        // record, as checked below.
        const std::optional<CandumpRecord> r = parse_candump_line(c.line, "f.log", 4);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->time_us, c.time_us);
        EXPECT_EQ(r->interface, c.interface);
        EXPECT_EQ(r->frame, c.frame);
        EXPECT_EQ(r->direction, c.direction);
        EXPECT_EQ(r->line, 4u);
    }
    // A blank line is no error: it gives an empty optional, which a caller must check before using
    // the record.
    EXPECT_FALSE(parse_candump_line("", "f.log", 1).has_value());
    EXPECT_FALSE(parse_candump_line("  \t\r", "f.log", 1).has_value());
}

TEST(CandumpRead, BadLines_InputErrorNamesFileLineAndProblem) {
    struct Case {
        const char* line;
        const char* message;  // after "f.log:3: "
    };
    // Each message quotes the piece that failed, so the order of the checks is visible here. 800
    // has a valid digit count but exceeds 11 bits. 20000080 has bit 29 set, the error frame flag,
    // and gets its own message; C0000000 has that bit clear and is simply too large. "# a comment"
    // splits into three fields and fails at the timestamp, whereas "#comment" is one field and
    // fails at the field count.
    const Case cases[] = {
        // identifier
        {"(1.0) can0 XYZ#00", "bad identifier 'XYZ'"},
        {"(1.0) can0 1234#00", "bad identifier '1234'"},
        {"(1.0) can0 #00", "bad identifier ''"},
        {"(1.0) can0 800#00", "identifier '800' above 7FF"},
        {"(1.0) can0 C0000000#00", "identifier 'C0000000' above 1FFFFFFF"},
        {"(1.0) can0 20000080#0000000000000000",
         "error frame '20000080#0000000000000000' is not supported"},
        {"(1.0) can0 123##1DEAD", "CAN FD frame '123##1DEAD' is not supported"},
        {"(1.0) can0 123", "bad frame '123' (expected 'ID#DATA')"},
        // data
        {"(1.0) can0 123#ABC", "bad data 'ABC' (expected hex byte pairs)"},
        {"(1.0) can0 123#GG", "bad data 'GG' (expected hex byte pairs)"},
        {"(1.0) can0 123#11..22", "bad data '11..22' (expected hex byte pairs)"},
        {"(1.0) can0 123#.11", "bad data '.11' (expected hex byte pairs)"},
        {"(1.0) can0 123#112233445566778899", "more than 8 data bytes in '112233445566778899'"},
        {"(1.0) can0 123#1122_E", "bad length code '_E' (only after 8 data bytes)"},
        {"(1.0) can0 123#1122334455667788_7", "bad length code '_7' (expected '_9' to '_F')"},
        {"(1.0) can0 123#1122334455667788_", "bad length code '_' (expected '_9' to '_F')"},
        {"(1.0) can0 123#R9", "bad remote frame length '9' (expected 0-8)"},
        {"(1.0) can0 123#R3_9", "bad remote frame length '3_9' (a length code above 8 follows R8)"},
        // timestamp and fields
        {"0.000001 can0 123#", "bad timestamp '0.000001' (expected '(seconds.microseconds)')"},
        {"(abc.def) can0 123#", "bad timestamp '(abc.def)' (expected '(seconds.microseconds)')"},
        {"(12) can0 123#", "bad timestamp '(12)' (expected '(seconds.microseconds)')"},
        {"(1.1234567) can0 123#",
         "timestamp '(1.1234567)' out of range (at most 12 digits of seconds and 6 decimals)"},
        {"(1.0) can0", "expected '(seconds) interface frame', found '(1.0) can0'"},
        {"# a comment", "bad timestamp '#' (expected '(seconds.microseconds)')"},
        {"#comment", "expected '(seconds) interface frame', found '#comment'"},
        {"(1.0) can0 123# X", "bad direction 'X' (expected R or T)"},
        {"(1.0) can0 123# R extra", "unexpected 'extra' after the frame"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        try {
            parse_candump_line(c.line, "f.log", 3);
            // Records the failure without leaving the loop, so one accepted line does not hide the
            // results of the cases after it.
            ADD_FAILURE() << "accepted";
        } catch (const InputError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("f.log:3: ") + c.message);
        }
    }
}

TEST(CandumpRead, Stream_SkipsBlankLines_CountsThemForLineNumbers) {
    std::istringstream in(
        "(0.000001) can0 100#01\n"
        "\n"
        "(0.000002) can0 101#02\r\n"
        "   \n"
        "(0.000003) can0 102#03\n"
        "\n"
        "(0.000004) can0 XYZ#04\n");
    try {
        read_candump(in, "frames.log");
        ADD_FAILURE() << "bad line accepted";
    } catch (const InputError& e) {
        EXPECT_STREQ(e.what(), "frames.log:7: bad identifier 'XYZ'");
    }
    std::istringstream good("(0.000001) can0 100#01\n\n(0.000002) can0 101#02");
    const std::vector<CandumpRecord> records = read_candump(good, "frames.log");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].line, 3u);
    EXPECT_EQ(records[1].frame.id, 0x101u);
}

TEST(CandumpRead, MissingFile_InputErrorNamesIt) {
    const std::string path = "/nonexistent-dir/frames.log";
    try {
        read_candump_file(path);
        ADD_FAILURE() << "no error";
    } catch (const InputError& e) {
        // The text in brackets is the system's own for a missing file, so the error code must be
        // read before another call can change it.
        EXPECT_EQ(std::string(e.what()),
                  path + ": cannot open the candump log (No such file or directory)");
    }
}

TEST(CandumpWrite, Lines_InCandumpFormat) {
    struct Case {
        SimTime time;
        CanFrame frame;
        CandumpLongDlc long_dlc;
        const char* line;
    };
    using L = CandumpLongDlc;
    // Seconds are padded to ten digits, and identifiers to three or eight, which is what lets a
    // reader tell extended 00000005 from standard 005. A length code above 8 shows only with
    // kSuffix: code 12 with eight bytes is written as _C, and a remote frame with code 9 as R8_9.
    // With kPlain the same remote frame becomes R8.
    const Case cases[] = {
        {kSecond + 125 * kMicrosecond, can_frame(0x0A0, false, false, 6, kNative), L::kPlain,
         "(0000000001.000125) can0 0A0#4E6174697665"},
        {0, can_frame(0x1F334455, true, false, 1, {0x11}), L::kPlain,
         "(0000000000.000000) can0 1F334455#11"},
        {0, can_frame(0x5, true, false, 0), L::kPlain, "(0000000000.000000) can0 00000005#"},
        {0, can_frame(0x123, false, true, 0), L::kPlain, "(0000000000.000000) can0 123#R"},
        {0, can_frame(0x123, false, true, 3), L::kPlain, "(0000000000.000000) can0 123#R3"},
        {0, can_frame(0x123, false, false, 12, k1To8), L::kPlain,
         "(0000000000.000000) can0 123#1122334455667788"},
        {0, can_frame(0x123, false, false, 12, k1To8), L::kSuffix,
         "(0000000000.000000) can0 123#1122334455667788_C"},
        {0, can_frame(0x123, false, true, 9), L::kPlain, "(0000000000.000000) can0 123#R8"},
        {0, can_frame(0x123, false, true, 9), L::kSuffix, "(0000000000.000000) can0 123#R8_9"},
        // Cut down to the microsecond, never rounded up.
        {2 * kMicrosecond - 1, can_frame(0x1, false, false, 0), L::kPlain,
         "(0000000000.000001) can0 001#"},
        {3600 * kSecond, can_frame(0x1, false, false, 0), L::kPlain,
         "(0000003600.000000) can0 001#"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_candump_line(c.time, "can0", c.frame, c.long_dlc), c.line);
    }
}

// All 16 length codes in four kinds: standard and extended, data and remote, 64 frames in total.
// Data frames take identifiers down from the top of their range, remote frames up from 0, so
// extended remote frames come back as extended only if their leading zeros are written.
std::vector<CanFrame> every_kind() {
    std::vector<CanFrame> frames;
    for (std::uint8_t dlc = 0; dlc < 16; ++dlc) {
        frames.push_back(can_frame(0x7FF - dlc, false, false, dlc, k1To8));
        frames.push_back(can_frame(0x1FFFFFFF - dlc, true, false, dlc, k1To8));
        frames.push_back(can_frame(dlc, false, true, dlc));
        frames.push_back(can_frame(dlc, true, true, dlc));
    }
    return frames;
}

TEST(CandumpWrite, WrittenThenRead_SameFrames_LongLengthCodeKeptOnlyWithSuffix) {
    for (CandumpLongDlc mode : {CandumpLongDlc::kPlain, CandumpLongDlc::kSuffix}) {
        std::ostringstream out;
        CandumpWriter writer(out, "vcan0", mode);
        const std::vector<CanFrame> frames = every_kind();
        for (std::size_t i = 0; i < frames.size(); ++i) {
            // Frame 1 lies at 1234.567891 us, so the writer has to cut a fraction off and the
            // reader must see 1234.
            writer.write(frames[i], i * 1'234'567'891ull);  // not whole microseconds
        }
        EXPECT_EQ(writer.lines(), frames.size());
        std::istringstream in(out.str());
        const std::vector<CandumpRecord> back = read_candump(in, "written.log");
        ASSERT_EQ(back.size(), frames.size());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE(i);
            CanFrame want = frames[i];
            // Plain text has no place for a code above 8. Such a frame is written with eight data
            // bytes or as R8, and both read back as length 8.
            if (mode == CandumpLongDlc::kPlain && want.dlc > 8) {
                want.dlc = 8;
            }
            EXPECT_EQ(back[i].frame, want);
            // Integer division drops the fraction just as the writer does; rounding on either side
            // would break the match.
            EXPECT_EQ(back[i].time_us, i * 1'234'567'891ull / kMicrosecond);
            EXPECT_EQ(back[i].interface, "vcan0");
        }
    }
}

TEST(CandumpWrite, AsBusObserver_OneLinePerCompletedFrameAtItsEnd) {
    test_support::CanTestBus net;
    auto& a = net.add<CanExternalNode>(500'000);
    net.add<CanExternalNode>(500'000);
    std::ostringstream out;
    CandumpWriter writer(out);
    net.bus.add_frame_observer([&](const CanBusFrame& f) { writer.write(f); });
    const auto feed =
        test_support::feed(net.queue, a, {{kSecond, can_frame(0x0A0, false, false, 6, kNative)}});
    net.run_until(2 * kSecond);
    // 96 bits at 500 kbit/s, 93 of them to the end of end of frame: 186 us.
    EXPECT_EQ(out.str(), "(0000000001.000186) can0 0A0#4E6174697665\n");
}

// The interface is one of the fields separated by blanks. An empty name or one with a space would
// shift the fields after it, and the parser could not read the line back.
TEST(CandumpWrite, BadInterfaceName_Refused) {
    std::ostringstream out;
    EXPECT_THROW(CandumpWriter(out, ""), std::invalid_argument);
    EXPECT_THROW(CandumpWriter(out, "can 0"), std::invalid_argument);
}

// The first timestamp in the log is mapped to the origin, and later frames keep their distance
// from it. With an origin of 10 ms, the frame logged 500 us after the first goes out at 10.5 ms
// and the one a full second after it at 1010 ms.
TEST(CandumpReplay, FramesSentAtOriginPlusTheirOffset_BackwardsTimeRefused) {
    test_support::CanTestBus net;
    auto& player = net.add<CanExternalNode>(500'000);
    net.add<CanExternalNode>(500'000);
    std::vector<std::pair<std::uint32_t, SimTime>> starts;
    net.bus.add_frame_observer([&](const CanBusFrame& f) {
        // Takes the start of the frame, since a replay promises when sending begins; the end would
        // include the transmission time.
        starts.push_back({f.frame.id, f.start});
    });
    // The feed owns the replay, and the replay owns its stream, so nothing else has to be kept
    // alive. The callback chooses the sending node for a frame; here it is the same one for the
    // whole log.
    FrameFeed feed(net.queue,
                   std::make_unique<CandumpReplay>(
                       std::make_unique<std::istringstream>("(1700000000.000000) can0 100#01\n"
                                                            "(1700000000.000500) can0 101#02\n"
                                                            "(1700000000.000500) can0 102#03\n"
                                                            "(1700000001.000000) can0 103#04\n"),
                       "replay.log", 10 * kMillisecond),
                   [&](const TimedFrame&) -> CanExternalNode& { return player; });
    net.run_until(2 * kSecond);
    ASSERT_EQ(starts.size(), 4u);
    EXPECT_EQ(starts[0], (std::pair<std::uint32_t, SimTime>{0x100, 10 * kMillisecond}));
    EXPECT_EQ(starts[1], (std::pair<std::uint32_t, SimTime>{0x101, 10500 * kMicrosecond}));
    EXPECT_EQ(starts[2].first, 0x102u);  // queued behind 0x101, sent right after it
    EXPECT_GT(starts[2].second, starts[1].second);
    EXPECT_EQ(starts[3], (std::pair<std::uint32_t, SimTime>{0x103, 1010 * kMillisecond}));

    // The time goes back by a single microsecond, while equal times were accepted in the log
    // above. The blank line makes the reported line number 3 instead of 2.
    std::istringstream backwards("(5.000000) can0 100#\n\n(4.999999) can0 101#\n");
    CandumpReplay bad(backwards, "back.log", 0);
    ASSERT_TRUE(bad.next());
    try {
        bad.next();
        ADD_FAILURE() << "backwards time accepted";
    } catch (const InputError& e) {
        EXPECT_STREQ(e.what(), "back.log:3: timestamp earlier than the frame before");
    }
}

// A replay reads its log line by line as its frames are asked for, never ahead: a log of any
// length costs one line of memory.
TEST(CandumpReplay, ReadsALineOnlyWhenItsFrameIsAskedFor) {
    const std::string first = "(10.000000) can0 100#01\n";
    const std::string blank_and_second = "\n(10.250000) can1 1ABCDE01#R2\n";
    // The bad line is in the stream from the start, yet the first two calls succeed, and only the
    // third, which reaches it, throws.
    std::istringstream in(first + blank_and_second + "(10.5) can0 not a frame\n");
    CandumpReplay replay(in, "gen", kSecond);
    const auto a = replay.next();
    ASSERT_TRUE(a);
    // The stream position shows how far the replay has read: exactly past the first newline, with
    // the rest untouched.
    EXPECT_EQ(in.tellg(), static_cast<std::streamoff>(first.size()));
    EXPECT_EQ(a->at, kSecond);
    EXPECT_EQ(a->interface, "can0");
    EXPECT_EQ(a->origin, "gen:1");
    const auto b = replay.next();
    ASSERT_TRUE(b);
    // One call consumed two lines, as the blank one has no frame to return. The time is the origin
    // of 1 s plus 10.25 - 10 s, which is 1250 ms.
    EXPECT_EQ(in.tellg(), static_cast<std::streamoff>(first.size() + blank_and_second.size()));
    EXPECT_EQ(b->at, 1250 * kMillisecond);
    EXPECT_EQ(b->interface, "can1");
    EXPECT_EQ(b->origin, "gen:3");
    EXPECT_EQ(b->frame, can_frame(0x1ABCDE01, true, true, 2));
    EXPECT_THROW(replay.next(), InputError);
}

}  // namespace
}  // namespace nimbo
