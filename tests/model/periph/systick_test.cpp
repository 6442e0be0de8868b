#include "sim/periph/systick.h"

#include <gtest/gtest.h>

#include <vector>

#include "test_support.h"

namespace nimbo {
namespace {

constexpr std::uint32_t k80MHz = 0xC1000540;
constexpr std::uint32_t k16MHzPiosc = 0x00003810;

class SysTickTest : public ::testing::Test {
  protected:
    EventQueue queue;
    SysCtl sysctl;
    test::RecordingSink sink{queue};
    SysTick tick{queue, sysctl, sink};

    // Reduces the sink's records to their times and checks on the way that each is the SysTick
    // exception.
    std::vector<SimTime> pending_times() const {
        std::vector<SimTime> times;
        for (const auto& p : sink.pending) {
            EXPECT_EQ(p.number, 15u);
            times.push_back(p.time);
        }
        return times;
    }
    // The kernel's start of its tick: 1 ms in clocks of the current clock.
    void start_kernel_tick() {
        // Computed from the current clock, so a test that wants 80 MHz must set it first: 80 MHz
        // gives 80000 clocks, the reset clock of 16 MHz gives 16000.
        tick.set_period(sysctl.clock_hz() / 1000);
        tick.enable_interrupt();
        tick.enable();
    }
};

TEST_F(SysTickTest, Period80000At80MHz_PendsExceptionEveryMillisecond) {
    sysctl.set_clock(k80MHz);
    start_kernel_tick();
    EXPECT_EQ(tick.period_clocks(), 80000u);
    queue.run_until(5 * kMillisecond);
    EXPECT_EQ(pending_times(),
              (std::vector<SimTime>{1 * kMillisecond, 2 * kMillisecond, 3 * kMillisecond,
                                    4 * kMillisecond, 5 * kMillisecond}));
    EXPECT_EQ(tick.wraps(), 5u);
    EXPECT_EQ(tick.next_wrap(), 6 * kMillisecond);
}

TEST_F(SysTickTest, Counting_StartsWhenEnabled) {
    sysctl.set_clock(k80MHz);
    queue.run_until(300 * kMicrosecond);
    start_kernel_tick();
    queue.run_until(2500 * kMicrosecond);
    // The first wrap comes one full period after enabling at 300 us, not at the next whole
    // millisecond.
    EXPECT_EQ(pending_times(), (std::vector<SimTime>{1300 * kMicrosecond, 2300 * kMicrosecond}));
}

TEST_F(SysTickTest, InterruptOff_WrapsAreCountedButNothingPends) {
    sysctl.set_clock(k80MHz);
    tick.set_period(80000);
    tick.enable();
    queue.run_until(3 * kMillisecond);
    EXPECT_EQ(tick.wraps(), 3u);
    EXPECT_TRUE(sink.pending.empty());
    tick.enable_interrupt();  // from now on; the earlier wraps do not pend afterwards
    queue.run_until(4 * kMillisecond);
    EXPECT_EQ(pending_times(), (std::vector<SimTime>{4 * kMillisecond}));
    // Counts only wraps that pended the exception, so it stays behind wraps() by the three that
    // passed with the interrupt off.
    EXPECT_EQ(tick.interrupts(), 1u);
}

TEST_F(SysTickTest, PeriodSet_KeepsThe24BitsOfTheReloadRegister) {
    // The reload is (period - 1) cut to 24 bits. Period 0 wraps round to 0xFFFFFF, the longest
    // period, while 2^24 + 1 is cut to 0, which stops the counter from wrapping.
    struct Case {
        std::uint32_t period;
        std::uint32_t reload;
        std::uint32_t clocks;  // 0: the counter never wraps
    };
    const Case cases[] = {
        {80000, 79999, 80000},
        {2, 1, 2},
        {1, 0, 0},
        {1u << 24, 0xFFFFFF, 1u << 24},
        {0, 0xFFFFFF, 1u << 24},
        {(1u << 24) + 1, 0, 0},
    };
    for (const auto& c : cases) {
        tick.set_period(c.period);
        EXPECT_EQ(tick.reload(), c.reload) << c.period;
        EXPECT_EQ(tick.period_clocks(), c.clocks) << c.period;
    }
}

TEST_F(SysTickTest, ZeroReload_NeverWraps_UntilAPeriodIsSet) {
    tick.set_period(1);
    tick.enable_interrupt();
    tick.enable();
    queue.run_until(10 * kMillisecond);
    // The timer is enabled but has no wrap to schedule, so there is no next time to give.
    EXPECT_EQ(tick.next_wrap(), std::nullopt);
    EXPECT_TRUE(sink.pending.empty());
    tick.set_period(16000);  // 1 ms at 16 MHz, from the next clock
    queue.run_until(12 * kMillisecond);
    EXPECT_EQ(pending_times(), (std::vector<SimTime>{11 * kMillisecond, 12 * kMillisecond}));
}

TEST_F(SysTickTest, NewPeriodWhileRunning_TakesEffectAtTheNextReload) {
    sysctl.set_clock(k80MHz);
    start_kernel_tick();
    queue.run_until(500 * kMicrosecond);
    tick.set_period(40000);
    queue.run_until(2 * kMillisecond);
    // The running period still ends at 1000 us. Only then are 40000 clocks loaded, which is 500 us
    // at 80 MHz.
    EXPECT_EQ(pending_times(), (std::vector<SimTime>{1000 * kMicrosecond, 1500 * kMicrosecond,
                                                     2000 * kMicrosecond}));
}

TEST_F(SysTickTest, ClockChangeMidPeriod_CountsTheRestAtTheNewClock) {
    start_kernel_tick();  // 16000 clocks at 16 MHz
    queue.run_until(500 * kMicrosecond);
    sysctl.set_clock(k80MHz);  // 8000 clocks left: 100 us at 80 MHz
    queue.run_until(1 * kMillisecond);
    // After the shortened first period the reload of 16000 clocks is unchanged, so at 80 MHz the
    // wraps follow every 200 us.
    EXPECT_EQ(pending_times(),
              (std::vector<SimTime>{600 * kMicrosecond, 800 * kMicrosecond, 1000 * kMicrosecond}));
}

TEST_F(SysTickTest, Registers_CountDownAndCountflagClearsOnReadAndCvrWrite) {
    tick.write_register(SysTick::kRvr, 15999);  // 1 ms at 16 MHz
    tick.write_register(SysTick::kCsr, SysTick::kEnable | SysTick::kClkSource);
    EXPECT_EQ(tick.read_register(SysTick::kCvr, false), 0u) << "0 until its first clock";
    queue.run_until(cycles_to_time(1, 16'000'000));
    EXPECT_EQ(tick.read_register(SysTick::kCvr, false), 15999u) << "loaded on the first clock";
    queue.run_until(cycles_to_time(4001, 16'000'000));
    EXPECT_EQ(tick.read_register(SysTick::kCvr, false), 11999u);
    queue.run_until(kMillisecond);
    EXPECT_EQ(tick.read_register(SysTick::kCsr, true), 0x10005u) << "COUNTFLAG at the wrap";
    EXPECT_EQ(tick.read_register(SysTick::kCsr, true), 0x10005u) << "a peek keeps it";
    EXPECT_EQ(tick.read_register(SysTick::kCsr, false), 0x10005u);
    EXPECT_EQ(tick.read_register(SysTick::kCsr, false), 0x5u) << "a read clears it";
    EXPECT_TRUE(sink.pending.empty()) << "TICKINT is clear";

    queue.run_until(2 * kMillisecond);
    queue.run_until(2 * kMillisecond + 100 * kMicrosecond);
    tick.write_register(SysTick::kCvr, 0x1234);  // any value: to 0, flag cleared
    EXPECT_EQ(tick.read_register(SysTick::kCsr, true), 0x5u);
    EXPECT_EQ(tick.read_register(SysTick::kCvr, true), 0u);
    queue.run_until(3 * kMillisecond + 100 * kMicrosecond);
    EXPECT_EQ(tick.wraps(), 3u) << "a whole period after the write";
    EXPECT_EQ(tick.read_register(SysTick::kCalib, false), SysTick::kCalibValue);
    EXPECT_EQ(tick.read_register(0x10, false), std::nullopt);
}

TEST_F(SysTickTest, Registers_DisableHoldsTheCounter_AndTheAlternateClockIs4MHz) {
    sysctl.set_clock(k80MHz);
    tick.write_register(SysTick::kRvr, 3999);  // 1 ms at 4 MHz
    tick.write_register(SysTick::kCsr, SysTick::kEnable | SysTick::kTickInt);
    queue.run_until(2500 * kMicrosecond);
    EXPECT_EQ(pending_times(), (std::vector<SimTime>{1 * kMillisecond, 2 * kMillisecond}));
    tick.write_register(SysTick::kCsr, SysTick::kTickInt);  // stopped half way
    const std::uint32_t held = *tick.read_register(SysTick::kCvr, true);
    EXPECT_EQ(held, 2000u);
    queue.run_until(10 * kMillisecond);
    EXPECT_EQ(tick.read_register(SysTick::kCvr, true), held);
    EXPECT_EQ(tick.next_wrap(), std::nullopt);
    // Enabled again on the system clock: the 2000 clocks left, at 80 MHz.
    tick.write_register(SysTick::kCsr, SysTick::kEnable | SysTick::kTickInt | SysTick::kClkSource);
    queue.run_until(11 * kMillisecond);
    EXPECT_EQ(pending_times().at(2), 10 * kMillisecond + 25 * kMicrosecond);
}

TEST_F(SysTickTest, Destroyed_LeavesNoEventBehind) {
    EventQueue q;
    SysCtl s;
    {
        SysTick t{q, s, sink};
        t.set_period(16000);
        t.enable();
    }
    EXPECT_TRUE(q.empty());
    // The clock outlives the timer here, so a listener left behind would be called on a destroyed
    // object.
    s.set_clock(k80MHz);  // its clock listener is gone too
}

}  // namespace
}  // namespace nimbo
