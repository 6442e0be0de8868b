// A live peer and a debugger together: a frame a socketcand client sent goes onto the bus again
// when the debugger goes back in time (the board replays from power-on), at the same simulated
// time, so the replayed past is the past; and the client is not sent the replayed frames again.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/board/can_half.h"
#include "sim/gdb/debug_board.h"
#include "sim/live/session.h"
#include "tests/support/firmware_image.h"
#include "tests/support/loopback.h"

namespace nimbo::live {
namespace {

std::string drain(int fd) {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

TEST(LiveReplay, PeersFrameReplayedAtItsTime_AndNotSentToPeersTwice) {
    ASSERT_TRUE(test_support::image_built(BRIDGE_IMAGE));
    LiveConfig config;
    config.socketcand = ListenAddress{"127.0.0.1", 0};
    config.speed = 1000;  // paced, but quick
    std::ostringstream announce;
    LiveSession live(config, false, announce);
    const std::string line = announce.str();
    const int port = std::stoi(line.substr(line.find("127.0.0.1:") + 10));

    const ElfImage image = ElfImage::load_file(BRIDGE_IMAGE);
    std::vector<std::vector<std::pair<std::uint32_t, SimTime>>> frames;  // per board built
    gdb::DebugBoard board(
        [&](bool new_history) {
            auto b = std::make_unique<Board>(image);
            CanHalf& can = b->add_part<CanHalf>();
            frames.emplace_back();
            auto* mine = &frames.back();
            can.can0_bus().add_frame_observer([mine](const CanBusFrame& f) {
                mine->push_back({f.frame.id, f.end});
            });
            live.attach(*b, can, new_history);
            return b;
        },
        5 * kSecond, [&](bool open) { live.set_live(open); });
    RunLoop& loop = live.loop();
    board.set_pacer({[&](SimTime now) { loop.start(now); },
                     [&](SimTime now, SimTime until) { return loop.limit(now, until); },
                     [&](SimTime now) { return loop.between(now); },
                     [&](SimTime now, SimTime until) { return live.inputs(now, until); }});

    const int client = test_support::connect_loopback(port, 1000);
    ASSERT_GE(client, 0);
    const std::string hello = "< open can0 >< rawmode >< send 123 2 AB CD >";
    ASSERT_EQ(::send(client, hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));
    const auto stopped = board.resume(gdb::ResumeKind::kContinue,
                                      [&] { return board.board().now() >= 1500 * kMillisecond; });
    ASSERT_EQ(stopped.kind, gdb::StopInfo::Kind::kInterrupt);
    const std::vector<std::pair<std::uint32_t, SimTime>> first = frames.back();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.front().first, 0x123u) << "the peer's frame went first";

    // One instruction back: a replay from power-on to there.
    board.resume(gdb::ResumeKind::kReverseStep, nullptr);
    ASSERT_EQ(frames.size(), 2u) << "no replay";
    EXPECT_EQ(frames.back(), first) << "the replay put other frames on the bus";

    // On past the furthest point: the peer hears the bridge's frames of second 1 once, and
    // those of second 2 as they come.
    board.resume(gdb::ResumeKind::kContinue,
                 [&] { return board.board().now() >= 2100 * kMillisecond; });
    loop.drain();
    const std::string got = drain(client);
    EXPECT_EQ(count(got, "< frame 0A0 1.000"), 1u) << got;
    EXPECT_EQ(count(got, "< frame 0A0 2.000"), 1u) << got;
    EXPECT_EQ(count(got, "< frame 123 "), 0u) << "its own frame came back";
    ::close(client);
}

}  // namespace
}  // namespace nimbo::live
