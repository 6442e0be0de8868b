// The firmware images as the arm preset builds them: what the processor finds at reset (vector
// table, handlers, memory layout) and what the link left out (constructors, the C library).
// Every check runs on each program; an image that has not been built yet is skipped, except the
// pin toggle program's, which this build always makes.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/cpu/elf_image.h"
#include "tests/support/command.h"
#include "tests/support/firmware_image.h"

namespace {

namespace fs = std::filesystem;
using nimbo::ElfImage;

constexpr std::uint32_t kFlashBase = 0x00000000u;
constexpr std::uint32_t kFlashSize = 256u * 1024u;
constexpr std::uint32_t kSramBase = 0x20000000u;
constexpr std::uint32_t kSramSize = 32u * 1024u;
// Also the end of the 512-byte .stack (0x20000000 + 0x200) and the start of .data, so a new stack
// size has to be changed here and in the section size that the RAM layout test expects.
constexpr std::uint32_t kStackTop = 0x20000200u;
// On a Cortex-M the first 16 words are the initial stack pointer and the system exceptions, which
// leaves 139 words for interrupts; 155 words are 620 bytes.
constexpr std::size_t kVectorWords = 155;

// The one string serves as directory name, file stem and test-name suffix, so it has to be unique
// and made of letters, digits and underscores.
struct Program {
    const char* name;
};
const Program kPrograms[] = {{"NimboOS_Example"}, {"NimboCANBp_Example"}};

fs::path program_dir(const Program& p) {
    return fs::path(NIMBO_ARM_FIRMWARE_DIR) / p.name;
}

using nimbo::test_support::run_or_throw;

// Each test loads the ELF file again, so none sees state left by another. The helpers that return
// a value report trouble by throwing, because the fatal ASSERT macros work only in functions
// returning void; GoogleTest turns the exception into a failure of that one test.
class Image : public ::testing::TestWithParam<Program> {
  protected:
    void SetUp() override {
        const Program& p = GetParam();
        elf_path_ = program_dir(p) / (std::string(p.name) + ".elf");
        // A fatal failure in SetUp returns at once and keeps the test body from running, so elf()
        // can dereference elf_ without a check.
        ASSERT_TRUE(nimbo::test_support::image_built(elf_path_));
        elf_ = ElfImage::load_file(elf_path_.string());
    }

    const ElfImage& elf() const { return *elf_; }
    fs::path sibling(const std::string& ext) const {
        // Works on a copy: for NimboOS_Example.elf, ".map" gives NimboOS_Example.map in the same
        // directory.
        return fs::path(elf_path_).replace_extension(ext);
    }

    const ElfImage::Section& section(const std::string& name) const {
        const auto* s = elf_->section(name);
        if (s == nullptr) {
            throw std::runtime_error(elf_path_.string() + " has no section " + name);
        }
        return *s;
    }

    // The 32-bit words of the vector table, from the image's bytes at address 0.
    std::vector<std::uint32_t> vectors() const {
        const auto& s = section(".intvecs");
        std::vector<std::uint32_t> w(s.bytes.size() / 4);
        for (std::size_t i = 0; i < w.size(); ++i) {
            // Assembles the word little-endian: bytes 00 02 00 20 give 0x20000200. The top byte is
            // cast first because a byte promotes to int, and shifting 0x80 or more left by 24
            // would reach the sign bit.
            w[i] = static_cast<std::uint32_t>(s.bytes[4 * i]) | (s.bytes[4 * i + 1] << 8) |
                   (s.bytes[4 * i + 2] << 16) |
                   (static_cast<std::uint32_t>(s.bytes[4 * i + 3]) << 24);
        }
        return w;
    }

    // The address of a function with its Thumb bit, as the processor wants it in the table.
    std::uint32_t thumb(const std::string& function) const {
        const auto* s = elf_->symbol(function);
        // A data symbol of the same name is refused, since bit 0 means Thumb state only for code.
        if (s == nullptr || s->kind != ElfImage::SymbolKind::kFunction) {
            throw std::runtime_error(elf_path_.string() + " has no function " + function);
        }
        // The OR gives the same result whether or not the symbol value already carries the bit:
        // 0x26C and 0x26D both give 0x26D.
        return s->value | 1u;
    }

    // The halfwords of code at `address`.
    std::vector<std::uint16_t> code(std::uint32_t address, std::size_t halfwords) const {
        for (const auto& s : elf_->sections()) {
            // The address must come without its Thumb bit, or each halfword would be put together
            // from two neighbours. Sections without file contents, such as .bss, are passed over,
            // and the whole range has to fit in one section.
            if (s.has_bits && address >= s.address &&
                address + 2 * halfwords <= s.address + s.size) {
                std::vector<std::uint16_t> hw(halfwords);
                for (std::size_t i = 0; i < halfwords; ++i) {
                    const std::size_t off = address - s.address + 2 * i;
                    hw[i] = static_cast<std::uint16_t>(s.bytes[off] | (s.bytes[off + 1] << 8));
                }
                return hw;
            }
        }
        throw std::runtime_error("no code at " + std::to_string(address));
    }

    fs::path elf_path_;
    std::optional<ElfImage> elf_;
};

// Where an unconditional Thumb branch (B, not BL) at `address` goes, if it is one.
std::optional<std::uint32_t> branch_target(std::uint32_t address, std::uint16_t hw1,
                                           std::uint16_t hw2) {
    if ((hw1 & 0xF800u) == 0xE000u) {  // B T2: 11100 imm11
        // The shift by 21 puts the sign of imm11 in bit 31, and the arithmetic shift back by 20
        // leaves the offset already doubled into bytes. 0xE7FE has imm11 0x7FE, which becomes -4;
        // with the 4 that Thumb adds for the program counter, the target is the branch itself.
        const std::int32_t imm = static_cast<std::int32_t>((hw1 & 0x7FFu) << 21) >> 20;
        return address + 4u + static_cast<std::uint32_t>(imm);
    }
    // Bits 15, 14 and 12 of the second halfword must read 1, 0, 1. BL has bit 14 set and the
    // conditional B.W has bit 12 clear, so both end in nullopt.
    if ((hw1 & 0xF800u) == 0xF000u && (hw2 & 0xD000u) == 0x9000u) {  // B.W T4: 10 J1 1 J2 imm11
        const std::uint32_t s = (hw1 >> 10) & 1u;
        // The encoding holds I1 and I2 mixed with the sign, I = NOT(J XOR S), so a short branch
        // has J1 = J2 = 1 in either direction.
        const std::uint32_t i1 = ~(((hw2 >> 13) & 1u) ^ s) & 1u;
        const std::uint32_t i2 = ~(((hw2 >> 11) & 1u) ^ s) & 1u;
        const std::uint32_t imm25 =
            (s << 24) | (i1 << 23) | (i2 << 22) | ((hw1 & 0x3FFu) << 12) | ((hw2 & 0x7FFu) << 1);
        // Sign-extends the 25 bits. 0xF7FF 0xBFFE gives imm25 = 0x1FFFFFC, hence -4 and again a
        // branch to itself.
        const std::int32_t imm = static_cast<std::int32_t>(imm25 << 7) >> 7;
        return address + 4u + static_cast<std::uint32_t>(imm);
    }
    return std::nullopt;
}

// --- vector table ----------------------------------------------------------------------------

TEST_P(Image, VectorTable_Has155WordsAtAddressZero) {
    // Symbol and section are checked apart; together they show that the table fills .intvecs
    // exactly, with nothing before or after it.
    const auto* table = elf().symbol("g_pfnVectors");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->value, 0u);
    EXPECT_EQ(table->size, kVectorWords * 4);
    EXPECT_EQ(section(".intvecs").address, 0u);
    EXPECT_EQ(section(".intvecs").size, kVectorWords * 4);
}

TEST_P(Image, VectorTable_EveryWordNamesItsHandler) {
    // Indices count words from address 0 and are not interrupt numbers: word 57 belongs to
    // interrupt 41.
    const std::set<std::size_t> reserved = {
        7,  8,  9,  10, 13, 57, 58,  68,  69,  80,  81,  82,  83,  88,  89,  90,  91,  92, 93,
        94, 95, 96, 97, 98, 99, 100, 101, 102, 103, 104, 105, 106, 107, 123, 124, 130, 131};
    // A set drops duplicates silently, so an index typed twice would shrink it and show up here.
    ASSERT_EQ(reserved.size(), 37u);
    const auto words = vectors();
    // Fatal, because the lines below index the words directly.
    ASSERT_EQ(words.size(), kVectorWords);
    EXPECT_EQ(words[0], kStackTop) << "initial stack pointer";
    EXPECT_EQ(words[1], thumb("ResetISR"));
    EXPECT_EQ(words[2], thumb("NmiSR"));
    EXPECT_EQ(words[3], thumb("FaultISR"));
    EXPECT_EQ(words[15], thumb("OS_Timer_Interrupts")) << "SysTick";
    const std::uint32_t dflt = thumb("IntDefaultHandler");
    // Words 0 to 3 are checked above, as is word 15. Of the 150 left, 37 must be zero and the
    // other 113 must hold the default handler.
    for (std::size_t i = 4; i < kVectorWords; ++i) {
        if (i == 15) {
            continue;
        }
        EXPECT_EQ(words[i], reserved.count(i) ? 0u : dflt) << "word " << i;
    }
}

TEST_P(Image, StopHandlers_AreEachABranchToItself) {
    for (const char* name : {"NmiSR", "FaultISR", "IntDefaultHandler"}) {
        const std::uint32_t at = thumb(name) & ~1u;
        // Two halfwords are read although a short branch fills one; branch_target ignores the
        // second in that case.
        const auto hw = code(at, 2);
        // An instruction that is not a plain branch gives nullopt, which equals no address, so it
        // fails here too.
        EXPECT_EQ(branch_target(at, hw[0], hw[1]), at) << name;
    }
}

TEST_P(Image, ResetISR_JumpsToTheRunTimeStartUp) {
    const std::uint32_t at = thumb("ResetISR") & ~1u;
    const auto hw = code(at, 2);
    // The branch has to be the very first instruction of the handler, so nothing runs on the way
    // to the start-up. A BL would give nullopt.
    EXPECT_EQ(branch_target(at, hw[0], hw[1]), thumb("_c_int00") & ~1u)
        << "a branch without link: the start-up never returns to ResetISR";
    // The ELF entry point has to name the same handler as word 1 of the table; its bit 0 is masked
    // because it may carry the Thumb bit.
    EXPECT_EQ(elf().entry() & ~1u, at);
}

// --- memory layout ---------------------------------------------------------------------------

TEST_P(Image, Ram_StackBelowDataThenBss) {
    const auto& stack = section(".stack");
    // The stack grows down from 0x20000200 to the bottom of SRAM, so an overflow leaves the RAM
    // instead of running into .data.
    EXPECT_EQ(stack.address, kSramBase);
    EXPECT_EQ(stack.size, 0x200u);
    const auto* top = elf().symbol("__STACK_TOP");
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->value, kStackTop);
    const auto& data = section(".data");
    EXPECT_EQ(data.address, kStackTop) << ".data starts directly above the stack";
    const auto& bss = section(".bss");
    // Not an equality, because alignment may leave a gap between the two sections.
    EXPECT_GE(bss.address, data.address + data.size);
    EXPECT_LE(bss.address + bss.size, kSramBase + kSramSize);
}

TEST_P(Image, AllocatedSections_LieInFlashOrSram) {
    for (const auto& s : elf().sections()) {
        if (s.address == 0 && s.name != ".intvecs") {
            continue;  // not allocated (symbols, comments, attributes)
        }
        // End addresses are exclusive: a section may end exactly at 0x40000 or 0x20008000.
        const bool in_flash =
            s.address >= kFlashBase && s.address + s.size <= kFlashBase + kFlashSize;
        const bool in_sram = s.address >= kSramBase && s.address + s.size <= kSramBase + kSramSize;
        EXPECT_TRUE(in_flash || in_sram) << s.name << " at " << s.address;
        EXPECT_NE(s.name, ".heap");
    }
}

TEST_P(Image, DataInitialValues_LieInFlashAndInTheBinary) {
    const auto& data = section(".data");
    // .data has two addresses: the one in SRAM where the program uses it, and the one in flash
    // where its initial values wait to be copied. This symbol gives the second.
    const auto* load = elf().symbol("__data_load__");
    ASSERT_NE(load, nullptr);
    EXPECT_LT(load->value + data.size, kFlashSize);
    EXPECT_EQ(load->value % 4, 0u) << "copied word by word";
    bool found = false;
    for (const auto& seg : elf().segments()) {
        // The segment is found by its SRAM address; one without file bytes carries no initial
        // values and does not count.
        if (seg.virtual_address == data.address && !seg.bytes.empty()) {
            found = true;
            EXPECT_EQ(seg.load_address, load->value);
            EXPECT_EQ(seg.bytes, std::vector<std::uint8_t>(data.bytes.begin(), data.bytes.end()));
        }
    }
    EXPECT_TRUE(found) << "no loadable segment carries the initial values of .data";
    // The flashed binary runs from address 0 to the end of the initial values, nothing beyond.
    EXPECT_EQ(fs::file_size(sibling(".bin")), load->value + data.size);
    EXPECT_TRUE(fs::exists(sibling(".hex")));
    EXPECT_TRUE(fs::exists(sibling(".map")));
}

// --- what the link left out ------------------------------------------------------------------

TEST_P(Image, Constructors_NoneAreRegistered) {
    for (const char* name : {".init_array", ".preinit_array", ".ctors", ".fini_array", ".dtors"}) {
        const auto* s = elf().section(name);
        // An empty section passes. The message reads s->size only when the expectation fails, and
        // then s is not null.
        EXPECT_TRUE(s == nullptr || s->size == 0) << name << " holds " << s->size << " bytes";
    }
}

TEST_P(Image, CLibrary_NoneOfItIsLinked) {
    // Our own exit is the only name from this list that the image may hold.
    const char* const libc[] = {"malloc",
                                "free",
                                "calloc",
                                "realloc",
                                "printf",
                                "sprintf",
                                "snprintf",
                                "puts",
                                "putchar",
                                "memcpy",
                                "memset",
                                "memmove",
                                "memcmp",
                                "strlen",
                                "strcpy",
                                "abort",
                                "atexit",
                                "_exit",
                                "_sbrk",
                                "__errno",
                                "_impure_ptr",
                                "__libc_init_array",
                                "__cxa_atexit",
                                "__aeabi_atexit",
                                "__cxa_guard_acquire",
                                "__cxa_pure_virtual",
                                "__gxx_personality_v0",
                                "__aeabi_unwind_cpp_pr0",
                                "_Znwj",
                                "_ZdlPv",
                                "_init",
                                "_fini",
                                "__dso_handle"};
    // This finds exact names only; the map check further down catches library members whose
    // symbols are not listed.
    for (const char* name : libc) {
        EXPECT_EQ(elf().symbol(name), nullptr) << name;
    }
    const auto* ex = elf().symbol("exit");
    ASSERT_NE(ex, nullptr) << "the run-time start-up's exit";
    const auto* start = elf().symbol("_c_int00");
    ASSERT_NE(start, nullptr);

    // Only libgcc may contribute archive members (helpers such as division).
    std::ifstream map(sibling(".map"));
    ASSERT_TRUE(map) << sibling(".map");
    std::string line;
    bool in_members = false;
    while (std::getline(map, line)) {
        if (line.rfind("Archive member included", 0) == 0) {
            in_members = true;
            continue;
        }
        // Member lines start in the first column, while the indented lines name the object that
        // asked for the member. A map without the heading has no members to check.
        if (in_members && !line.empty() && line[0] != ' ') {
            if (line.rfind("Discarded input sections", 0) == 0 ||
                line.rfind("Memory Configuration", 0) == 0) {
                break;
            }
            EXPECT_NE(line.find("libgcc.a("), std::string::npos) << line;
        }
    }
}

TEST_P(Image, GlobalNames_AreAllUnmangled) {
    for (const auto& s : elf().symbols()) {
        if (s.global) {
            // rfind from position 0 tests only the start of the name: it gives 0 for a match and
            // npos otherwise. Local symbols may stay mangled.
            EXPECT_NE(s.name.rfind("_Z", 0), 0u) << s.name << " has C++ linkage";
        }
    }
}

TEST_P(Image, GlobalNames_NoRomOperation) {
    // The ROM layer is internal to each module that calls it: a copy that was not inlined stays a
    // local symbol and is never one of the image's public names.
    for (const auto& s : elf().symbols()) {
        if (s.global) {
            EXPECT_NE(s.name.rfind("ROM_", 0), 0u) << s.name << " is exported";
        }
    }
}

TEST_P(Image, KernelServices_PublicNamesInTheModuleAndUsedOnesInTheImage) {
    // The kernel module defines every service with C linkage; the image keeps those the program
    // reaches (the link drops the rest).
    const std::string module = (program_dir(GetParam()) / "NimboOS.o").string();
    // With -P each line holds name, type, value and size; -g and --defined-only leave out local
    // symbols and references to other modules.
    const std::string nm = run_or_throw("arm-none-eabi-nm -P -g --defined-only '" + module + "'");
    std::set<std::string> defined;
    std::istringstream lines(nm);
    // getline takes the value and size off the line, so the next round starts at a name again.
    for (std::string name, type, rest; lines >> name >> type && std::getline(lines, rest);) {
        defined.insert(name);
    }
    for (const char* name :
         {"NimboOS_Init", "NimboOS_StartOS", "NimboOS_ShutdownOS", "ActivateTask", "TerminateTask",
          "Schedule", "GetTaskID", "GetTaskState", "SetRelAlarm", "SetAbsAlarm", "GetAlarm",
          "CancelAlarm", "OS_Timer_Interrupts", "SetEvent", "ClearEvent", "TerminateEvent"}) {
        EXPECT_EQ(defined.count(name), 1u) << name << " in " << module;
    }
    // Fewer services are asked for than in the module: GetAlarm, for one, may be dropped from the
    // image. In exchange the list adds the kernel's tables, the two tasks and main.
    for (const char* name :
         {"NimboOS_Init", "NimboOS_StartOS", "ActivateTask", "TerminateTask", "Schedule",
          "OS_Timer_Interrupts", "Tasks", "Alarms", "TASK_100ms", "TASK_1000ms", "main"}) {
        const auto* s = elf().symbol(name);
        EXPECT_TRUE(s != nullptr && s->global) << name;
    }
}

// The generator puts the program's name in place of the default index, so a failing test ends in
// /NimboOS_Example and not in /0.
INSTANTIATE_TEST_SUITE_P(Programs, Image, ::testing::ValuesIn(kPrograms),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
