/*
 * Checks the simulated SSI master, from the choice of its clock prescaler to the timing of frames
 * and the limits of its FIFOs. A byte given to try_put goes to the shifter or waits in the
 * transmit FIFO; when its frame ends on the event queue, the attached slaves answer and the result
 * enters the receive FIFO. Frame length comes from the system clock and the configured prescaler,
 * so the clock is set first, then the port is configured, then enabled. Settings outside the model
 * throw EmulatorLimit.
 */
#include "sim/periph/ssi.h"

#include <gtest/gtest.h>

#include <vector>

#include "ROM_Api.h"
#include "sim/core/errors.h"
#include "test_support.h"

namespace nimbo {
namespace {

constexpr std::uint32_t k80MHz = 0xC1000540;

struct PrescaleCase {
    std::uint32_t clock;
    std::uint32_t rate;
    std::uint32_t cpsdvsr;
    std::uint32_t scr;
};

// The bit rate is clock / (CPSDVSR × (1 + SCR)), with SCR at most 255. For 3 Mbit/s, 80 / 3 is cut
// to 26, and 26 / 2 - 1 gives SCR 12. For 2 kbit/s, 40000 / 154 still gives SCR 258, while 40000 /
// 156 is cut to 256 and gives 255.
TEST(SsiPrescale, SmallestEvenPrescalerWhoseScrFits) {
    const PrescaleCase cases[] = {
        {80'000'000, 10'000'000, 2, 3},  // 80 / 8
        {80'000'000, 40'000'000, 2, 0},  // fastest: half the clock
        {80'000'000, 1'000'000, 2, 39},
        {80'000'000, 3'000'000, 2, 12},  // 80 / 26: rounds up to 3.08 Mbit/s
        {80'000'000, 100'000, 4, 199},   // SCR 399 would not fit with 2
        {16'000'000, 8'000'000, 2, 0},
        {80'000'000, 2'000, 156, 255},  // N 40000: the first prescaler with SCR <= 255
    };
    for (const auto& c : cases) {
        const SsiPrescale p = ssi_prescale(c.clock, c.rate);
        EXPECT_EQ(p.cpsdvsr, c.cpsdvsr) << c.clock << " Hz " << c.rate;
        EXPECT_EQ(p.scr, c.scr) << c.clock << " Hz " << c.rate;
    }
}

TEST(SsiPrescale, RatesOutsideTheMastersRange_AreEmulatorLimits) {
    // The last row needs a division by 80000, but the largest one possible is 254 × 256 = 65024.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {80'000'000, 0},
        {80'000'000, 40'000'001},  // above half the clock
        {16'000'000, 10'000'000},
        {80'000'000, 1'000},  // needs a prescaler above 254
    };
    for (const auto& [clock, rate] : cases) {
        EXPECT_THROW(ssi_prescale(clock, rate), EmulatorLimit) << clock << " Hz " << rate;
    }
}

class SsiTest : public ::testing::Test {
  protected:
    EventQueue queue;
    SysCtl sysctl;
    // Declared after the queue and the clock it refers to, so it is destroyed before them and can
    // still withdraw its pending event.
    Ssi ssi{queue, sysctl, {"SSI2", SSI2_BASE, Peripheral::kSsi2}};
    test::RecordingSlave slave{queue};
    std::vector<SpiFrame> frames;

    void SetUp() override {
        ssi.add_frame_observer([this](const SpiFrame& f) { frames.push_back(f); });
    }
    // The CAN bridge's set-up: 80 MHz, SPI mode 0 master at 10 Mbit/s, 8-bit frames.
    void bring_up() {
        sysctl.set_clock(k80MHz);
        ssi.configure(sysctl.clock_hz(), 0, 0, 10'000'000, 8);
        ssi.enable();
    }
};

constexpr SimTime kFrame = 800 * kNanosecond;  // 8 bits at 10 Mbit/s

TEST_F(SsiTest, TenMbitAt80MHz_FrameTakes8BitTimes) {
    bring_up();
    EXPECT_EQ(ssi.cpsdvsr(), 2u);
    EXPECT_EQ(ssi.scr(), 3u);
    EXPECT_EQ(ssi.bit_rate(), 10'000'000u);
    EXPECT_EQ(ssi.frame_time(), kFrame);
}

TEST_F(SsiTest, Busy_WhileShifting_ClearsAtTheFramesEnd) {
    bring_up();
    EXPECT_FALSE(ssi.busy());
    queue.run_until(5 * kMicrosecond);
    ASSERT_TRUE(ssi.try_put(0x03));
    EXPECT_TRUE(ssi.busy());
    // One time unit before the end nothing has been received yet: the byte arrives whole at the
    // end of the frame, not bit by bit.
    queue.run_until(5 * kMicrosecond + kFrame - 1);
    EXPECT_TRUE(ssi.busy());
    EXPECT_EQ(ssi.peek_received(), std::nullopt);
    queue.run_until(5 * kMicrosecond + kFrame);
    EXPECT_FALSE(ssi.busy());
    EXPECT_EQ(ssi.peek_received(), 0xFFu) << "nothing attached: MISO reads high";
}

TEST_F(SsiTest, AttachedSlave_ExchangesEachByteAtTheFramesEnd) {
    bring_up();
    ssi.attach(slave);
    ASSERT_TRUE(ssi.try_put(0x03));
    ASSERT_TRUE(ssi.try_put(0x0E));
    ASSERT_TRUE(ssi.try_put(0x1FF));  // only the 8 data bits go out
    queue.run_until(10 * kMicrosecond);
    EXPECT_EQ(slave.received, (std::vector<std::uint8_t>{0x03, 0x0E, 0xFF}));
    // All three bytes were put at time 0, and they follow each other without a gap, one frame time
    // apart.
    EXPECT_EQ(slave.times, (std::vector<SimTime>{kFrame, 2 * kFrame, 3 * kFrame}));
    for (std::uint32_t expected : {0xFCu, 0xF1u, 0x00u}) {
        EXPECT_EQ(ssi.peek_received(), expected);
        ssi.pop_received();
    }
    EXPECT_EQ(ssi.peek_received(), std::nullopt);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[1].mosi, 0x0E);
    EXPECT_EQ(frames[1].miso, 0xF1);
    EXPECT_EQ(frames[1].start, kFrame);
    EXPECT_EQ(frames[1].end, 2 * kFrame);
}

TEST_F(SsiTest, TwoSlaves_MisoIsTheAndOfTheirAnswers) {
    bring_up();
    test::RecordingSlave other{queue, 0x0F};
    ssi.attach(slave);  // answers mosi ^ 0xFF
    ssi.attach(other);  // answers mosi ^ 0x0F
    ASSERT_TRUE(ssi.try_put(0x5A));
    queue.run_until(kFrame);
    // The answers are 0xA5 and 0x55, which combine to 0x05. Either slave can pull a bit low, so a
    // 1 needs both.
    EXPECT_EQ(ssi.peek_received(), (0x5Au ^ 0xFFu) & (0x5Au ^ 0x0Fu));
    ssi.detach(other);
    ssi.pop_received();
    ASSERT_TRUE(ssi.try_put(0x5A));
    queue.run_until(2 * kFrame);
    EXPECT_EQ(ssi.peek_received(), 0xA5u);
    EXPECT_EQ(other.received.size(), 1u);
}

TEST_F(SsiTest, FullTransmitFifo_RefusesUntilTheShiftingFrameEnds) {
    bring_up();
    // The first byte moves to the shifter at once, which is what makes room for a ninth before any
    // time has passed.
    for (int i = 0; i < 9; ++i) {  // one shifting, eight queued
        ASSERT_TRUE(ssi.try_put(static_cast<std::uint32_t>(i))) << i;
    }
    EXPECT_FALSE(ssi.try_put(9));
    EXPECT_EQ(ssi.tx_level(), 8u);
    // The time at which a slot frees is the end of the current frame, when the oldest waiting byte
    // moves to the shifter.
    ASSERT_EQ(ssi.room_time(), kFrame);
    queue.run_until(kFrame);
    EXPECT_TRUE(ssi.try_put(9));
}

TEST_F(SsiTest, FullReceiveFifo_LosesFurtherFrames_AndCountsTheOverrun) {
    bring_up();
    ssi.attach(slave);
    for (int i = 0; i < 9; ++i) {
        ASSERT_TRUE(ssi.try_put(static_cast<std::uint32_t>(i)));
    }
    queue.run_until(9 * kFrame);
    EXPECT_EQ(ssi.rx_level(), 8u);
    EXPECT_EQ(ssi.rx_overruns(), 1u);
    EXPECT_EQ(ssi.frames(), 9u);
    // Byte 0 is answered with 0xFF and byte 1 with 0xFE, so losing the oldest frame instead of the
    // newest would show here.
    EXPECT_EQ(ssi.peek_received(), 0xFFu) << "the oldest frame is kept";
}

TEST_F(SsiTest, Disabled_QueuesWithoutShifting_AndNoTimeFreesASlot) {
    // The steps of bring_up without its enable, since the port must stay off while the FIFO fills.
    sysctl.set_clock(k80MHz);
    ssi.configure(sysctl.clock_hz(), 0, 0, 10'000'000, 8);
    // Only eight fit this time: with the port off, no byte leaves the FIFO for the shifter.
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(ssi.try_put(0xAA));
    }
    EXPECT_FALSE(ssi.try_put(0xAA));
    EXPECT_TRUE(ssi.busy()) << "the transmit FIFO is not empty";
    // With nothing shifting there is no time to wait for, so a caller gets no value rather than a
    // time that would not come.
    EXPECT_EQ(ssi.room_time(), std::nullopt);
    EXPECT_EQ(ssi.receive_time(), std::nullopt);
    queue.run_until(kMillisecond);
    EXPECT_EQ(ssi.frames(), 0u);
    ssi.enable();
    // The queued bytes start when the port is enabled, so their eight frames count from 1 ms and
    // not from the time they were put.
    queue.run_until(kMillisecond + 8 * kFrame);
    EXPECT_EQ(ssi.frames(), 8u);
}

TEST_F(SsiTest, FrameTime_FollowsTheSystemClock) {
    sysctl.set_clock(k80MHz);
    ssi.configure(80'000'000, 0, 0, 10'000'000, 8);
    sysctl.set_clock(0x00003810);  // back to 16 MHz: the same prescaler is five times slower
    // CPSDVSR 2 and SCR 3 still divide by 8, now from 16 MHz. Eight bits at 2 Mbit/s take 4 us,
    // against 800 ns before.
    EXPECT_EQ(ssi.bit_rate(), 2'000'000u);
    EXPECT_EQ(ssi.frame_time(), 5 * kFrame);
}

struct BadConfigCase {
    const char* what;
    std::uint32_t protocol, mode, rate, width;
};

TEST_F(SsiTest, Configure_UnmodelledSettings_AreEmulatorLimits) {
    const BadConfigCase cases[] = {
        {"SPI mode 1", 2, 0, 10'000'000, 8},   {"TI frames", 0x10, 0, 10'000'000, 8},
        {"slave", 0, 1, 10'000'000, 8},        {"16-bit frames", 0, 0, 10'000'000, 16},
        {"4-bit frames", 0, 0, 10'000'000, 4}, {"no bit rate", 0, 0, 0, 8},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(ssi.configure(80'000'000, c.protocol, c.mode, c.rate, c.width), EmulatorLimit)
            << c.what;
    }
    // The refused calls above must leave the port unconfigured; a setting partly taken over would
    // let this enable pass.
    EXPECT_THROW(ssi.enable(), EmulatorLimit) << "enabled while not configured";
    bring_up();
    EXPECT_THROW(ssi.configure(80'000'000, 0, 0, 10'000'000, 8), EmulatorLimit)
        << "reconfigured while enabled";
}

TEST(SsiLifetime, DestroyedWhileAFrameShifts_LeavesNoEventBehind) {
    EventQueue q;
    SysCtl s;
    {
        Ssi port{q, s, {"SSI2", SSI2_BASE, Peripheral::kSsi2}};
        port.configure(s.clock_hz(), 0, 0, 1'000'000, 8);
        port.enable();
        ASSERT_TRUE(port.try_put(0x03));
        // Proves that a frame is pending, as the check after the block would otherwise pass
        // without testing the destructor.
        ASSERT_FALSE(q.empty());
    }
    EXPECT_TRUE(q.empty());
}

}  // namespace
}  // namespace nimbo
