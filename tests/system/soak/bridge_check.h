// Checks the CAN bridge as it runs: every report against the frames that were on the bus, and the
// kernel's timing, from what the board shows outside the firmware.
//
// What it looks at: the frames on the bus(es) with their sender, the characters on UART0, the
// MCP2515's chip-select cycles (as a logic analyser on SPI sees them) and the ROM calls of CAN0
// (ROM_CANStatusGet, ROM_CANMessageGet) and of SysTick (ROM_SysTickEnable starts the tick).
//
// What a controller holds, from the bus log alone:
// - CAN0's message object 3 takes every data frame it receives, a newer one overwriting an older:
//   it holds the last data frame received since ROM_CANMessageGet last read it.
// - The MCP2515's RXB0 takes a frame only while RX0IF is clear, and READ RX BUFFER clears RX0IF
//   when chip select rises at its end: RXB0 holds the first frame received since that moment.
//
// What must hold:
// - each report is the report of the frame that its controller held when the task took it, byte
//   for byte (a report that matches no frame received meanwhile counts as mixed; one that shows
//   another of those frames, as another frame);
// - the status a poll reads (CAN0's new-data word, the MCP2515's RX0IF) says what the bus log
//   says the controller holds, and a frame held at a poll that the task takes is taken in that
//   activation (missed otherwise);
// - TASK_100ms polls once per 100 ms slot of the tick, each controller is taken at most once per
//   slot, CAN0 before the MCP2515, and every report is out before the next poll;
// - each controller's own frame (0x0A0 "Native" from CAN0, 0x0C0 "External" from the MCP2515) is
//   on the bus once a second, in the first 100 ms slot of that second;
// - at the end: SysTick taken once per whole millisecond since the tick started, and no halt.
//
// Memory stays flat: only the frames since each controller's last take are kept (at most
// kWindowLimit of them).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/board/can_half.h"
#include "sim/bus/can_frame.h"
#include "sim/core/time.h"
#include "sim/devices/mcp2515.h"

namespace nimbo::soak {

enum class Failure : unsigned {
    kMixed,       // a report that shows none of the frames received since the last take
    kOtherFrame,  // a report of a frame that was received, but not the one the controller held
    kUnexpected,  // a report without a take, a take with nothing held, a malformed line
    kLate,        // a report still not out when the next poll starts
    kMissed,      // a frame held at the poll that the task did not take
    kDoubled,     // a controller taken twice in one slot, or the MCP2515 before CAN0
    kStatus,      // a status that disagrees with the bus log
    kPoll,        // TASK_100ms not exactly once in a 100 ms slot
    kOwnFrame,    // the bridge's own frame wrong, missing, doubled or late
    kTick,        // SysTick entries not one per millisecond
    kHalt,        // the firmware halted
    kCount,
};

const char* failure_name(Failure kind);

class BridgeChecker {
  public:
    static constexpr unsigned kCan0 = 0;
    static constexpr unsigned kMcp2515 = 1;
    static constexpr std::size_t kWindowLimit = 8192;
    static constexpr std::size_t kMessagesKept = 20;
    static constexpr SimTime kSlot = 100 * kMillisecond;

    // Attaches its observers to the board and the CAN half (the MCP2515's SPI observer among
    // them); both must outlive the checker.
    BridgeChecker(Board& board, CanHalf& can);
    BridgeChecker(const BridgeChecker&) = delete;
    BridgeChecker& operator=(const BridgeChecker&) = delete;

    // What the MCP2515's SPI observer calls; public so that a test can put itself in between.
    void spi_cycle(const Mcp2515::SpiCycle& cycle);

    // The end-of-run checks (tick count, own frames, halt) after the board stopped with `stop`.
    void finish(Cpu::Stop stop);

    std::uint64_t failures() const;
    std::uint64_t failures(Failure kind) const { return failures_[static_cast<unsigned>(kind)]; }
    // The first kMessagesKept failures, each with its time.
    const std::vector<std::string>& messages() const { return messages_; }
    std::uint64_t reports(unsigned controller) const { return reports_[controller]; }
    std::uint64_t received(unsigned controller) const { return received_[controller]; }
    std::uint64_t own_frames(unsigned controller) const { return own_[controller].count; }
    std::uint64_t polls() const { return polls_; }
    // Polls at which CAN0's object 3 held a frame but another object's new-data bit was set too,
    // so that by design the task left it.
    std::uint64_t can0_skipped() const { return can0_skipped_; }
    std::uint64_t ticks() const { return ticks_; }
    std::uint64_t expected_ticks() const { return expected_ticks_; }
    std::optional<SimTime> tick_start() const { return tick_start_; }

    // The figures and the first failures, for people.
    void print(std::ostream& out) const;

  private:
    struct Controller {
        std::optional<CanFrame> held;  // what it holds by the bus log
        std::deque<CanFrame> window;   // every frame received since the last take
        bool expect_take = false;      // the last poll saw a frame that the task must take
        std::int64_t take_slot = -1;
    };
    struct Take {
        unsigned controller;
        CanFrame frame;
        std::deque<CanFrame> window;
    };
    struct Own {
        std::uint64_t count = 0;
        std::int64_t last_second = 0;
    };

    void fail(Failure kind, const std::string& what);
    std::int64_t slot_now() const;
    void frame_on(unsigned controller, const CanBusFrame& f, std::size_t own_index);
    void own_frame(unsigned controller, const CanBusFrame& f);
    void poll(unsigned controller, bool chip_holds, bool will_take);
    void take(unsigned controller);
    void uart_char(char c);
    void report_done();

    Board& board_;
    std::array<Controller, 2> ctrl_;
    std::deque<Take> takes_;  // taken, report not yet complete
    std::optional<SimTime> tick_start_;
    std::int64_t poll_slot_ = -1;
    std::uint64_t polls_ = 0;
    std::uint64_t can0_skipped_ = 0;
    std::array<std::uint64_t, 2> reports_{};
    std::array<std::uint64_t, 2> received_{};
    std::array<Own, 2> own_{};
    std::uint64_t ticks_ = 0;
    std::uint64_t expected_ticks_ = 0;

    std::string line_;                // UART characters since the last line feed
    std::vector<std::string> lines_;  // lines of the report under way
    bool banner_seen_ = false;

    std::array<std::uint64_t, static_cast<unsigned>(Failure::kCount)> failures_{};
    std::vector<std::string> messages_;
};

}  // namespace nimbo::soak
