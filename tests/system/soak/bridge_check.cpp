/*
 * Models from outside what the two CAN controllers of the bridge hold, and counts each point where
 * the firmware's behaviour disagrees. Bus observers keep a held frame and a window of received
 * frames per controller; status reads and read-outs, seen as ROM calls or SPI cycles, drive poll
 * and take, and take queues the held frame. UART characters are gathered into five-line reports
 * and matched in order against the front of that queue. Slots and seconds count from the ROM call
 * that enables SysTick. Call finish once the board has stopped, then print, which shows the tick
 * figures finish fills in.
 */
#include "tests/system/soak/bridge_check.h"

#include <ostream>

#include "CAN.h"
#include "MCP2515_Regs.h"
#include "ROM_Api.h"
#include "tests/system/bridge/bridge_report.h"

namespace nimbo::soak {
namespace {

const std::string kSeparator(77, '*');
// Object numbers start at 1 and status bits at 0, hence the shift by one less: object 3 is bit 2,
// a mask of 4.
constexpr std::uint32_t kCan0RxObject = 3;
// CAN_STS_NEWDAT with object 3 alone: what makes TASK_100ms take CAN0's frame.
constexpr std::uint32_t kObject3Alone = 1u << (kCan0RxObject - 1);

// Builds the text the firmware should have printed for f, to be compared byte for byte. In classic
// CAN a DLC of 9 to 15 still means eight data bytes, so a DLC of 12 gives a len of 8.
std::string report_of(unsigned controller, const CanFrame& f) {
    const unsigned len = f.dlc > 8 ? 8 : f.dlc;  // a remote frame's data bytes read as 0
    return bridge_test::report(controller, f.id,
                               std::vector<std::uint8_t>(f.data.begin(), f.data.begin() + len));
}

CanFrame own_frame_of(unsigned controller) {
    const auto& data =
        controller == BridgeChecker::kCan0 ? bridge_test::kNative : bridge_test::kExternal;
    CanFrame f;
    f.id = controller == BridgeChecker::kCan0 ? 0x0A0 : 0x0C0;
    f.dlc = static_cast<std::uint8_t>(data.size());
    std::copy(data.begin(), data.end(), f.data.begin());
    return f;
}

}  // namespace

// The table is indexed by the enum's value, so its order must follow Failure. The assertion
// catches a name too many or too few, but not two that are swapped. kind must be below kCount.
const char* failure_name(Failure kind) {
    static const char* const kNames[] = {
        "mixed report (no frame received since the last take)",
        "report of another frame than the one held",
        "unexpected report or take",
        "report late",
        "frame held at the poll, not taken",
        "controller taken twice in a slot or out of order",
        "status disagrees with the bus log",
        "TASK_100ms not once in a slot",
        "own frame wrong, missing or late",
        "SysTick count",
        "firmware halted",
    };
    static_assert(sizeof kNames / sizeof kNames[0] == static_cast<unsigned>(Failure::kCount));
    return kNames[static_cast<unsigned>(kind)];
}

BridgeChecker::BridgeChecker(Board& board, CanHalf& can) : board_(board) {
    // On a shared bus one observer serves both controllers: a frame with sender 0 is CAN0's own in
    // the first call and a received frame for the MCP2515 in the second. On split buses each
    // controller is the first node of its own bus, so both use index 0.
    const bool shared = &can.can0_bus() == &can.mcp2515_bus();
    // Nodes are attached CAN0, MCP2515, external node on each bus they share.
    if (shared) {
        can.can0_bus().add_frame_observer([this](const CanBusFrame& f) {
            frame_on(kCan0, f, 0);
            frame_on(kMcp2515, f, 1);
        });
    } else {
        can.can0_bus().add_frame_observer([this](const CanBusFrame& f) { frame_on(kCan0, f, 0); });
        can.mcp2515_bus().add_frame_observer(
            [this](const CanBusFrame& f) { frame_on(kMcp2515, f, 0); });
    }
    if (Mcp2515* chip = can.mcp2515()) {
        chip->set_spi_observer([this](const Mcp2515::SpiCycle& c) { spi_cycle(c); });
    }
    board.chip().uart0.add_tx_observer(
        [this](const UartByte& b) { uart_char(static_cast<char>(b.value)); });
    board.rom().add_call_observer([this](const RomCall& c, const RomOutcome& out) {
        if (c.group == ROM_APITABLE_SYSTICK && c.slot == ROM_SLOT_SYSTICK_ENABLE) {
            tick_start_ = board_.queue().now();
        } else if (c.group == ROM_APITABLE_CAN && c.slot == ROM_SLOT_CAN_STATUS_GET &&
                   c.args[1] == CAN_STS_NEWDAT) {
            // The two flags differ when another object has new data as well. A value of 4 means
            // held and about to be taken; 6 means held but left alone, so no take is expected and
            // the skip is counted instead.
            poll(kCan0, (out.value & kObject3Alone) != 0, out.value == kObject3Alone);
            if ((out.value & kObject3Alone) != 0 && out.value != kObject3Alone) {
                ++can0_skipped_;
            }
        } else if (c.group == ROM_APITABLE_CAN && c.slot == ROM_SLOT_CAN_MESSAGE_GET &&
                   c.args[1] == kCan0RxObject) {
            take(kCan0);
        }
    });
}

std::uint64_t BridgeChecker::failures() const {
    std::uint64_t n = 0;
    for (std::uint64_t f : failures_) {
        n += f;
    }
    return n;
}

// The counters see each failure, while the text is kept for the first kMessagesKept alone, so a
// run that fails constantly does not fill memory.
void BridgeChecker::fail(Failure kind, const std::string& what) {
    ++failures_[static_cast<unsigned>(kind)];
    if (messages_.size() < kMessagesKept) {
        messages_.push_back(format_time(board_.queue().now()) + ": " + failure_name(kind) + ": " +
                            what);
    }
}

// Whole slots since the tick started, rounded down: 250 ms after the start is slot 2. Before the
// start the result is -1, which is no real slot.
std::int64_t BridgeChecker::slot_now() const {
    if (!tick_start_) {
        return -1;
    }
    return static_cast<std::int64_t>((board_.queue().now() - *tick_start_) / kSlot);
}

// Updates the model for one frame as one controller sees it. own_index is that controller's node
// number on the bus; a frame it sent itself goes to the once-a-second check and never into held.
void BridgeChecker::frame_on(unsigned controller, const CanBusFrame& f, std::size_t own_index) {
    if (f.sender == own_index) {
        own_frame(controller, f);
        return;
    }
    // Object 3 is a receive object: remote frames go to transmit objects, never to it.
    if (controller == kCan0 && f.frame.remote) {
        return;
    }
    if (!tick_start_) {
        fail(Failure::kUnexpected,
             "a frame before the tick started: the soak's traffic must "
             "start after bring-up");
        return;
    }
    ++received_[controller];
    Controller& c = ctrl_[controller];
    // If A and then B arrive between two takes, CAN0 ends up holding B and the MCP2515 still holds
    // A. The window gets both, which later lets report_done tell a report of the wrong frame from
    // a mixed one.
    if (controller == kCan0 || !c.held) {
        c.held = f.frame;
    }
    c.window.push_back(f.frame);
    // Dropping the oldest bounds the memory of a controller that is not taken for long. A report
    // of a dropped frame then counts as mixed, unless it is the held one, which is stored apart.
    if (c.window.size() > kWindowLimit) {
        c.window.pop_front();
    }
}

void BridgeChecker::own_frame(unsigned controller, const CanBusFrame& f) {
    Own& own = own_[controller];
    ++own.count;
    const std::string name = controller == kCan0 ? "CAN0" : "the MCP2515";
    if (f.frame != own_frame_of(controller)) {
        fail(Failure::kOwnFrame,
             name + " sent " + format_candump_frame(f.frame, CandumpLongDlc::kSuffix));
    }
    if (!tick_start_) {
        fail(Failure::kOwnFrame, name + " sent before the tick started");
        return;
    }
    const SimTime since = board_.queue().now() - *tick_start_;
    const auto second = static_cast<std::int64_t>(since / kSecond);
    // last_second starts at 0, so the first frame is due in second 1. After one in second 2, a
    // frame at 3.04 s passes, one at 3.15 s is outside the first slot, and a second one within
    // second 3 fails because 4 was expected.
    if (second != own.last_second + 1 || since % kSecond >= kSlot) {
        fail(Failure::kOwnFrame, name + "'s frame in second " + std::to_string(second) +
                                     " after second " + std::to_string(own.last_second));
    }
    own.last_second = second;
}

void BridgeChecker::spi_cycle(const Mcp2515::SpiCycle& cycle) {
    if (cycle.mosi.empty()) {
        return;
    }
    const std::uint8_t instruction = cycle.mosi[0];
    if (instruction == MCP2515_INSTR_READ_STATUS && cycle.miso.size() >= 2) {
        const bool rx0if = (cycle.miso[1] & MCP2515_STATUS_RX0IF) != 0;
        poll(kMcp2515, rx0if, rx0if);
    } else if ((instruction & 0xF9u) == MCP2515_INSTR_READ_RX_BUFFER) {
        // The mask above ignores bits 1 and 2, which vary between the forms of this instruction:
        // bit 2 selects RXB1, bit 1 starts at the data bytes instead of the header. So 0x92 counts
        // as a take of RXB0 just as 0x90 does.
        if ((instruction & 0x04u) != 0) {
            fail(Failure::kUnexpected, "RXB1 read");
        } else {
            take(kMcp2515);
        }
    }
}

// Compares one status read with the model and notes whether a take must follow. chip_holds is what
// the status says, will_take whether the task acts on it.
void BridgeChecker::poll(unsigned controller, bool chip_holds, bool will_take) {
    const std::int64_t slot = slot_now();
    if (controller == kCan0) {
        // The task's first step: the reports of the slot before are out by now.
        ++polls_;
        // The first poll only sets the starting point. After slot 7 the next must be slot 8: slot
        // 9 fails as a gap, and slot 7 again as a repeat.
        if (poll_slot_ >= 0 && slot != poll_slot_ + 1) {
            fail(Failure::kPoll, "poll in slot " + std::to_string(slot) + " after slot " +
                                     std::to_string(poll_slot_));
        }
        poll_slot_ = slot;
        // Tested at CAN0's poll alone, because a report of CAN0 from the same slot may still be
        // going out when the MCP2515 is polled. Clearing keeps an overdue take from being matched
        // with a later report.
        if (!takes_.empty()) {
            fail(Failure::kLate, std::to_string(takes_.size()) + " report(s) not out");
            takes_.clear();
        }
    }
    Controller& c = ctrl_[controller];
    const std::string name = controller == kCan0 ? "CAN0" : "the MCP2515";
    // take clears this flag, so finding it still set means that no take came since this
    // controller's previous poll.
    if (c.expect_take) {
        fail(Failure::kMissed, name + "'s frame held at the last poll was not taken");
    }
    if (chip_holds != c.held.has_value()) {
        fail(Failure::kStatus, name + (chip_holds ? " says it holds a frame, the bus log none"
                                                  : " says it holds nothing, the bus log a frame"));
    }
    c.expect_take = c.held.has_value() && will_take;
}

// Moves the held frame, with the others received since the last take, into the queue of reports
// due. The model is read at this moment, so a frame that overwrote CAN0's object after the poll is
// the one expected in the report.
void BridgeChecker::take(unsigned controller) {
    const std::int64_t slot = slot_now();
    Controller& c = ctrl_[controller];
    const std::string name = controller == kCan0 ? "CAN0" : "the MCP2515";
    if (c.take_slot == slot) {
        fail(Failure::kDoubled, name + " taken twice in slot " + std::to_string(slot));
    }
    if (controller == kCan0 && ctrl_[kMcp2515].take_slot == slot) {
        fail(Failure::kDoubled, "CAN0 taken after the MCP2515 in slot " + std::to_string(slot));
    }
    c.take_slot = slot;
    c.expect_take = false;
    if (!c.held) {
        fail(Failure::kUnexpected, name + " taken while it held no frame");
    } else if (takes_.size() >= 4) {
        // Normally no more than two takes wait, one per controller, since CAN0's poll empties the
        // queue. The limit bounds the queue if polls stop coming.
        fail(Failure::kLate, "more takes than reports");
    } else {
        takes_.push_back({controller, *c.held, std::move(c.window)});
    }
    c.held.reset();
    // Discards the window when the take was not queued, and gives the deque a known empty state
    // when it was moved from.
    c.window.clear();
}

// Builds lines, then reports. The first line is used up as the banner whatever it says, and a
// report can begin only at a separator, so stray lines are reported and skipped until the next
// separator.
void BridgeChecker::uart_char(char ch) {
    if (ch != '\n') {
        if (line_.size() < 256) {
            line_ += ch;
        }
        return;
    }
    std::string line = std::move(line_);
    line_.clear();
    if (!banner_seen_) {
        banner_seen_ = true;
        if (line + "\n" != bridge_test::kBanner) {
            fail(Failure::kUnexpected, "first line '" + line + "', not the banner");
        }
        return;
    }
    if (lines_.empty() && line != kSeparator) {
        fail(Failure::kUnexpected, "line '" + line + "' outside a report");
        return;
    }
    lines_.push_back(std::move(line));
    if (lines_.size() == 5) {
        report_done();
        lines_.clear();
    }
}

void BridgeChecker::report_done() {
    std::string text;
    for (const std::string& l : lines_) {
        text += l + "\n";
    }
    // Any heading but CAN0's is taken for the MCP2515's at first; the next test rejects it unless
    // it names CAN1.
    const unsigned controller = lines_[1] == "RX from CAN0" ? kCan0 : kMcp2515;
    if (lines_[4] != kSeparator || (controller == kMcp2515 && lines_[1] != "RX from CAN1")) {
        fail(Failure::kUnexpected, "malformed report '" + lines_[1] + "' '" + lines_[2] + "'");
        return;
    }
    if (takes_.empty()) {
        fail(Failure::kUnexpected, "report without a take: " + lines_[2] + " " + lines_[3]);
        return;
    }
    // The oldest take is the one whose report is due. It is removed even when the controller turns
    // out to be the wrong one, so each well-formed report uses up one take.
    const Take t = std::move(takes_.front());
    takes_.pop_front();
    if (t.controller != controller) {
        fail(Failure::kDoubled, lines_[1] + " where the other controller's report was due");
        return;
    }
    ++reports_[controller];
    if (text == report_of(controller, t.frame)) {
        return;
    }
    const std::string what = lines_[1] + ": " + lines_[2] + " " + lines_[3] + "; held " +
                             format_candump_frame(t.frame, CandumpLongDlc::kSuffix);
    // A match here means the firmware printed one whole frame, though not the held one. Without a
    // match the text fits no frame in the window and counts as mixed.
    for (const CanFrame& f : t.window) {
        if (text == report_of(controller, f)) {
            fail(Failure::kOtherFrame,
                 what + ", reported " + format_candump_frame(f, CandumpLongDlc::kSuffix));
            return;
        }
    }
    fail(Failure::kMixed, what);
}

// A halt does not end the checks: the ones below still run and may add tick, poll or own-frame
// failures caused by it.
void BridgeChecker::finish(Cpu::Stop stop) {
    const BoardStats s = board_.stats();
    if (stop == Cpu::Stop::kHalted && board_.cpu().halt()) {
        fail(Failure::kHalt, board_.cpu().halt()->message());
    }
    ticks_ = s.systick_entries;
    if (!tick_start_) {
        fail(Failure::kTick, "the tick never started");
        return;
    }
    const SimTime since = board_.queue().now() - *tick_start_;
    expected_ticks_ = since / kMillisecond;
    if (ticks_ != expected_ticks_) {
        fail(Failure::kTick, std::to_string(ticks_) + " SysTick entries in " + format_time(since) +
                                 " since the tick started");
    }
    // The frames of the last whole second may still be under way in its first slot.
    const auto whole = static_cast<std::int64_t>(since / kSecond);
    // At 5.05 s the frame of second 5 may still be on its way, so one from second 4 is enough; at
    // 5.2 s second 5 is due. In a run of under a second due is at most 0, which the initial
    // last_second satisfies.
    const std::int64_t due = since % kSecond >= kSlot ? whole : whole - 1;
    for (unsigned c = 0; c < 2; ++c) {
        if (own_[c].last_second < due) {
            fail(Failure::kOwnFrame, std::string(c == kCan0 ? "CAN0" : "the MCP2515") +
                                         " sent its last frame in second " +
                                         std::to_string(own_[c].last_second));
        }
    }
    const auto slots = static_cast<std::int64_t>(since / kSlot);
    // The current slot may not have been polled yet. At 5.2 s slots is 52, so a last poll in slot
    // 51 passes and one in slot 50 fails.
    if (poll_slot_ < slots - 1) {
        fail(Failure::kPoll,
             "last poll in slot " + std::to_string(poll_slot_) + " of " + std::to_string(slots));
    }
}

void BridgeChecker::print(std::ostream& out) const {
    out << "  frames received       CAN0 " << received_[kCan0] << " (data frames), MCP2515 "
        << received_[kMcp2515] << "\n";
    out << "  reports               CAN0 " << reports_[kCan0] << ", MCP2515 " << reports_[kMcp2515]
        << ", in " << polls_ << " polls (" << can0_skipped_
        << " CAN0 frames left while another object had new data)\n";
    out << "  own frames            CAN0 " << own_[kCan0].count << ", MCP2515 "
        << own_[kMcp2515].count << "\n";
    out << "  SysTick entries       " << ticks_ << " (expected " << expected_ticks_ << ")\n";
    out << "  race                  " << failures(Failure::kMixed) << " mixed reports, "
        << failures(Failure::kOtherFrame) << " reports of another frame than the one held\n";
    out << "  failures              " << failures() << "\n";
    for (unsigned k = 0; k < static_cast<unsigned>(Failure::kCount); ++k) {
        if (failures_[k] != 0) {
            out << "    " << failures_[k] << "  " << failure_name(static_cast<Failure>(k)) << "\n";
        }
    }
    for (const std::string& m : messages_) {
        out << "  " << m << "\n";
    }
}

}  // namespace nimbo::soak
