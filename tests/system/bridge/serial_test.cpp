// The CAN bridge on the shared bus: CAN0 and the MCP2515 hear each other's frame once a second,
// and the program prints exactly the banner and two reports after each whole second.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "tests/system/bridge/bridge_fixture.h"

namespace nimbo::bridge_test {
namespace {

// From a tick to the first character of its reports: the tick handler, the scheduler, the CAN0
// status and message reads. Measured at about 10 us at 80 MHz; the bound leaves room for code
// changes without hiding a late or missing activation.
constexpr SimTime kReportLatency = 100 * kMicrosecond;

using SerialTest = BridgeTest;

TEST_F(SerialTest, SharedBus_PrintsBannerThenBothReportsAfterEachWholeSecond) {
    build();
    const SimTime t0 = run_to_tick_start();
    board_->run_until(t0 + 3550 * kMillisecond);

    const std::string both = report(0, 0xC0, kExternal) + report(1, 0xA0, kNative);
    ASSERT_EQ(report(0, 0xC0, kExternal).size(), 239u);
    ASSERT_EQ(report(1, 0xA0, kNative).size(), 229u);
    EXPECT_EQ(serial(), kBanner + both + both + both);

    // The banner goes out before the tick starts (its tail from the UART's FIFO); every report
    // is written by the first TASK_100ms run after a whole second, nothing by any other run.
    ASSERT_FALSE(sent_.empty());
    EXPECT_LT(sent_.front().start, t0);
    EXPECT_EQ(serial_between(0, t0 + kTaskPeriod), kBanner);
    for (unsigned n = 1; n <= 35; ++n) {
        SCOPED_TRACE("activation " + std::to_string(n));
        const SimTime tick = t0 + n * kTaskPeriod;
        const bool after_whole_second = n % 10 == 1 && n > 10;
        EXPECT_EQ(serial_between(tick, tick + kTaskPeriod), after_whole_second ? both : "");
        if (!after_whole_second) {
            continue;
        }
        const auto first = std::find_if(sent_.begin(), sent_.end(),
                                        [&](const SentChar& c) { return c.start >= tick; });
        ASSERT_NE(first, sent_.end());
        EXPECT_LE(first->start, tick + kReportLatency);
        // The two reports hold the line without a pause: the UART's FIFO covers the MCP2515's SPI
        // exchanges between them. (The divisor gives 115190 baud, within 1 % of 115200.)
        for (auto c = first + 1; c != first + static_cast<long>(both.size()); ++c) {
            ASSERT_LE(c->start - (c - 1)->start, kCharTime + kCharTime / 100)
                << "pause before character " << (c - first);
        }
    }
}

TEST_F(SerialTest, SharedBus_LogHoldsBothFramesOnceASecondCan0First) {
    build();
    std::ostringstream log;
    can_->log_frames(log);
    board_->run_until(3500 * kMillisecond);

    ASSERT_EQ(frames_.size(), 6u);
    for (std::size_t k = 0; k < frames_.size(); ++k) {
        SCOPED_TRACE(k);
        const CanBusFrame& f = frames_[k];
        const bool native = k % 2 == 0;
        EXPECT_EQ(f.sender, native ? 0u : 1u);  // CAN0 attached first, then the MCP2515
        const SimTime second = (k / 2 + 1) * kSecond;
        EXPECT_GE(f.start, second);
        EXPECT_LT(f.end, second + kMillisecond);
    }
    // Each CAN0 frame ends before the MCP2515's starts: the MCP2515's frame waits for its SPI load
    // and then for the bus.
    for (std::size_t k = 0; k + 1 < frames_.size(); k += 2) {
        EXPECT_LE(frames_[k].end, frames_[k + 1].start);
    }

    // The log, line by line, with the timestamps cut to microseconds.
    std::istringstream in(log.str());
    const auto records = read_candump(in, "bus log");
    ASSERT_EQ(records.size(), 6u);
    for (std::size_t k = 0; k < records.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(records[k].interface, "can0");
        EXPECT_EQ(records[k].time_us, frames_[k].end / kMicrosecond);
        const std::string text = format_candump_frame(records[k].frame, CandumpLongDlc::kPlain);
        EXPECT_EQ(text, k % 2 == 0 ? "0A0#4E6174697665" : "0C0#45787465726E616C");
    }
}

}  // namespace
}  // namespace nimbo::bridge_test
