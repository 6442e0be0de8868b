#include "sim/live/pacing.h"

#include <gtest/gtest.h>

#include <chrono>

namespace nimbo::live {
namespace {

using Clock = PacingClock::Clock;
using std::chrono::milliseconds;

const Clock::time_point kT0 = Clock::time_point() + std::chrono::hours(1);

TEST(PacingClock, MapsWallTimeToSimulatedTime_AtItsSpeed_WithTheLeadOnTop) {
    struct Case {
        double speed;
        int wall_ms;
        SimTime sim;    // due at that wall time
        SimTime limit;  // how far the board may run then
    };
    const Case cases[] = {
        {1, 0, 5 * kSecond, 5 * kSecond + 2 * kMillisecond},
        {1, 1000, 6 * kSecond, 6 * kSecond + 2 * kMillisecond},
        {10, 1000, 15 * kSecond, 15 * kSecond + 20 * kMillisecond},
        {0.5, 1000, 5500 * kMillisecond, 5501 * kMillisecond},
    };
    for (const Case& c : cases) {
        const PacingClock p(c.speed, 5 * kSecond, kT0);
        const auto w = kT0 + milliseconds(c.wall_ms);
        EXPECT_EQ(p.sim_at(w), c.sim) << c.speed << " at " << c.wall_ms;
        EXPECT_EQ(p.limit(w), c.limit) << c.speed << " at " << c.wall_ms;
        EXPECT_EQ(p.wall_at(c.sim), w) << c.speed << " at " << c.wall_ms;
    }
    const PacingClock p(1, 5 * kSecond, kT0);
    EXPECT_EQ(p.sim_at(kT0 - milliseconds(10)), 5 * kSecond) << "never before its start";
    EXPECT_EQ(p.quantum(), kMillisecond);
    EXPECT_EQ(PacingClock(1e6, 0, kT0).sim_at(kT0 + std::chrono::hours(24 * 365 * 100)),
              ~SimTime{0})
        << "saturates instead of wrapping";
}

TEST(PacingClock, FallingBehind_IsReportedOnce_WithTheRatioSinceItWasOnTime) {
    PacingClock p(2, 0, kT0);
    EXPECT_FALSE(p.check(2 * kSecond, kT0 + milliseconds(1000))) << "on time";
    // From then on the board makes 1 simulated second per wall-clock second: half of what is
    // asked, so it is 250 ms behind after 500 ms more and a little more than that after 600.
    EXPECT_FALSE(p.check(2500 * kMillisecond, kT0 + milliseconds(1500)));
    const auto message = p.check(2600 * kMillisecond, kT0 + milliseconds(1600));
    ASSERT_TRUE(message);
    EXPECT_EQ(*message,
              "the host cannot keep up with --speed 2: simulated time runs at 1 times wall-clock "
              "time");
    EXPECT_FALSE(p.check(3 * kSecond, kT0 + milliseconds(3000))) << "only once";
    EXPECT_TRUE(p.fell_behind());
    EXPECT_EQ(p.max_behind(), milliseconds(1500));
}

TEST(PacingClock, Rebase_StartsAgainFromThePause) {
    PacingClock p(1, 0, kT0);
    p.rebase(kSecond, kT0 + milliseconds(5000));  // a pause of 4 s at simulated second 1
    EXPECT_EQ(p.sim_at(kT0 + milliseconds(5500)), 1500 * kMillisecond);
    EXPECT_FALSE(p.check(1500 * kMillisecond, kT0 + milliseconds(5500)));
}

}  // namespace
}  // namespace nimbo::live
