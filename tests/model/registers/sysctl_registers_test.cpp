// System control's registers through the bus door, in the datasheet's sequences, and the
// peripheral region's pages as the core reaches them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/chip/sysctl_registers.h"
#include "sim/core/errors.h"
#include "sim/core/guest_memory.h"
#include "sim/periph/tm4c123.h"
#include "test_support.h"

namespace nimbo {
namespace {

constexpr std::uint32_t kSysCtl = 0x400FE000;
constexpr std::uint32_t kRis = kSysCtl + 0x050;
constexpr std::uint32_t kImc = kSysCtl + 0x054;
constexpr std::uint32_t kMisc = kSysCtl + 0x058;
constexpr std::uint32_t kRcc = kSysCtl + 0x060;
constexpr std::uint32_t kRcc2 = kSysCtl + 0x070;
constexpr std::uint32_t kPllstat = kSysCtl + 0x168;
constexpr std::uint32_t kRcgc1 = kSysCtl + 0x104;
constexpr std::uint32_t kRcgc2 = kSysCtl + 0x108;
constexpr std::uint32_t kSrGpio = kSysCtl + 0x508;
constexpr std::uint32_t kRcgcGpio = kSysCtl + 0x608;
constexpr std::uint32_t kRcgcUart = kSysCtl + 0x618;
constexpr std::uint32_t kPrGpio = kSysCtl + 0xA08;
constexpr std::uint32_t kPortF = 0x40025000;

class SysCtlRegisters : public ::testing::Test {
  protected:
    EventQueue queue;
    test::RecordingSink sink{queue};
    Tm4c123 chip{queue, sink};

    std::uint32_t rd(std::uint32_t address) { return chip.read(address, 4); }
    void wr(std::uint32_t address, std::uint32_t value) { chip.write(address, 4, value); }
    // The datasheet's steps to the PLL at 80 MHz from the 16 MHz crystal, by RCC2; `lock` runs
    // between powering the PLL and clearing the bypass.
    template <typename Lock>
    void clock_80mhz_by_registers(Lock lock) {
        wr(kRcc2, rd(kRcc2) | 0x80000000);                   // USERCC2
        wr(kRcc2, rd(kRcc2) | 0x00000800);                   // BYPASS2
        wr(kRcc, (rd(kRcc) & ~0x000007F1u) | (0x15u << 6));  // XTAL 16 MHz, MOSC on
        wr(kRcc2, rd(kRcc2) & ~0x00000070u);                 // OSCSRC2: main oscillator
        wr(kRcc2, rd(kRcc2) & ~0x00002000u);                 // PWRDN2 clear
        wr(kRcc2, rd(kRcc2) | 0x40000000);                   // DIV400
        wr(kRcc2, (rd(kRcc2) & ~0x1FC00000u) | (4u << 22));  // SYSDIV2:LSB = 4: / 5
        lock();
        wr(kRcc2, rd(kRcc2) & ~0x00000800u);  // BYPASS2 clear
    }
};

TEST_F(SysCtlRegisters, ResetValues_AsTheDatasheetGivesThem) {
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {kSysCtl + 0x000, 0x10050102},  // DID0
        {kSysCtl + 0x004, 0x10A1606E},  // DID1: TM4C123GH6PM, 64-pin LQFP, industrial
        {kRis, 0},
        {kSysCtl + 0x05C, 0x00000002},  // RESC: power-on
        {kRcc, 0x078E3AD1},
        {kSysCtl + 0x06C, 0x00007E00},  // GPIOHBCTL
        {kRcc2, 0x07C06810},
        {kSysCtl + 0x07C, 0},           // MOSCCTL
        {kSysCtl + 0x100, 0x00000040},  // RCGC0: the hibernation module
        {kRcgc1, 0},
        {kRcgcGpio, 0},
        {kSysCtl + 0x614, 1},  // RCGCHIB
        {kPllstat, 0},
        {kPrGpio, 0},
        {kSysCtl + 0x00C, 0},  // reserved
        {kSysCtl + 0xFFC, 0},  // reserved
    };
    for (const auto& [address, value] : cases) {
        EXPECT_EQ(rd(address), value) << std::hex << address;
    }
    EXPECT_EQ(chip.sysctl.clock_hz(), 16'000'000u);
}

TEST_F(SysCtlRegisters, ClockByRegisters_PllLockRaisedThenTheClockFollows) {
    std::vector<std::uint32_t> seen;
    clock_80mhz_by_registers([&] {
        EXPECT_EQ(chip.sysctl.clock_hz(), 16'000'000u);  // bypassed until now
        EXPECT_EQ(rd(kRis) & 0x40, 0x40u);               // PLLLRIS
        EXPECT_EQ(rd(kPllstat), 1u);
        EXPECT_EQ(rd(kMisc), 0u);  // not unmasked
        wr(kImc, 0x40);
        EXPECT_EQ(rd(kMisc), 0x40u);
        wr(kMisc, 0x40);  // write 1 to clear
        EXPECT_EQ(rd(kRis), 0u);
        EXPECT_EQ(rd(kMisc), 0u);
    });
    EXPECT_EQ(chip.sysctl.clock_hz(), 80'000'000u);
    EXPECT_EQ(rd(kRcc2), 0xC1004000u);
    EXPECT_EQ(rd(kRcc), 0x078E3D40u);
}

TEST_F(SysCtlRegisters, ClockByRegisters_AStateTheBoardDoesNotModel_IsALimitAndChangesNothing) {
    struct Case {
        const char* what;
        std::uint32_t address;
        std::uint32_t value;
        const char* expected;
    };
    const Case cases[] = {
        {"the low-frequency oscillator", kRcc, 0x078E3AF1, "low-frequency internal oscillator"},
        {"the 32.768 kHz oscillator", kRcc2, 0x87C06870, "32.768 kHz"},
        {"the PLL while powered down", kRcc, 0x078E32D1, "powered down"},
    };
    for (const auto& c : cases) {
        EventQueue q;
        test::RecordingSink s{q};
        Tm4c123 fresh{q, s};
        const std::uint32_t before = fresh.read(c.address, 4);
        try {
            fresh.write(c.address, 4, c.value);
            ADD_FAILURE() << c.what << " was accepted";
        } catch (const EmulatorLimit& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
        EXPECT_EQ(fresh.read(c.address, 4), before) << c.what;
        EXPECT_EQ(fresh.sysctl.clock_hz(), 16'000'000u) << c.what;
    }
}

TEST_F(SysCtlRegisters, Gates_LegacyAndPerKindRegistersAreOneState) {
    wr(kRcgc2, 0x20);  // GPIOF by the legacy register
    EXPECT_EQ(rd(kRcgcGpio), 0x20u);
    EXPECT_TRUE(chip.sysctl.clocked(Peripheral::kGpioF));
    wr(kRcgcUart, 0x01);
    EXPECT_EQ(rd(kRcgc1), 0x01u);
    wr(kRcgc2, 0x00);
    EXPECT_FALSE(chip.sysctl.clocked(Peripheral::kGpioF));
    chip.sysctl.enable(Peripheral::kGpioB);  // the ROM's door
    EXPECT_EQ(rd(kRcgcGpio), 0x02u);
    EXPECT_EQ(rd(kRcgc2), 0x02u);
}

TEST_F(SysCtlRegisters, Ready_ThreeSystemClocksAfterTheGate_AndTheQueueWakesThen) {
    wr(kRcgcGpio, 0x20);
    EXPECT_EQ(rd(kPrGpio), 0u);
    const SimTime ready = cycles_to_time(SysCtl::kReadyCycles, 16'000'000);
    ASSERT_EQ(queue.next_time(), ready);  // a poll loop is woken at the ready time
    queue.run_until(ready - 1);
    EXPECT_EQ(rd(kPrGpio), 0u);
    queue.run_until(ready);
    EXPECT_EQ(rd(kPrGpio), 0x20u);
    wr(kRcgcGpio, 0);
    EXPECT_EQ(rd(kPrGpio), 0u);
}

TEST_F(SysCtlRegisters, SoftwareReset_ResetsThePort_AndAModelThatCannotIsALimit) {
    chip.sysctl.enable(Peripheral::kGpioF);
    chip.gpio_f.make_output(0x02);
    chip.gpio_f.write(0x02, 0x02);
    wr(kSrGpio, 0x20);
    wr(kSrGpio, 0x00);
    EXPECT_EQ(chip.gpio_f.dir(), 0);
    EXPECT_EQ(chip.gpio_f.levels(), 0);
    EXPECT_THROW(wr(kSysCtl + 0x51C, 0x04), EmulatorLimit);  // SRSSI: SSI2
    wr(kSysCtl + 0x520, 0x01);                               // I2C0: no model, nothing held
}

TEST_F(SysCtlRegisters, Region_EachPageAnswersAsTheChipHasIt) {
    // A port whose gate is off: the bus refuses, as the chip's does.
    try {
        rd(kPortF + 0x3FC);
        ADD_FAILURE();
    } catch (const GuestFault& f) {
        EXPECT_NE(std::string(f.what()).find("GPIO port F at 0x400253FC, whose clock is off"),
                  std::string::npos)
            << f.what();
    }
    chip.sysctl.enable(Peripheral::kGpioF);
    wr(kPortF + 0x400, 0x02);
    wr(kPortF + 0x51C, 0x02);
    wr(kPortF + 0x3FC, 0x02);
    EXPECT_TRUE(chip.gpio_f.level(1));
    // A register the chip has and the board does not model, another peripheral's page.
    const std::pair<std::uint32_t, const char*> limits[] = {
        {kSysCtl + 0x160, "system control register PLLFREQ0 at 0x400FE160 is not modelled"},
        {kSysCtl + 0x308, "system control register PPGPIO"},
        {0x40020000, "I2C0 at 0x40020000"},
        {0x40038000, "ADC0 at 0x40038000"},
        {0x4005D3FC, "GPIO port F (AHB) at 0x4005D3FC"},
    };
    for (const auto& [address, expected] : limits) {
        try {
            rd(address);
            ADD_FAILURE() << expected;
        } catch (const EmulatorLimit& e) {
            EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
        }
    }
    // Addresses between the pages are not served at all: the core faults them.
    const auto pages = chip.pages();
    EXPECT_EQ(pages.size(), chip::kPeripheralPages.size());
    for (const std::uint32_t gap : {0x40002000u, 0x40014000u, 0x400FA000u}) {
        EXPECT_EQ(std::count(pages.begin(), pages.end(), gap), 0) << std::hex << gap;
    }
}

}  // namespace
}  // namespace nimbo
