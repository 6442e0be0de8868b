// A live peer and a debugger together: a frame a socketcand client sent goes onto the bus again
// when the debugger goes back in time (the board replays from power-on), at the same simulated
// time, so the replayed past is the past; and the client is not sent the replayed frames again.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/board/can_half.h"
#include "sim/gdb/timeline_target.h"
#include "sim/live/session.h"
#include "sim/run/timeline.h"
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

// Every board with its CAN half attached to the live session, and the frames on CAN0's bus with
// their end times, one list per board built.
class ObservedBuilder final : public run::Builder {
  public:
    using Frames = std::vector<std::pair<std::uint32_t, SimTime>>;
    ObservedBuilder(const ElfImage& image, LiveSession& live) : image_(image), live_(live) {}
    std::unique_ptr<Board> build(bool) override {
        auto b = std::make_unique<Board>(image_);
        CanHalf& can = b->add_part<CanHalf>();
        frames.emplace_back();
        auto* mine = &frames.back();
        can.can0_bus().add_frame_observer([mine](const CanBusFrame& f) {
            mine->push_back({f.frame.id, f.end});
        });
        live_.attach(*b, can);
        return b;
    }
    std::deque<Frames> frames;  // a board's observer keeps its list where it is

  private:
    const ElfImage& image_;
    LiveSession& live_;
};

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
    ObservedBuilder builder(image, live);
    run::Timeline timeline(builder, 5 * kSecond);
    timeline.add(live);
    gdb::TimelineTarget board(timeline);
    const auto& frames = builder.frames;
    RunLoop& loop = live.loop();

    const int client = test_support::connect_loopback(port, 1000);
    ASSERT_GE(client, 0);
    const std::string hello = "< open can0 >< rawmode >< send 123 2 AB CD >";
    ASSERT_EQ(::send(client, hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));
    const auto stopped = board.resume(
        gdb::ResumeKind::kContinue, [&] { return timeline.board().now() >= 1500 * kMillisecond; });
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
                 [&] { return timeline.board().now() >= 2100 * kMillisecond; });
    loop.drain();
    const std::string got = drain(client);
    EXPECT_EQ(count(got, "< frame 0A0 1.000"), 1u) << got;
    EXPECT_EQ(count(got, "< frame 0A0 2.000"), 1u) << got;
    EXPECT_EQ(count(got, "< frame 123 "), 0u) << "its own frame came back";
    ::close(client);
}

}  // namespace
}  // namespace nimbo::live
