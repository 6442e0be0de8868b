// The system registers on their own: the register table (reset values, writable bits, the 3
// priority bits, write-one-to-clear, VECTKEY), the exception state they show and change, the
// accesses the board refuses, the cycle counter and the ITM's port 0; and the priority rules.
#include "sim/cpu/system_control.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "sim/core/errors.h"
#include "sim/cpu/memory_map.h"

namespace nimbo {
namespace {

class Registers final : public RegisterFile {
  public:
    std::uint32_t reg(unsigned i) const override { return r.at(i); }
    void set_reg(unsigned i, std::uint32_t v) override { r.at(i) = v; }
    std::array<std::uint32_t, kRegCount> r{};
};

// A register block that records what it was asked.
class FakeSysTick final : public RegisterBlock {
  public:
    std::optional<std::uint32_t> read_register(std::uint32_t offset, bool peek) override {
        reads.push_back({offset, peek});
        return 0x10000u + offset;
    }
    bool write_register(std::uint32_t offset, std::uint32_t value) override {
        writes.push_back({offset, value});
        return true;
    }
    std::vector<std::pair<std::uint32_t, bool>> reads;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
};

class SystemControlTest : public ::testing::Test {
  protected:
    SystemControlTest()
        : image_(ElfImage::load_file(CPU_TEST_IMAGE)),
          memory_(image_),
          exceptions_(regs_, memory_),
          scs_(exceptions_, regs_, [this] { return cycles_; }) {
        regs_.r[kRegSp] = 0x20007FF0;
        regs_.r[kRegXpsr] = kXpsrThumb;
        scs_.attach_systick(&systick_);
    }
    std::uint32_t read(std::uint32_t address) { return scs_.read(address, 4).value(); }
    void write(std::uint32_t address, std::uint32_t value) {
        ASSERT_TRUE(scs_.write(address, 4, value)) << std::hex << address;
    }

    ElfImage image_;
    MemoryMap memory_;
    Registers regs_;
    ExceptionModel exceptions_;
    std::uint64_t cycles_ = 0;
    SystemControl scs_;
    FakeSysTick systick_;
};

TEST_F(SystemControlTest, RegisterTable_ResetValuesAndWritableBits) {
    struct Case {
        std::uint32_t address;
        const char* name;
        std::uint32_t reset;
        std::uint32_t write;
        std::uint32_t after;
    };
    const Case cases[] = {
        {0xE000ED00, "CPUID", 0x410FC241, 0, 0x410FC241},
        {0xE000E004, "ICTR", 0x4, 0xFFFFFFFF, 0x4},
        {0xE000E008, "ACTLR", 0, 0xFFFFFFFF, 0x307},
        {0xE000ED08, "VTOR", 0, 0xFFFFFFFF, 0x3FFFFC00},
        {0xE000ED10, "SCR", 0, 0xFFFFFFFD, 0x14},
        {0xE000ED14, "CCR", 0x200, 0x302, 0x302},
        // The chip implements 3 priority bits: every priority byte keeps only bits 7:5.
        {0xE000ED18, "SHPR1", 0, 0xFFFFFFFF, 0x00E0E0E0},
        {0xE000ED1C, "SHPR2", 0, 0xFFFFFFFF, 0xE0000000},
        {0xE000ED20, "SHPR3", 0, 0xFFFFFFFF, 0xE0E000E0},
        {0xE000E400, "NVIC_IPR0", 0, 0xFFFFFFFF, 0xE0E0E0E0},
        {0xE000E488, "NVIC_IPR34", 0, 0xFFFFFFFF, 0x00E0E0E0},  // interrupts 136-138
        {0xE000E48C, "NVIC_IPR35", 0, 0xFFFFFFFF, 0},
        {0xE000E100, "NVIC_ISER0", 0, 0xFFFFFFFF, 0xFFFFFFFF},
        {0xE000E110, "NVIC_ISER4", 0, 0xFFFFFFFF, 0x7FF},  // the chip's 139 interrupts
        {0xE000E114, "NVIC_ISER5", 0, 0xFFFFFFFF, 0},
        {0xE000ED88, "CPACR", 0, 0xFFFFFFFF, 0x00F00000},
        {0xE000ED34, "MMFAR", 0, 0x12345678, 0x12345678},
        {0xE000ED3C, "AFSR", 0, 0xFFFFFFFF, 0},
        {0xE000ED40, "ID_PFR0", 0x30, 0, 0x30},
        {0xE000ED60, "ID_ISAR0", 0x01101110, 0, 0x01101110},
        {0xE000ED70, "ID_ISAR4", 0x01310132, 0, 0x01310132},
        {0xE000ED90, "MPU_TYPE", 0x800, 0xFFFFFFFF, 0x800},
        {0xE000ED94, "MPU_CTRL", 0, 0x6, 0x6},
        {0xE000EDFC, "DEMCR", 0, 0xFFF0FFFF, 0x010007F1},
        {0xE000EF34, "FPCCR", 0xC0000000, 0x3FFFFFFF, 0x0000017B},
        {0xE000EF38, "FPCAR", 0, 0xFFFFFFFF, 0xFFFFFFF8},
        {0xE000EF3C, "FPDSCR", 0, 0xFFFFFFFF, 0x07C00000},
        {0xE000EF40, "MVFR0", 0x10110021, 0, 0x10110021},
        {0xE000EF44, "MVFR1", 0x11000011, 0, 0x11000011},
        {0xE0001000, "DWT_CTRL", 0x40000000, 0x1, 0x40000001},
        {0xE0000E80, "ITM_TCR", 0, 0xFFFFFFFF, 0x007F0F1F},
        {0xE0002000, "FP_CTRL", 0x260, 0x2, 0x260},
        {0xE000EFE0, "SCS_PID0", 0x0C, 0xFF, 0x0C},
        {0xE00FF000, "ROM_SCS", 0xFFF0F003, 0, 0xFFF0F003},
        {0xE00FFFF4, "ROM_CID1", 0x10, 0, 0x10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto* r = SystemControl::find(c.address);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->name, c.name);
        EXPECT_EQ(read(c.address), c.reset);
        write(c.address, c.write);
        EXPECT_EQ(read(c.address), c.after);
    }
    scs_.reset();
    exceptions_.reset();
    for (const auto& c : cases) {
        EXPECT_EQ(read(c.address), c.reset) << c.name << " after reset";
    }
}

// Accesses of every width at every offset of a word: CPUID reads its bytes, CPACR keeps only CP10
// and CP11 of what is written, read-only registers ignore writes, and an address without a
// register is refused.
TEST_F(SystemControlTest, AccessesOfEveryWidth) {
    struct Case {
        const char* text;
        std::uint32_t write_address;  // 0: no write
        unsigned write_size;
        std::uint32_t value;
        std::uint32_t read_address;
        unsigned read_size;
        std::optional<std::uint32_t> read;
    };
    constexpr std::uint32_t kCpacr = SystemControl::kCpacr;
    constexpr std::uint32_t kCpuid = SystemControl::kCpuid;
    const Case cases[] = {
        {"CPUID word", 0, 0, 0, kCpuid, 4, 0x410FC241},
        {"CPUID top byte", 0, 0, 0, kCpuid + 3, 1, 0x41},
        {"CPUID upper half", 0, 0, 0, kCpuid + 2, 2, 0x410F},
        {"CPACR all ones", kCpacr, 4, 0xFFFFFFFF, kCpacr, 4, 0x00F00000},
        {"CPACR byte 2 written", kCpacr + 2, 1, 0x5A, kCpacr, 4, 0x00500000},
        {"CPACR upper half read", kCpacr, 4, 0x00F00000, kCpacr + 2, 2, 0x00F0},
        {"CPACR byte 3 written leaves byte 2", kCpacr + 3, 1, 0xFF, kCpacr, 4, 0},
        {"ACTLR read", 0, 0, 0, 0xE000E008, 4, 0},
        {"VTOR upper half written", 0xE000ED0A, 2, 0x2000, 0xE000ED08, 4, 0x20000000},
        {"DCRSR read", 0, 0, 0, 0xE000EDF4, 4, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        scs_.reset();
        exceptions_.reset();
        if (c.write_address != 0) {
            EXPECT_TRUE(scs_.write(c.write_address, c.write_size, c.value));
        }
        EXPECT_EQ(scs_.read(c.read_address, c.read_size), c.read);
    }
    SystemControl& scs = scs_;
    EXPECT_TRUE(scs.write(kCpuid, 4, 0));
    EXPECT_FALSE(scs.write(0xE000EDF4, 4, 0x20000000));
    EXPECT_EQ(scs.read(kCpuid, 4), 0x410FC241u);
    scs.write(kCpacr, 4, 0x00F00000);
    scs.reset();
    EXPECT_EQ(scs.cpacr(), 0u);
}

TEST_F(SystemControlTest, RegisterTable_EveryFieldInsideItsWordAndNoAddressTwice) {
    const auto& map = SystemControl::register_map();
    for (std::size_t i = 0; i < map.size(); ++i) {
        const auto& r = map[i];
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.address % 4, 0u);
        EXPECT_TRUE(r.address >= SystemControl::kPpbBase && r.address < SystemControl::kPpbEnd);
        if (i > 0) {
            EXPECT_LT(map[i - 1].address, r.address);
        }
        std::uint32_t covered = 0;
        for (const auto& f : r.fields) {
            ASSERT_LE(f.lsb + f.width, 32u) << f.name;
            const std::uint32_t bits = f.width == 32 ? 0xFFFFFFFFu : ((1u << f.width) - 1) << f.lsb;
            EXPECT_EQ(covered & bits, 0u) << f.name << " overlaps another field";
            covered |= bits;
        }
        EXPECT_EQ(r.writable & ~covered, 0u) << "a writable bit outside every field";
        EXPECT_TRUE(scs_.peek(r.address, 4)) << "every register reads";
    }
}

TEST_F(SystemControlTest, SubwordWrites_ChangeOnlyTheirBytes) {
    // CMSIS's NVIC_SetPriority and the kernel ports write single priority bytes.
    ASSERT_TRUE(scs_.write(0xE000E402, 1, 0xFF));  // interrupt 2
    ASSERT_TRUE(scs_.write(0xE000ED23, 1, 0xA0));  // SysTick
    ASSERT_TRUE(scs_.write(0xE000ED22, 1, 0xFF));  // PendSV
    EXPECT_EQ(exceptions_.priority(kExcIrq0 + 2), 0xE0);
    EXPECT_EQ(exceptions_.priority(kExcIrq0 + 1), 0);
    EXPECT_EQ(read(0xE000ED20), 0xA0E00000u);
    EXPECT_EQ(scs_.read(0xE000ED23, 1), 0xA0u);
    // A byte of ISER sets only its interrupts' enables; a byte of ICER clears only its own.
    write(0xE000E100, 0xFFFFFFFF);
    ASSERT_TRUE(scs_.write(0xE000E181, 1, 0x01));
    EXPECT_EQ(read(0xE000E100), 0xFFFFFEFFu);
    // AIRCR takes nothing without the key in the same word.
    ASSERT_TRUE(scs_.write(0xE000ED0D, 1, 0x07));
    EXPECT_EQ(exceptions_.prigroup(), 0u);
    write(0xE000ED0C, 0x05FA0500);
    EXPECT_EQ(exceptions_.prigroup(), 5u);
    EXPECT_EQ(read(0xE000ED0C), 0xFA050500u);
}

TEST_F(SystemControlTest, PendingAndActiveState_ThroughNvicIcsrStirAndShcsr) {
    write(0xE000E200, 1u << 3);  // ISPR0: interrupt 3 pending, not enabled
    EXPECT_TRUE(exceptions_.is_pending(kExcIrq0 + 3));
    EXPECT_FALSE(exceptions_.next()) << "a disabled interrupt is not taken";
    EXPECT_EQ((read(0xE000ED04) >> 22) & 1u, 1u) << "ISRPENDING";
    EXPECT_EQ((read(0xE000ED04) >> 12) & 0x1FFu, 0u) << "VECTPENDING shows only enabled ones";
    write(0xE000E100, 1u << 3);
    EXPECT_EQ(exceptions_.next(), kExcIrq0 + 3);
    write(0xE000E280, 1u << 3);  // ICPR0
    EXPECT_FALSE(exceptions_.is_pending(kExcIrq0 + 3));
    write(0xE000EF00, 3);  // STIR
    EXPECT_EQ(read(0xE000E200), 1u << 3);
    write(0xE000EF00, kIrqCount);  // past the chip's interrupts: nothing
    EXPECT_EQ(read(0xE000E210), 0u);

    write(0xE000ED04, 1u << 28);  // PENDSVSET
    write(0xE000ED04, 1u << 26);  // PENDSTSET
    EXPECT_EQ(read(0xE000ED04) & 0x9E000000u, (1u << 28) | (1u << 26));
    EXPECT_EQ(read(0xE000ED24) & 0xFFFF, 0u);
    write(0xE000ED04, 1u << 27);  // PENDSVCLR
    write(0xE000ED04, 1u << 25);  // PENDSTCLR
    EXPECT_FALSE(exceptions_.is_pending(kExcPendSv));
    EXPECT_FALSE(exceptions_.is_pending(kExcSysTick));

    // Inside the interrupt's handler: VECTACTIVE, RETTOBASE, IABR, SHCSR.
    ASSERT_TRUE(exceptions_.enter(kExcIrq0 + 3, 0x200).vector);
    EXPECT_EQ(read(0xE000ED04) & 0x1FFu, kExcIrq0 + 3);
    EXPECT_EQ((read(0xE000ED04) >> 11) & 1u, 1u) << "RETTOBASE";
    EXPECT_EQ(read(0xE000E300), 1u << 3);
    write(0xE000ED04, 1u << 31);  // NMIPENDSET
    EXPECT_EQ(exceptions_.next(), kExcNmi);
    ASSERT_TRUE(exceptions_.enter(kExcNmi, 0x300).vector);
    EXPECT_EQ((read(0xE000ED04) >> 11) & 1u, 0u) << "two active: not RETTOBASE";
    exceptions_.set_pending(kExcSvc);
    EXPECT_EQ(read(0xE000ED24), 1u << 15) << "SVCALLPENDED";
    // The pending bits written pend and clear their exceptions; the enables are kept.
    write(0xE000ED24, (1u << 18) | (1u << 14));  // USGFAULTENA, BUSFAULTPENDED; SVC cleared
    EXPECT_TRUE(exceptions_.is_pending(kExcBusFault));
    EXPECT_FALSE(exceptions_.is_pending(kExcSvc));
    EXPECT_TRUE(scs_.fault_enabled(kExcUsageFault));
    EXPECT_FALSE(scs_.fault_enabled(kExcBusFault));
    EXPECT_EQ(read(0xE000ED24), (1u << 18) | (1u << 14));
}

TEST_F(SystemControlTest, RefusedWrites_AreEmulatorLimitsNamingTheRegisterAndField) {
    struct Case {
        std::uint32_t address;
        std::uint32_t value;
        const char* names;
    };
    const Case cases[] = {
        {0xE000ED0C, 0x05FA0004, "SYSRESETREQ"},
        {0xE000ED0C, 0x05FA0002, "VECTCLRACTIVE"},
        {0xE000ED14, 0x000, "STKALIGN"},
        {0xE000ED94, 0x1, "MPU_CTRL"},
        {0xE000ED24, 1u << 11, "SHCSR"},
        {0xE000EDFC, 1u << 16, "MON_EN"},
        {0xE000EDF0, 0xA05F0001, "DHCSR"},
        {0xE0001000, 1u << 12, "DWT_CTRL"},
        {0xE0002000, 0x3, "FP_CTRL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.names);
        try {
            scs_.write(c.address, 4, c.value);
            ADD_FAILURE() << "no EmulatorLimit";
        } catch (const EmulatorLimit& e) {
            EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
        }
    }
    EXPECT_FALSE(scs_.write(0xE000EDF4, 4, 0)) << "DCRSR: no register";
    EXPECT_FALSE(scs_.read(0xE0001018, 4)) << "DWT_FOLDCNT: no register";
    EXPECT_FALSE(scs_.read(0xE0003000, 4)) << "between the blocks";
    EXPECT_EQ(read(0xE000ED14), 0x200u) << "a refused write changes nothing";
}

TEST_F(SystemControlTest, Unprivileged_ThreadModeFaults_ExceptOnTheItmPortAndAllowedStir) {
    regs_.r[kRegControl] = 1;  // nPRIV
    EXPECT_THROW(scs_.read(0xE000ED00, 4), GuestFault);
    EXPECT_THROW(scs_.write(0xE000EF00, 4, 1), GuestFault);
    EXPECT_NO_THROW(scs_.write(0xE0000000, 1, 'x'));
    EXPECT_TRUE(scs_.peek(0xE000ED00, 4)) << "a debugger is never refused";
    EXPECT_TRUE(scs_.poke(0xE000ED14, 4, 0x202)) << "USERSETMPEND";
    EXPECT_NO_THROW(scs_.write(0xE000EF00, 4, 1));
    EXPECT_TRUE(exceptions_.is_pending(kExcIrq0 + 1));
    regs_.r[kRegXpsr] = kXpsrThumb | kExcSysTick;  // handler mode is always privileged
    EXPECT_NO_THROW(scs_.read(0xE000ED00, 4));
}

TEST_F(SystemControlTest, SysTickRegisters_AreTheSysTickModels_PeekedWithoutSideEffects) {
    EXPECT_EQ(read(0xE000E018), 0x10008u);
    EXPECT_EQ(scs_.peek(0xE000E010, 4), 0x10000u);
    ASSERT_TRUE(scs_.write(0xE000E014, 4, 1234));
    ASSERT_TRUE(scs_.write(0xE000E010, 1, 0x7));  // a byte: the rest from a peek
    const std::vector<std::pair<std::uint32_t, bool>> reads = {{8, false}, {0, true}, {0, true}};
    EXPECT_EQ(systick_.reads, reads);
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> writes = {{4, 1234}, {0, 0x10007}};
    EXPECT_EQ(systick_.writes, writes);
}

TEST_F(SystemControlTest, CycleCounter_CountsWhileTrcenaAndCyccntenaAreSet) {
    cycles_ = 100;
    write(0xE0001000, 1);  // CYCCNTENA without TRCENA: stands
    cycles_ = 200;
    EXPECT_EQ(read(0xE0001004), 0u);
    write(0xE000EDFC, SystemControl::kTrcEna);
    cycles_ = 250;
    EXPECT_EQ(read(0xE0001004), 50u);
    write(0xE0001004, 0xFFFFFFF0);  // wraps at 32 bits
    cycles_ = 270;
    EXPECT_EQ(read(0xE0001004), 4u);
    write(0xE0001000, 0);
    cycles_ = 1000;
    EXPECT_EQ(read(0xE0001004), 4u);
}

TEST_F(SystemControlTest, ItmPort0_SendsItsBytesOnlyWhileTheItmAndThePortAreEnabled) {
    std::string out;
    scs_.set_itm_output([&out](std::uint8_t b) { out.push_back(static_cast<char>(b)); });
    ASSERT_TRUE(scs_.write(0xE0000000, 1, 'a'));  // nothing enabled yet
    write(0xE000EDFC, SystemControl::kTrcEna);
    write(0xE0000E80, 1);                         // ITMENA
    ASSERT_TRUE(scs_.write(0xE0000000, 1, 'b'));  // port 0 not enabled
    write(0xE0000E00, 1);                         // TER: port 0
    EXPECT_EQ(read(0xE0000000), 1u) << "FIFOREADY";
    ASSERT_TRUE(scs_.write(0xE0000000, 1, 'c'));
    ASSERT_TRUE(scs_.write(0xE0000000, 2, 0x6564));  // "de"
    ASSERT_TRUE(scs_.write(0xE0000000, 4, 0x69686766));
    EXPECT_EQ(out, "cdefghi");
}

// ---- the priority rules --------------------------------------------------------------------

TEST(PriorityTest, GroupPriority_FollowsPrigroup) {
    struct Case {
        int value;
        unsigned prigroup;
        int group;
    };
    const Case cases[] = {
        {0xE0, 0, 0xE0}, {0xE0, 4, 0xE0}, {0xE0, 5, 0xC0}, {0xA0, 6, 0x80},
        {0xE0, 7, 0},    {-1, 7, -1},     {-2, 3, -2},     {priority::kNone, 7, priority::kNone},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(priority::group(c.value, c.prigroup), c.group)
            << c.value << " with PRIGROUP " << c.prigroup;
    }
}

TEST(PriorityTest, ExecutionPriority_FromActiveExceptionsAndMasks) {
    struct Case {
        const char* name;
        int active;  // the most urgent active priority
        priority::Masks masks;
        unsigned prigroup;
        int execution;
    };
    const Case cases[] = {
        {"thread mode", priority::kNone, {}, 0, priority::kNone},
        {"a handler", 0x40, {}, 0, 0x40},
        {"its subpriority does not count", 0x60, {}, 5, 0x40},
        {"BASEPRI raises it", 0x80, {false, false, 0x40}, 0, 0x40},
        {"BASEPRI only where higher", 0x20, {false, false, 0x40}, 0, 0x20},
        {"BASEPRI's unimplemented bits", priority::kNone, {false, false, 0x10}, 0, priority::kNone},
        {"BASEPRI grouped", priority::kNone, {false, false, 0x60}, 5, 0x40},
        {"PRIMASK", 0x80, {true, false, 0}, 0, 0},
        {"FAULTMASK", 0x80, {true, true, 0x20}, 0, -1},
        {"NMI stays above PRIMASK", -2, {true, false, 0}, 0, -2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(priority::execution(c.active, c.masks, c.prigroup), c.execution) << c.name;
    }
}

TEST(PriorityTest, Highest_LowestValueThenLowestNumber_AndPreemptionByGroupOnly) {
    std::vector<int> priorities(kExcCount, 0);
    priorities[kExcNmi] = -2;
    priorities[kExcSysTick] = 0x40;
    priorities[kExcPendSv] = 0x40;
    priorities[kExcIrq0 + 1] = 0x20;
    priorities[kExcIrq0 + 2] = 0x20;
    ExceptionSet pending;
    EXPECT_FALSE(priority::highest(pending, priorities));
    pending.set(kExcSysTick).set(kExcPendSv);
    EXPECT_EQ(priority::highest(pending, priorities), kExcPendSv) << "equal: lower number";
    pending.set(kExcIrq0 + 2).set(kExcIrq0 + 1);
    EXPECT_EQ(priority::highest(pending, priorities), kExcIrq0 + 1);
    pending.set(kExcNmi);
    EXPECT_EQ(priority::highest(pending, priorities), kExcNmi);

    EXPECT_TRUE(priority::preempts(0x20, 0x40, 0));
    EXPECT_FALSE(priority::preempts(0x40, 0x40, 0)) << "equal priority never preempts";
    // PRIGROUP 6: only bit 7 is the group.
    EXPECT_FALSE(priority::preempts(0x20, priority::execution(0x40, {}, 6), 6))
        << "the same group: no preemption";
    EXPECT_TRUE(priority::preempts(0x20, priority::execution(0x80, {}, 6), 6));
    EXPECT_TRUE(priority::preempts(-1, 0, 7));
}

TEST_F(SystemControlTest, ExceptionModel_TakesPendingByPriorityAndPrigroup) {
    // SysTick below PendSV's priority, as a kernel sets them in SHPR3: PendSV waits.
    write(0xE000ED20, 0xC0E00000);  // SysTick 0xC0, PendSV 0xE0
    exceptions_.set_pending(kExcPendSv);
    exceptions_.set_pending(kExcSysTick);
    EXPECT_EQ(exceptions_.next(), kExcSysTick);
    ASSERT_TRUE(exceptions_.enter(kExcSysTick, 0x200).vector);
    EXPECT_FALSE(exceptions_.next()) << "PendSV does not preempt the tick";
    // An interrupt above the tick preempts it, unless PRIGROUP puts both in one group.
    write(0xE000E100, 1);
    write(0xE000E400, 0x80);
    exceptions_.set_pending(kExcIrq0);
    EXPECT_EQ(exceptions_.next(), kExcIrq0);
    write(0xE000ED0C, 0x05FA0600);  // PRIGROUP 6: group = bit 7
    EXPECT_FALSE(exceptions_.next());
    write(0xE000ED0C, 0x05FA0000);
    regs_.r[kRegBasepri] = 0xA0;
    EXPECT_EQ(exceptions_.next(), kExcIrq0) << "BASEPRI above it";
    regs_.r[kRegBasepri] = 0x80;
    EXPECT_FALSE(exceptions_.next()) << "BASEPRI masks its own priority";
    regs_.r[kRegBasepri] = 0;
    regs_.r[kRegFaultmask] = 1;
    EXPECT_FALSE(exceptions_.next());
    EXPECT_EQ(exceptions_.leave(kExcReturnThread).number, kExcSysTick);
    EXPECT_EQ(regs_.r[kRegFaultmask], 0u) << "an exception return clears FAULTMASK";
}

TEST_F(SystemControlTest, Vtor_MovesTheVectorTable) {
    write(0xE000ED08, 0x20000400);
    memory_.write32(0x20000400 + 4 * kExcSysTick, 0x1235);
    const auto entry = exceptions_.enter(kExcSysTick, 0x200);
    EXPECT_EQ(entry.vector, 0x1235u);
    EXPECT_EQ(regs_.r[kRegPc], 0x1234u);
}

}  // namespace
}  // namespace nimbo
