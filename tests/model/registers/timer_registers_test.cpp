// The timer modules and the watchdogs through the bus door, in the datasheet's sequences, with
// the time between the steps counted in clocks; and the interrupt lines of the chip.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/chip/timer_registers.h"
#include "sim/core/errors.h"
#include "sim/periph/tm4c123.h"
#include "test_support.h"

namespace nimbo {
namespace {

constexpr std::uint32_t kRcgcTimer = 0x400FE604;
constexpr std::uint32_t kRcgcWTimer = 0x400FE65C;
constexpr std::uint32_t kRcgcWd = 0x400FE600;
constexpr std::uint32_t kRcgcGpio = 0x400FE608;
constexpr std::uint32_t kResc = 0x400FE05C;

// Timer registers.
constexpr std::uint32_t kCfg = 0x000, kTamr = 0x004, kTbmr = 0x008, kCtl = 0x00C, kSync = 0x010,
                        kImr = 0x018, kRis = 0x01C, kMis = 0x020, kIcr = 0x024, kTailr = 0x028,
                        kTbilr = 0x02C, kTapr = 0x038, kTar = 0x048, kTbr = 0x04C, kTav = 0x050,
                        kTbv = 0x054, kTapv = 0x064, kPp = 0xFC0, kCc = 0xFC8;
// Watchdog registers.
constexpr std::uint32_t kLoad = 0x000, kValue = 0x004, kWdCtl = 0x008, kWdIcr = 0x00C,
                        kWdRis = 0x010, kWdMis = 0x014, kLock = 0xC00;

constexpr std::uint32_t kOneShot = 0x1, kPeriodic = 0x2, kUp = 0x10, kIld = 0x100;

struct Step {
    enum Op { kWrite, kRead, kClocks, kPending } op;
    std::uint32_t offset = 0;
    std::uint64_t value = 0;  // kClocks: how many; kPending: the interrupt numbers made pending
};
Step w(std::uint32_t offset, std::uint32_t value) {
    return {Step::kWrite, offset, value};
}
Step r(std::uint32_t offset, std::uint32_t value) {
    return {Step::kRead, offset, value};
}
Step clocks(std::uint64_t n) {
    return {Step::kClocks, 0, n};
}
// How often exception `number` was raised since the last such step: its line's rising edges, or
// made pending (the NMI).
Step pended(std::uint32_t number, unsigned times) {
    return {Step::kPending, number, times};
}

struct Sequence {
    const char* what;
    std::uint32_t base;  // the page the offsets are from
    std::vector<Step> steps;
};

// The chip at 16 MHz (62.5 ns a clock), every timer and watchdog clocked.
class Chip {
  public:
    EventQueue queue;
    test::RecordingSink sink{queue};
    Tm4c123 chip{queue, sink};

    Chip() {
        chip.write(kRcgcTimer, 4, 0x3F);
        chip.write(kRcgcWTimer, 4, 0x3F);
        chip.write(kRcgcWd, 4, 0x3);
        chip.write(kRcgcGpio, 4, 0x3F);
    }
    void run_clocks(std::uint64_t n) {
        queue.run_until(queue.now() + cycles_to_time(n, chip.sysctl.clock_hz()));
    }

    std::size_t seen = 0;  // entries of the sink counted by a kPending step
    std::size_t seen_lines = 0;

    void run(const Sequence& s) {
        for (std::size_t i = 0; i < s.steps.size(); ++i) {
            const Step& step = s.steps[i];
            const std::string where = std::string(s.what) + ", step " + std::to_string(i);
            switch (step.op) {
                case Step::kWrite:
                    chip.write(s.base + step.offset, 4, static_cast<std::uint32_t>(step.value));
                    break;
                case Step::kRead:
                    EXPECT_EQ(chip.read(s.base + step.offset, 4), step.value)
                        << where << " (read of offset 0x" << std::hex << step.offset << ")";
                    break;
                case Step::kClocks:
                    run_clocks(step.value);
                    break;
                case Step::kPending: {
                    unsigned n = 0;
                    for (; seen < sink.pending.size(); ++seen) {
                        n += sink.pending[seen].number == step.offset ? 1u : 0u;
                    }
                    for (; seen_lines < sink.lines.size(); ++seen_lines) {
                        const auto& l = sink.lines[seen_lines];
                        n += l.number == step.offset && l.asserted ? 1u : 0u;
                    }
                    EXPECT_EQ(n, step.value) << where << " (exception " << step.offset << ")";
                    break;
                }
            }
        }
    }
};

void run(const Sequence& s) {
    Chip chip;
    chip.run(s);
}

constexpr std::uint32_t kTimer0 = 0x40030000;
constexpr std::uint32_t kTimer1 = 0x40031000;
constexpr std::uint32_t kWTimer0 = 0x40036000;
constexpr std::uint32_t kWTimer5 = 0x4004F000;
constexpr std::uint32_t kWatchdog0 = 0x40000000;
constexpr std::uint32_t kWatchdog1 = 0x40001000;
constexpr unsigned kTimer0A = 16 + 19, kTimer0B = 16 + 20, kWTimer5A = 16 + 104,
                   kWatchdogs = 16 + 18, kNmi = 2, kPortF = 16 + 30;

TEST(TimerRegisters, ResetValues_AsTheDatasheetGivesThemPerWidth) {
    const Sequence cases[] = {
        {"a 16/32-bit module",
         kTimer0,
         {r(kCfg, 0), r(kTamr, 0), r(kTbmr, 0), r(kCtl, 0), r(kImr, 0), r(kRis, 0), r(kMis, 0),
          r(kTailr, 0xFFFFFFFF), r(kTbilr, 0xFFFF), r(kTar, 0xFFFFFFFF), r(kTbr, 0xFFFF),
          r(kTav, 0xFFFFFFFF), r(kTbv, 0xFFFF), r(kTapr, 0), r(kPp, 0), r(kCc, 0)}},
        {"a 32/64-bit module",
         kWTimer5,
         {r(kTailr, 0xFFFFFFFF), r(kTbilr, 0xFFFFFFFF), r(kTbr, 0xFFFFFFFF), r(kTbv, 0xFFFFFFFF),
          r(kPp, 1), w(kTapr, 0x12345), r(kTapr, 0x2345)}},
        {"the prescaler of a 16/32-bit module has 8 bits; read-only rows ignore writes",
         kTimer1,
         {w(kTapr, 0x1FF), r(kTapr, 0xFF), w(kRis, 0xFFFF), r(kRis, 0), w(kTar, 0),
          r(kTar, 0xFFFFFFFF), w(0x06C, 1), r(0x06C, 0)}},
    };
    for (const auto& c : cases) {
        run(c);
    }
}

TEST(TimerRegisters, Periods_CountedInClocks) {
    const Sequence cases[] = {
        {"periodic, 32 bits down: the first timeout TAILR clocks after the enable, then TAILR + 1 "
         "apart",
         kTimer0,
         {w(kTamr, kPeriodic), w(kTailr, 99), w(kCtl, 1),  r(kTav, 99), clocks(10), r(kTav, 89),
          r(kTar, 89),         clocks(88),    r(kRis, 0),  r(kTav, 1),  clocks(1),  r(kRis, 1),
          r(kTav, 0),          clocks(1),     r(kTav, 99), w(kIcr, 1),  r(kRis, 0), clocks(99),
          r(kRis, 1),          r(kTav, 0),    w(kIcr, 1),  clocks(100), r(kRis, 1)}},
        {"one-shot: one timeout, TAEN cleared, the counter stays at 0",
         kTimer0,
         {w(kTamr, kOneShot), w(kTailr, 9), w(kCtl, 1), clocks(9), r(kRis, 1), r(kCtl, 0),
          r(kTav, 0), w(kIcr, 1), clocks(1000), r(kRis, 0), r(kTav, 0), w(kCtl, 1), r(kTav, 9),
          clocks(9), r(kRis, 1)}},
        {"counting up: from 0 to TAILR, a timeout there",
         kTimer0,
         {w(kTamr, kPeriodic | kUp), w(kTailr, 9), w(kCtl, 1), r(kTav, 0), clocks(3), r(kTav, 3),
          clocks(6), r(kRis, 1), r(kTav, 9), clocks(1), r(kTav, 0), w(kIcr, 1), clocks(8),
          r(kRis, 0), clocks(1), r(kRis, 1)}},
        {"split, down with a prescaler: (TAILR + 1) x (TAPR + 1) clocks, TAV shows both",
         kTimer0,
         {w(kCfg, 4), w(kTamr, kPeriodic), w(kTailr, 9), w(kTapr, 1), w(kCtl, 1), r(kTav, 0x10009),
          clocks(1), r(kTav, 0x9), r(kTapv, 0), clocks(1), r(kTav, 0x10008), clocks(17), r(kRis, 1),
          w(kIcr, 1), clocks(19), r(kRis, 0), clocks(1), r(kRis, 1)}},
        {"split, up with a prescaler: it extends the counter to {TAPR, TAILR}",
         kTimer0,
         {w(kCfg, 4), w(kTamr, kOneShot | kUp), w(kTailr, 0xFFFF), w(kTapr, 1), w(kCtl, 1),
          clocks(0x10000), r(kTav, 0x10000), r(kTapv, 1), clocks(0xFFFF), r(kRis, 1),
          r(kTav, 0x1FFFF)}},
        {"split: timer B counts on its own, with its own bit",
         kTimer0,
         {w(kCfg, 4), w(kTamr, kPeriodic), w(kTbmr, kOneShot), w(kTailr, 999), w(kTbilr, 4),
          w(kCtl, 0x101), clocks(4), r(kRis, 0x100), r(kCtl, 0x001), clocks(995), r(kRis, 0x101),
          r(kTbv, 0)}},
        {"split: the upper halfword of TAILR reads 0",
         kTimer0,
         {w(kTailr, 0x12345678), r(kTailr, 0x12345678), r(kTbilr, 0x1234), w(kCfg, 4),
          r(kTailr, 0x5678)}},
        {"a wide module concatenated: 64 bits, TBILR the upper word",
         kWTimer0,
         {w(kTamr, kPeriodic), w(kTailr, 0), w(kTbilr, 1), w(kCtl, 1), clocks(5),
          r(kTav, 0xFFFFFFFB), r(kTbv, 0), clocks(0xFFFFFFFB - 1), r(kRis, 0), clocks(1),
          r(kRis, 1)}},
        {"disabled, the counter stands; an enable loads it again",
         kTimer0,
         {w(kTamr, kPeriodic), w(kTailr, 99), w(kCtl, 1), clocks(10), w(kCtl, 0), clocks(50),
          r(kTav, 89), w(kCtl, 1), r(kTav, 99)}},
    };
    for (const auto& c : cases) {
        run(c);
    }
}

TEST(TimerRegisters, ReloadWrites_AtOnceOrAtTheNextTimeout) {
    const Sequence cases[] = {
        {"TAILR with TAILD 0: the counter loads it at once",
         kTimer0,
         {w(kTamr, kPeriodic), w(kTailr, 99), w(kCtl, 1), clocks(10), w(kTailr, 19), r(kTav, 19),
          clocks(19), r(kRis, 1)}},
        {"TAILR with TAILD 1: at the next timeout",
         kTimer0,
         {w(kTamr, kPeriodic | kIld), w(kTailr, 99), w(kCtl, 1), clocks(10), w(kTailr, 19),
          r(kTav, 89), clocks(89), r(kRis, 1), w(kIcr, 1), clocks(1), r(kTav, 19), clocks(19),
          r(kRis, 1)}},
        {"counting up, a lower TAILR: the counter goes on to the new end",
         kTimer0,
         {w(kTamr, kPeriodic | kUp), w(kTailr, 99), w(kCtl, 1), clocks(10), w(kTailr, 20),
          clocks(9), r(kRis, 0), clocks(1), r(kRis, 1)}},
        {"a write to TAV sets the counter",
         kTimer0,
         {w(kTamr, kPeriodic), w(kTailr, 99), w(kCtl, 1), clocks(10), w(kTav, 5), r(kTav, 5),
          clocks(5), r(kRis, 1)}},
    };
    for (const auto& c : cases) {
        run(c);
    }
}

TEST(TimerRegisters, Interrupts_RawMaskedClearAndTheirLines) {
    const Sequence cases[] = {
        {"unmasked: RIS only, no line",
         kTimer0,
         {w(kTamr, kPeriodic), w(kTailr, 9), w(kCtl, 1), clocks(9), r(kRis, 1), r(kMis, 0),
          pended(kTimer0A, 0)}},
        {"masked: MIS and timer A's line; each timeout again after ICR",
         kTimer0,
         {w(kImr, 1), w(kTamr, kPeriodic), w(kTailr, 9), w(kCtl, 1), clocks(9), r(kMis, 1),
          pended(kTimer0A, 1), w(kIcr, 1), r(kMis, 0), clocks(10), pended(kTimer0A, 1),
          pended(kTimer0B, 0)}},
        {"a mask set while RIS is set raises the line",
         kTimer0,
         {w(kTamr, kOneShot), w(kTailr, 9), w(kCtl, 1), clocks(9), pended(kTimer0A, 0), w(kImr, 1),
          pended(kTimer0A, 1)}},
        {"timer B's timeout goes to timer B's line",
         kTimer0,
         {w(kCfg, 4), w(kImr, 0x100), w(kTbmr, kOneShot), w(kTbilr, 9), w(kCtl, 0x100), clocks(9),
          r(kMis, 0x100), pended(kTimer0B, 1), pended(kTimer0A, 0)}},
        {"a wide module's line",
         kWTimer5,
         {w(kImr, 1), w(kTamr, kOneShot), w(kTailr, 3), w(kTbilr, 0), w(kCtl, 1), clocks(3),
          pended(kWTimer5A, 1)}},
    };
    for (const auto& c : cases) {
        run(c);
    }
}

TEST(TimerRegisters, ModesTheBoardDoesNotModel_AreLimitsNamingThem) {
    const std::pair<std::vector<Step>, const char*> cases[] = {
        {{w(kTamr, 0x3), w(kCtl, 1)}, "Timer0: capture mode (TnMR 3)"},
        {{w(kTamr, 0x0), w(kCtl, 1)}, "Timer0: TnMR 0 (a reserved value)"},
        {{w(kTamr, 0xA), w(kCtl, 1)}, "Timer0: TnAMS"},
        {{w(kTamr, 0x22), w(kCtl, 1)}, "Timer0: TnMIE"},
        {{w(kCfg, 1), w(kTamr, 2), w(kCtl, 1)}, "Timer0: the real-time clock mode"},
        {{w(kCfg, 4), w(kTbmr, 0x3), w(kCtl, 0x100)}, "Timer0 timer B: capture mode"},
        {{r(kSync, 0)}, "Timer0 register GPTMSYNC at 0x40030010 is not modelled"},
    };
    for (const auto& [steps, expected] : cases) {
        try {
            run({expected, kTimer0, steps});
            ADD_FAILURE() << expected << ": accepted";
        } catch (const EmulatorLimit& e) {
            EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
        }
    }
}

TEST(TimerRegisters, SystemClockChange_RescalesTheCountUnderWay_AltClkDoesNotFollow) {
    Chip c;
    c.run({"32 bits periodic",
           kTimer0,
           {w(kImr, 1), w(kTamr, kPeriodic), w(kTailr, 1599), w(kCtl, 1)}});
    c.run({"the same on Timer1 from PIOSC",
           kTimer1,
           {w(kCc, 1), w(kImr, 1), w(kTamr, kPeriodic), w(kTailr, 1599), w(kCtl, 1)}});
    c.run_clocks(800);                                                 // half way, 50 us
    c.chip.sysctl.set_clock(0xC1000540);                               // 80 MHz
    c.queue.run_until(c.queue.now() + 10 * kMicrosecond - 2 * 12500);  // 798 clocks at 80 MHz
    EXPECT_EQ(c.chip.read(kTimer0 + kRis, 4), 0u);
    c.queue.run_until(c.queue.now() + 12500);
    EXPECT_EQ(c.chip.read(kTimer0 + kRis, 4), 1u);
    EXPECT_EQ(c.chip.read(kTimer1 + kRis, 4), 0u);
    c.queue.run_until(100 * kMicrosecond - 62500);  // Timer1: 1599 clocks at 16 MHz
    EXPECT_EQ(c.chip.read(kTimer1 + kRis, 4), 1u);
}

TEST(TimerRegisters, ClockGateOff_IsABusFault) {
    EventQueue queue;
    test::RecordingSink sink{queue};
    Tm4c123 chip{queue, sink};
    try {
        chip.read(kWTimer0 + kTav, 4);
        ADD_FAILURE() << "read";
    } catch (const GuestFault& f) {
        EXPECT_NE(std::string(f.what()).find("WTimer0 at 0x40036050, whose clock is off "
                                             "(RCGCWTIMER bit 0 is clear)"),
                  std::string::npos)
            << f.what();
    }
}

TEST(WatchdogRegisters, Sequences) {
    const Sequence cases[] = {
        {"reset values",
         kWatchdog0,
         {r(kLoad, 0xFFFFFFFF), r(kValue, 0xFFFFFFFF), r(kWdCtl, 0), r(kWdRis, 0), r(kWdMis, 0),
          r(kLock, 0), r(0xFE0, 0x05), r(0xFF8, 0x06), r(0xFFC, 0xB1)}},
        {"Watchdog1: its writes complete at once (WRC)", kWatchdog1, {r(kWdCtl, 0x80000000)}},
        {"INTEN starts it: a timeout LOAD clocks later, the interrupt, then LOAD + 1 apart",
         kWatchdog0,
         {w(kLoad, 99),  r(kValue, 99), clocks(1000),          r(kValue, 99),
          w(kWdCtl, 1),  clocks(10),    r(kValue, 89),         clocks(89),
          r(kWdRis, 1),  r(kWdMis, 1),  pended(kWatchdogs, 1), r(kValue, 0),
          clocks(1),     r(kValue, 99), w(kWdIcr, 0),          r(kWdRis, 0),
          r(kValue, 99), clocks(99),    r(kWdRis, 1),          pended(kWatchdogs, 1)}},
        {"INTEN cannot be cleared; RESEN can",
         kWatchdog0,
         {w(kWdCtl, 3), w(kWdCtl, 0), r(kWdCtl, 1)}},
        {"a LOAD write reloads the counter",
         kWatchdog0,
         {w(kLoad, 99), w(kWdCtl, 1), clocks(50), w(kLoad, 9), r(kValue, 9), clocks(9),
          r(kWdRis, 1)}},
        {"locked, writes are ignored; the key unlocks",
         kWatchdog0,
         {w(kLock, 1), r(kLock, 1), w(kLoad, 5), r(kLoad, 0xFFFFFFFF), w(kWdCtl, 1), r(kWdCtl, 0),
          w(kLock, chip::kWatchdogLockKey), r(kLock, 0), w(kLoad, 5), r(kLoad, 5)}},
        {"locked, ICR neither clears nor reloads",
         kWatchdog0,
         {w(kLoad, 9), w(kWdCtl, 1), clocks(9), w(kLock, 0), w(kWdIcr, 1), r(kWdRis, 1)}},
        {"without RESEN the second timeout keeps the interrupt, nothing resets",
         kWatchdog0,
         {w(kLoad, 9), w(kWdCtl, 1), clocks(9 + 10 + 10), r(kWdRis, 1), r(kWdCtl, 1),
          pended(kWatchdogs, 1)}},
        {"INTTYPE: the NMI instead of the line",
         kWatchdog0,
         {w(kLoad, 9), w(kWdCtl, 5), clocks(9), pended(kNmi, 1), pended(kWatchdogs, 0)}},
        {"Watchdog1 counts PIOSC",
         kWatchdog1,
         {w(kLoad, 15), w(kWdCtl, 1), clocks(15), r(kWdRis, 1)}},
    };
    for (const auto& c : cases) {
        run(c);
    }
}

TEST(WatchdogRegisters, SecondTimeoutWithResen_ResetsTheChip_RescSaysWhich) {
    Chip c;
    std::vector<std::uint32_t> causes;
    c.chip.on_system_reset([&](std::uint32_t cause) { causes.push_back(cause); });
    c.chip.sysctl.set_clock(0xC1000540);  // 80 MHz
    c.run({"Watchdog1 with RESEN, a timer running", kWatchdog1, {w(kLoad, 99), w(kWdCtl, 3)}});
    c.run({"", kTimer0, {w(kTamr, kPeriodic), w(kCtl, 1)}});
    c.queue.run_until(cycles_to_time(99 + 99, 16'000'000));
    EXPECT_TRUE(causes.empty());
    EXPECT_EQ(c.chip.read(kWatchdog1 + kWdRis, 4), 1u);
    c.queue.run_until(cycles_to_time(99 + 100, 16'000'000));
    ASSERT_EQ(causes.size(), 1u);
    EXPECT_EQ(causes[0], 0x20u);              // WDT1
    EXPECT_EQ(c.chip.read(kResc, 4), 0x22u);  // POR kept
    EXPECT_EQ(c.chip.sysctl.clock_hz(), SysCtl::kPioscHz);
    // Every gate is off again: the firmware starts from the beginning.
    EXPECT_THROW(c.chip.read(kTimer0 + kCtl, 4), GuestFault);
    c.chip.write(kRcgcTimer, 4, 1);
    EXPECT_EQ(c.chip.read(kTimer0 + kCtl, 4), 0u);
    c.chip.write(kRcgcWd, 4, 2);
    EXPECT_EQ(c.chip.read(kWatchdog1 + kWdCtl, 4), 0x80000000u);
}

// A button's interrupt reaches the core through port F's line.
TEST(GpioInterruptLines, APressOfSw1_PendsPortFsInterrupt) {
    constexpr std::uint32_t kPortFBase = 0x40025000;
    Chip c;
    c.run({"SW1 on a falling edge", kPortFBase, {w(0x51C, 0x10), w(0x510, 0x10), w(0x410, 0x10)}});
    c.chip.gpio_f.set_input(4, false);
    c.run({"pressed",
           kPortFBase,
           {r(0x418, 0x10), pended(kPortF, 1), w(0x41C, 0x10), pended(kPortF, 0)}});
    c.chip.gpio_f.set_input(4, true);
    c.run({"released", kPortFBase, {pended(kPortF, 0)}});
}

}  // namespace
}  // namespace nimbo
