// The bridge tasks run by the real kernel, with CAN0 behind the recording fake and an MCP2515 model
// on SSI2 (chip select PA3) brought up by the real driver.
#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "CAN.h"
#include "MCP2515.h"
#include "MCP2515_Regs.h"
#include "NimboOS.h"
#include "NimboOS_App.h"
#include "ROM_Api.h"
#include "sim/bus/can_frame.h"
#include "sim/core/event_queue.h"
#include "sim/core/time.h"
#include "sim/devices/mcp2515.h"
#include "tests/fakes/kernel_probe.h"
#include "tests/fakes/rom_fake.h"

namespace {

using nimbo::CanFrame;
using nimbo::fake::rom;
using nimbo::fake::RomCall;
using nimbo::fake::RomFakeTest;

const std::string kSeparator = std::string(77, '*') + "\n";

std::string report(const char* heading, const char* id_digits, const char* groups) {
    return kSeparator + heading + "CANID : 0x" + id_digits + "\nCANData :" + groups + "\n" +
           kSeparator;
}

const std::vector<std::uint8_t> kNative = {0x4E, 0x61, 0x74, 0x69, 0x76, 0x65};
const std::vector<std::uint8_t> kExternal = {0x45, 0x78, 0x74, 0x65, 0x72, 0x6E, 0x61, 0x6C};
const char* const kNativeGroups = "  0x4E 0x61 0x74 0x69 0x76 0x65";
const char* const kExternalGroups = "  0x45 0x78 0x74 0x65 0x72 0x6E 0x61 0x6C";

CanFrame frame(std::uint32_t id, std::vector<std::uint8_t> data, bool extended = false) {
    CanFrame f;
    f.id = id;
    f.extended = extended;
    f.dlc = static_cast<std::uint8_t>(data.size());
    std::copy(data.begin(), data.end(), f.data.begin());
    return f;
}

// What ROM_CANMessageGet hands back for CAN0's object 3.
struct Can0Frame {
    std::uint32_t id;
    std::uint32_t flags;
    std::uint32_t len;  // length code as the ROM reports it
    std::vector<std::uint8_t> data;
};

// The receive record and its data at reset; tests that receive change them.
struct RxRecordAtReset {
    strCANMsgObject msg = RXCAN_Msg;
    std::vector<std::uint8_t> data{RXCAN_Msg_Data, RXCAN_Msg_Data + RXCAN_MSG_DATA_SIZE};
};
const RxRecordAtReset kRxAtReset;
const TickType kAlarmIncrementAtReset[MAX_NUM_OF_ALARMS] = {Alarms[0].increment,
                                                            Alarms[1].increment};
const TaskStateType kTaskStateAtReset[MAX_NUM_OF_TASKS] = {Tasks[0].Task_State,
                                                           Tasks[1].Task_State};

class BridgeTaskTest : public RomFakeTest {
  protected:
    void SetUp() override {
        RomFakeTest::SetUp();
        nimbo::kernel_probe::write(nimbo::kernel_probe::power_on());
        RXCAN_Msg = kRxAtReset.msg;
        std::copy(kRxAtReset.data.begin(), kRxAtReset.data.end(), RXCAN_Msg_Data);
        for (unsigned i = 0; i < MAX_NUM_OF_TASKS; ++i) {
            Tasks[i].Task_State = kTaskStateAtReset[i];
        }
        for (unsigned i = 0; i < MAX_NUM_OF_ALARMS; ++i) {
            Alarms[i].increment = kAlarmIncrementAtReset[i];
        }

        rom().attach_spi(&chip_, BRIDGE_MCP2515_CS_PIN);
        // Each SPI byte takes its 0.8 us at 10 Mbit/s, so the chip comes out of its start-up
        // window after RESET while the driver polls CANSTAT.
        rom().on_call = [this](const RomCall& c) {
            if (c.name == "ROM_SSIDataPut") {
                queue_.run_until(queue_.now() + 800 * nimbo::kNanosecond);
            }
        };
        queue_.run_until(queue_.now() + nimbo::kMillisecond);
        MCP2515_Init(BRIDGE_MCP2515_CS_PIN, 11);
        MCP2515_Enable(BRIDGE_MCP2515_CS_PIN);
        ASSERT_EQ(chip_.mode(), MCP2515_MODE_NORMAL);
        calls_mark_ = rom().calls().size();
        spi_mark_ = rom().spi_cycles().size();
    }

    // CAN0's object 3 holds `f` (or nothing) and the new-data word reads `status`.
    void can0_holds(std::uint32_t status, const Can0Frame& f) {
        rom().set_default("ROM_CANStatusGet", status);
        rom().on_can_message_get = [f](std::uint32_t, strCANMsgObject* msg) {
            msg->ui32MsgID = f.id;
            msg->ui32MsgIDMask = 0;
            msg->ui32Flags = f.flags;
            msg->ui32MsgLen = f.len;
            std::copy(f.data.begin(), f.data.end(), msg->pui8MsgData);
        };
    }

    // One activation through the kernel, as the alarm's expiry would make it.
    void run(TaskType task) {
        ASSERT_EQ(ActivateTask(task), E_OS_OK);
        ASSERT_EQ(Schedule(), E_OS_OK);
        EXPECT_EQ(Tasks[task].Task_State, TASK_SUSPENDED) << "the task did not terminate";
    }

    std::vector<RomCall> calls_since_setup() const {
        return {rom().calls().begin() + static_cast<long>(calls_mark_), rom().calls().end()};
    }
    std::vector<std::vector<std::uint8_t>> spi_since_setup() const {
        std::vector<std::vector<std::uint8_t>> out;
        for (std::size_t i = spi_mark_; i < rom().spi_cycles().size(); ++i) {
            out.push_back(rom().spi_cycles()[i].mosi);
        }
        return out;
    }
    std::size_t can0_reads() const { return rom().calls_named("ROM_CANMessageGet").size(); }

    nimbo::EventQueue queue_;
    nimbo::Mcp2515 chip_{queue_};
    std::size_t calls_mark_ = 0;
    std::size_t spi_mark_ = 0;
};

const std::vector<std::uint8_t> kReadStatus = {0xA0, 0x00};
const std::vector<std::uint8_t> kReadRxb0 = {0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

TEST_F(BridgeTaskTest, Poll_NeitherControllerHoldsAFrame_WritesNothing) {
    run(Task_100ms_ID);
    EXPECT_TRUE(rom().uart().empty());
    EXPECT_EQ(calls_since_setup().front(),
              (RomCall{"ROM_CANStatusGet", {CAN0_BASE, CAN_STS_NEWDAT}}));
    EXPECT_EQ(can0_reads(), 0u);
    EXPECT_EQ(spi_since_setup(), (std::vector<std::vector<std::uint8_t>>{kReadStatus}));
}

TEST_F(BridgeTaskTest, Poll_BothControllersHoldAFrame_ReportsCan0First) {
    // The two controllers on one bus, each holding the other's once-a-second frame.
    can0_holds(0x4, {0xC0, 0, 8, kExternal});
    chip_.rx(frame(0xA0, kNative));
    run(Task_100ms_ID);

    EXPECT_EQ(rom().uart_text(), report("RX from CAN0\n", "000000C0", kExternalGroups) +
                                     report("RX from CAN1\n", "000000A0", kNativeGroups));
    EXPECT_EQ(rom().uart().size(), 239u + 229u);
    const auto gets = rom().calls_named("ROM_CANMessageGet");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].args, (std::vector<std::uint64_t>{
                                CAN0_BASE, 3, reinterpret_cast<std::uintptr_t>(&RXCAN_Msg), 0}));
    // No BIT MODIFY of RX0IF: READ RX BUFFER alone takes the frame and clears the flag at its end.
    EXPECT_EQ(spi_since_setup(), (std::vector<std::vector<std::uint8_t>>{kReadStatus, kReadRxb0}));
}

TEST_F(BridgeTaskTest, Poll_Mcp2515Frame_IsTakenOnce) {
    chip_.rx(frame(0xA0, kNative));
    run(Task_100ms_ID);
    EXPECT_EQ(chip_.peek(MCP2515_CANINTF) & MCP2515_INT_RX0, 0);
    const std::size_t first = rom().uart().size();
    EXPECT_EQ(first, 229u);
    run(Task_100ms_ID);
    EXPECT_EQ(rom().uart().size(), first);
}

TEST_F(BridgeTaskTest, Poll_FrameArrivesWhileRxb0IsRead_ReportsTheHeldFrameWhole) {
    // A second frame completes on the bus while READ RX BUFFER clocks out the sixth data byte of
    // the first. RX0IF is still set then, so the chip puts it into RXB1 and RXB0 holds still.
    const CanFrame held = frame(0x10F, {0x2A, 0x14, 0x60, 0xB0, 0x85, 0xF4});
    const CanFrame newer = frame(0x6DE, {0xD9, 0x27, 0xE3, 0xEB, 0x39, 0xDB, 0x42, 0x4B});
    chip_.rx(held);
    int bytes_after_read_rx = -1;
    rom().on_call = [&, advance = rom().on_call](const RomCall& c) {
        advance(c);
        if (c.name != "ROM_SSIDataPut") {
            return;
        }
        if (c.args[1] == 0x90) {
            bytes_after_read_rx = 0;
        } else if (bytes_after_read_rx >= 0 && ++bytes_after_read_rx == 5 + 6) {
            chip_.rx(newer);
        }
    };
    run(Task_100ms_ID);

    EXPECT_EQ(rom().uart_text(),
              report("RX from CAN1\n", "0000010F", "  0x2A 0x14 0x60 0xB0 0x85 0xF4"));
    EXPECT_EQ(chip_.peek(MCP2515_CANINTF) & (MCP2515_INT_RX0 | MCP2515_INT_RX1), MCP2515_INT_RX1)
        << "the newer frame waits in RXB1, RXB0 is free again";
    EXPECT_EQ(chip_.peek(MCP2515_RXB0SIDH + MCP2515_BUF_STRIDE), 0x6DE >> 3);
}

// The CAN0 new-data word: only object 3 alone (4) is read.
struct StatusCase {
    const char* name;
    std::uint32_t status;
    bool read;
};

void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << c.name;
}

class Can0Status : public BridgeTaskTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(Can0Status, ReadsObject3OnlyWhenItAloneHasNewData) {
    can0_holds(GetParam().status, {0x123, 0, 1, {0x5A}});
    chip_.rx(frame(0xA0, kNative));
    run(Task_100ms_ID);

    const std::string can1 = report("RX from CAN1\n", "000000A0", kNativeGroups);
    const std::string can0 = report("RX from CAN0\n", "00000123", "  0x5A");
    EXPECT_EQ(can0_reads(), GetParam().read ? 1u : 0u);
    // The MCP2515 is polled and reported whatever CAN0's word says.
    EXPECT_EQ(rom().uart_text(), GetParam().read ? can0 + can1 : can1);
}

INSTANTIATE_TEST_SUITE_P(Poll, Can0Status,
                         ::testing::Values(StatusCase{"Object3Alone", 0x4, true},
                                           StatusCase{"NoNewData", 0x0, false},
                                           StatusCase{"Objects1And3", 0x5, false},
                                           StatusCase{"Objects2And3", 0x6, false},
                                           StatusCase{"Object3AndObject32", 0x80000004u, false},
                                           StatusCase{"Object4Alone", 0x8, false},
                                           StatusCase{"Object1Alone", 0x1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BridgeTaskTest, Poll_Mcp2515FrameOnlyInRxb1_ReadsNothingFromTheChip) {
    // Two frames: the first fills RXB0, the second rolls into RXB1; then RX0IF is cleared, so the
    // status byte shows RX1IF alone.
    chip_.rx(frame(0x100, {0x01}));
    chip_.rx(frame(0x200, {0x02}));
    MCP2515_CANIntClear(BRIDGE_MCP2515_CS_PIN, MCP2515_INT_RX0);
    ASSERT_EQ(MCP2515_CANStatusGet(BRIDGE_MCP2515_CS_PIN) & 0x03, 0x02);
    spi_mark_ = rom().spi_cycles().size();

    run(Task_100ms_ID);
    EXPECT_TRUE(rom().uart().empty());
    EXPECT_EQ(spi_since_setup(), (std::vector<std::vector<std::uint8_t>>{kReadStatus}));
    EXPECT_NE(chip_.peek(MCP2515_CANINTF) & MCP2515_INT_RX1, 0) << "RX1IF stays set";
}

// Frames through the MCP2515 whose report shows more than the basic case.
struct Mcp2515Case {
    const char* name;
    CanFrame frame;
    const char* id_digits;
    const char* groups;
    std::uint32_t stored_len;  // RXCAN_Msg.ui32MsgLen afterwards
};

CanFrame with_dlc(CanFrame f, std::uint8_t dlc) {
    f.dlc = dlc;
    return f;
}

const Mcp2515Case kMcp2515Cases[] = {
    {"ExtendedIdentifier_EightDigits", frame(0x1ABCDE01, {0x01, 0x02}, true), "1ABCDE01",
     "  0x01 0x02", 2},
    {"ExtendedMaximum", frame(0x1FFFFFFF, {}, true), "1FFFFFFF", " ", 0},
    {"StandardMaximum", frame(0x7FF, {0xFF}), "000007FF", "  0xFF", 1},
    {"LengthCode15_EightBytesReported", with_dlc(frame(0x0C0, kExternal), 15), "000000C0",
     kExternalGroups, 15},
    {"LengthCode9_EightBytesReported", with_dlc(frame(0x0C0, kExternal), 9), "000000C0",
     kExternalGroups, 9},
};

void PrintTo(const Mcp2515Case& c, std::ostream* os) {
    *os << c.name;
}

class Mcp2515Report : public BridgeTaskTest, public ::testing::WithParamInterface<Mcp2515Case> {};

TEST_P(Mcp2515Report, ShowsTheFrameAsReceived) {
    const Mcp2515Case& c = GetParam();
    chip_.rx(c.frame);
    run(Task_100ms_ID);
    EXPECT_EQ(rom().uart_text(), report("RX from CAN1\n", c.id_digits, c.groups));
    // The record keeps the length code as received; only the report is limited to the 8 bytes
    // of the data area (a read past it is caught in the sanitizer build).
    EXPECT_EQ(RXCAN_Msg.ui32MsgLen, c.stored_len);
    EXPECT_EQ(RXCAN_Msg.pui8MsgData, RXCAN_Msg_Data);
}

INSTANTIATE_TEST_SUITE_P(Poll, Mcp2515Report, ::testing::ValuesIn(kMcp2515Cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BridgeTaskTest, Poll_Can0LengthCodeAbove8_ReportsTheEightBytesOfTheDataArea) {
    can0_holds(0x4, {0x0C0, 0, 12, kExternal});
    run(Task_100ms_ID);
    EXPECT_EQ(rom().uart_text(), report("RX from CAN0\n", "000000C0", kExternalGroups));
}

TEST_F(BridgeTaskTest, Send_QueuesNativeOnCan0AndExternalOnTheMcp2515) {
    strCANMsgObject sent_on_can0{};
    rom().on_call = [&, advance = rom().on_call](const RomCall& c) {
        advance(c);
        if (c.name == "ROM_CANMessageSet") {
            sent_on_can0 = TXCAN_Msg;
        }
    };
    run(Task_1000ms_ID);

    const auto sets = rom().calls_named("ROM_CANMessageSet");
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].args,
              (std::vector<std::uint64_t>{
                  CAN0_BASE, 1, reinterpret_cast<std::uintptr_t>(&TXCAN_Msg), MSG_OBJ_TYPE_TX}));
    EXPECT_EQ(sent_on_can0.ui32MsgID, 0xA0u);
    EXPECT_EQ(sent_on_can0.ui32Flags, 0u);
    ASSERT_EQ(sent_on_can0.ui32MsgLen, 6u);
    EXPECT_EQ(std::vector<std::uint8_t>(sent_on_can0.pui8MsgData, sent_on_can0.pui8MsgData + 6),
              kNative);

    EXPECT_EQ(spi_since_setup(),
              (std::vector<std::vector<std::uint8_t>>{{0x40, 0x18, 0x00, 0x00, 0x00, 0x08, 0x45,
                                                       0x78, 0x74, 0x65, 0x72, 0x6E, 0x61, 0x6C},
                                                      {0x81}}));
    // CAN0 first, then the MCP2515.
    EXPECT_EQ(calls_since_setup().front().name, "ROM_CANMessageSet");
    // What the MCP2515 puts on the bus.
    const auto tx = chip_.next_tx();
    ASSERT_TRUE(tx.has_value());
    EXPECT_EQ(*tx, frame(0xC0, kExternal));
    EXPECT_TRUE(rom().uart().empty());
}

TEST_F(BridgeTaskTest, FromReset_PollRunsEvery100TicksAndSendEvery1000_PollFirst) {
    // Two seconds of ticks from the tables' reset values, with a pass of the background loop after
    // each tick. Nothing runs before the first expiry, although the loop's first pass schedules.
    std::vector<std::pair<unsigned, std::string>> runs;
    unsigned tick = 0;
    rom().on_call = [&, advance = rom().on_call](const RomCall& c) {
        advance(c);
        if (c.name == "ROM_CANStatusGet") {
            runs.emplace_back(tick, "poll");
        } else if (c.name == "ROM_CANMessageSet") {
            runs.emplace_back(tick, "send");
        }
    };
    nimbo::kernel_probe::run_pass();
    for (tick = 1; tick <= 2000; ++tick) {
        OS_Timer_Interrupts();
        nimbo::kernel_probe::run_pass();
    }

    std::vector<std::pair<unsigned, std::string>> expected;
    for (unsigned t = 100; t <= 2000; t += 100) {
        expected.emplace_back(t, "poll");
        if (t % 1000 == 0) {
            expected.emplace_back(t, "send");
        }
    }
    EXPECT_EQ(runs, expected);
}

}  // namespace
