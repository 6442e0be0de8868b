// Operating modes, the mode-change rule and the bit timing.
#include <string>

#include "sim/core/errors.h"
#include "tests/model/mcp2515/chip_fixture.h"

namespace nimbo::test {
namespace {

// Checks which mode the chip is in after register writes, when a requested change has to wait, and
// which bit rate the CNF registers give. Requests go in through CANCTRL, and the result is seen in
// mode(), CANSTAT and the bus-facing calls. A pending transmission can hold a change back, so some
// tests play the bus with next_tx() and tx_done(). What the model refuses ends in an
// EmulatorLimit, whose message is searched for a given part.
struct ModeCase {
    const char* name;
    std::uint8_t mode;
    bool on_bus;
};

class ModeTest : public ChipTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeTest, Reqop_OpmodFollowsAtOnce_AndBusPresenceFollowsTheMode) {
    const ModeCase& c = GetParam();
    const int notices = link.notices;
    enter(c.mode);
    // OPMOD sits in bits 7..5 and the other bits are zero with no interrupt pending, so
    // configuration mode (4) reads 0x80. The registers answer in sleep as well.
    EXPECT_EQ(read(MCP2515_CANSTAT), c.mode << 5);
    EXPECT_EQ(chip.on_bus(), c.on_bus);
    EXPECT_EQ(chip.bit_rate(), c.on_bus ? 500000.0 : 0.0);
    EXPECT_DOUBLE_EQ(chip.nominal_bit_rate(), 500000.0);
    // The fixture's chip is in configuration mode from the start, so that case brings no new state
    // for the bus to hear of.
    if (c.mode != MCP2515_MODE_CONFIG) {
        EXPECT_GT(link.notices, notices) << "the bus hears of the new state";
    }
}

INSTANTIATE_TEST_SUITE_P(Mcp2515, ModeTest,
                         ::testing::Values(ModeCase{"Normal", MCP2515_MODE_NORMAL, true},
                                           ModeCase{"Sleep", MCP2515_MODE_SLEEP, false},
                                           ModeCase{"Loopback", MCP2515_MODE_LOOPBACK, false},
                                           ModeCase{"ListenOnly", MCP2515_MODE_LISTEN_ONLY, true},
                                           ModeCase{"Config", MCP2515_MODE_CONFIG, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct LimitCase {
    const char* name;
    std::vector<Bytes> cycles;  // from configuration mode at 500 kbit/s
    const char* names;
};

class ModeLimitTest : public ChipTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(ModeLimitTest, Mode_NotModelled_IsEmulatorLimitNamingIt) {
    const LimitCase& c = GetParam();
    // With CNF1 at its reset value 0x00 this is legal timing, so a limit raised on leaving
    // configuration mode comes from the mode rule.
    write(MCP2515_CNF2, 0xF0);
    write(MCP2515_CNF3, 0x86);
    try {
        for (const Bytes& b : c.cycles) {
            cycle(b);
        }
        FAIL() << "no EmulatorLimit";
    } catch (const EmulatorLimit& e) {
        EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Mcp2515, ModeLimitTest,
                         ::testing::Values(LimitCase{"Reqop5", {{0x02, 0x0F, 0xA0}}, "REQOP 5"},
                                           LimitCase{"Reqop7", {{0x02, 0x0F, 0xE0}}, "REQOP 7"}),
                         [](const auto& info) { return std::string(info.param.name); });

// INT is active low, so int_level false means an interrupt is signalled. That needs WAKIE: with it
// CANSTAT is 0x60 plus the wake-up code 0x04; without it the chip still wakes, but CANSTAT stays
// 0x60 and INT stays high.
struct WakeCase {
    const char* name;
    std::vector<Bytes> before_sleep;
    std::vector<Bytes> asleep;  // what the MCU sends while the chip sleeps
    std::uint8_t canstat;       // after the wake-up: OPMOD 011, ICOD
    bool int_level;
};

class WakeTest : public ChipTest, public ::testing::WithParamInterface<WakeCase> {};

// A driver wakes the chip by setting WAKIF; the chip comes up in listen-only mode.
TEST_P(WakeTest, WakifSetWhileAsleep_WakesIntoListenOnly) {
    const WakeCase& c = GetParam();
    for (const Bytes& b : c.before_sleep) {
        cycle(b);
    }
    enter(MCP2515_MODE_SLEEP);
    for (const Bytes& b : c.asleep) {
        cycle(b);
    }
    EXPECT_EQ(read(MCP2515_CANSTAT), c.canstat);
    EXPECT_EQ(read(MCP2515_CANCTRL) & MCP2515_CANCTRL_REQOP_MASK, 0x60) << "REQOP follows";
    EXPECT_EQ(chip.int_pin(), c.int_level);
    EXPECT_TRUE(chip.on_bus());
    // Listen-only counts as on the bus, yet the chip must not acknowledge frames there.
    EXPECT_FALSE(chip.acknowledges());
    // From listen-only the MCU picks the next mode as usual.
    write(MCP2515_CANCTRL, 0x00);
    EXPECT_EQ(read(MCP2515_CANSTAT) & MCP2515_CANSTAT_OPMOD_MASK, 0x00);
}

INSTANTIATE_TEST_SUITE_P(
    Mcp2515, WakeTest,
    ::testing::Values(
        WakeCase{"BitModifyWakif", {}, {{0x05, 0x2C, 0x40, 0x40}}, 0x60, true},
        WakeCase{"WriteWakif", {}, {{0x02, 0x2C, 0x40}}, 0x60, true},
        WakeCase{
            "WakieSetBeforeSleep", {{0x02, 0x2B, 0x40}}, {{0x05, 0x2C, 0x40, 0x40}}, 0x64, false},
        // CANINTE and CANINTF in one WRITE: WAKIE, then WAKIF.
        WakeCase{"WakieAndWakifInOneWrite", {}, {{0x02, 0x2B, 0x40, 0x40}}, 0x64, false},
        WakeCase{"WakieSetWhileAsleep",
                 {},
                 {{0x02, 0x2B, 0x40}, {0x05, 0x2C, 0x40, 0x40}},
                 0x64,
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

// A mode requested while the chip sleeps is not entered: it stays asleep however long the driver
// polls, and wakes (by WAKIF) into listen-only mode, not into the mode it asked for.
TEST_F(ChipTest, Sleep_ReqopAlone_KeepsTheChipAsleepUntilWoken) {
    for (const std::uint8_t reqop : {MCP2515_MODE_NORMAL, MCP2515_MODE_LOOPBACK,
                                     MCP2515_MODE_LISTEN_ONLY, MCP2515_MODE_CONFIG}) {
        SCOPED_TRACE(static_cast<int>(reqop));
        reset();
        write(MCP2515_CNF2, 0xF0);
        write(MCP2515_CNF3, 0x86);
        enter(MCP2515_MODE_SLEEP);
        write(MCP2515_CANCTRL, static_cast<std::uint8_t>(reqop << MCP2515_CANCTRL_REQOP_POS));
        for (int poll = 0; poll < 100; ++poll) {
            ASSERT_EQ(read(MCP2515_CANSTAT) & MCP2515_CANSTAT_OPMOD_MASK, 0x20) << "poll " << poll;
        }
        EXPECT_EQ(read(MCP2515_CANCTRL) >> MCP2515_CANCTRL_REQOP_POS, reqop) << "REQOP as written";
        EXPECT_FALSE(chip.on_bus());
        modify(MCP2515_CANINTF, MCP2515_INT_WAK, MCP2515_INT_WAK);
        EXPECT_EQ(chip.mode(), MCP2515_MODE_LISTEN_ONLY);
        EXPECT_EQ(read(MCP2515_CANCTRL) & MCP2515_CANCTRL_REQOP_MASK, 0x60) << "REQOP follows";
    }
}

TEST_F(ChipTest, Sleep_WakifAlreadySet_ClearingItKeepsTheChipAsleep) {
    // A WAKIF set before sleep does not wake the chip: enter() still finds it asleep. The flag has
    // to go from 0 to 1 during sleep.
    write(MCP2515_CANINTF, MCP2515_INT_WAK);
    enter(MCP2515_MODE_SLEEP);
    modify(MCP2515_CANINTF, MCP2515_INT_WAK, 0x00);
    EXPECT_EQ(chip.mode(), MCP2515_MODE_SLEEP) << "only setting WAKIF wakes the chip";
    modify(MCP2515_CANINTF, MCP2515_INT_WAK, 0xFF);
    EXPECT_EQ(chip.mode(), MCP2515_MODE_LISTEN_ONLY);
}

TEST_F(ChipTest, Reset_FromSleep_ReturnsToConfiguration) {
    enter(MCP2515_MODE_SLEEP);
    reset();
    EXPECT_EQ(read(MCP2515_CANSTAT), 0x80);
}

TEST_F(ChipTest, ModeChange_WaitsForPendingTransmission_ThenHappens) {
    enter(MCP2515_MODE_NORMAL);
    load(0, std_frame(0x0C0, {1, 2}));
    cycle({0x81});
    write(MCP2515_CANCTRL, 0x80);  // request configuration mode
    EXPECT_EQ(chip.mode(), MCP2515_MODE_NORMAL);
    // next_tx() plays the bus taking the frame, which has to come before tx_done() reports how it
    // ended.
    ASSERT_TRUE(chip.next_tx().has_value());
    chip.tx_done(CanTxResult::kAckError);  // still pending: retried
    EXPECT_EQ(chip.mode(), MCP2515_MODE_NORMAL);
    ASSERT_TRUE(chip.next_tx().has_value());
    chip.tx_done(CanTxResult::kOk);
    EXPECT_EQ(chip.mode(), MCP2515_MODE_CONFIG);
    EXPECT_EQ(read(MCP2515_CANSTAT), 0x80);
}

TEST_F(ChipTest, ModeChange_PendingTransmissionAborted_HappensAtOnce) {
    enter(MCP2515_MODE_NORMAL);
    cycle({0x87});
    write(MCP2515_CANCTRL, 0x80);
    EXPECT_EQ(chip.mode(), MCP2515_MODE_NORMAL);
    // 0x90 repeats REQOP 4 and adds ABAT (0x10). The abort withdraws the three requests made by
    // RTS 0x87, and with nothing pending the change goes through without a tx_done().
    write(MCP2515_CANCTRL, 0x90);  // ABAT
    EXPECT_EQ(chip.mode(), MCP2515_MODE_CONFIG);
}

TEST_F(ChipTest, ModeChange_FromListenOnlyWithRequestPending_HappensAtOnce) {
    enter(MCP2515_MODE_LISTEN_ONLY);
    cycle({0x81});
    // TXB0 is requested but cannot be sent in listen-only, so a mode change that waited for it
    // would wait for good.
    EXPECT_EQ(chip.next_tx(), std::nullopt) << "listen-only sends nothing";
    write(MCP2515_CANCTRL, 0x80);
    EXPECT_EQ(chip.mode(), MCP2515_MODE_CONFIG);
}

struct TimingCase {
    const char* name;
    std::uint32_t osc_hz;
    std::uint8_t cnf1, cnf2, cnf3;
    double bit_rate;
};

class BitRateTest : public ::testing::TestWithParam<TimingCase> {};

TEST_P(BitRateTest, BitRate_FromCnfAndOscillator) {
    const TimingCase& c = GetParam();
    EventQueue queue;
    Mcp2515 chip(queue, c.osc_hz);
    // 1 ms outlasts the start-up window of 128 oscillator cycles, which is 16 us at 8 MHz. Inside
    // it the writes below would be ignored.
    queue.run_until(kMillisecond);
    auto write = [&](std::uint8_t a, std::uint8_t v) {
        chip.chip_select(true);
        chip.transfer(0x02);
        chip.transfer(a);
        chip.transfer(v);
        chip.chip_select(false);
    };
    write(MCP2515_CNF1, c.cnf1);
    write(MCP2515_CNF2, c.cnf2);
    write(MCP2515_CNF3, c.cnf3);
    EXPECT_DOUBLE_EQ(chip.nominal_bit_rate(), c.bit_rate);
    EXPECT_EQ(chip.bit_rate(), 0.0) << "not on the bus in configuration mode";
    write(MCP2515_CANCTRL, 0x00);
    EXPECT_DOUBLE_EQ(chip.bit_rate(), c.bit_rate);
}

// A quantum lasts 2 * (BRP + 1) oscillator cycles, and a bit is 1 + PropSeg + PS1 + PS2 quanta.
// Row3: CNF1 0x85 has BRP 5, so a quantum is 12 cycles, and 1 + 2 + 7 + 6 = 16 quanta make 192
// cycles per bit. The top two bits of CNF1 hold SJW and do not alter the rate.
INSTANTIATE_TEST_SUITE_P(
    Mcp2515, BitRateTest,
    ::testing::Values(TimingCase{"Row11At16MHz", 16'000'000, 0x00, 0xF0, 0x86, 500000.0},
                      TimingCase{"Row0At16MHz", 16'000'000, 0x3F, 0xFF, 0x87, 5000.0},
                      TimingCase{"Row3At16MHz", 16'000'000, 0x85, 0xF1, 0x85, 16e6 / 192},
                      TimingCase{"Row12At16MHz", 16'000'000, 0x00, 0xD0, 0x82, 1000000.0},
                      TimingCase{"Row11At8MHz", 8'000'000, 0x00, 0xF0, 0x86, 250000.0},
                      // BTLMODE = 0: PS2 = max(PS1, 2); here PS1 = 8: 1 + 3 + 8 + 8 quanta.
                      TimingCase{"Ps2FromPs1", 16'000'000, 0x00, 0x3A, 0x00, 400000.0},
                      // BTLMODE = 0 with PS1 = 1: PS2 = 2, 1 + 1 + 1 + 2 quanta.
                      TimingCase{"ResetTiming", 16'000'000, 0x00, 0x00, 0x00, 1600000.0}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadTimingCase {
    const char* name;
    std::uint8_t cnf1, cnf2, cnf3;
    const char* names;
};

class BadTimingTest : public ChipTest, public ::testing::WithParamInterface<BadTimingCase> {};

TEST_P(BadTimingTest, LeaveConfiguration_TimingBreaksRules_IsEmulatorLimit) {
    const BadTimingCase& c = GetParam();
    write(MCP2515_CNF1, c.cnf1);
    write(MCP2515_CNF2, c.cnf2);
    write(MCP2515_CNF3, c.cnf3);
    // Illegal timing is accepted in configuration mode and still yields a rate. The rules are
    // checked when that mode is left.
    EXPECT_GT(chip.nominal_bit_rate(), 0.0);
    try {
        write(MCP2515_CANCTRL, 0x00);
        FAIL() << "no EmulatorLimit";
    } catch (const EmulatorLimit& e) {
        EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
    }
}

// Ps2NotAboveSjw: SJW is 4, PS2 is 3 and PropSeg + PS1 is 1 + 3 = 4, so just the SJW rule breaks.
// IptNotAboveSjw has BTLMODE 0, which raises PS2 to 2, and SJW is 2 as well; equal is not enough.
INSTANTIATE_TEST_SUITE_P(
    Mcp2515, BadTimingTest,
    ::testing::Values(BadTimingCase{"Ps2OfOne", 0x00, 0xB8, 0x80, "PS2 of 1"},
                      BadTimingCase{"PropPlusPs1BelowPs2", 0x00, 0x80, 0x07, "below PS2"},
                      BadTimingCase{"Ps2NotAboveSjw", 0xC0, 0x90, 0x02, "not above SJW"},
                      BadTimingCase{"IptNotAboveSjw", 0x40, 0x00, 0x00, "not above SJW"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nimbo::test
