// The CAN bridge with CAN0 and the MCP2515 each on its own bus: with the external node each still
// sends its frame once a second; without it nobody acknowledges, the controllers retransmit at
// error passive for ever, and the program's tasks keep their times.
#include <gtest/gtest.h>

#include <sstream>

#include "MCP2515_Regs.h"
#include "tests/system/bridge/bridge_fixture.h"

namespace nimbo::bridge_test {
namespace {

// From a tick to the entry of the task it activates: the tick handler and the scheduler. Measured
// at a few microseconds at 80 MHz.
constexpr SimTime kTaskLatency = 50 * kMicrosecond;

using SplitTest = BridgeTest;

TEST_F(SplitTest, EachControllerAloneWithTheExternalNode_SendsItsFrameOnceASecond) {
    build({.buses = CanBusLayout::kSplit});
    std::ostringstream log;
    can_->log_frames(log);
    board_->run_until(3500 * kMillisecond);

    struct Expect {
        CanBus* bus;
        const char* line;  // interface and frame of the log line
    };
    const Expect expect[] = {{&can_->can0_bus(), "can0 0A0#4E6174697665"},
                             {&can_->mcp2515_bus(), "can1 0C0#45787465726E616C"}};
    ASSERT_NE(&can_->can0_bus(), &can_->mcp2515_bus());
    ASSERT_EQ(frames_.size(), 6u);
    for (const Expect& e : expect) {
        SCOPED_TRACE(e.line);
        unsigned seconds = 0;
        for (std::size_t k = 0; k < frames_.size(); ++k) {
            if (frame_bus_[k] != e.bus) {
                continue;
            }
            ++seconds;
            EXPECT_EQ(frames_[k].sender, 0u);  // the controller, not the external node
            EXPECT_GE(frames_[k].start, seconds * kSecond);
            EXPECT_LT(frames_[k].end, seconds * kSecond + kMillisecond);
        }
        EXPECT_EQ(seconds, 3u);
        EXPECT_EQ(e.bus->errors(0).tec, 0u);
        EXPECT_EQ(can_->external_node(*e.bus)->sent(), 0u);
    }
    // Each controller hears nothing, so only the banner is printed.
    EXPECT_EQ(serial(), kBanner);
    std::istringstream in(log.str());
    std::size_t lines = 0;
    for (const auto& r : read_candump(in, "bus log")) {
        const std::string text = r.interface + " " + format_candump_frame(r.frame, {});
        EXPECT_TRUE(text == expect[0].line || text == expect[1].line) << text;
        ++lines;
    }
    EXPECT_EQ(lines, 6u);
}

TEST_F(SplitTest, NobodyAcknowledges_ControllersRetransmitAtErrorPassiveAndTasksKeepTime) {
    build({.buses = CanBusLayout::kSplit, .ack_node = false});
    std::vector<SimTime> task_entries;
    board_->cpu().add_code_hook(board_->image().address_of("TASK_100ms"),
                                [&] { task_entries.push_back(board_->now()); });
    std::vector<SimTime> attempts;
    for (CanBus* bus : can_->buses()) {
        bus->add_attempt_observer([&](const CanBusFrame& f, CanBusOutcome outcome) {
            EXPECT_EQ(outcome, CanBusOutcome::kAckError);
            attempts.push_back(f.end);
        });
    }
    const SimTime t0 = run_to_tick_start();
    board_->run_until(2 * kSecond);
    const unsigned can0_tec = can_->can0_bus().errors(0).tec;
    const unsigned mcp_tec = can_->mcp2515_bus().errors(0).tec;
    const std::size_t attempts_by_2s = attempts.size();
    board_->run_until(t0 + 3550 * kMillisecond);

    // Sixteen ACK errors of 8 take each sender to 128, error passive; there an ACK error no longer
    // counts, so it never reaches bus-off and keeps trying.
    EXPECT_TRUE(frames_.empty());
    for (CanBus* bus : can_->buses()) {
        const CanErrorCounters& e = bus->errors(0);
        EXPECT_EQ(e.tec, 128u);
        EXPECT_TRUE(e.error_passive());
        EXPECT_FALSE(e.bus_off());
    }
    EXPECT_EQ(can0_tec, 128u);
    EXPECT_EQ(mcp_tec, 128u);
    EXPECT_GT(attempts.size(), attempts_by_2s + 1000);
    ASSERT_FALSE(attempts.empty());
    EXPECT_GT(attempts.back(), t0 + 3500 * kMillisecond);
    // Both controllers report what the bus did.
    EXPECT_NE(can_->can0().sts() & CanModule::kStsEpass, 0u);
    EXPECT_EQ(can_->can0().sts() & CanModule::kStsBoff, 0u);
    EXPECT_EQ((can_->can0().err() & 0xFF), 128u);
    EXPECT_TRUE(can_->can0().object(1).txrqst);
    Mcp2515& chip = *can_->mcp2515();
    EXPECT_NE(chip.peek(MCP2515_EFLG) & MCP2515_EFLG_TXEP, 0);
    EXPECT_EQ(chip.peek(MCP2515_EFLG) & MCP2515_EFLG_TXBO, 0);
    EXPECT_EQ(chip.peek(MCP2515_TEC), 128);
    EXPECT_NE(chip.peek(MCP2515_TXB0CTRL) & MCP2515_TXBCTRL_TXREQ, 0);

    // TASK_100ms is entered once per tick of its alarm, on time, all along.
    ASSERT_EQ(task_entries.size(), 35u);
    for (std::size_t n = 0; n < task_entries.size(); ++n) {
        const SimTime tick = t0 + (n + 1) * kTaskPeriod;
        EXPECT_GE(task_entries[n], tick) << "activation " << n + 1;
        EXPECT_LE(task_entries[n], tick + kTaskLatency) << "activation " << n + 1;
    }
    EXPECT_EQ(serial(), kBanner);
}

}  // namespace
}  // namespace nimbo::bridge_test
