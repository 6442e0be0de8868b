// A UART's registers through the bus door, in the datasheet's sequences: reset values, FIFO
// flags, the interrupts raw, masked and cleared, receive errors, loopback and the limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/chip/interrupts.h"
#include "sim/chip/memory_map.h"
#include "sim/core/errors.h"
#include "sim/periph/uart.h"
#include "test_support.h"

namespace nimbo {
namespace {

using namespace uart_reg;

constexpr std::uint32_t kPp = 0xFC0;
constexpr unsigned kException = 16 + chip::kIrqUart0;

// At the 16 MHz PIOSC after reset, IBRD 8 FBRD 44: 115200 baud.
constexpr SimTime kBit = 8'680'500;  // 16 × (8 + 44/64) clocks of 62.5 ns, in ps
constexpr SimTime kChar = 10 * kBit;

// One step: a write, a read with the value the datasheet gives, a character completing on the
// receive line, time passing, or the interrupt line's level.
struct Step {
    enum Op { kWrite, kRead, kLine, kWait, kIrq, kSent } op;
    std::uint32_t offset = 0;
    std::uint32_t value = 0;
};
Step w(std::uint32_t offset, std::uint32_t value) {
    return {Step::kWrite, offset, value};
}
Step r(std::uint32_t offset, std::uint32_t value) {
    return {Step::kRead, offset, value};
}
Step line(std::uint8_t byte) {
    return {Step::kLine, 0, byte};
}
Step wait(SimTime t) {
    return {Step::kWait, 0, static_cast<std::uint32_t>(t / 1000)};  // in ns
}
Step irq(bool asserted) {
    return {Step::kIrq, 0, asserted ? 1u : 0u};
}
Step sent(std::uint32_t count) {
    return {Step::kSent, 0, count};
}

struct Sequence {
    const char* what;
    std::vector<Step> steps;
};

// 115200 8N1 with FIFOs (LCRH 0x70), UART on.
const std::vector<Step> kBringUp = {w(kIbrd, 8), w(kFbrd, 44), w(kLcrh, 0x70), w(kCtl, 0x301)};

std::vector<Step> with_bring_up(std::vector<Step> steps) {
    steps.insert(steps.begin(), kBringUp.begin(), kBringUp.end());
    return steps;
}

class UartRegisters : public ::testing::Test {
  protected:
    EventQueue queue;
    SysCtl sysctl;
    test::RecordingSink sink{queue};
    Uart uart{
        queue, sysctl, {"UART0", chip::kUart0Base, Peripheral::kUart0}, sink, chip::kIrqUart0};
    std::string out;

    void SetUp() override {
        uart.add_tx_observer([this](const UartByte& b) { out += static_cast<char>(b.value); });
    }

    void run(const Sequence& s) {
        RegisterPage& regs = uart.registers();
        for (std::size_t i = 0; i < s.steps.size(); ++i) {
            const Step& step = s.steps[i];
            const std::string where = std::string(s.what) + ", step " + std::to_string(i);
            switch (step.op) {
                case Step::kWrite:
                    regs.write(step.offset, 4, step.value);
                    break;
                case Step::kRead:
                    EXPECT_EQ(regs.peek(step.offset, 4), std::optional(step.value))
                        << where << " (peek)";
                    EXPECT_EQ(regs.read(step.offset, 4), step.value)
                        << where << " (read of offset 0x" << std::hex << step.offset << ")";
                    break;
                case Step::kLine:
                    uart.receive(static_cast<std::uint8_t>(step.value));
                    break;
                case Step::kWait:
                    queue.run_until(queue.now() + SimTime{step.value} * 1000);
                    break;
                case Step::kIrq:
                    EXPECT_EQ(sink.asserted(kException), step.value != 0) << where;
                    break;
                case Step::kSent:
                    EXPECT_EQ(out.size(), step.value) << where;
                    break;
            }
        }
    }
};

TEST_F(UartRegisters, Sequences_AsTheDatasheetDescribesThem) {
    const Sequence cases[] = {
        {"reset values",
         {r(kDr, 0),      r(kRsr, 0),     r(kFr, 0x90),   r(kIbrd, 0),    r(kFbrd, 0),
          r(kLcrh, 0),    r(kCtl, 0x300), r(kIfls, 0x12), r(kIm, 0),      r(kRis, 0),
          r(kMis, 0),     r(kIcr, 0),     r(kPp, 0x3),    r(kCc, 0),      r(0xFD0, 0),
          r(0xFE0, 0x60), r(0xFE4, 0x00), r(0xFE8, 0x18), r(0xFEC, 0x01), r(0xFF0, 0x0D),
          r(0xFF4, 0xF0), r(0xFF8, 0x05), r(0xFFC, 0xB1), r(0x100, 0),    w(0x100, 0xFF),
          r(0x100, 0),    w(kFr, 0xFF),   r(kFr, 0x90)}},
        {"writable bits of the plain registers",
         {w(kIbrd, 0xFFFFFFFF), r(kIbrd, 0xFFFF), w(kFbrd, 0xFF), r(kFbrd, 0x3F), w(kIfls, 0x24),
          r(kIfls, 0x24), w(kIm, 0xFFFFFFFF), r(kIm, 0x17F2), w(kCc, 5), r(kCc, 5)}},
        {"transmit FIFO flags: busy, empty, full, a write to a full FIFO lost",
         with_bring_up({w(kDr, 'a'),  r(kFr, 0x98),  // into the shift register at once
                        w(kDr, 'b'),  r(kFr, 0x18), w(kDr, 'c'),
                        w(kDr, 'd'),  w(kDr, 'e'),  w(kDr, 'f'),
                        w(kDr, 'g'),  w(kDr, 'h'),  w(kDr, 'i'),
                        w(kDr, 'j'),  w(kDr, 'k'),  w(kDr, 'l'),
                        w(kDr, 'm'),  w(kDr, 'n'),  w(kDr, 'o'),
                        w(kDr, 'p'),  r(kFr, 0x18), w(kDr, 'q'),
                        r(kFr, 0x38), w(kDr, 'X'),  wait(17 * kChar + kBit),
                        r(kFr, 0x90), sent(17)})},
        {"transmit interrupt: the FIFO draining to its level (1/2), masked, cleared",
         with_bring_up({w(kDr, '0'),        r(kRis, 0),  // an empty FIFO at enable sets nothing
                        w(kIm, kIntTx),     w(kDr, '1'),     w(kDr, '2'),      w(kDr, '3'),
                        w(kDr, '4'),        w(kDr, '5'),     w(kDr, '6'),      w(kDr, '7'),
                        w(kDr, '8'),        w(kDr, '9'),     r(kRis, 0),       irq(false),
                        wait(kChar + kBit), r(kRis, kIntTx), r(kMis, kIntTx),  irq(true),
                        w(kIcr, kIntTx),    r(kRis, 0),      irq(false),       wait(kChar),
                        r(kRis, 0),  // a transition only
                        w(kIm, 0),          w(kIcr, 0xFFFF), wait(20 * kChar), sent(10)})},
        {"transmit interrupt with EOT: the last stop bit out",
         with_bring_up({w(kCtl, 0x311), w(kIm, kIntTx), w(kDr, 'a'), w(kDr, 'b'),
                        wait(kChar + kBit), r(kRis, 0), wait(kChar), r(kRis, kIntTx), irq(true),
                        w(kDr, 'c'), r(kRis, 0), irq(false)})},
        {"receive interrupt at 1/8 (2 characters), the timeout after 32 bit times",
         with_bring_up({w(kIfls, 0x00),  w(kIm, kIntRx | kIntRt),
                        line('a'),       r(kRis, 0),
                        r(kFr, 0x80),    line('b'),
                        r(kRis, kIntRx), irq(true),
                        r(kDr, 'a'),     r(kRis, 0),
                        irq(false),      wait(31 * kBit),
                        r(kRis, 0),      wait(2 * kBit),
                        r(kRis, kIntRt), irq(true),
                        r(kDr, 'b'),     r(kRis, 0),
                        irq(false),      r(kFr, 0x90),
                        r(kDr, 0)})},
        {"the timeout cleared through ICR stays clear until the next character",
         with_bring_up({w(kIm, kIntRt), line('a'), wait(33 * kBit), r(kMis, kIntRt),
                        w(kIcr, kIntRt), r(kRis, 0), wait(40 * kBit), r(kRis, 0), line('b'),
                        wait(33 * kBit), r(kRis, kIntRt)})},
        {"overrun: the 17th character lost, OE in RSR and RIS, then on the next one in",
         with_bring_up({line('a'),      line('b'),       line('c'),
                        line('d'),      line('e'),       line('f'),
                        line('g'),      line('h'),       line('i'),
                        line('j'),      line('k'),       line('l'),
                        line('m'),      line('n'),       line('o'),
                        line('p'),      r(kFr, 0xC0),    r(kRsr, 0),
                        line('q'),      r(kRsr, 0x8),    r(kRis, kIntRx | kIntOe),
                        w(kIm, kIntOe), irq(true),       r(kDr, 'a'),
                        line('r'),      r(kDr, 'b'),     w(kRsr, 0),
                        r(kRsr, 0),     w(kIcr, kIntOe), irq(false),
                        r(kDr, 'c'),    r(kDr, 'd'),     r(kDr, 'e'),
                        r(kDr, 'f'),    r(kDr, 'g'),     r(kDr, 'h'),
                        r(kDr, 'i'),    r(kDr, 'j'),     r(kDr, 'k'),
                        r(kDr, 'l'),    r(kDr, 'm'),     r(kDr, 'n'),
                        r(kDr, 'o'),    r(kDr, 'p'),     r(kDr, 0x800 | 'r'),
                        r(kFr, 0x90)})},
        {"without FIFOs: one character held, the receive interrupt per character",
         with_bring_up({w(kLcrh, 0x60), w(kIm, kIntRx), line('a'), irq(true), r(kFr, 0xC0),
                        line('b'), r(kRis, kIntRx | kIntOe), r(kDr, 'a'), r(kRis, kIntOe),
                        irq(false), line('c'), r(kDr, 0x800 | 'c')})},
        {"clearing FEN flushes both FIFOs",
         with_bring_up({w(kCtl, 0x300), w(kDr, 'a'), w(kDr, 'b'), r(kFr, 0x18), w(kCtl, 0x301),
                        w(kCtl, 0x300), line('x'), w(kLcrh, 0x60), r(kFr, 0x98), wait(2 * kChar),
                        r(kFr, 0x90), sent(1)})},
        {"the receiver off (RXE clear, or UARTEN) ignores the line; 7-bit words masked",
         with_bring_up({w(kCtl, 0x101), line('a'), w(kCtl, 0x300), line('b'), r(kFr, 0x90),
                        w(kCtl, 0x301), w(kLcrh, 0x50), line(0xFF), r(kDr, 0x7F)})},
        {"disabled in the middle of a character: it finishes, the FIFO stays",
         with_bring_up({w(kDr, 'a'), w(kDr, 'b'), w(kCtl, 0x300), wait(3 * kChar), r(kFr, 0x18),
                        sent(1), w(kCtl, 0x301), wait(kChar + kBit), r(kFr, 0x90), sent(2)})},
        {"loopback: what it sends comes back, nothing on the line, the line ignored",
         with_bring_up({w(kCtl, 0x381), line('z'), w(kDr, 'x'), r(kFr, 0x98), wait(kChar + kBit),
                        sent(0), r(kDr, 'x'), r(kFr, 0x90), w(kCtl, 0x301), w(kDr, 'y'),
                        wait(kChar + kBit), sent(1), r(kFr, 0x90)})},
    };
    for (const Sequence& s : cases) {
        SCOPED_TRACE(s.what);
        out.clear();
        uart.reset();
        run(s);
        uart.registers().write(kCtl, 4, 0x300);
        queue.run_until(queue.now() + 20 * kChar);
        uart.reset();
    }
}

TEST_F(UartRegisters, WhatTheBoardDoesNotModel_IsALimitThatChangesNothing) {
    const std::pair<Step, const char*> cases[] = {
        {w(kCtl, 0x303), "UART0 register UARTCTL at 0x4000C030 field SIREN (IrDA)"},
        {w(kCtl, 0x8301), "field CTSEN (hardware flow control)"},
        {w(kLcrh, 0x71), "UARTLCRH at 0x4000C02C field BRK"},
        {w(kIfls, 0x05), "UARTIFLS at 0x4000C034 holds a reserved FIFO level"},
        {w(kCc, 1), "UARTCC at 0x4000CFC8"},
        {r(0x020, 0), "UART0 register UARTILPR at 0x4000C020 is not modelled"},
        {w(0x048, 1), "UARTDMACTL at 0x4000C048"},
        {r(0x0A4, 0), "UART9BITADDR"},
    };
    RegisterPage& regs = uart.registers();
    for (const auto& [step, expected] : cases) {
        const auto before = regs.value(step.offset);
        try {
            if (step.op == Step::kWrite) {
                regs.write(step.offset, 4, step.value);
            } else {
                regs.read(step.offset, 4);
            }
            ADD_FAILURE() << expected << ": accepted";
        } catch (const EmulatorLimit& e) {
            EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
        }
        EXPECT_EQ(regs.value(step.offset), before) << expected;
    }
}

}  // namespace
}  // namespace nimbo
