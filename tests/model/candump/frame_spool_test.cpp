#include "sim/formats/frame_spool.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "sim/core/errors.h"
#include "sim/formats/candump.h"

namespace nimbo {
namespace {

// A log of `lines` frames of every shape: standard and extended, remote, long length codes.
std::string log_of(int lines) {
    std::ostringstream log;
    for (int i = 0; i < lines; ++i) {
        log << "(" << 100 + i / 1000 << "." << std::setw(6) << std::setfill('0')
            << (i % 1000) * 1000 << ") can" << i % 2 << " ";
        if (i % 3 == 0) {
            log << "1ABCDE" << i % 10 << i % 7 << "#R" << i % 9 << "\n";
        } else {
            log << std::hex << std::setw(3) << (i * 37) % 0x800 << std::dec << "#";
            for (int b = 0; b < i % 9; ++b) {
                log << "A" << b;
            }
            log << (i % 9 == 8 && i % 5 == 0 ? "_9" : "") << "\n";
        }
    }
    return log.str();
}

std::vector<TimedFrame> drain(TimedFrameSource& source) {
    std::vector<TimedFrame> frames;
    while (auto f = source.next()) {
        frames.push_back(std::move(*f));
    }
    return frames;
}

void expect_same(const std::vector<TimedFrame>& a, const std::vector<TimedFrame>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].at, b[i].at) << i;
        EXPECT_EQ(a[i].interface, b[i].interface) << i;
        EXPECT_EQ(a[i].frame, b[i].frame) << i;
        EXPECT_EQ(a[i].origin, b[i].origin) << i;
    }
}

// Each replay of the spool (records well past one read buffer) gives the log's frames as the log
// itself does, from the first, however many replays run side by side.
TEST(FrameSpool, EveryReplayGivesTheLogsFramesFromTheFirst) {
    const std::string log = log_of(6000);
    std::istringstream in(log);
    CandumpReplay replay(in, "a-log-with-a-name-longer-than-short-strings.log", kSecond);
    FrameSpool::Recorder recorder(replay);
    const std::vector<TimedFrame> handed_out = drain(recorder);
    const auto spool = recorder.finish();
    ASSERT_NE(spool, nullptr);
    EXPECT_EQ(spool->frames(), 6000u);

    std::istringstream again(log);
    CandumpReplay direct(again, "a-log-with-a-name-longer-than-short-strings.log", kSecond);
    const std::vector<TimedFrame> expected = drain(direct);
    expect_same(handed_out, expected);

    const auto first = FrameSpool::replay(spool);
    const auto second = FrameSpool::replay(spool);
    ASSERT_TRUE(first->next());  // one ahead: the readers keep their own places
    std::vector<TimedFrame> from_second = drain(*second);
    expect_same(from_second, expected);
    std::vector<TimedFrame> from_first = drain(*first);
    from_first.insert(from_first.begin(), expected.front());
    expect_same(from_first, expected);
}

// Bad input met while recording passes through, as it would from the log.
TEST(FrameSpool, BadInputPassesThrough) {
    std::istringstream in("(1.0) can0 100#01\n(0.5) can0 100#02\n");
    CandumpReplay replay(in, "gen", kSecond);
    FrameSpool::Recorder recorder(replay);
    ASSERT_TRUE(recorder.next());
    EXPECT_THROW(recorder.next(), InputError);
}

}  // namespace
}  // namespace nimbo
