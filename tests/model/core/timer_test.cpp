#include "sim/core/timer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace nimbo {
namespace {

// Arming again moves the timer: it fires once, at the last time set; a time in the past means now.
TEST(Timer, ArmAgain_FiresOnceAtTheLastTime_PastMeansNow) {
    EventQueue q;
    std::vector<SimTime> fired;
    Timer t(q, [&] { fired.push_back(q.now()); });
    EXPECT_FALSE(t.armed());
    t.arm_at(50);
    t.arm_at(30);
    EXPECT_EQ(t.due(), 30u);
    q.run_until(10);
    t.arm_in(5);
    EXPECT_EQ(t.due(), 15u);
    q.run_until(100);
    t.arm_at(40);
    EXPECT_EQ(t.due(), 100u);
    q.run_until(100);
    EXPECT_EQ(fired, (std::vector<SimTime>{15, 100}));
    EXPECT_FALSE(t.armed());
    EXPECT_EQ(t.due(), std::nullopt);
    EXPECT_TRUE(q.empty());
}

// At equal times a timer takes its place as of its last arming, as a fresh event would; that is
// what keeps runs that moved to owned timers firing in the same order.
TEST(Timer, EqualTimes_FireInTheOrderOfTheirLastArming) {
    EventQueue q;
    std::string order;
    Timer a(q, [&] { order += 'a'; });
    Timer b(q, [&] { order += 'b'; });
    a.arm_at(10);
    b.arm_at(10);
    q.schedule_at(10, [&] { order += 'e'; });
    a.arm_at(10);  // again: now after b and the plain event
    q.run_until(10);
    EXPECT_EQ(order, "bea");
}

// The timer is disarmed before its callback runs, so the callback can arm it again (a periodic
// timer); an event that cancels it at its own time keeps it from firing.
TEST(Timer, Callback_RearmsItself_CancelAtTheSameTimeWins) {
    EventQueue q;
    std::vector<SimTime> ticks;
    Timer* self = nullptr;
    Timer periodic(q, [&] {
        ticks.push_back(q.now());
        EXPECT_FALSE(self->armed());
        self->arm_in(10);
    });
    self = &periodic;
    periodic.arm_at(10);
    q.schedule_at(30, [&] { periodic.cancel(); });  // scheduled before the tick due at 30
    q.run_until(100);
    EXPECT_EQ(ticks, (std::vector<SimTime>{10, 20}));
    EXPECT_FALSE(periodic.armed());
    periodic.cancel();  // not armed: nothing to do
}

// A model destroyed before its timer's time leaves nothing behind that would call into it.
TEST(Timer, Destroyed_CancelsItsEvent) {
    EventQueue q;
    auto owner = std::make_unique<int>(0);
    {
        Timer t(q, [&] { ++*owner; });
        t.arm_at(10);
        EXPECT_FALSE(q.empty());
    }
    owner.reset();
    q.run_until(100);  // under ASan, a surviving event would touch the freed owner
    EXPECT_TRUE(q.empty());
}

}  // namespace
}  // namespace nimbo
