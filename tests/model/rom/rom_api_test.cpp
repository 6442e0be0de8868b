#include "sim/rom/rom_api.h"

#include <gtest/gtest.h>

#include <string>

#include "rom_fixture.h"
#include "sim/core/errors.h"
#include "sim/rom/rom_support.h"

namespace nimbo {
namespace {

using Kind = RomOutcome::Kind;
using test::RomTest;

// One ROM call and the text it should produce. args only refers to an array that lives as long as
// the local case table, so a copy of an OpCase must not outlive that table.
struct OpCase {
    const char* what;
    std::uint32_t group;
    std::uint32_t slot;
    std::initializer_list<std::uint32_t> args;
    const char* expected;  // part of the reason or message
};

// Substring test, so a case may give just the telling part of a message. An empty part matches any
// text.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// These are mistakes of the firmware, so they come back as kFault outcomes and not as exceptions.
// The reason names the call that would have clocked the peripheral and ends with the operation.
// Pin configure has no base argument: its port comes out of the word, so GPIO_PB4_SSI2CLK must
// blame port B.
TEST_F(RomTest, PeripheralNotClocked_Faults_NamingPeripheralAndOperation) {
    const OpCase cases[] = {
        {"pin write",
         ROM_APITABLE_GPIO,
         ROM_SLOT_GPIO_PIN_WRITE,
         {GPIO_PORTA_BASE, 0x08, 0},
         "GPIO port A is not clocked (ROM_SysCtlPeripheralEnable(0xF0000800) has not been "
         "called), in ROM_GPIOPinWrite"},
        {"output",
         ROM_APITABLE_GPIO,
         ROM_SLOT_GPIO_PIN_TYPE_GPIO_OUTPUT,
         {GPIO_PORTF_BASE, 0x06},
         "GPIO port F is not clocked"},
        {"pin type CAN",
         ROM_APITABLE_GPIO,
         ROM_SLOT_GPIO_PIN_TYPE_CAN,
         {GPIO_PORTE_BASE, 0x30},
         "GPIO port E is not clocked"},
        {"pin configure: port of the word",
         ROM_APITABLE_GPIO,
         ROM_SLOT_GPIO_PIN_CONFIGURE,
         {GPIO_PB4_SSI2CLK},
         "GPIO port B is not clocked"},
        {"char put",
         ROM_APITABLE_UART,
         ROM_SLOT_UART_CHAR_PUT,
         {UART0_BASE, 'x'},
         "UART0 is not clocked (ROM_SysCtlPeripheralEnable(0xF0001800) has not been called), in "
         "ROM_UARTCharPut"},
        {"UART config",
         ROM_APITABLE_UART,
         ROM_SLOT_UART_CONFIG_SET_EXP_CLK,
         {UART0_BASE, 16'000'000, 115200, 0x60},
         "UART0 is not clocked"},
        {"SSI put",
         ROM_APITABLE_SSI,
         ROM_SLOT_SSI_DATA_PUT,
         {SSI2_BASE, 0xC0},
         "SSI2 is not clocked"},
        {"SSI busy", ROM_APITABLE_SSI, ROM_SLOT_SSI_BUSY, {SSI2_BASE}, "SSI2 is not clocked"},
        {"SSI clock source",
         ROM_APITABLE_SSI,
         ROM_SLOT_SSI_CLOCK_SOURCE_SET,
         {SSI2_BASE, 0},
         "SSI2 is not clocked"},
    };
    for (const auto& c : cases) {
        const RomOutcome out = call(c.group, c.slot, c.args);
        EXPECT_EQ(out.kind, Kind::kFault) << c.what;
        // The reason is printed on failure, since the case name alone would not show what
        // differed.
        EXPECT_TRUE(contains(out.reason, c.expected)) << c.what << ": " << out.reason;
    }
}

// Clocks are tracked for each port separately: enabling port A lets its write through and leaves
// port F faulting.
TEST_F(RomTest, OtherPortClocked_StillFaults) {
    enable(SYSCTL_PERIPH_GPIOA);
    EXPECT_EQ(call(ROM_APITABLE_GPIO, ROM_SLOT_GPIO_PIN_WRITE, {GPIO_PORTA_BASE, 0x08, 0}).kind,
              Kind::kReturn);
    EXPECT_EQ(call(ROM_APITABLE_GPIO, ROM_SLOT_GPIO_PIN_WRITE, {GPIO_PORTF_BASE, 0x02, 0}).kind,
              Kind::kFault);
}

TEST_F(RomTest, SlotNotProvided_IsEmulatorLimitNamingGroupAndSlot) {
    const struct {
        std::uint32_t group;
        std::uint32_t slot;
        const char* message;
    } cases[] = {
        {ROM_APITABLE_GPIO, 27,
         "ROM slot 27 of the GPIO group is not provided by the emulated board"},
        {ROM_APITABLE_UART, 1,
         "ROM slot 1 of the UART group is not provided by the emulated board"},
        {ROM_APITABLE_SYSCTL, 0,
         "ROM slot 0 of the SysCtl group is not provided by the emulated board"},
        {ROM_APITABLE_CAN, 3, "ROM slot 3 of the CAN group is not provided by the emulated board"},
        {0x01000030, 4,
         "ROM group table 0x01000030 is not provided by the emulated board (slot 4)"},
    };
    for (const auto& c : cases) {
        try {
            call(c.group, c.slot);
            ADD_FAILURE() << c.message;
        } catch (const EmulatorLimit& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// An operation added to the ROM header needs a line here as well, since the table is written by
// hand and does not follow the header.
TEST_F(RomTest, EveryOperationOfTheRomHeaderOutsideCan_IsProvided) {
    const std::pair<std::uint32_t, std::uint32_t> ops[] = {
        {ROM_APITABLE_SYSCTL, ROM_SLOT_SYSCTL_PERIPHERAL_ENABLE},
        {ROM_APITABLE_SYSCTL, ROM_SLOT_SYSCTL_CLOCK_SET},
        {ROM_APITABLE_SYSCTL, ROM_SLOT_SYSCTL_CLOCK_GET},
        {ROM_APITABLE_GPIO, ROM_SLOT_GPIO_PIN_WRITE},
        {ROM_APITABLE_GPIO, ROM_SLOT_GPIO_PIN_TYPE_CAN},
        {ROM_APITABLE_GPIO, ROM_SLOT_GPIO_PIN_TYPE_GPIO_OUTPUT},
        {ROM_APITABLE_GPIO, ROM_SLOT_GPIO_PIN_TYPE_SSI},
        {ROM_APITABLE_GPIO, ROM_SLOT_GPIO_PIN_TYPE_UART},
        {ROM_APITABLE_GPIO, ROM_SLOT_GPIO_PIN_CONFIGURE},
        {ROM_APITABLE_UART, ROM_SLOT_UART_CHAR_PUT},
        {ROM_APITABLE_UART, ROM_SLOT_UART_CONFIG_SET_EXP_CLK},
        {ROM_APITABLE_UART, ROM_SLOT_UART_ENABLE},
        {ROM_APITABLE_UART, ROM_SLOT_UART_CLOCK_SOURCE_SET},
        {ROM_APITABLE_SSI, ROM_SLOT_SSI_DATA_PUT},
        {ROM_APITABLE_SSI, ROM_SLOT_SSI_CONFIG_SET_EXP_CLK},
        {ROM_APITABLE_SSI, ROM_SLOT_SSI_ENABLE},
        {ROM_APITABLE_SSI, ROM_SLOT_SSI_DATA_GET},
        {ROM_APITABLE_SSI, ROM_SLOT_SSI_BUSY},
        {ROM_APITABLE_SSI, ROM_SLOT_SSI_CLOCK_SOURCE_SET},
        {ROM_APITABLE_SYSTICK, ROM_SLOT_SYSTICK_ENABLE},
        {ROM_APITABLE_SYSTICK, ROM_SLOT_SYSTICK_INT_ENABLE},
        {ROM_APITABLE_SYSTICK, ROM_SLOT_SYSTICK_PERIOD_SET},
    };
    for (const auto& [group, slot] : ops) {
        EXPECT_TRUE(rom.provides(group, slot)) << rom_group_name(group) << " slot " << slot;
        // Searching backwards from position 0 can match only at the start, so this tests for the
        // prefix.
        EXPECT_EQ(rom.operation_name(group, slot).rfind("ROM_", 0), 0u);
    }
    EXPECT_EQ(rom.operation_name(ROM_APITABLE_UART, ROM_SLOT_UART_CHAR_PUT), "ROM_UARTCharPut");
}

// A handler can be added from outside the ROM model. It gets the argument words and guest memory,
// and its outcome becomes the result of the call.
TEST_F(RomTest, ProvidedCanOperation_IsCalled_AndItsFaultsAreNamed) {
    std::uint32_t seen_base = 0;
    // The handler captures seen_base by reference, so it must not be called after this test body
    // ends.
    rom.provide(ROM_APITABLE_CAN, ROM_SLOT_CAN_ENABLE, "ROM_CANEnable",
                [&](const RomCall& c, GuestMemory&) {
                    seen_base = c.args[0];
                    // require_clock() yields an outcome only when the clock is missing. It is not
                    // told the operation, so the ", in ROM_CANEnable" in the reason comes from the
                    // name given to provide().
                    if (auto fault = rom::require_clock(chip.sysctl, Peripheral::kCan0)) {
                        return *fault;
                    }
                    return RomOutcome::ret();
                });
    const RomOutcome unclocked = call(ROM_APITABLE_CAN, ROM_SLOT_CAN_ENABLE, {CAN0_BASE});
    // The base arrives even though the call faults, because the handler records it before the
    // clock check.
    EXPECT_EQ(seen_base, CAN0_BASE);
    EXPECT_EQ(unclocked.kind, Kind::kFault);
    EXPECT_EQ(unclocked.reason,
              "CAN0 is not clocked (ROM_SysCtlPeripheralEnable(0xF0003400) has not been called), "
              "in ROM_CANEnable");
    enable(SYSCTL_PERIPH_CAN0);
    EXPECT_EQ(call(ROM_APITABLE_CAN, ROM_SLOT_CAN_ENABLE, {CAN0_BASE}).kind, Kind::kReturn);
}

TEST_F(RomTest, BaseOfAnotherPeripheral_LimitWhenTheChipHasIt_FaultOtherwise) {
    for (std::uint32_t id : {SYSCTL_PERIPH_GPIOA, SYSCTL_PERIPH_UART0, SYSCTL_PERIPH_SSI2}) {
        enable(id);
    }
    const OpCase limits[] = {
        {"SSI0",
         ROM_APITABLE_SSI,
         ROM_SLOT_SSI_ENABLE,
         {0x40008000},
         "ROM_SSIEnable: SSI0 at 0x40008000 is not modelled"},
        {"port A on AHB",
         ROM_APITABLE_GPIO,
         ROM_SLOT_GPIO_PIN_WRITE,
         {0x40058000, 1, 1},
         "GPIO port A (AHB) at 0x40058000"},
        {"pin-config word with a stray bit",
         ROM_APITABLE_GPIO,
         ROM_SLOT_GPIO_PIN_CONFIGURE,
         {0x00000411},
         "pin-config word 0x00000411 is not of the form"},
        {"pin-config shift not a pin",
         ROM_APITABLE_GPIO,
         ROM_SLOT_GPIO_PIN_CONFIGURE,
         {0x00000601},
         "pin-config word 0x00000601"},
    };
    for (const auto& c : limits) {
        try {
            const RomOutcome out = call(c.group, c.slot, c.args);
            ADD_FAILURE() << c.what << " gave kind " << static_cast<int>(out.kind);
        } catch (const EmulatorLimit& e) {
            EXPECT_TRUE(contains(e.what(), c.expected)) << c.what << ": " << e.what();
        }
    }
    const OpCase faults[] = {
        {"no UART",
         ROM_APITABLE_UART,
         ROM_SLOT_UART_CHAR_PUT,
         {0x12345678, 'x'},
         "0x12345678 is not the base of a UART, in ROM_UARTCharPut"},
        {"GPIO base to SSI",
         ROM_APITABLE_SSI,
         ROM_SLOT_SSI_BUSY,
         {GPIO_PORTA_BASE},
         "0x40004000 is not the base of an SSI port"},
        {"UART base to GPIO",
         ROM_APITABLE_GPIO,
         ROM_SLOT_GPIO_PIN_WRITE,
         {UART0_BASE, 1, 1},
         "0x4000C000 is not the base of a GPIO port"},
        {"UART1, modelled but not clocked",
         ROM_APITABLE_UART,
         ROM_SLOT_UART_CHAR_PUT,
         {0x4000D000, 'x'},
         "UART1 is not clocked (ROM_SysCtlPeripheralEnable(0xF0001801)"},
        {"port C, modelled but not clocked",
         ROM_APITABLE_GPIO,
         ROM_SLOT_GPIO_PIN_WRITE,
         {0x40006000, 1, 1},
         "GPIO port C is not clocked (ROM_SysCtlPeripheralEnable(0xF0000802)"},
        {"pin-config word for port C, not clocked",
         ROM_APITABLE_GPIO,
         ROM_SLOT_GPIO_PIN_CONFIGURE,
         {0x00021001},
         "GPIO port C is not clocked"},
        {"port index 9",
         ROM_APITABLE_GPIO,
         ROM_SLOT_GPIO_PIN_CONFIGURE,
         {0x00090001},
         "names port index 9, which the chip does not have"},
    };
    for (const auto& c : faults) {
        const RomOutcome out = call(c.group, c.slot, c.args);
        EXPECT_EQ(out.kind, Kind::kFault) << c.what;
        EXPECT_TRUE(contains(out.reason, c.expected)) << c.what << ": " << out.reason;
    }
}

TEST_F(RomTest, ModelLimits_AreNamedAfterTheOperation) {
    try {
        call(ROM_APITABLE_SYSCTL, ROM_SLOT_SYSCTL_CLOCK_SET, {0x00C00540});
        ADD_FAILURE();
    } catch (const EmulatorLimit& e) {
        EXPECT_EQ(std::string(e.what()).rfind("ROM_SysCtlClockSet: clock word 0x00C00540 ", 0), 0u)
            << e.what();
    }
    try {
        call(ROM_APITABLE_SYSCTL, ROM_SLOT_SYSCTL_PERIPHERAL_ENABLE, {0xF0002000});
        ADD_FAILURE();
    } catch (const EmulatorLimit& e) {
        EXPECT_TRUE(contains(e.what(), "ROM_SysCtlPeripheralEnable: peripheral 0xF0002000"))
            << e.what();
    }
}

// The first read comes before any clock is set and shows the 16 MHz start value.
TEST_F(RomTest, ClockGet_ReportsTheClockThatClockSetSelected) {
    EXPECT_EQ(call(ROM_APITABLE_SYSCTL, ROM_SLOT_SYSCTL_CLOCK_GET).value, 16'000'000u);
    EXPECT_EQ(call(ROM_APITABLE_SYSCTL, ROM_SLOT_SYSCTL_CLOCK_SET, {0xC1000540}).kind,
              Kind::kReturn);
    EXPECT_EQ(call(ROM_APITABLE_SYSCTL, ROM_SLOT_SYSCTL_CLOCK_GET).value, 80'000'000u);
}

// Arguments five and six of the configuration call and the divisors they should give. With limit
// set the call must throw, and the zeros in cpsdvsr and scr are not looked at.
struct SsiArgsCase {
    const char* what;
    std::uint32_t arg5;  // first stacked word
    std::uint32_t arg6;  // second stacked word
    std::uint32_t cpsdvsr;
    std::uint32_t scr;
    bool limit;
};

// The first four arguments travel in registers and the rest on the stack, so a wrong order of the
// stacked words would swap rate and width. The rate is clock / (cpsdvsr × (1 + scr)): 80 MHz / (2
// × 4) is 10 Mbit/s and 80 MHz / (2 × 40) is 1 Mbit/s.
TEST_F(RomTest, SsiConfigSetExpClk_TakesBitRateAndWidthFromTheStackedWords) {
    const SsiArgsCase cases[] = {
        {"10 Mbit/s, 8 bits", 10'000'000, 8, 2, 3, false},
        {"1 Mbit/s, 8 bits", 1'000'000, 8, 2, 39, false},
        {"words swapped: width 10 Mbit", 8, 10'000'000, 0, 0, true},
        {"16-bit frames", 10'000'000, 16, 0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own sink, chip and ROM, so divisors left by an earlier case cannot
        // make a later one pass. They are declared in the order in which each needs the one
        // before.
        test::RecordingSink fresh_sink{queue};
        Tm4c123 fresh{queue, fresh_sink};
        RomApi fresh_rom{fresh};
        // Set directly on the new chip, because enable() and call() act on the fixture's chip.
        fresh.sysctl.set_clock(0xC1000540);
        fresh.sysctl.enable(Peripheral::kSsi2);
        RomCall config = make(ROM_APITABLE_SSI, ROM_SLOT_SSI_CONFIG_SET_EXP_CLK,
                              {SSI2_BASE, 80'000'000, 0, 0, c.arg5, c.arg6});
        if (c.limit) {
            EXPECT_THROW(fresh_rom.call(config, memory), EmulatorLimit);
            continue;
        }
        EXPECT_EQ(fresh_rom.call(config, memory).kind, Kind::kReturn);
        EXPECT_EQ(fresh.ssi2.cpsdvsr(), c.cpsdvsr);
        EXPECT_EQ(fresh.ssi2.scr(), c.scr);
    }
}

// The divisor is chosen for the claimed 80 MHz, 2 × 4 = 8, but the port is driven by the real
// clock: 16 MHz / 8 gives 2 Mbit/s.
TEST_F(RomTest, SsiConfigSetExpClk_UsesTheClockArgumentNotTheSystemClock) {
    enable(SYSCTL_PERIPH_SSI2);
    // The system clock is still 16 MHz; the caller claims 80 MHz, so the port runs at 2 Mbit/s.
    EXPECT_EQ(call(ROM_APITABLE_SSI, ROM_SLOT_SSI_CONFIG_SET_EXP_CLK,
                   {SSI2_BASE, 80'000'000, 0, 0, 10'000'000, 8})
                  .kind,
              Kind::kReturn);
    EXPECT_EQ(chip.ssi2.bit_rate(), 2'000'000u);
}

// Brings SSI2 up through ROM calls at 80 MHz and 10 Mbit/s with 8-bit frames. The peripheral is
// enabled before it is configured, as the configuration call would otherwise fault. The slave uses
// its default mask and so answers each byte inverted.
class RomSsiTest : public RomTest {
  protected:
    test::RecordingSlave slave{queue};
    void SetUp() override {
        call(ROM_APITABLE_SYSCTL, ROM_SLOT_SYSCTL_CLOCK_SET, {0xC1000540});
        enable(SYSCTL_PERIPH_SSI2);
        call(ROM_APITABLE_SSI, ROM_SLOT_SSI_CONFIG_SET_EXP_CLK,
             {SSI2_BASE, 80'000'000, 0, 0, 10'000'000, 8});
        call(ROM_APITABLE_SSI, ROM_SLOT_SSI_ENABLE, {SSI2_BASE});
        chip.ssi2.attach(slave);
    }
    // Eight bits of 100 ns each. Set-up takes no simulated time, so a frame put first thing in a
    // test ends at exactly this time.
    static constexpr SimTime kFrame = 800 * kNanosecond;
    // An address below the limit of the fake memory, so stores to it succeed.
    static constexpr std::uint32_t kWord = 0x20000100;
};

// A get before the frame is complete returns kWait and has no effect; the same call after the wait
// finds the answer, 0x03 inverted to 0xFC.
TEST_F(RomSsiTest, DataGet_WaitsForTheFrame_ThenStoresItInTheGuestWord) {
    ASSERT_EQ(call(ROM_APITABLE_SSI, ROM_SLOT_SSI_DATA_PUT, {SSI2_BASE, 0x03}).kind, Kind::kReturn);
    EXPECT_EQ(call(ROM_APITABLE_SSI, ROM_SLOT_SSI_BUSY, {SSI2_BASE}).value, 1u);
    const RomOutcome first = call(ROM_APITABLE_SSI, ROM_SLOT_SSI_DATA_GET, {SSI2_BASE, kWord});
    ASSERT_EQ(first.kind, Kind::kWait);
    EXPECT_EQ(first.until, kFrame);
    // The map gains an entry even on a read, so an empty map shows that memory was not touched at
    // all.
    EXPECT_TRUE(memory.words.empty()) << "nothing stored while waiting";

    queue.run_until(first.until);
    EXPECT_EQ(call(ROM_APITABLE_SSI, ROM_SLOT_SSI_BUSY, {SSI2_BASE}).value, 0u);
    // Non-zero upper bytes, so that a store of just one byte would be noticed.
    memory.words[kWord] = 0xDEADBEEF;
    EXPECT_EQ(call(ROM_APITABLE_SSI, ROM_SLOT_SSI_DATA_GET, {SSI2_BASE, kWord}).kind,
              Kind::kReturn);
    EXPECT_EQ(memory.words[kWord], 0xFCu) << "the whole word is written";
    EXPECT_EQ(chip.ssi2.rx_level(), 0u);
}

// The store has to come before the frame is taken from the receive FIFO. In the other order the
// fault would lose the frame and the level would be 0.
TEST_F(RomSsiTest, DataGet_IntoBadPointer_FaultsWithoutLosingTheFrame) {
    call_to_end(ROM_APITABLE_SSI, ROM_SLOT_SSI_DATA_PUT, {SSI2_BASE, 0x03});
    queue.run_until(kFrame);
    EXPECT_THROW(call(ROM_APITABLE_SSI, ROM_SLOT_SSI_DATA_GET, {SSI2_BASE, 0x40000000}),
                 GuestFault);
    EXPECT_EQ(chip.ssi2.rx_level(), 1u);
}

// With no frame in flight there is no time at which data could arrive, so the outcome carries
// kWaitForever and not a time to retry at.
TEST_F(RomSsiTest, DataGet_WithNothingSent_WaitsForever) {
    const RomOutcome out = call(ROM_APITABLE_SSI, ROM_SLOT_SSI_DATA_GET, {SSI2_BASE, kWord});
    EXPECT_EQ(out.kind, Kind::kWait);
    EXPECT_EQ(out.until, kWaitForever);
}

TEST_F(RomSsiTest, DataPut_FullFifo_WaitsUntilTheShiftingFrameEnds) {
    // Nine puts fit: one frame moves to the shifter and eight wait in the FIFO. The tenth must
    // wait for the first to end.
    for (int i = 0; i < 9; ++i) {
        ASSERT_EQ(call(ROM_APITABLE_SSI, ROM_SLOT_SSI_DATA_PUT, {SSI2_BASE, 0x00}).kind,
                  Kind::kReturn);
    }
    const RomOutcome out = call(ROM_APITABLE_SSI, ROM_SLOT_SSI_DATA_PUT, {SSI2_BASE, 0x00});
    EXPECT_EQ(out.kind, Kind::kWait);
    EXPECT_EQ(out.until, kFrame);
}

// The driver's byte exchange: put, poll busy until 0, get.
TEST_F(RomSsiTest, DriverExchange_PutBusyGet_ReturnsTheSlavesAnswer) {
    std::vector<std::uint32_t> got;
    for (std::uint8_t byte : {0x03, 0x0E, 0x00}) {
        ASSERT_EQ(call_to_end(ROM_APITABLE_SSI, ROM_SLOT_SSI_DATA_PUT, {SSI2_BASE, byte}).kind,
                  Kind::kReturn);
        int polls = 0;
        while (call(ROM_APITABLE_SSI, ROM_SLOT_SSI_BUSY, {SSI2_BASE}).value == 1) {
            // Time stands still between ROM calls, so the loop must advance the queue itself or
            // busy would never clear.
            queue.run_until(queue.now() + 100 * kNanosecond);  // the firmware's polling loop
            ++polls;
        }
        // Busy is seen at 0, 100 and so on up to 700 ns, and is clear at 800 ns, which makes eight
        // polls per frame.
        EXPECT_EQ(polls, 8);
        ASSERT_EQ(call_to_end(ROM_APITABLE_SSI, ROM_SLOT_SSI_DATA_GET, {SSI2_BASE, kWord}).kind,
                  Kind::kReturn);
        got.push_back(memory.words[kWord]);
    }
    // Each byte is paired with its own answer: 0x03 gives 0xFC, 0x0E gives 0xF1 and 0x00 gives
    // 0xFF. A get that ran one frame behind would shift this list.
    EXPECT_EQ(got, (std::vector<std::uint32_t>{0xFC, 0xF1, 0xFF}));
    EXPECT_EQ(slave.received, (std::vector<std::uint8_t>{0x03, 0x0E, 0x00}));
}

// Clocks and configures UART0 but leaves it disabled, since one test needs it stopped; the others
// enable it themselves.
class RomUartTest : public RomTest {
  protected:
    void SetUp() override {
        call(ROM_APITABLE_SYSCTL, ROM_SLOT_SYSCTL_CLOCK_SET, {0xC1000540});
        enable(SYSCTL_PERIPH_UART0);
        call(ROM_APITABLE_UART, ROM_SLOT_UART_CLOCK_SOURCE_SET, {UART0_BASE, 0});
        call(ROM_APITABLE_UART, ROM_SLOT_UART_CONFIG_SET_EXP_CLK,
             {UART0_BASE, 80'000'000, 115200, 0x60});
    }
    // Ten bits of 694.5 clocks at 80 MHz, in picoseconds.
    static constexpr SimTime kChar = 86'812'500;
};

TEST_F(RomUartTest, CharPut_FullFifo_WaitsUntilTheNextCharacterLeaves) {
    call(ROM_APITABLE_UART, ROM_SLOT_UART_ENABLE, {UART0_BASE});
    // One character goes to the shift register and sixteen to the FIFO, all at time 0.
    for (int i = 0; i < 17; ++i) {
        ASSERT_EQ(call(ROM_APITABLE_UART, ROM_SLOT_UART_CHAR_PUT, {UART0_BASE, 'a'}).kind,
                  Kind::kReturn);
    }
    const RomOutcome out = call(ROM_APITABLE_UART, ROM_SLOT_UART_CHAR_PUT, {UART0_BASE, 'b'});
    ASSERT_EQ(out.kind, Kind::kWait);
    EXPECT_EQ(out.until, kChar);
    queue.run_until(out.until);
    // The refused put had no effect, so repeating it at the promised time sends 'b' once.
    EXPECT_EQ(call(ROM_APITABLE_UART, ROM_SLOT_UART_CHAR_PUT, {UART0_BASE, 'b'}).kind,
              Kind::kReturn);
}

// Firmware passes a whole register for a byte parameter, so only the low eight bits may reach the
// line.
TEST_F(RomUartTest, CharPut_UpperArgumentBitsIgnored) {
    std::vector<std::uint8_t> sent;
    // The observer holds a reference to the local vector, so the queue must not run after the test
    // body ends.
    chip.uart0.add_tx_observer([&](const UartByte& b) { sent.push_back(b.value); });
    call(ROM_APITABLE_UART, ROM_SLOT_UART_ENABLE, {UART0_BASE});
    call(ROM_APITABLE_UART, ROM_SLOT_UART_CHAR_PUT, {UART0_BASE, 0x1234});  // ui8Data: 0x34
    queue.run_until(kChar);
    EXPECT_EQ(sent, (std::vector<std::uint8_t>{0x34}));
}

// A stopped UART holds a single character and nothing will move it, so there is no time to report.
// The ROM turns the model's missing room time into kWaitForever.
TEST_F(RomUartTest, CharPut_DisabledUartFull_WaitsForever) {
    ASSERT_EQ(call(ROM_APITABLE_UART, ROM_SLOT_UART_CHAR_PUT, {UART0_BASE, 'a'}).kind,
              Kind::kReturn);
    const RomOutcome out = call(ROM_APITABLE_UART, ROM_SLOT_UART_CHAR_PUT, {UART0_BASE, 'b'});
    EXPECT_EQ(out.kind, Kind::kWait);
    EXPECT_EQ(out.until, kWaitForever);
}

// Changing the divisor in mid-character would garble it, so the call waits and the repeated call
// applies the new rate: 80 MHz / (16 × 9600) is 520.83, hence ibrd 520.
TEST_F(RomUartTest, ConfigSetExpClk_WhileSending_WaitsUntilTheLineIsIdle) {
    call(ROM_APITABLE_UART, ROM_SLOT_UART_ENABLE, {UART0_BASE});
    call(ROM_APITABLE_UART, ROM_SLOT_UART_CHAR_PUT, {UART0_BASE, 'a'});
    const RomOutcome out = call(ROM_APITABLE_UART, ROM_SLOT_UART_CONFIG_SET_EXP_CLK,
                                {UART0_BASE, 80'000'000, 9600, 0x60});
    ASSERT_EQ(out.kind, Kind::kWait);
    EXPECT_EQ(out.until, kChar);
    queue.run_until(out.until);
    EXPECT_EQ(call(ROM_APITABLE_UART, ROM_SLOT_UART_CONFIG_SET_EXP_CLK,
                   {UART0_BASE, 80'000'000, 9600, 0x60})
                  .kind,
              Kind::kReturn);
    EXPECT_EQ(chip.uart0.ibrd(), 520u);
}

// A pin-config word with the port, pin and function it should select. The port is given as a
// function because the chip belongs to the fixture and exists only per test.
struct PinConfigCase {
    std::uint32_t word;
    GpioPort* (*port)(Tm4c123&);
    unsigned pin;
    unsigned function;
};

// The last word uses the highest pin and function: in 0x00051C0F the port index is 5 (F), the
// shift 0x1C is 28 and so pin 7, and the function is 15.
TEST_F(RomTest, PinConfigure_DecodesPortPinAndFunction) {
    for (std::uint32_t id :
         {SYSCTL_PERIPH_GPIOA, SYSCTL_PERIPH_GPIOB, SYSCTL_PERIPH_GPIOE, SYSCTL_PERIPH_GPIOF}) {
        enable(id);
    }
    const PinConfigCase cases[] = {
        {GPIO_PA0_U0RX, [](Tm4c123& c) { return &c.gpio_a; }, 0, 1},
        {GPIO_PA1_U0TX, [](Tm4c123& c) { return &c.gpio_a; }, 1, 1},
        {GPIO_PB4_SSI2CLK, [](Tm4c123& c) { return &c.gpio_b; }, 4, 2},
        {GPIO_PB6_SSI2RX, [](Tm4c123& c) { return &c.gpio_b; }, 6, 2},
        {GPIO_PB7_SSI2TX, [](Tm4c123& c) { return &c.gpio_b; }, 7, 2},
        {GPIO_PE4_CAN0RX, [](Tm4c123& c) { return &c.gpio_e; }, 4, 8},
        {GPIO_PE5_CAN0TX, [](Tm4c123& c) { return &c.gpio_e; }, 5, 8},
        {0x00051C0F, [](Tm4c123& c) { return &c.gpio_f; }, 7, 15},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(call(ROM_APITABLE_GPIO, ROM_SLOT_GPIO_PIN_CONFIGURE, {c.word}).kind,
                  Kind::kReturn);
        EXPECT_EQ(c.port(chip)->function(c.pin), c.function) << std::hex << c.word;
    }
    // Each pin owns four bits of pctl, so these totals show that configuring one pin kept the
    // others: function 2 on pins 4, 6 and 7 of port B, function 8 on pins 4 and 5 of port E.
    EXPECT_EQ(chip.gpio_b.pctl(), 0x22020000u);
    EXPECT_EQ(chip.gpio_e.pctl(), 0x00880000u);
}

TEST_F(RomTest, PinWrite_UsesOnlyTheLowByteOfMaskAndValue) {
    enable(SYSCTL_PERIPH_GPIOF);
    call(ROM_APITABLE_GPIO, ROM_SLOT_GPIO_PIN_TYPE_GPIO_OUTPUT, {GPIO_PORTF_BASE, 0x06});
    // The mask 0x104 is cut to 0x04 and the value 0xFFFF to 0xFF. Pins 1 and 2 are outputs, but
    // the mask picks pin 2 alone, so pin 1 stays low although its value bit is set.
    call(ROM_APITABLE_GPIO, ROM_SLOT_GPIO_PIN_WRITE, {GPIO_PORTF_BASE, 0x104, 0xFFFF});
    EXPECT_EQ(chip.gpio_f.levels(), 0x04);
    EXPECT_EQ(chip.gpio_f.data(), 0x04);
}

}  // namespace
}  // namespace nimbo
