// The CAN bridge image on a fresh emulated board with its CAN half: what it prints (with times)
// and the frames on the bus(es); bridge_report.h gives the report text it should print.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/board/can_half.h"
#include "sim/bus/can_bus.h"
#include "sim/formats/candump.h"
#include "tests/support/firmware_image.h"
#include "tests/system/bridge/bridge_report.h"

namespace nimbo::bridge_test {

inline constexpr SimTime kTaskPeriod = 100 * kMillisecond;
// At 115200 baud with 8N1 a character holds the line for 10 bit times.
inline constexpr SimTime kCharTime = 10 * kSecond / 115200;

struct SentChar {
    char value;
    SimTime start;
};

class BridgeTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(test_support::image_built(BRIDGE_IMAGE)); }

    // A fresh board with the CAN half as `config` wires it, observed from reset.
    void build(CanHalfConfig config = {}) {
        board_ = std::make_unique<Board>(std::string(BRIDGE_IMAGE));
        can_ = &board_->add_part<CanHalf>(config);
        board_->chip().uart0.add_tx_observer([this](const UartByte& b) {
            sent_.push_back({static_cast<char>(b.value), b.start});
        });
        for (CanBus* bus : can_->buses()) {
            bus->add_frame_observer([this, bus](const CanBusFrame& f) {
                frames_.push_back(f);
                frame_bus_.push_back(bus);
            });
            bus->add_attempt_observer([this](const CanBusFrame&, CanBusOutcome) { ++attempts_; });
        }
    }

    // Runs to the entry of NimboOS_Init, where the tick is started: the kernel's time 0. Every
    // task activation falls on a whole number of ticks after it.
    SimTime run_to_tick_start() {
        const std::uint32_t init = board_->image().address_of("NimboOS_Init");
        board_->cpu().add_breakpoint(init);
        const Cpu::Stop stop = board_->run_until(kSecond);
        board_->cpu().remove_breakpoint(init);
        EXPECT_EQ(stop, Cpu::Stop::kBreakpoint) << "NimboOS_Init was never reached";
        return board_->now();
    }

    // Everything sent on UART0 as one string.
    std::string serial() const {
        std::string s;
        for (const auto& c : sent_) {
            s += c.value;
        }
        return s;
    }

    // The characters whose start bit began in [from, to).
    std::string serial_between(SimTime from, SimTime to) const {
        std::string s;
        for (const auto& c : sent_) {
            if (c.start >= from && c.start < to) {
                s += c.value;
            }
        }
        return s;
    }

    std::unique_ptr<Board> board_;
    CanHalf* can_ = nullptr;
    std::vector<SentChar> sent_;
    std::vector<CanBusFrame> frames_;
    std::vector<CanBus*> frame_bus_;  // the bus of each entry of frames_
    std::size_t attempts_ = 0;
};

}  // namespace nimbo::bridge_test
