/*
 * Pins the rules of the simulation's event queue and time conversions: events fire by time, then
 * in scheduling order, callbacks may schedule more, and cancelling a fired or unknown id does
 * nothing.
 */
#include "sim/core/event_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace nimbo {
namespace {

TEST(EventQueue, RunUntil_FiresDueEventsInTimeThenScheduleOrder) {
    EventQueue q;
    std::vector<int> order;
    q.schedule_at(30, [&] { order.push_back(3); });
    q.schedule_at(10, [&] { order.push_back(1); });
    q.schedule_at(10, [&] { order.push_back(2); });
    q.schedule_at(31, [&] { order.push_back(4); });
    // The limit is inclusive: the event at 30 fires, the one at 31 stays.
    q.run_until(30);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(q.now(), 30u);
    EXPECT_EQ(q.next_time(), 31u);
}

TEST(EventQueue, Callback_SchedulingWithinWindow_FiresInSameRun) {
    EventQueue q;
    std::vector<SimTime> seen;
    q.schedule_at(5, [&] {
        seen.push_back(q.now());
        q.schedule_in(5, [&] { seen.push_back(q.now()); });
    });
    q.run_until(20);
    EXPECT_EQ(seen, (std::vector<SimTime>{5, 10}));
    EXPECT_EQ(q.now(), 20u);
}

TEST(EventQueue, Cancel_PendingEventNeverFires_StaleIdIgnored) {
    EventQueue q;
    int fired = 0;
    auto a = q.schedule_at(10, [&] { ++fired; });
    auto b = q.schedule_at(20, [&] { fired += 10; });
    q.cancel(a);
    q.run_until(25);
    q.cancel(b);  // already fired
    q.cancel(12345);
    EXPECT_EQ(fired, 10);
    EXPECT_TRUE(q.empty());
}

TEST(Time, CycleConversion_IsExactAtBoardClocks) {
    // One cycle at 80 MHz lasts 12.5 ns and gives 12'500, so time counts picoseconds. The 7 added
    // below is 7 ps, which nine decimals of a second cannot show.
    EXPECT_EQ(cycles_to_time(1, 80'000'000), 12'500u);
    EXPECT_EQ(cycles_to_time(1, 16'000'000), 62'500u);
    EXPECT_EQ(time_to_cycles(kMillisecond, 80'000'000), 80'000u);
    EXPECT_EQ(format_time(1'250 * kMillisecond + 7), "1.250000000 s");
}

}  // namespace
}  // namespace nimbo
