// Bring-up of the CAN bridge: the platform calls of main in order with their arguments, up to the
// hand-over to the kernel, and the two bus set-up functions on their own.
#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CAN.h"
#include "NimboOS.h"
#include "NimboOS_App.h"
#include "ROM_Api.h"
#include "main.h"
#include "tests/fakes/rom_fake.h"
#include "tests/unit/bridge/bridge_support.h"

namespace {

using nimbo::bridge_test::calls_with_spi_folded;
using nimbo::bridge_test::ResetReadySlave;
using nimbo::fake::rom;
using nimbo::fake::RomCall;
using nimbo::fake::RomFakeTest;

std::uint64_t addr(const void* p) {
    return reinterpret_cast<std::uintptr_t>(p);
}

class BringUpTest : public RomFakeTest {
  protected:
    void SetUp() override {
        RomFakeTest::SetUp();
        rom().attach_spi(&chip_, 0x08);
    }
    ResetReadySlave chip_;
};

TEST_F(BringUpTest, Main_MakesEveryPlatformCallInOrder_ThenStartsTheKernel) {
    const std::vector<RomCall> mcp2515 = {
        {"SPI", {0x08, 0xC0}},              // RESET
        {"SPI", {0x08, 0x03, 0x0E, 0x00}},  // CANSTAT reads 0x80: configuration mode
        {"SPI", {0x08, 0x02, 0x2A, 0x00}},  // CNF1 of row 11
        {"SPI", {0x08, 0x02, 0x29, 0xF0}},  // CNF2
        {"SPI", {0x08, 0x02, 0x28, 0x86}},  // CNF3
        {"SPI", {0x08, 0x02, 0x60, 0x64}},  // RXB0CTRL
        {"SPI", {0x08, 0x02, 0x70, 0x60}},  // RXB1CTRL
        {"SPI", {0x08, 0x02, 0x0F, 0x00}},  // CANCTRL: normal mode
    };
    std::vector<RomCall> banner;
    for (char ch : std::string("Start connection:\n")) {
        banner.push_back({"ROM_UARTCharPut", {UART0_BASE, static_cast<std::uint8_t>(ch)}});
    }

    std::vector<RomCall> expected = {
        // 80 MHz, PF1 and PF2 outputs.
        {"ROM_SysCtlClockSet", {0xC1000540u}},
        {"ROM_SysCtlPeripheralEnable", {0xF0000805u}},
        {"ROM_GPIOPinTypeGPIOOutput", {0x40025000u, 0x06}},
        // CAN0 at 500 kbit/s.
        {"ROM_SysCtlPeripheralEnable", {0xF0000804u}},
        {"ROM_GPIOPinTypeCAN", {0x40024000u, 0x30}},
        {"ROM_GPIOPinConfigure", {0x00041008u}},
        {"ROM_GPIOPinConfigure", {0x00041408u}},
        {"ROM_SysCtlPeripheralEnable", {0xF0003400u}},
        {"ROM_SysCtlClockGet", {}},
        {"ROM_CANBitRateSet", {0x40040000u, 80000000u, 500000u}},
        {"ROM_CANEnable", {0x40040000u}},
        // Object 3 receives.
        {"ROM_CANMessageSet", {0x40040000u, 3, addr(&RXCAN_Msg), MSG_OBJ_TYPE_RX}},
        // SSI2 and the MCP2515 on PA3.
        {"ROM_SysCtlPeripheralEnable", {0xF0000800u}},
        {"ROM_GPIOPinTypeGPIOOutput", {0x40004000u, 0x08}},
        {"ROM_SysCtlPeripheralEnable", {0xF0000801u}},
        {"ROM_GPIOPinTypeSSI", {0x40005000u, 0xD0}},
        {"ROM_GPIOPinConfigure", {0x00011002u}},
        {"ROM_GPIOPinConfigure", {0x00011802u}},
        {"ROM_GPIOPinConfigure", {0x00011C02u}},
        {"ROM_SysCtlPeripheralEnable", {0xF0001C02u}},
        {"ROM_SSIClockSourceSet", {0x4000A000u, 0}},
        {"ROM_SysCtlClockGet", {}},
        {"ROM_SSIConfigSetExpClk", {0x4000A000u, 80000000u, 0, 0, 10000000u, 8}},
        {"ROM_SSIEnable", {0x4000A000u}},
    };
    expected.insert(expected.end(), mcp2515.begin(), mcp2515.end());
    const std::vector<RomCall> console = {
        {"ROM_SysCtlPeripheralEnable", {0xF0000800u}},
        {"ROM_GPIOPinTypeUART", {0x40004000u, 0x03}},
        {"ROM_GPIOPinConfigure", {0x00000001u}},
        {"ROM_GPIOPinConfigure", {0x00000401u}},
        {"ROM_SysCtlPeripheralEnable", {0xF0001800u}},
        {"ROM_UARTClockSourceSet", {0x4000C000u, 0}},
        {"ROM_SysCtlClockGet", {}},
        {"ROM_UARTConfigSetExpClk", {0x4000C000u, 80000000u, 115200u, 0x60}},
        {"ROM_UARTEnable", {0x4000C000u}},
    };
    expected.insert(expected.end(), console.begin(), console.end());
    expected.insert(expected.end(), banner.begin(), banner.end());
    const std::vector<RomCall> kernel = {
        // NimboOS_Init: the 1 ms tick starts only after the banner.
        {"ROM_SysCtlClockGet", {}},
        {"ROM_SysTickPeriodSet", {80000u}},
        {"ROM_SysTickIntEnable", {}},
        {"ROM_SysTickEnable", {}},
        {"NimboOS_StartOS", {OS_NORMAL_MODE}},
    };
    expected.insert(expected.end(), kernel.begin(), kernel.end());

    nimbo::bridge_test::run_main();

    const std::vector<RomCall> got = calls_with_spi_folded();
    EXPECT_EQ(got, expected);
    // Said once more on its own, since it is the point of the order: nothing of the tick before the
    // last byte of the banner.
    const auto last_char = std::find(got.rbegin(), got.rend(), banner.back());
    const auto tick = std::find(got.rbegin(), got.rend(), RomCall{"ROM_SysTickEnable", {}});
    ASSERT_NE(last_char, got.rend());
    ASSERT_NE(tick, got.rend());
    EXPECT_LT(tick - got.rbegin(), last_char - got.rbegin());
    EXPECT_EQ(rom().uart_text(), "Start connection:\n");
}

TEST_F(BringUpTest, Main_ReceiveObjectIsWrittenWithTheInitialRecord) {
    // What object 3 is configured from: mask 0 with the filter flag takes every identifier.
    strCANMsgObject seen{};
    rom().on_call = [&](const RomCall& c) {
        if (c.name == "ROM_CANMessageSet") {
            seen = RXCAN_Msg;
        }
    };
    nimbo::bridge_test::run_main();
    EXPECT_EQ(seen.ui32MsgID, 0u);
    EXPECT_EQ(seen.ui32MsgIDMask, 0u);
    EXPECT_EQ(seen.ui32Flags, MSG_OBJ_RX_INT_ENABLE | MSG_OBJ_USE_ID_FILTER);
    EXPECT_EQ(seen.ui32MsgLen, 0u);
    EXPECT_EQ(seen.pui8MsgData, RXCAN_Msg_Data);
}

// The CAN0 rate is given in kbit/s and multiplied in 32 bits.
struct RateCase {
    std::uint16_t kbit;
    std::uint32_t bit_per_s;
};

void PrintTo(const RateCase& c, std::ostream* os) {
    *os << c.kbit << " kbit/s";
}

class NativeRate : public RomFakeTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(NativeRate, BitRateIsKbitTimesThousand) {
    NimboNativeCANBp_Init(GetParam().kbit);
    const auto set = rom().calls_named("ROM_CANBitRateSet");
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].args,
              (std::vector<std::uint64_t>{CAN0_BASE, 80000000u, GetParam().bit_per_s}));
}

INSTANTIATE_TEST_SUITE_P(NativeInit, NativeRate,
                         ::testing::Values(RateCase{1, 1000u}, RateCase{500, 500000u},
                                           RateCase{1000, 1000000u}, RateCase{65535, 65535000u}));

// The external controller: the chip-select mask reaches the pin set-up and the driver unchanged,
// and only the low 8 bits of the second argument select the bit-rate row.
struct ExternalCase {
    const char* name;
    std::uint8_t cs;
    std::uint16_t row_arg;
    std::uint8_t cnf1, cnf2, cnf3;
};

const ExternalCase kExternalCases[] = {
    {"Row11OnPa3", 0x08, 11, 0x00, 0xF0, 0x86},
    {"Row267IsRow11", 0x08, 267, 0x00, 0xF0, 0x86},
    {"Row12OnPa4", 0x10, 12, 0x00, 0xD0, 0x82},
    {"Row0OnPa2", 0x04, 0, 0x3F, 0xFF, 0x87},
};

void PrintTo(const ExternalCase& c, std::ostream* os) {
    *os << c.name;
}

class ExternalInit : public RomFakeTest, public ::testing::WithParamInterface<ExternalCase> {};

TEST_P(ExternalInit, SelectsTheGivenPinAndRow) {
    const ExternalCase& c = GetParam();
    ResetReadySlave chip;
    rom().attach_spi(&chip, c.cs);
    NimboExternalCANBp_Init(c.cs, c.row_arg);

    const auto outputs = rom().calls_named("ROM_GPIOPinTypeGPIOOutput");
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].args, (std::vector<std::uint64_t>{GPIO_PORTA_BASE, c.cs}));

    std::vector<std::vector<std::uint8_t>> sent;
    for (const auto& cycle : rom().spi_cycles()) {
        sent.push_back(cycle.mosi);
    }
    const std::vector<std::vector<std::uint8_t>> expected = {
        {0xC0},
        {0x03, 0x0E, 0x00},
        {0x02, 0x2A, c.cnf1},
        {0x02, 0x29, c.cnf2},
        {0x02, 0x28, c.cnf3},
        {0x02, 0x60, 0x64},
        {0x02, 0x70, 0x60},
        {0x02, 0x0F, 0x00},
    };
    EXPECT_EQ(sent, expected);
    // Every byte went out while the chip on the given pin was selected.
    std::size_t bytes = 0;
    for (const auto& s : sent) {
        bytes += s.size();
    }
    EXPECT_EQ(rom().calls_named("ROM_SSIDataPut").size(), bytes);
}

INSTANTIATE_TEST_SUITE_P(ExternalInit, ExternalInit, ::testing::ValuesIn(kExternalCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
