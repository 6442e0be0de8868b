// One model, two doors: a ROM operation and the register writes that do the same leave the
// peripheral in the same state, register for register.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ROM_Api.h"
#include "rom_fixture.h"
#include "sim/chip/can_registers.h"
#include "sim/chip/gpio_registers.h"
#include "sim/chip/sysctl_registers.h"
#include "sim/chip/uart_registers.h"
#include "sim/periph/uart.h"

namespace nimbo {
namespace {

using Kind = RomOutcome::Kind;
using test::RomTest;

// Every register of a page that reads without a limit, as the bus door reads it (peeked: a
// receive FIFO keeps its characters).
std::vector<std::uint32_t> snapshot(RegisterPage& regs, std::span<const chip::Register> table) {
    std::vector<std::uint32_t> values;
    for (const chip::Register& r : table) {
        if (r.access != chip::Access::kUnmodelled) {
            values.push_back(*regs.peek(r.offset + (r.name == "GPIODATA" ? 0x3FC : 0), 4));
        }
    }
    return values;
}

// Two fresh chips: `by_rom` performs the ROM calls, `by_registers` the register writes.
class TwoDoors : public RomTest {
  protected:
    EventQueue other_queue;
    test::RecordingSink other_sink{other_queue};
    Tm4c123 other{other_queue, other_sink};

  public:
    void wr(std::uint32_t address, std::uint32_t value) { other.write(address, 4, value); }
    std::uint32_t rd(std::uint32_t address) { return other.read(address, 4); }
};

TEST_F(TwoDoors, ClockSet_TheWordsRccAndRcc2AreTheRegisterSequences) {
    struct Case {
        const char* what;
        std::uint32_t word;
        std::uint32_t rcc;   // what the register path writes into RCC, then RCC2 when it sets
        std::uint32_t rcc2;  // USERCC2
    };
    const Case cases[] = {
        {"80 MHz from the PLL, DIV400 (both images)", 0xC1000540, 0x078E3D40, 0xC1004000},
        {"PLL / 5 by RCC alone: 40 MHz", 0x02400540, 0x024E0540, 0x07C06810},
        {"the crystal, bypassed", 0x00003D40, 0x000E3D40, 0x07C06810},
        {"PIOSC / 4, bypassed", 0x00003AE1, 0x000E3AE1, 0x07C06810},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EventQueue q1;
        test::RecordingSink s1{q1};
        Tm4c123 by_rom{q1, s1};
        RomApi api{by_rom};
        RomCall call;
        call.group = ROM_APITABLE_SYSCTL;
        call.slot = ROM_SLOT_SYSCTL_CLOCK_SET;
        call.args[0] = c.word;
        ASSERT_EQ(api.call(call, memory).kind, Kind::kReturn);

        EventQueue q2;
        test::RecordingSink s2{q2};
        Tm4c123 by_registers{q2, s2};
        by_registers.write(chip::kSysCtlBase + 0x060, 4, c.rcc);
        if ((c.rcc2 & 0x80000000) != 0) {
            by_registers.write(chip::kSysCtlBase + 0x070, 4, c.rcc2 | 0x800);  // PLL bypassed
            by_registers.write(chip::kSysCtlBase + 0x070, 4, c.rcc2);          // until it locks
        }
        EXPECT_EQ(snapshot(by_rom.sysctl.registers(), chip::kSysCtlRegisters),
                  snapshot(by_registers.sysctl.registers(), chip::kSysCtlRegisters));
        EXPECT_EQ(by_rom.sysctl.clock_hz(), by_registers.sysctl.clock_hz());
    }
}

TEST_F(TwoDoors, PeripheralEnable_IsTheGateBit) {
    const std::pair<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> cases[] = {
        {SYSCTL_PERIPH_GPIOF, {0x608, 0x20}}, {0xF0000802, {0x608, 0x04}},  // GPIO port C
        {SYSCTL_PERIPH_UART0, {0x618, 0x01}}, {SYSCTL_PERIPH_SSI2, {0x61C, 0x04}},
        {SYSCTL_PERIPH_CAN0, {0x634, 0x01}},
    };
    for (const auto& [id, gate] : cases) {
        enable(id);
        wr(chip::kSysCtlBase + gate.first, rd(chip::kSysCtlBase + gate.first) | gate.second);
    }
    EXPECT_EQ(snapshot(chip.sysctl.registers(), chip::kSysCtlRegisters),
              snapshot(other.sysctl.registers(), chip::kSysCtlRegisters));
}

// A ROM GPIO operation and its register writes, on port F of both chips.
struct GpioCase {
    const char* what;
    std::uint32_t slot;
    std::initializer_list<std::uint32_t> args;
    std::function<void(TwoDoors&)> registers;
};

TEST_F(TwoDoors, Gpio_EachOperationIsItsRegisterWrites) {
    constexpr std::uint32_t kF = 0x40025000;
    const GpioCase cases[] = {
        {"output PF1-PF3",
         ROM_SLOT_GPIO_PIN_TYPE_GPIO_OUTPUT,
         {kF, 0x0E},
         [](TwoDoors& t) {
             t.wr(kF + 0x400, t.rd(kF + 0x400) | 0x0E);
             t.wr(kF + 0x420, t.rd(kF + 0x420) & ~0x0Eu);
             t.wr(kF + 0x51C, t.rd(kF + 0x51C) | 0x0E);
         }},
        {"output PF0, locked: only DIR takes it",
         ROM_SLOT_GPIO_PIN_TYPE_GPIO_OUTPUT,
         {kF, 0x01},
         [](TwoDoors& t) {
             t.wr(kF + 0x400, t.rd(kF + 0x400) | 0x01);
             t.wr(kF + 0x420, t.rd(kF + 0x420) & ~0x01u);
             t.wr(kF + 0x51C, t.rd(kF + 0x51C) | 0x01);
         }},
        {"pin write PF2 high, through the address mask",
         ROM_SLOT_GPIO_PIN_WRITE,
         {kF, 0x04, 0xFF},
         [](TwoDoors& t) { t.wr(kF + (0x04 << 2), 0xFF); }},
        {"pins to a peripheral",
         ROM_SLOT_GPIO_PIN_TYPE_UART,
         {kF, 0x03},
         [](TwoDoors& t) {
             t.wr(kF + 0x400, t.rd(kF + 0x400) & ~0x03u);
             t.wr(kF + 0x420, t.rd(kF + 0x420) | 0x03);
             t.wr(kF + 0x51C, t.rd(kF + 0x51C) | 0x03);
         }},
        {"pin configure PF2 to function 7",
         ROM_SLOT_GPIO_PIN_CONFIGURE,
         {0x00050807},
         [](TwoDoors& t) { t.wr(kF + 0x52C, (t.rd(kF + 0x52C) & ~0xF00u) | 0x700); }},
    };
    enable(SYSCTL_PERIPH_GPIOF);
    other.sysctl.enable(Peripheral::kGpioF);
    std::vector<PinEvent> rom_pins;
    std::vector<PinEvent> register_pins;
    chip.gpio_f.add_observer([&](const PinEvent& e) { rom_pins.push_back(e); });
    other.gpio_f.add_observer([&](const PinEvent& e) { register_pins.push_back(e); });
    for (const auto& c : cases) {
        ASSERT_EQ(call(ROM_APITABLE_GPIO, c.slot, c.args).kind, Kind::kReturn) << c.what;
        c.registers(*this);
        EXPECT_EQ(snapshot(chip.gpio_f.registers(), chip::kGpioRegisters),
                  snapshot(other.gpio_f.registers(), chip::kGpioRegisters))
            << c.what;
    }
    EXPECT_EQ(rom_pins, register_pins);
    EXPECT_FALSE(rom_pins.empty());
}

// The ROM's UART operations and the register sequences they stand for, on UART1 of both chips:
// the same registers after each, the same characters at the same times.
TEST_F(TwoDoors, Uart_EachOperationIsItsRegisterWrites) {
    constexpr std::uint32_t kU1 = chip::kUart0Base + 0x1000;
    using namespace uart_reg;
    const auto ctl = [](TwoDoors& t, std::uint32_t clear, std::uint32_t set) {
        t.wr(kU1 + kCtl, (t.rd(kU1 + kCtl) & ~clear) | set);
    };
    const GpioCase cases[] = {
        {"clock source PIOSC",
         ROM_SLOT_UART_CLOCK_SOURCE_SET,
         {kU1, 5},
         [](TwoDoors& t) { t.wr(kU1 + kCc, 5); }},
        {"115200 8N1 at 16 MHz",
         ROM_SLOT_UART_CONFIG_SET_EXP_CLK,
         {kU1, 16'000'000, 115200, 0x60},
         [&](TwoDoors& t) {
             t.wr(kU1 + kLcrh, t.rd(kU1 + kLcrh) & ~kLcrhFen);
             ctl(t, kCtlUarten | kCtlTxe | kCtlRxe | kCtlHse, 0);
             t.wr(kU1 + kIbrd, 8);
             t.wr(kU1 + kFbrd, 44);
             t.wr(kU1 + kLcrh, 0x60);
         }},
        {"enable",
         ROM_SLOT_UART_ENABLE,
         {kU1},
         [&](TwoDoors& t) {
             t.wr(kU1 + kLcrh, t.rd(kU1 + kLcrh) | kLcrhFen);
             ctl(t, 0, kCtlUarten | kCtlTxe | kCtlRxe);
         }},
        {"a character",
         ROM_SLOT_UART_CHAR_PUT,
         {kU1, 'A'},
         [](TwoDoors& t) { t.wr(kU1 + kDr, 'A'); }},
        {"another, into the FIFO",
         ROM_SLOT_UART_CHAR_PUT,
         {kU1, 'B'},
         [](TwoDoors& t) { t.wr(kU1 + kDr, 'B'); }},
    };
    enable(0xF0001801);
    wr(chip::kSysCtlBase + 0x618, 0x02);
    std::vector<UartByte> rom_sent;
    std::vector<UartByte> register_sent;
    chip.uarts[1].add_tx_observer([&](const UartByte& b) { rom_sent.push_back(b); });
    other.uarts[1].add_tx_observer([&](const UartByte& b) { register_sent.push_back(b); });
    for (const auto& c : cases) {
        ASSERT_EQ(call(ROM_APITABLE_UART, c.slot, c.args).kind, Kind::kReturn) << c.what;
        c.registers(*this);
        EXPECT_EQ(snapshot(chip.uarts[1].registers(), chip::kUartRegisters),
                  snapshot(other.uarts[1].registers(), chip::kUartRegisters))
            << c.what;
    }
    queue.run_until(kMillisecond);
    other_queue.run_until(kMillisecond);
    EXPECT_EQ(rom_sent, register_sent);
    ASSERT_EQ(rom_sent.size(), 2u);
    EXPECT_EQ(rom_sent[1].start, rom_sent[0].end);
}

// A ROM CAN operation and its register sequence, on CAN0 of both chips; the record (identifier,
// mask, flags, length) at kRecord with its data bytes at kData.
struct CanCase {
    const char* what;
    std::uint32_t slot;
    std::initializer_list<std::uint32_t> args;
    std::initializer_list<std::uint32_t> record;
    std::function<void(TwoDoors&)> registers;
};

TEST_F(TwoDoors, Can_EachOperationIsItsRegisterSequence) {
    constexpr std::uint32_t kC = 0x40040000;
    constexpr std::uint32_t kRecord = 0x20000100;
    constexpr std::uint32_t kData = 0x20000200;
    const auto if1 = [](std::uint32_t offset) { return kC + 0x020 + offset; };
    const auto if2 = [](std::uint32_t offset) { return kC + 0x080 + offset; };
    const CanCase cases[] = {
        {"bit rate 500 kbit/s at 16 MHz: BIT with INIT and CCE, CTL restored",
         ROM_SLOT_CAN_BIT_RATE_SET,
         {kC, 16'000'000, 500'000},
         {},
         [](TwoDoors& t) {
             t.wr(kC, 0x41);
             t.wr(kC + 0x0C, 0x67C1);
             t.wr(kC + 0x18, 0);
             t.wr(kC, 0x01);
         }},
        {"enable: INIT cleared", ROM_SLOT_CAN_ENABLE, {kC}, {}, [](TwoDoors& t) { t.wr(kC, 0); }},
        {"object 1 to send 0x123 #11 22 with TXIE",
         ROM_SLOT_CAN_MESSAGE_SET,
         {kC, 1, kRecord, 0},
         {0x123, 0, 0x01, 2},
         [&](TwoDoors& t) {
             t.wr(if1(0x08), 0);
             t.wr(if1(0x0C), 0);
             t.wr(if1(0x10), 0);
             t.wr(if1(0x14), 0xA000 | 0x123 << 2);
             t.wr(if1(0x18), 0x8982);
             t.wr(if1(0x1C), 0x2211);
             t.wr(if1(0x04), 0xF3);
             t.wr(if1(0x00), 1);
         }},
        {"object 3 to receive 0x00A under the mask 0x7FF with RXIE",
         ROM_SLOT_CAN_MESSAGE_SET,
         {kC, 3, kRecord, 2},
         {0x0A, 0x7FF, 0x0A, 0},
         [&](TwoDoors& t) {
             t.wr(if1(0x08), 0);
             t.wr(if1(0x0C), 0x1FFC);
             t.wr(if1(0x10), 0);
             t.wr(if1(0x14), 0x8000 | 0x0A << 2);
             t.wr(if1(0x18), 0x1480);
             t.wr(if1(0x04), 0xF0);
             t.wr(if1(0x00), 3);
         }},
        {"object 4 answers remote frames for extended 0x12345 with one byte: IF1's other byte "
         "stays",
         ROM_SLOT_CAN_MESSAGE_SET,
         {kC, 4, kRecord, 4},
         {0x12345, 0, 0x04, 1},
         [&](TwoDoors& t) {
             t.wr(if1(0x08), 0);
             t.wr(if1(0x0C), 0);
             t.wr(if1(0x10), 0x2345);
             t.wr(if1(0x14), 0xE001);
             t.wr(if1(0x18), 0x1281);
             t.wr(if1(0x1C), (t.rd(if1(0x1C)) & 0xFF00) | 0x11);
             t.wr(if1(0x04), 0xF3);
             t.wr(if1(0x00), 4);
         }},
        {"object 3 read with its pending interrupt cleared",
         ROM_SLOT_CAN_MESSAGE_GET,
         {kC, 3, kRecord, 1},
         {},
         [&](TwoDoors& t) {
             t.wr(if2(0x04), 0x7F);
             t.wr(if2(0x00), 3);
         }},
        {"object 1 read, its interrupt left pending",
         ROM_SLOT_CAN_MESSAGE_GET,
         {kC, 1, kRecord, 0},
         {},
         [&](TwoDoors& t) {
             t.wr(if2(0x04), 0x77);
             t.wr(if2(0x00), 1);
         }},
        {"status: STS read, RXOK, TXOK and LEC written as 0",
         ROM_SLOT_CAN_STATUS_GET,
         {kC, 0},
         {},
         [](TwoDoors& t) {
             t.rd(kC + 0x04);
             t.wr(kC + 0x04, ~0x1Fu);
         }},
    };
    enable(SYSCTL_PERIPH_CAN0);
    other.sysctl.enable(Peripheral::kCan0);
    for (std::uint32_t i = 0; i < 8; ++i) {
        memory.write8(kData + i, static_cast<std::uint8_t>(0x11 * (i + 1)));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::uint32_t word = kRecord;
        for (std::uint32_t v : c.record) {
            memory.write32(word, v);
            word += 4;
        }
        memory.write32(kRecord + 16, kData);
        ASSERT_EQ(call(ROM_APITABLE_CAN, c.slot, c.args).kind, Kind::kReturn);
        c.registers(*this);
        EXPECT_EQ(snapshot(chip.can0.registers(), chip::kCanRegisters),
                  snapshot(other.can0.registers(), chip::kCanRegisters));
        for (unsigned n = 1; n <= CanModule::kObjects; ++n) {
            EXPECT_EQ(chip.can0.object(n), other.can0.object(n)) << "object " << n;
        }
    }
    EXPECT_TRUE(chip.can0.object(4).rmten);
    EXPECT_EQ(chip.can0.object(4).data[0], 0x11);
}

}  // namespace
}  // namespace nimbo
