// The ELF loader: every malformed file is refused with a message naming the problem.
#include "sim/cpu/elf_image.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "sim/core/errors.h"
#include "sim/core/event_queue.h"
#include "sim/cpu/cpu.h"

namespace nimbo {
namespace {

// Loads the real test image as bytes, damages copies of it at fixed header offsets, and checks
// that the loader refuses each with a fitting message. The helpers read and patch little-endian
// fields in place. Offsets count from the start of the file; those written as 52 plus something
// lie in the first program header, which directly follows the 52-byte ELF header in this image.
// The last two tests patch addresses so that parsing still succeeds and the core's constructor has
// to refuse the image.
std::vector<std::uint8_t> good_file() {
    std::ifstream in(CPU_TEST_IMAGE, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The top byte is widened to unsigned before the shift, since a byte of 0x80 or more moved up by
// 24 would not fit a signed int. All four bytes must lie inside the vector.
std::uint32_t get32(const std::vector<std::uint8_t>& d, std::size_t at) {
    return d[at] | (d[at + 1] << 8) | (d[at + 2] << 16) |
           (static_cast<std::uint32_t>(d[at + 3]) << 24);
}

// Overwrites four bytes, lowest first, and never grows the vector: 0xFFFFFFF0 is stored as F0 FF
// FF FF.
void put32(std::vector<std::uint8_t>& d, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        d[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

// The halfword form for the 16-bit header fields; 0x7FFF is stored as FF 7F.
void put16(std::vector<std::uint8_t>& d, std::size_t at, std::uint16_t v) {
    d[at] = static_cast<std::uint8_t>(v);
    d[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

TEST(ElfImage, Load_TestImage_GivesSegmentsSectionsAndSymbols) {
    const ElfImage image = ElfImage::parse(good_file(), "cpu_test.elf");
    ASSERT_FALSE(image.segments().empty());
    EXPECT_EQ(image.segments()[0].load_address, 0u);
    const auto* fault = image.symbol("FaultISR");
    ASSERT_NE(fault, nullptr);
    EXPECT_EQ(fault->kind, ElfImage::SymbolKind::kFunction);
    EXPECT_EQ(fault->value & 1u, 0u);  // the Thumb bit is not part of the address
    // The lookup works with the address as stored in the symbol, without the Thumb bit.
    EXPECT_EQ(image.function_at(fault->value), "FaultISR");
    EXPECT_EQ(image.address_of("ticks"), 0x20000000u);
    const auto* bss = image.section(".bss");
    ASSERT_NE(bss, nullptr);
    // Such a section takes up memory but has no bytes in the file.
    EXPECT_FALSE(bss->has_bits);
    EXPECT_THROW(image.address_of("no_such_symbol"), InputError);
}

TEST(ElfImage, Parse_MalformedFiles_AreInputErrorsNamingTheProblem) {
    // Damage edits the bytes in place, and message is the part of the error text that names the
    // problem.
    struct Case {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> damage;
        const char* message;
    };
    // Each row breaks one thing and leaves the rest valid, so the intended check has to catch it.
    // The segment data cut, for example, keeps just two bytes after the segment's file offset, and
    // the wrapping segment gets a load address only 256 bytes below the 4 GiB limit.
    const std::vector<Case> cases = {
        {"empty", [](auto& d) { d.clear(); }, "not an ELF file"},
        {"text",
         [](auto& d) {
             d.assign({'h', 'e', 'l', 'l', 'o', '\n'});
         },
         "not an ELF file"},
        {"magic only", [](auto& d) { d.resize(4); }, "truncated"},
        {"64-bit", [](auto& d) { d[4] = 2; }, "64-bit"},
        {"big-endian", [](auto& d) { d[5] = 2; }, "big-endian"},
        {"other machine", [](auto& d) { put16(d, 18, 62); }, "machine 62, not for ARM"},
        {"relocatable", [](auto& d) { put16(d, 16, 1); }, "not an executable"},
        {"shared object", [](auto& d) { put16(d, 16, 3); }, "not an executable"},
        {"header cut", [](auto& d) { d.resize(40); }, "truncated ELF file: ELF header"},
        {"cut in segment data", [](auto& d) { d.resize(get32(d, 52 + 4) + 2); },
         "truncated ELF file: segment 0"},
        {"program headers outside", [](auto& d) { put32(d, 28, 0xFFFFFFF0); },
         "program header table"},
        {"no program headers", [](auto& d) { put16(d, 44, 0); }, "no program headers"},
        {"file bytes above memory bytes", [](auto& d) { put32(d, 52 + 16, get32(d, 52 + 20) + 1); },
         "more file bytes"},
        {"segment wraps", [](auto& d) { put32(d, 52 + 12, 0xFFFFFF00); }, "wraps around"},
        {"section headers outside",
         [](auto& d) { put32(d, 32, static_cast<std::uint32_t>(d.size())); },
         "section header table"},
        {"section name table index", [](auto& d) { put16(d, 50, 0x7FFF); },
         "section name table index"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each row keeps the damage from adding up.
        auto data = good_file();
        c.damage(data);
        try {
            ElfImage::parse(data, "fw.elf");
            // Records the failure without leaving the test, so the remaining rows still run.
            ADD_FAILURE() << "accepted";
        } catch (const InputError& e) {
            const std::string m = e.what();
            // The file name passed to parse must come first in the text.
            EXPECT_EQ(m.rfind("fw.elf: ", 0), 0u) << m;
            EXPECT_NE(m.find(c.message), std::string::npos) << m;
        }
    }
}

TEST(ElfImage, Parse_EveryTruncation_IsRefusedOrLoadsWithoutReadingPastTheEnd) {
    // Cutting the file anywhere must never read outside it (the sanitizers watch this loop).
    const auto data = good_file();
    // Steps of 7 bytes keep the loop short yet shift the alignment of the cut; n = 0 is the empty
    // file. Even the longest cut lacks at least one byte and must be refused.
    for (std::size_t n = 0; n < data.size(); n += 7) {
        // The shortened bytes get a vector of their own, so a read past the cut leaves its
        // contents and does not land on valid file data.
        std::vector<std::uint8_t> cut(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_THROW(ElfImage::parse(cut, "cut.elf"), InputError) << n;
    }
}

TEST(ElfImage, LoadFile_MissingFile_NamesIt) {
    try {
        ElfImage::load_file("/nonexistent/fw.elf");
        FAIL();
    } catch (const InputError& e) {
        // The path and the reason must stand together in the text.
        EXPECT_NE(std::string(e.what()).find("/nonexistent/fw.elf: cannot open"),
                  std::string::npos);
    }
}

TEST(ElfImage, Cpu_ImageWithoutVectorTable_IsInputError) {
    auto data = good_file();
    // Run address and load address move together, so the segment stays consistent and only the
    // vector table is missing from address 0.
    put32(data, 52 + 8, 0x1000);  // segment 0 moved away from address 0
    put32(data, 52 + 12, 0x1000);
    // Parsing stays outside the try block: the loader has to accept this file, and an error thrown
    // here would fail the test.
    const ElfImage image = ElfImage::parse(data, "fw.elf");
    EventQueue queue;
    try {
        Cpu cpu(queue, image);
        FAIL();
    } catch (const InputError& e) {
        EXPECT_NE(std::string(e.what()).find("no vector table"), std::string::npos) << e.what();
    }
}

TEST(ElfImage, Cpu_SegmentOutsideFlashAndSram_IsInputError) {
    auto data = good_file();
    // The address lies in neither flash nor SRAM. The loader knows nothing of the memory map, so
    // the core must refuse it and name the address.
    put32(data, 52 + 8, 0x30000000);  // run address of segment 0
    put32(data, 52 + 12, 0x30000000);
    const ElfImage image = ElfImage::parse(data, "fw.elf");
    EventQueue queue;
    try {
        Cpu cpu(queue, image);
        FAIL();
    } catch (const InputError& e) {
        EXPECT_NE(std::string(e.what()).find("0x30000000"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace nimbo
