#include "sim/live/slcan_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/model/live/frame_recorder.h"
#include "tests/support/can_frames.h"

namespace nimbo::live {
namespace {

using test_support::can_frame;
using test_support::data_frame;

// `take` refuses once `room` frames are stored, and that refusal is what the session sees as a
// full transmit queue.
struct FakeHost : SlcanSession::Host, FrameRecorder {
    bool send(const CanFrame& frame) override { return take(frame); }
};

struct Case {
    const char* name;
    std::string input;
    std::string replies;
    std::vector<CanFrame> frames = {};
};

TEST(SlcanSession, Commands_RepliesAndFrames) {
    const Case cases[] = {
        {"python-can's start-up and shut-down", "C\rS6\rO\rC\r", "\a\r\r\r"},
        {"version, serial number, status", "V\rN\rS6\rO\rF\r", "V0101\rNNIMB\r\r\rF00\r"},
        {"frames of every kind",
         "S6\rO\rt1230\rt7FF3AABBCC\rT1ABCDEF081122334455667788\rr1238\rR000000010\r",
         "\r\rz\rz\rZ\rz\rZ\r",
         {data_frame(0x123, {}), data_frame(0x7FF, {0xAA, 0xBB, 0xCC}),
          data_frame(0x1ABCDEF0, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, true),
          can_frame(0x123, false, true, 8), can_frame(1, true, true, 0)}},
        {"lower-case hex", "S6\rO\rt7ff1ab\r", "\r\rz\r", {data_frame(0x7FF, {0xAB})}},
        {"LF ends a line too, empty lines are ignored",
         "\r\r\rS6\nO\n\nt0011FF\n",
         "\r\rz\r",
         {data_frame(1, {0xFF})}},
        {"frames while closed or listen-only", "t1230\rS6\rL\rt1230\rF\r", "\a\r\r\aF00\r"},
        {"bad frames",
         "S6\rO\rt8000\rT200000000\rt1239\rt12321\rt1231ABC\rt12\rt1231GG\rT123\rr12381\r",
         "\r\r\a\a\a\a\a\a\a\a\a"},
        {"bit rates: only 500 kbit/s, only while closed", "S4\rS6\rO\rS6\rs011C\r", "\a\r\r\a\a"},
        // python-can's bitrate=250000 sends C, S5, O: the channel must not open at 500 kbit/s.
        {"no open before the buses' rate is set", "O\rL\rF\r", "\a\a\a"},
        {"a refused rate forgets the one set before", "S6\rS5\rO\rS6\rs011C\rL\rS6\rL\r",
         "\r\a\a\r\a\a\r\r"},
        {"the rate stays set across close and open",
         "S6\rO\rC\rO\rt0010\r",
         "\r\r\r\rz\r",
         {data_frame(1, {})}},
        {"timestamps only while closed", "Z1\rS6\rO\rZ0\rZ2\r", "\r\r\r\a\a"},
        {"open twice, close twice, unknown, arguments", "S6\rO\rO\rC\rC\rX\rVx\rOx\r",
         "\r\r\a\r\a\a\a\a"},
        {"a line longer than the limit is one error",
         "S6\rO\rt123" + std::string(100, '1') + "\rF\r", "\r\r\aF00\r"},
    };
    for (const Case& c : cases) {
        FakeHost host;
        SlcanSession s(host);
        std::string replies;
        s.feed(c.input, replies);
        EXPECT_EQ(replies, c.replies) << c.name;
        EXPECT_EQ(host.sent, c.frames) << c.name;
    }
}

TEST(SlcanSession, FullTransmitQueue_IsAnErrorAndFlagsTheOverrun) {
    FakeHost host;
    host.room = 0;
    SlcanSession s(host);
    std::string replies;
    s.feed("S6\rO\rt1230\rF\rF\r", replies);
    EXPECT_EQ(replies, "\r\r\aF08\rF00\r") << "F reports the drop once";
}

TEST(SlcanSession, FrameLine_WithAndWithoutTimestamps) {
    FakeHost host;
    SlcanSession s(host);
    // The third member is the time that `frame_line` stamps.
    const CanBusFrame native{data_frame(0xA0, {0x4E, 0x61}), 0, 61 * kSecond + 5 * kMillisecond, 0};
    const CanBusFrame ext{can_frame(0x1ABCDEF0, true, false, 10, {1, 2, 3, 4, 5, 6, 7, 8}), 0,
                          kSecond, 0};
    const CanBusFrame remote{can_frame(0x12, false, true, 4), 0, kSecond, 0};
    EXPECT_EQ(s.frame_line(native), "t0A024E61\r");
    EXPECT_EQ(s.frame_line(ext), "T1ABCDEF080102030405060708\r") << "length code 10 as 8";
    EXPECT_EQ(s.frame_line(remote), "r0124\r");
    // Timestamps go on only now, so the same frame gains four hex digits: 1005 is 0x03ED.
    std::string replies;
    s.feed("Z1\r", replies);
    EXPECT_EQ(s.frame_line(native), "t0A024E6103ED\r") << "61.005 s is 1005 ms modulo 60000";
}

}  // namespace
}  // namespace nimbo::live
