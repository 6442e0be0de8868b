// A register page's debugger door: a peek sees what the firmware's read would see and changes
// nothing, for every kind of row, also one whose read has effects on the chip.
#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "sim/chip/registers.h"
#include "sim/chip/sysctl_registers.h"
#include "sim/core/event_queue.h"
#include "sim/periph/register_page.h"
#include "sim/periph/sysctl.h"

namespace nimbo {
namespace {

using chip::Access;

constexpr std::uint32_t kPlain = 0x00;
constexpr std::uint32_t kClears = 0x04;
constexpr std::uint32_t kFifo = 0x08;
constexpr std::uint32_t kWriteOnly = 0x0C;
constexpr std::uint32_t kMasked = 0x400;
constexpr std::uint32_t kUnmodelled = 0x800;
constexpr std::uint32_t kReserved = 0x10;

constexpr std::array kTable{
    chip::Register{kPlain, "PLAIN", Access::kReadWrite, 0x12345678, 0xFFFFFFFF},
    chip::Register{kClears, "STATUS", Access::kReadClears, 0x000000A5, 0},
    chip::Register{kFifo, "DATA", Access::kReadOnly, 0, 0},
    chip::Register{kWriteOnly, "CMD", Access::kWriteOnly, 0x55, 0xFF},
    chip::Register{kMasked, "MASKED", Access::kAddressMasked, 0xFF, 0xFF, {}, 0x400},
    chip::Register{kUnmodelled, "ODD", Access::kUnmodelled, 0, 0},
};

// A page whose DATA row is a FIFO: its read hook shows the head, its read effect pops it.
struct Fifo {
    Fifo() {
        page.on_read(kFifo, [this] { return depth > 0 ? head : 0u; });
        page.on_read_effect(kFifo, [this] {
            if (depth > 0) {
                --depth;
                ++head;
            }
        });
    }
    RegisterPage page{"TEST", 0x40000000, 0x1000, kTable};
    std::uint32_t head = 0x41;
    unsigned depth = 3;
};

TEST(RegisterPagePeek, SeesWhatAReadSees_AndChangesNothing) {
    struct Case {
        const char* what;
        std::uint32_t offset;
        unsigned size;
        std::optional<std::uint32_t> seen;
    };
    const Case cases[] = {
        {"a plain register", kPlain, 4, 0x12345678},
        {"its high byte", kPlain + 3, 1, 0x12},
        {"its upper half-word", kPlain + 2, 2, 0x1234},
        {"bits a read clears", kClears, 4, 0xA5},
        {"a FIFO's head, which a read pops", kFifo, 4, 0x41},
        {"a write-only register", kWriteOnly, 4, 0},
        {"an address-masked register, two bits", kMasked + (0x03 << 2), 4, 0x03},
        {"a reserved offset", kReserved, 4, 0},
        {"an unmodelled register", kUnmodelled, 4, std::nullopt},
        {"a read across a word", kPlain + 2, 4, std::nullopt},
    };
    for (const Case& c : cases) {
        Fifo fifo;
        EXPECT_EQ(fifo.page.peek(c.offset, c.size), c.seen) << c.what;
        EXPECT_EQ(fifo.page.peek(c.offset, c.size), c.seen) << c.what << ", peeked again";
        EXPECT_EQ(fifo.depth, 3u) << c.what;
        if (c.seen) {
            EXPECT_EQ(fifo.page.read(c.offset, c.size), *c.seen) << c.what << ": the read after";
        }
    }
}

TEST(RegisterPagePeek, AReadsEffectsStayTheFirmwares) {
    Fifo fifo;
    EXPECT_EQ(fifo.page.read(kClears, 4), 0xA5u);
    EXPECT_EQ(fifo.page.peek(kClears, 4), 0u);
    EXPECT_EQ(fifo.page.read(kFifo, 4), 0x41u);
    EXPECT_EQ(fifo.page.peek(kFifo, 4), 0x42u);
    EXPECT_EQ(fifo.depth, 2u);
}

// The ready flags of a peripheral the firmware polls after setting its gate: the firmware's read
// arms the wake-up at the ready time; a debugger's look arms nothing.
TEST(RegisterPagePeek, SysCtlReadyFlags_APeekArmsNoWakeUp) {
    constexpr std::uint32_t kRcgcGpio = chip::kRcgcBase + 0x08;
    constexpr std::uint32_t kPrGpio = chip::kPrBase + 0x08;
    for (const bool firmware : {false, true}) {
        EventQueue queue;
        SysCtl sysctl(16'000'000, &queue);
        sysctl.registers().write(kRcgcGpio, 4, 0x20);
        const std::size_t before = queue.pending();
        if (firmware) {
            EXPECT_EQ(sysctl.registers().read(kPrGpio, 4), 0u);
        } else {
            EXPECT_EQ(sysctl.registers().peek(kPrGpio, 4), 0u);
        }
        EXPECT_EQ(queue.pending(), before + (firmware ? 1 : 0))
            << (firmware ? "the firmware's read" : "a peek");
    }
}

}  // namespace
}  // namespace nimbo
