// Frames from a candump log replayed onto the shared bus: each one is reported by the controllers
// that take it, at the next TASK_100ms run, byte for byte; two frames in one 100 ms slot follow
// each controller's buffer rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>

#include "MCP2515_Regs.h"
#include "tests/system/bridge/bridge_fixture.h"

namespace nimbo::bridge_test {
namespace {

struct InjectCase {
    const char* frame;  // candump frame text
    std::uint32_t id;
    std::vector<std::uint8_t> can0;     // bytes in CAN0's report
    bool can0_reports;                  // CAN0 takes the frame
    std::vector<std::uint8_t> mcp2515;  // bytes in the MCP2515's report
};

const std::vector<std::uint8_t> k8 = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
std::vector<std::uint8_t> first(std::size_t n) {
    return {k8.begin(), k8.begin() + static_cast<long>(n)};
}

// A remote frame carries no data: CAN0's receive object takes data frames only, and the MCP2515
// stores its length code with zero data bytes, which the report prints as 0x00 up to 8 of them.
// A length code of 9 to 15 carries 8 bytes, and the report shows those 8.
const std::vector<InjectCase>& cases() {
    static const std::vector<InjectCase> c = {
        {"123#", 0x123, {}, true, {}},
        {"123#01", 0x123, first(1), true, first(1)},
        {"123#0123", 0x123, first(2), true, first(2)},
        {"123#012345", 0x123, first(3), true, first(3)},
        {"123#01234567", 0x123, first(4), true, first(4)},
        {"123#0123456789", 0x123, first(5), true, first(5)},
        {"123#0123456789AB", 0x123, first(6), true, first(6)},
        {"123#0123456789ABCD", 0x123, first(7), true, first(7)},
        {"7FF#0123456789ABCDEF", 0x7FF, k8, true, k8},
        {"000#00", 0x000, {0x00}, true, {0x00}},
        {"1ABCDE01#0123", 0x1ABCDE01, first(2), true, first(2)},
        {"00000005#01", 0x00000005, first(1), true, first(1)},
        {"1FFFFFFF#0123456789ABCDEF", 0x1FFFFFFF, k8, true, k8},
        {"0A0#R", 0x0A0, {}, false, {}},
        {"321#R3", 0x321, {}, false, {0, 0, 0}},
        {"1ABCDE01#R8", 0x1ABCDE01, {}, false, std::vector<std::uint8_t>(8, 0)},
        {"321#0123456789ABCDEF_9", 0x321, k8, true, k8},
        {"321#0123456789ABCDEF_A", 0x321, k8, true, k8},
        {"321#0123456789ABCDEF_B", 0x321, k8, true, k8},
        {"321#0123456789ABCDEF_C", 0x321, k8, true, k8},
        {"321#0123456789ABCDEF_D", 0x321, k8, true, k8},
        {"321#0123456789ABCDEF_E", 0x321, k8, true, k8},
        {"321#0123456789ABCDEF_F", 0x321, k8, true, k8},
    };
    return c;
}

// Injection times in ms after the first frame: one frame 50 ms before each TASK_100ms run, except
// in the slots right after a whole second, where the bridge's own two frames arrive.
std::vector<SimTime> slots(std::size_t count) {
    std::vector<SimTime> t;
    for (unsigned k = 0; t.size() < count; ++k) {
        const unsigned ms = 1250 + 100 * k;
        if (ms % 1000 != 50) {
            t.push_back((ms - 1250) * kMillisecond);
        }
    }
    return t;
}

std::string stamp(SimTime after_first) {
    // Wall-clock timestamps as candump writes them: only the gaps count.
    const SimTime us = 1'700'000'000ull * 1'000'000 + after_first / kMicrosecond;
    char buf[40];
    std::snprintf(buf, sizeof buf, "(%llu.%06llu)", static_cast<unsigned long long>(us / 1'000'000),
                  static_cast<unsigned long long>(us % 1'000'000));
    return buf;
}

class InjectTest : public BridgeTest {
  protected:
    void inject(const std::string& log, SimTime first_at = 1250 * kMillisecond) {
        std::istringstream in(log);
        can_->inject(read_candump(in, "inject.log"), first_at, "inject.log");
    }
};

TEST_F(InjectTest, EveryKindOfFrame_IsReportedByTheControllersThatTakeIt) {
    build();
    const auto& c = cases();
    const auto at = slots(c.size());
    std::string log;
    for (std::size_t i = 0; i < c.size(); ++i) {
        log += stamp(at[i]) + " can0 " + c[i].frame + "\n";
    }
    inject(log);
    const SimTime t0 = run_to_tick_start();
    const SimTime end = 1250 * kMillisecond + at.back() + 150 * kMillisecond;
    board_->run_until(end);

    // The run the frame is reported in: the first after it was injected. The bridge's own frames
    // are reported after each whole second as always.
    std::map<unsigned, std::string> expected;
    for (unsigned n = 11; t0 + n * kTaskPeriod < end; n += 10) {
        expected[n] = report(0, 0xC0, kExternal) + report(1, 0xA0, kNative);
    }
    for (std::size_t i = 0; i < c.size(); ++i) {
        const unsigned n =
            static_cast<unsigned>((1250 * kMillisecond + at[i] - t0) / kTaskPeriod) + 1;
        std::string text = c[i].can0_reports ? report(0, c[i].id, c[i].can0) : "";
        text += report(1, c[i].id, c[i].mcp2515);
        ASSERT_EQ(expected.count(n), 0u) << c[i].frame << " shares its slot";
        expected[n] = text;
    }
    std::string whole = kBanner;
    for (const auto& [n, text] : expected) {
        whole += text;
    }
    EXPECT_EQ(serial(), whole);
    for (std::size_t i = 0; i < c.size(); ++i) {
        SCOPED_TRACE(c[i].frame);
        const unsigned n =
            static_cast<unsigned>((1250 * kMillisecond + at[i] - t0) / kTaskPeriod) + 1;
        const SimTime tick = t0 + n * kTaskPeriod;
        EXPECT_EQ(serial_between(tick, tick + kTaskPeriod), expected[n]);
    }
    // Every injected frame went over the bus once, in the order of the log, from the external
    // node (attached after CAN0 and the MCP2515).
    std::istringstream in(log);
    const auto records = read_candump(in, "inject.log");
    std::vector<CanFrame> injected;
    for (const auto& f : frames_) {
        if (f.sender == 2) {
            injected.push_back(f.frame);
        }
    }
    ASSERT_EQ(injected.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(injected[i], records[i].frame) << c[i].frame;
    }
}

// Two frames 1 ms apart in one slot. CAN0's one receive object keeps the newer frame (the older
// is lost, MSGLST set). The MCP2515 keeps the first in RXB0 and rolls the second into RXB1, which
// the program never reads: RX1IF stays set for the rest of the run. That does not stop later
// frames: RXB0 is emptied at every report, so a single frame per slot is still reported; only a
// second frame in a later slot finds RXB1 full and is lost (RX1OVR).
TEST_F(InjectTest, TwoFramesInOneSlot_Can0KeepsTheNewerMcp2515TheFirst) {
    build();
    inject(
        "(10.250) can0 111#AA\n"
        "(10.251) can0 222#BB\n"
        "(10.450) can0 333#CC\n"
        "(10.650) can0 444#DD\n"
        "(10.651) can0 555#EE\n");
    board_->run_until(1400 * kMillisecond);
    Mcp2515& chip = *can_->mcp2515();
    EXPECT_NE(chip.peek(MCP2515_CANINTF) & MCP2515_INT_RX1, 0);
    EXPECT_EQ(chip.peek(MCP2515_RXB1SIDH), 0x222 >> 3);
    EXPECT_TRUE(can_->can0().object(3).msglst);
    board_->run_until(2150 * kMillisecond);

    const std::string both = report(0, 0xC0, kExternal) + report(1, 0xA0, kNative);
    EXPECT_EQ(serial(), kBanner + both +                                           // 1.1 s
                            report(0, 0x222, {0xBB}) + report(1, 0x111, {0xAA}) +  // 1.3 s
                            report(0, 0x333, {0xCC}) + report(1, 0x333, {0xCC}) +  // 1.5 s
                            report(0, 0x555, {0xEE}) + report(1, 0x444, {0xDD}) +  // 1.7 s
                            both);                                                 // 2.1 s
    // RXB1 still holds the frame of the first pair; the second pair's rollover was lost.
    EXPECT_EQ(chip.peek(MCP2515_RXB1SIDH), 0x222 >> 3);
    EXPECT_NE(chip.peek(MCP2515_CANINTF) & MCP2515_INT_RX1, 0);
    EXPECT_NE(chip.peek(MCP2515_EFLG) & MCP2515_EFLG_RX1OVR, 0);
}

// The report shows no flags, but the bridge's receive record does: the driver takes a standard
// frame's remote flag from SIDL.SRR and an extended frame's from DLC.RTR, as the chip stores them.
TEST_F(InjectTest, RemoteAndDataFrames_ReceiveRecordHoldsTheFlagsOfEach) {
    build();
    inject(
        "(10.250) can0 123#11\n"
        "(10.350) can0 123#R2\n"
        "(10.450) can0 1ABCDE01#22\n"
        "(10.550) can0 1ABCDE01#R3\n");
    // strCANMsgObject: ui32MsgID, ui32MsgIDMask, ui32Flags, ...
    const std::uint32_t record = board_->image().address_of("RXCAN_Msg");
    const std::uint32_t expected[] = {0x00, 0x40, 0x04, 0x44};
    for (unsigned k = 0; k < 4; ++k) {
        board_->run_until((1330 + 100 * k) * kMillisecond);  // after the slot's TASK_100ms run
        EXPECT_EQ(board_->cpu().read32(record), k < 2 ? 0x123u : 0x1ABCDE01u) << k;
        EXPECT_EQ(board_->cpu().read32(record + 8), expected[k]) << k;
    }
}

}  // namespace
}  // namespace nimbo::bridge_test
