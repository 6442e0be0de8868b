// A GPIO port's registers through the bus door, in the datasheet's sequences.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sim/chip/memory_map.h"
#include "sim/periph/gpio.h"

namespace nimbo {
namespace {

using namespace gpio_reg;

// One step of a sequence: a write, a read with the value the datasheet gives, or an outside
// level put on a pin.
struct Step {
    enum Op { kWrite, kRead, kInput, kRelease } op;
    std::uint32_t offset = 0;  // kInput, kRelease: the pin
    std::uint32_t value = 0;   // kInput: the level
    unsigned size = 4;
};
Step w(std::uint32_t offset, std::uint32_t value, unsigned size = 4) {
    return {Step::kWrite, offset, value, size};
}
Step r(std::uint32_t offset, std::uint32_t value, unsigned size = 4) {
    return {Step::kRead, offset, value, size};
}
Step in(unsigned pin, bool level) {
    return {Step::kInput, pin, level ? 1u : 0u};
}

struct Sequence {
    const char* what;
    char port;
    std::vector<Step> steps;
};

constexpr std::uint32_t kLockKey = chip::kGpioLockKey;
constexpr std::uint32_t kAllData = 0x3FC;  // GPIODATA with every bit of the mask

void run(const Sequence& s) {
    EventQueue queue;
    const unsigned index = static_cast<unsigned>(s.port - 'A');
    GpioPort port(queue, s.port, index, chip::kGpioPortABase, Peripheral::kGpioA);
    RegisterPage& regs = port.registers();
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
        const Step& step = s.steps[i];
        switch (step.op) {
            case Step::kWrite:
                regs.write(step.offset, step.size, step.value);
                break;
            case Step::kRead:
                EXPECT_EQ(regs.read(step.offset, step.size), step.value)
                    << s.what << ", step " << i << " (read of offset 0x" << std::hex << step.offset
                    << ")";
                break;
            case Step::kInput:
                port.set_input(step.offset, step.value != 0);
                break;
            case Step::kRelease:
                port.set_input(step.offset, std::nullopt);
                break;
        }
    }
}

TEST(GpioRegisters, ResetValues_AsTheDatasheetGivesThemPerPort) {
    const Sequence cases[] = {
        {"port A",
         'A',
         {r(kAllData, 0), r(kDir, 0), r(kAfsel, 0), r(kDen, 0), r(kPur, 0), r(kDr2r, 0xFF),
          r(kDr4r, 0), r(kLock, 1), r(kCr, 0xFF), r(kPctl, 0), r(kRis, 0), r(kMis, 0)}},
        {"port C: PC0-PC3 are the debug port, locked",
         'C',
         {r(kAfsel, 0x0F), r(kDen, 0x0F), r(kPur, 0x0F), r(kPctl, 0x00001111), r(kCr, 0xF0)}},
        {"port D: PD7 locked", 'D', {r(kCr, 0x7F)}},
        {"port F: PF0 locked", 'F', {r(kCr, 0xFE)}},
        {"identification registers",
         'B',
         {r(0xFD0, 0), r(0xFDC, 0), r(0xFE0, 0x61), r(0xFE4, 0), r(0xFE8, 0x18), r(0xFEC, 0x01),
          r(0xFF0, 0x0D), r(0xFF4, 0xF0), r(0xFF8, 0x05), r(0xFFC, 0xB1)}},
        {"reserved offsets read 0 and ignore writes",
         'A',
         {w(0x538, 0xFF), r(0x538, 0), w(0x800, 1), r(0x800, 0), r(0xFCC, 0)}},
        {"read-only registers ignore writes",
         'A',
         {w(kRis, 0xFF), r(kRis, 0), w(0xFE0, 0), r(0xFE0, 0x61)}},
    };
    for (const auto& c : cases) {
        run(c);
    }
}

TEST(GpioRegisters, Data_TheAddressMaskSelectsTheBitsARead_SeesAndAWriteChanges) {
    const Sequence cases[] = {
        {"a write changes only the masked bits",
         'B',
         {w(kDir, 0xFF), w(kDen, 0xFF), w(kAllData, 0xF0), w(0x04 << 2, 0xFF), r(kAllData, 0xF4),
          w(0x30 << 2, 0x00), r(kAllData, 0xC4)}},
        {"a read returns 0 outside the mask",
         'B',
         {w(kDir, 0xFF), w(kDen, 0xFF), w(kAllData, 0xFF), r(0x02 << 2, 0x02), r(0x81 << 2, 0x81),
          r(0, 0)}},
        {"a write at offset 0 changes nothing",
         'B',
         {w(kDir, 0xFF), w(kDen, 0xFF), w(kAllData, 0x55), w(0, 0xFF), r(kAllData, 0x55)}},
        {"a byte write takes the mask of its word",
         'B',
         {w(kDir, 0xFF), w(kDen, 0xFF), w(0x0F << 2, 0xAA, 1), r(kAllData, 0x0A)}},
        {"inputs read their level, outputs their latch, pins without DEN 0",
         'F',
         {w(kDir, 0x0E), w(kDen, 0x1E), w(kPur, 0x10), w(kAllData, 0xFF), r(kAllData, 0x1E),
          in(4, false), r(kAllData, 0x0E), w(kDen, 0x0E), in(4, true), r(kAllData, 0x0E)}},
        {"an open-drain output at 1 lets the pull-up hold the pin",
         'B',
         {w(kDir, 0x01), w(kDen, 0x01), w(kOdr, 0x01), w(kPur, 0x01), w(kAllData, 0x01),
          r(kAllData, 0x01), in(0, false), r(kAllData, 0x01)}},
    };
    for (const auto& c : cases) {
        run(c);
    }
}

TEST(GpioRegisters, LockAndCommit_GuardTheLockedPins) {
    const Sequence cases[] = {
        {"PF0's AFSEL and DEN ignore writes while uncommitted",
         'F',
         {w(kAfsel, 0xFF), r(kAfsel, 0xFE), w(kDen, 0x01), r(kDen, 0x00), w(kPur, 0x01),
          r(kPur, 0x00), w(kDir, 0x01), r(kDir, 0x01)}},
        {"GPIOCR ignores writes while locked",
         'F',
         {w(kCr, 0xFF), r(kCr, 0xFE), w(kLock, 0x4C4F434A), r(kLock, 1), w(kCr, 0xFF),
          r(kCr, 0xFE)}},
        {"the key unlocks GPIOCR, then PF0 commits",
         'F',
         {w(kLock, kLockKey), r(kLock, 0), w(kCr, 0xFF), r(kCr, 0xFF), w(kDen, 0x01),
          r(kDen, 0x01)}},
        {"any other value locks again, GPIOCR keeps what it had",
         'F',
         {w(kLock, kLockKey), w(kCr, 0xFF), w(kLock, 0), r(kLock, 1), w(kCr, 0x00), r(kCr, 0xFF)}},
        {"PC0-PC3 keep their debug function",
         'C',
         {w(kAfsel, 0x00), r(kAfsel, 0x0F), w(kPur, 0x00), r(kPur, 0x0F), w(kDen, 0xF0),
          r(kDen, 0xFF)}},
        {"PD7 too", 'D', {w(kDen, 0xFF), r(kDen, 0x7F)}},
    };
    for (const auto& c : cases) {
        run(c);
    }
}

TEST(GpioRegisters, PadControls_ASetBitClearsItInTheOtherRegisters) {
    const Sequence cases[] = {
        {"pull-up and pull-down",
         'A',
         {w(kPur, 0x0F), w(kPdr, 0x03), r(kPur, 0x0C), r(kPdr, 0x03), w(kPur, 0x0F),
          r(kPdr, 0x00)}},
        {"drive strength",
         'A',
         {w(kDr8r, 0x01), r(kDr2r, 0xFE), r(kDr8r, 0x01), w(kDr4r, 0x03), r(kDr8r, 0x00),
          r(kDr2r, 0xFC), r(kDr4r, 0x03)}},
        {"plain registers keep what is written",
         'A',
         {w(0x518, 0x0F), r(0x518, 0x0F), w(0x528, 0x30), r(0x528, 0x30), w(0x530, 0x01),
          r(0x530, 0x01), w(0x534, 0x80), r(0x534, 0x80), w(kPctl, 0x12345678),
          r(kPctl, 0x12345678)}},
    };
    for (const auto& c : cases) {
        run(c);
    }
}

// PF4 as SW1: an input with its pull-up, pressed = low.
std::vector<Step> button(std::vector<Step> interrupt_setup, std::vector<Step> then) {
    std::vector<Step> s{w(kDen, 0x10), w(kPur, 0x10)};
    s.insert(s.end(), interrupt_setup.begin(), interrupt_setup.end());
    s.insert(s.end(), then.begin(), then.end());
    return s;
}

TEST(GpioRegisters, Interrupts_RawMaskedAndClear) {
    const Sequence cases[] = {
        {"falling edge: a press sets RIS, ICR clears it, the release does not set it", 'F',
         button({w(kIm, 0x10)},
                {r(kRis, 0), in(4, false), r(kRis, 0x10), r(kMis, 0x10), w(kIcr, 0x10), r(kRis, 0),
                 in(4, true), r(kRis, 0), in(4, false), r(kRis, 0x10)})},
        {"rising edge", 'F',
         button({w(kIev, 0x10)}, {in(4, false), r(kRis, 0), in(4, true), r(kRis, 0x10)})},
        {"both edges", 'F',
         button({w(kIbe, 0x10)},
                {in(4, false), r(kRis, 0x10), w(kIcr, 0x10), in(4, true), r(kRis, 0x10)})},
        {"MIS is RIS under IM", 'F',
         button({}, {in(4, false), r(kRis, 0x10), r(kMis, 0), w(kIm, 0x10), r(kMis, 0x10),
                     r(kIcr, 0)})},
        {"low level: RIS follows the level, ICR cannot clear it while it lasts", 'F',
         button({w(kIs, 0x10)}, {r(kRis, 0), in(4, false), r(kRis, 0x10), w(kIcr, 0x10),
                                 r(kRis, 0x10), in(4, true), r(kRis, 0)})},
        {"high level seen at once when IS is set with the level present", 'F',
         button({w(kIev, 0x10)}, {r(kRis, 0), w(kIs, 0x10), r(kRis, 0x10)})},
        {"a pin without DEN detects nothing", 'F', {w(kPur, 0x10), in(4, false), r(kRis, 0)}},
        {"an output's own edges are detected",
         'B',
         {w(kDir, 0x01), w(kDen, 0x01), w(kIev, 0x01), w(kAllData, 0x01), r(kRis, 0x01)}},
    };
    for (const auto& c : cases) {
        run(c);
    }
}

TEST(GpioRegisters, Levels_AnOutsideLevelShowsOnTheObserversAndAnOutputWins) {
    EventQueue queue;
    GpioPort port(queue, 'F', 5, chip::kGpioPortFBase, Peripheral::kGpioF);
    std::vector<PinEvent> events;
    port.add_observer([&](const PinEvent& e) { events.push_back(e); });
    RegisterPage& regs = port.registers();
    regs.write(kPur, 4, 0x10);  // SW1's pull-up: PF4 rises, undriven
    port.set_input(4, false);   // pressed
    port.set_input(2, true);    // on an output-to-be
    regs.write(kDir, 4, 0x04);
    regs.write(kDen, 4, 0x14);  // PF2 now drives its latch, 0
    port.set_input(2, std::nullopt);
    const std::vector<PinEvent> expected = {
        {'F', 4, true, false, 0},
        {'F', 4, false, false, 0},
        {'F', 2, true, false, 0},
        {'F', 2, false, true, 0},
    };
    EXPECT_EQ(events, expected);
}

TEST(GpioRegisters, SoftwareReset_ReturnsEveryRegisterAndPinToReset) {
    EventQueue queue;
    GpioPort port(queue, 'F', 5, chip::kGpioPortFBase, Peripheral::kGpioF);
    RegisterPage& regs = port.registers();
    regs.write(kLock, 4, kLockKey);
    regs.write(kCr, 4, 0xFF);
    port.make_output(0x0E);
    port.write(0x0E, 0x0E);
    ASSERT_EQ(port.levels(), 0x0E);
    regs.write(kIbe, 4, 0x0E);  // both edges, so that a falling pin would count
    port.reset();
    EXPECT_EQ(port.levels(), 0);
    EXPECT_EQ(regs.read(kCr, 4), 0xFEu);
    EXPECT_EQ(regs.read(kLock, 4), 1u);
    EXPECT_EQ(regs.read(kDir, 4), 0u);
    EXPECT_EQ(regs.read(kRis, 4), 0u);  // the outputs falling with the reset is no edge
}

}  // namespace
}  // namespace nimbo
