/*
 * Drives a socketcand session with text messages in angle brackets, cut into pieces as reads from
 * a socket might deliver them, and checks the replies, the frames handed to the host and whether
 * the conversation goes on. The session keeps its state between pieces: a partial message waits
 * for its end, and a bus must be open before a mode or a send is accepted. Bus frames going to the
 * client are formatted by a static function, which is tested separately without a session.
 */
#include "sim/live/socketcand_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/model/live/frame_recorder.h"
#include "tests/support/can_frames.h"

namespace nimbo::live {
namespace {

using test_support::can_frame;
using test_support::data_frame;

// The server side: buses can0 and can1 exist; the transmit queue takes `room` frames.
struct FakeHost : SocketcandSession::Host, FrameRecorder {
    std::vector<std::string> opened;
    bool open(const std::string& channel) override {
        opened.push_back(channel);
        return channel == "can0" || channel == "can1";
    }
    // A false return here becomes the "transmit queue full" error reply.
    bool send(const CanFrame& frame) override { return take(frame); }
};

// One conversation. `stays` is the result of the last `feed`, where false means the conversation
// is over; the defaults suit rows that go on and send nothing.
struct Case {
    const char* name;
    std::vector<std::string> input;  // fed one piece after another
    std::vector<std::string> replies;
    bool stays = true;
    std::vector<CanFrame> frames = {};
};

const std::string kOpen = "< open can0 >";

TEST(SocketcandSession, Conversations_RepliesFramesAndDisconnects) {
    // Identifiers and data are hex, and a data byte may have one digit: "< send 123 3 1 a FF >"
    // carries 01 0A FF. The digits written, not the value, choose the format: "00000005" is
    // extended identifier 5, while "1" is standard identifier 1. An accepted send has no reply, so
    // those rows show only the replies to the other messages. In the row with stray text, " again"
    // continues the stretch already reported, and the echo ends it, so the later "x" is reported
    // anew.
    const Case cases[] = {
        {"python-can's handshake", {"< open can0 >", "< rawmode >"}, {"< ok >", "< ok >"}},
        {"other modes",
         {"< open can1 >< bcmmode >< controlmode >< isotpmode >"},
         {"< ok >", "< ok >", "< ok >", "< ok >"}},
        {"unknown bus ends the conversation",
         {"< open vcan7 >"},
         {"< error could not open bus >"},
         false},
        {"echo in every state", {"< echo >", kOpen, "<echo>"}, {"< echo >", "< ok >", "< echo >"}},
        {"standard and extended frames, python-can's spelling",
         {kOpen, "< rawmode >", "< send 123 3 1 a FF >", "< send 1ABCDEF0 0  >",
          "< send 00000005 1 7 >"},
         {"< ok >", "< ok >"},
         true,
         {data_frame(0x123, {0x01, 0x0A, 0xFF}), data_frame(0x1ABCDEF0, {}, true),
          data_frame(5, {7}, true)}},
        {"send in BCM mode", {kOpen, "< send 7FF 0 >"}, {"< ok >"}, true, {data_frame(0x7FF, {})}},
        {"a message split over reads",
         {"< op", "en can0 ", ">", "<  send   1 1 ", "42 >"},
         {"< ok >"},
         true,
         {data_frame(1, {0x42})}},
        {"send before open", {"< send 123 0 >"}, {"< error no bus open >"}},
        {"mode before open", {"< rawmode >"}, {"< error no bus open >"}},
        {"open twice", {kOpen, kOpen}, {"< ok >", "< error a bus is open already >"}},
        {"unknown command",
         {kOpen, "< frobnicate >", "< >"},
         {"< ok >", "< error unknown command >", "< error unknown command >"}},
        {"identifiers out of range",
         {kOpen, "< send 800 0 >", "< send 20000000 0 >", "< send 123456789 0 >", "< send 12G 0 >"},
         {"< ok >", "< error standard identifier above 7FF >",
          "< error extended identifier above 1FFFFFFF >", "< error bad identifier >",
          "< error bad identifier >"}},
        {"lengths and data out of range",
         {kOpen, "< send 123 9 1 2 3 4 5 6 7 8 9 >", "< send 123 2 1 >", "< send 123 1 100 >",
          "< send 123 1 x >", "< send 123 >"},
         {"< ok >", "< error bad length (0 to 8) >",
          "< error the number of data bytes differs from the length >", "< error bad data byte >",
          "< error bad data byte >", "< error send needs an identifier and a length >"}},
        {"text outside a message, answered once per stretch, then served",
         {"hello there", " again", "< echo > x"},
         {"< error text outside a message >", "< echo >", "< error text outside a message >"}},
        {"a message longer than the limit ends the conversation",
         {kOpen, "<" + std::string(300, 'a')},
         {"< ok >", "< error message too long >"},
         false},
    };
    for (const Case& c : cases) {
        FakeHost host;
        SocketcandSession s(host);
        // `feed` appends, so this holds the replies to all pieces in order.
        std::vector<std::string> replies;
        bool stays = true;
        for (const std::string& piece : c.input) {
            stays = s.feed(piece, replies);
            // Nothing more is fed once the session has ended the conversation.
            if (!stays) {
                break;
            }
        }
        EXPECT_EQ(replies, c.replies) << c.name;
        EXPECT_EQ(stays, c.stays) << c.name;
        EXPECT_EQ(host.sent, c.frames) << c.name;
    }
}

TEST(SocketcandSession, FullTransmitQueue_IsAnErrorReply) {
    FakeHost host;
    // The first send takes the only place and is not answered; the second is refused, yet `feed`
    // still returns true because a full queue does not end the conversation.
    host.room = 1;
    SocketcandSession s(host);
    std::vector<std::string> replies;
    EXPECT_TRUE(s.feed("< open can0 >< send 1 0 >< send 2 0 >", replies));
    EXPECT_EQ(replies, (std::vector<std::string>{"< ok >", "< error transmit queue full >"}));
    EXPECT_EQ(host.sent.size(), 1u);
}

TEST(SocketcandSession, FrameMessage_AsTheReferenceServerWritesIt) {
    struct FrameCase {
        CanFrame frame;
        SimTime end;
        // Empty for a frame that is not passed to the client.
        std::optional<std::string> message;
    };
    // The time is cut to microseconds, not rounded: the extra 999 leaves .000327. Identifiers are
    // padded to three digits, or eight if extended, so the client can tell 0x5 extended from 0x5
    // standard. A length code of 12 still gives eight data bytes.
    const FrameCase cases[] = {
        {data_frame(0xA0, {0x4E, 0x61, 0x74}), 1 * kSecond + 327 * kMicrosecond + 999,
         "< frame 0A0 1.000327 4E6174 >"},
        {data_frame(0x1ABCDEF0, {0x01}, true), 12 * kSecond, "< frame 1ABCDEF0 12.000000 01 >"},
        {data_frame(0x5, {}, true), 0, "< frame 00000005 0.000000  >"},
        // python-can splits on blanks and needs the empty data field: two blanks before '>'.
        {data_frame(0x123, {}), 5 * kMillisecond, "< frame 123 0.005000  >"},
        {can_frame(0x123, false, false, 12, {1, 2, 3, 4, 5, 6, 7, 8}), kSecond,
         "< frame 123 1.000000 0102030405060708 >"},
        {can_frame(0x123, false, true, 3), kSecond, std::nullopt},  // remote: not forwarded
    };
    for (const FrameCase& c : cases) {
        // The time in the message is the third member, the end of the frame.
        const CanBusFrame f{c.frame, 0, c.end, 0};
        EXPECT_EQ(SocketcandSession::frame_message(f), c.message) << c.message.value_or("remote");
    }
}

}  // namespace
}  // namespace nimbo::live
