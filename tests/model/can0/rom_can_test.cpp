#include "sim/rom/rom_api.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ROM_Api.h"
#include "sim/bus/can_bus.h"
#include "tests/support/can_test_bus.h"
#include "sim/bus/can_external_node.h"
#include "sim/core/errors.h"

namespace nimbo {
namespace {

// 4 KiB of SRAM at 0x20000000; anything else faults.
class Sram : public GuestMemory {
  public:
    static constexpr std::uint32_t kBase = 0x20000000;
    static constexpr std::uint32_t kSize = 0x1000;

    std::uint8_t read8(std::uint32_t a) override { return bytes_[index(a, 1)]; }
    std::uint32_t read32(std::uint32_t a) override {
        std::uint32_t v;
        std::memcpy(&v, &bytes_[index(a, 4)], 4);
        return v;
    }
    void write8(std::uint32_t a, std::uint8_t v) override { bytes_[index(a, 1)] = v; }
    void write32(std::uint32_t a, std::uint32_t v) override {
        std::memcpy(&bytes_[index(a, 4)], &v, 4);
    }

    // A message record of the ROM: identifier, mask, flags, length, data pointer.
    void put_record(std::uint32_t at, std::uint32_t id, std::uint32_t mask, std::uint32_t flags,
                    std::uint32_t len, std::uint32_t data) {
        write32(at, id);
        write32(at + 4, mask);
        write32(at + 8, flags);
        write32(at + 12, len);
        write32(at + 16, data);
    }
    std::vector<std::uint32_t> record(std::uint32_t at) {
        return {read32(at), read32(at + 4), read32(at + 8), read32(at + 12), read32(at + 16)};
    }
    std::vector<std::uint8_t> bytes(std::uint32_t at, std::size_t n) {
        std::vector<std::uint8_t> out;
        for (std::size_t i = 0; i < n; ++i) {
            out.push_back(read8(at + static_cast<std::uint32_t>(i)));
        }
        return out;
    }

  private:
    // Checks the whole access, not just its first byte: with n = 4 the last accepted address is
    // 0x20000FFC, as 0x20000FFD would end one byte past the SRAM. Throwing here makes a stray
    // pointer surface in the test as a GuestFault.
    std::size_t index(std::uint32_t a, std::uint32_t n) {
        if (a < kBase || a + n > kBase + kSize) {
            throw GuestFault("no memory at the address", a);
        }
        return a - kBase;
    }
    // The 0xEE fill lets a test tell bytes that were never written from written ones, zeros
    // included.
    std::vector<std::uint8_t> bytes_ = std::vector<std::uint8_t>(kSize, 0xEE);
};

class NoExceptions : public ExceptionSink {
  public:
    void set_pending(unsigned) override {}
    void set_line(unsigned, bool) override {}
};

constexpr std::uint32_t kRecord = Sram::kBase + 0x100;
constexpr std::uint32_t kData = Sram::kBase + 0x200;

class RomCanTest : public ::testing::Test, protected test_support::CanTestBus {
  protected:
    RomCanTest() {
        peer.on_receive([this](const CanFrame& f, SimTime) { peer_got.push_back(f); });
    }

    RomOutcome call(std::uint32_t slot, std::uint32_t a0, std::uint32_t a1 = 0,
                    std::uint32_t a2 = 0, std::uint32_t a3 = 0) {
        RomCall c;
        c.group = ROM_APITABLE_CAN;
        c.slot = slot;
        c.args = {a0, a1, a2, a3, 0, 0};
        return rom.call(c, memory);
    }
    void bring_up() {
        chip.sysctl.enable(Peripheral::kCan0);
        ASSERT_EQ(call(ROM_SLOT_CAN_BIT_RATE_SET, CAN0_BASE, 80'000'000, 500'000).value, 500'000u);
        call(ROM_SLOT_CAN_ENABLE, CAN0_BASE);
        queue.run_until(queue.now() + kMillisecond);
    }
    CanModule& attach(CanModule& can) {
        links.push_back(&bus.attach(can));
        return can;
    }
    void settle() { queue.run_until(queue.now() + 10 * kMillisecond); }

    NoExceptions sink;
    Tm4c123 chip{queue, sink};
    RomApi rom{chip};
    CanModule& can0 = attach(chip.can0);
    CanExternalNode& peer = add<CanExternalNode>(500'000);
    Sram memory;
    std::vector<CanFrame> peer_got;
};

TEST_F(RomCanTest, BridgeBringUpAndPoll_ReceiveObject3TakesFrameOnce) {
    chip.sysctl.set_clock(0xC1000540);  // 80 MHz from the PLL
    bring_up();
    ASSERT_TRUE(can0.on_bus());
    memory.put_record(kRecord, 0, 0, 0x0A, 0, kData);
    call(ROM_SLOT_CAN_MESSAGE_SET, CAN0_BASE, 3, kRecord, 2);
    EXPECT_EQ(call(ROM_SLOT_CAN_STATUS_GET, CAN0_BASE, 2).value, 0u);

    CanFrame f;
    f.id = 0x0C0;
    f.dlc = 8;
    const char* text = "External";
    for (int i = 0; i < 8; ++i) {
        f.data[i] = static_cast<std::uint8_t>(text[i]);
    }
    peer.send(f);
    settle();
    // Object n shows as bit n - 1, so object 3 gives 1 << 2 = 4.
    EXPECT_EQ(call(ROM_SLOT_CAN_STATUS_GET, CAN0_BASE, 2).value, 4u);
    call(ROM_SLOT_CAN_MESSAGE_GET, CAN0_BASE, 3, kRecord, 0);
    // The call rewrites the record in place: the identifier and length come from the frame, 0x80
    // joins the flags 0x0A, and the data pointer stays.
    EXPECT_EQ(memory.record(kRecord),
              (std::vector<std::uint32_t>{0x0C0, 0, 0x80 | 0x08 | 0x02, 8, kData}));
    EXPECT_EQ(memory.bytes(kData, 8), std::vector<std::uint8_t>(f.data.begin(), f.data.end()));
    EXPECT_EQ(call(ROM_SLOT_CAN_STATUS_GET, CAN0_BASE, 2).value, 0u);
}

TEST_F(RomCanTest, MessageSetTx_ReadsOnlyTheLengthsBytesThroughThePointer) {
    chip.sysctl.set_clock(0xC1000540);
    bring_up();
    // The six bytes end the memory: reading a seventh would fault.
    const std::uint32_t data = Sram::kBase + Sram::kSize - 6;
    const char* text = "Native";
    for (std::uint32_t i = 0; i < 6; ++i) {
        memory.write8(data + i, static_cast<std::uint8_t>(text[i]));
    }
    memory.put_record(kRecord, 0x0A0, 0, 0, 6, data);
    // Type 0 sends at once: no further call is made before the peer gets the frame. A read past
    // the SRAM would throw GuestFault out of call() instead of returning.
    const RomOutcome out = call(ROM_SLOT_CAN_MESSAGE_SET, CAN0_BASE, 1, kRecord, 0);
    EXPECT_EQ(out.kind, RomOutcome::Kind::kReturn);
    settle();
    ASSERT_EQ(peer_got.size(), 1u);
    EXPECT_EQ(peer_got[0].id, 0x0A0u);
    EXPECT_EQ(peer_got[0].dlc, 6);
    EXPECT_EQ(std::string(peer_got[0].data.begin(), peer_got[0].data.begin() + 6), "Native");
}

TEST_F(RomCanTest, MessageGet_LengthCode15_WritesNoMoreThanEightBytes) {
    chip.sysctl.set_clock(0xC1000540);
    bring_up();
    memory.put_record(kRecord, 0, 0, 0x0A, 0, kData);
    call(ROM_SLOT_CAN_MESSAGE_SET, CAN0_BASE, 3, kRecord, 2);
    CanFrame f;
    f.id = 0x123;
    // A length code is four bits wide and may exceed 8, yet a classic CAN frame carries at most 8
    // data bytes. The record therefore keeps 15 while the copy stops at 8.
    f.dlc = 15;
    f.data = {1, 2, 3, 4, 5, 6, 7, 8};
    peer.send(f);
    settle();
    call(ROM_SLOT_CAN_MESSAGE_GET, CAN0_BASE, 3, kRecord, 0);
    EXPECT_EQ(memory.record(kRecord)[3], 15u);
    EXPECT_EQ(memory.bytes(kData, 8), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(memory.bytes(kData + 8, 8), std::vector<std::uint8_t>(8, 0xEE));  // untouched
}

TEST_F(RomCanTest, MessageGetWithoutNewData_LengthZero_DataUntouched) {
    chip.sysctl.set_clock(0xC1000540);
    bring_up();
    memory.put_record(kRecord, 0, 0, 0x0A, 0, kData);
    call(ROM_SLOT_CAN_MESSAGE_SET, CAN0_BASE, 3, kRecord, 2);
    // Values the call has to replace: without them a get that wrote nothing could pass, as the
    // record from the setup already holds what is expected.
    memory.put_record(kRecord, 0x555, 0x555, 0x555, 7, kData);
    call(ROM_SLOT_CAN_MESSAGE_GET, CAN0_BASE, 3, kRecord, 1);
    EXPECT_EQ(memory.record(kRecord), (std::vector<std::uint32_t>{0, 0, 0x0A, 0, kData}));
    EXPECT_EQ(memory.bytes(kData, 8), std::vector<std::uint8_t>(8, 0xEE));
}

TEST_F(RomCanTest, BaseAndClockChecks_FaultOrLimitAsTheChipWould) {
    // Not clocked: the ROM's register access faults.
    RomOutcome out = call(ROM_SLOT_CAN_ENABLE, CAN0_BASE);
    EXPECT_EQ(out.kind, RomOutcome::Kind::kFault);
    EXPECT_EQ(out.reason,
              "CAN0 is not clocked (ROM_SysCtlPeripheralEnable(0xF0003400) has not been called), "
              "in ROM_CANEnable");
    chip.sysctl.enable(Peripheral::kCan0);
    out = call(ROM_SLOT_CAN_STATUS_GET, 0x12345678, 2);
    EXPECT_EQ(out.kind, RomOutcome::Kind::kFault);
    EXPECT_EQ(out.reason, "0x12345678 is not the base of a CAN controller, in ROM_CANStatusGet");
    // CAN1 is the other controller, with its own gate.
    out = call(ROM_SLOT_CAN_ENABLE, 0x40041000);
    EXPECT_EQ(out.reason,
              "CAN1 is not clocked (ROM_SysCtlPeripheralEnable(0xF0003401) has not been called), "
              "in ROM_CANEnable");
    chip.sysctl.enable(Peripheral::kCan1);
    EXPECT_EQ(call(ROM_SLOT_CAN_ENABLE, 0x40041000).kind, RomOutcome::Kind::kReturn);
    EXPECT_EQ(chip.can1.ctl() & CanModule::kCtlInit, 0u);
    EXPECT_EQ(chip.can0.ctl() & CanModule::kCtlInit, CanModule::kCtlInit);
}

TEST_F(RomCanTest, ArgumentsOutsideTheModel_AreEmulatorLimitsNamingThem) {
    chip.sysctl.enable(Peripheral::kCan0);
    memory.put_record(kRecord, 1, 0, 0, 1, kData);
    struct Case {
        std::uint32_t slot;
        std::uint32_t a1, a2, a3;
        const char* message;
    };
    // Objects 0 and 33 lie just outside 1-32, type 5 and status register 4 one past the last valid
    // value.
    const Case cases[] = {
        {ROM_SLOT_CAN_MESSAGE_SET, 0, kRecord, 0,
         "ROM_CANMessageSet: message object 0 is outside 1-32"},
        {ROM_SLOT_CAN_MESSAGE_SET, 33, kRecord, 0,
         "ROM_CANMessageSet: message object 33 is outside 1-32"},
        {ROM_SLOT_CAN_MESSAGE_SET, 1, kRecord, 5,
         "ROM_CANMessageSet: message type 5 is none of 0-4"},
        {ROM_SLOT_CAN_MESSAGE_GET, 0, kRecord, 0,
         "ROM_CANMessageGet: message object 0 is outside 1-32"},
        {ROM_SLOT_CAN_STATUS_GET, 4, 0, 0, "ROM_CANStatusGet: status register 4 is none of 0-3"},
    };
    for (const Case& c : cases) {
        try {
            call(c.slot, CAN0_BASE, c.a1, c.a2, c.a3);
            ADD_FAILURE() << c.message << ": accepted";
        } catch (const EmulatorLimit& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    memory.put_record(kRecord, 1, 0, 0, 16, kData);
    EXPECT_THROW(call(ROM_SLOT_CAN_MESSAGE_SET, CAN0_BASE, 1, kRecord, 0), EmulatorLimit);
}

TEST_F(RomCanTest, RecordPointerOutsideMemory_FaultsThroughGuestMemory) {
    chip.sysctl.enable(Peripheral::kCan0);
    // The record itself is out of reach here; below, the record is readable and its data pointer
    // is not, so both steps of following pointers are covered.
    EXPECT_THROW(call(ROM_SLOT_CAN_MESSAGE_GET, CAN0_BASE, 3, 0x00000004, 0), GuestFault);
    memory.put_record(kRecord, 1, 0, 0, 4, 0x30000000);
    EXPECT_THROW(call(ROM_SLOT_CAN_MESSAGE_SET, CAN0_BASE, 1, kRecord, 0), GuestFault);
}

}  // namespace
}  // namespace nimbo
