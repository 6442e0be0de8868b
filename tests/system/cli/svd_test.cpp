// nimbo-sim --svd: the register description an IDE reads, checked by a small reader of ours
// (Python's XML parser) against the board it describes, and written as any output of nimbo-sim.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/core/errors.h"
#include "sim/cpu/system_control.h"
#include "tests/support/command.h"
#include "tests/support/test_dir.h"

namespace nimbo {
namespace {

namespace fs = std::filesystem;

using test_support::quote;
using test_support::Result;
using test_support::slurp;

// One register word as the reader prints it.
struct Word {
    std::string access, reset, modified, read_action, name;
    std::vector<std::string> fields;  // NAME:POS:WIDTH
};

std::map<std::uint32_t, Word> read_svd(const fs::path& svd) {
    const std::string out = test_support::run_or_throw("/usr/bin/python3 " + quote(SVD_READER) +
                                                       " " + quote(svd.string()));
    std::map<std::uint32_t, Word> words;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string address;
        Word w;
        f >> address >> w.access >> w.reset >> w.modified >> w.read_action >> w.name;
        for (std::string field; f >> field;) {
            w.fields.push_back(field);
        }
        words[static_cast<std::uint32_t>(std::stoul(address, nullptr, 16))] = w;
    }
    return words;
}

std::string hex8(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", v);
    return buf;
}

class SvdTest : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = test_support::test_dir("nimbo_svd"); }
    void TearDown() override { fs::remove_all(dir_); }
    Result run(const std::vector<std::string>& args) {
        return test_support::run_captured(NIMBO_SIM, args, dir_);
    }
    fs::path dir_;
};

TEST_F(SvdTest, Description_IsReadByOurReader_AndIsTheBoardsRegistersWithTheirResetValues) {
    const fs::path svd = dir_ / "board.svd";
    const Result r = run({"--svd", svd.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::map<std::uint32_t, Word> words = read_svd(svd);

    // Every register the board serves is there, with its table's name and fields, and nothing
    // else is.
    Board board(ElfImage::load_file(HALT_IMAGE));
    std::set<std::uint32_t> served;
    for (const RegisterPage* page : board.chip().register_pages()) {
        for (const chip::Register& row : page->table()) {
            if (row.access == chip::Access::kUnmodelled) {
                continue;
            }
            const bool masked = row.access == chip::Access::kAddressMasked;
            const std::uint32_t first = page->base() + row.offset + (masked ? row.size - 4 : 0);
            std::vector<std::string> fields;
            for (const chip::Field& f : row.fields) {
                fields.push_back(std::string(f.name) + ":" + std::to_string(f.pos) + ":" +
                                 std::to_string(f.width));
            }
            for (std::uint32_t a = first; a < page->base() + row.offset + row.size; a += 4) {
                served.insert(a);
                const auto it = words.find(a);
                ASSERT_NE(it, words.end()) << page->owner() << " " << row.name;
                EXPECT_EQ(it->second.name.substr(0, row.name.size()), row.name);
                EXPECT_EQ(it->second.fields, fields) << row.name;
            }
        }
    }
    for (const SystemControl::Register& reg : SystemControl::register_map()) {
        served.insert(reg.address);
        const auto it = words.find(reg.address);
        ASSERT_NE(it, words.end()) << reg.name;
        EXPECT_EQ(it->second.name, reg.name);
        EXPECT_EQ(it->second.fields.size(), reg.fields.size()) << reg.name;
    }
    EXPECT_EQ(words.size(), served.size());

    // The reset value of each register a read leaves as it is is what the board reads there at
    // power-on (a port's page as if its clock were on; a microsecond on, when the peripherals
    // whose gate is set at reset have come ready).
    board.queue().run_until(kMicrosecond);
    const auto at_power_on = [&](std::uint32_t address) {
        for (const RegisterPage* page : board.chip().register_pages()) {
            if (address - page->base() < page->page_size()) {
                return page->peek(address - page->base(), 4).value_or(0xDEADBEEF);
            }
        }
        return board.cpu().read32(address);
    };
    for (const auto& [address, w] : words) {
        if (w.access != "write-only" && w.read_action == "-") {
            EXPECT_EQ(w.reset, hex8(at_power_on(address))) << w.name << " at " << hex8(address);
        }
    }

    // How the chip treats each kind of access.
    const struct {
        std::uint32_t address;
        const char* access;
        const char* modified;
    } kinds[] = {
        {0x400253FC, "read-write", "-"},           // GPIODATA of port F at its all-bits address
        {0x40025414, "read-only", "-"},            // GPIORIS
        {0x4002541C, "write-only", "-"},           // GPIOICR
        {0xE000ED28, "read-write", "oneToClear"},  // CFSR
        {0xE000ED00, "read-only", "-"},            // CPUID
    };
    for (const auto& k : kinds) {
        const auto it = words.find(k.address);
        ASSERT_NE(it, words.end()) << hex8(k.address);
        EXPECT_EQ(it->second.access, k.access) << it->second.name;
        EXPECT_EQ(it->second.modified, k.modified) << it->second.name;
    }
}

TEST_F(SvdTest, AsAnOutput_ReplacesItsFileWhole_AndRefusesWhatCannotBeWritten) {
    std::ofstream(dir_ / "old.svd") << "yesterday's";
    const Result replaced = run({"--svd", (dir_ / "old.svd").string()});
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(slurp(dir_ / "old.svd").rfind("<?xml", 0), 0u);

    const Result out = run({"--svd", "-"});
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, slurp(dir_ / "old.svd"));

    std::ofstream(dir_ / "fw.elf") << "not an image";
    const struct {
        const char* what;
        std::vector<std::string> args;
        const char* message;
    } refused[] = {
        {"a folder that is not there", {"--svd", (dir_ / "no" / "x.svd").string()}, "x.svd"},
        {"a folder", {"--svd", dir_.string()}, "Is a directory"},
        {"a full disk", {"--svd", "/dev/full"}, "the disk is full"},
        {"with a firmware", {"--svd", "x.svd", "fw.elf"}, "runs no firmware"},
    };
    for (const auto& c : refused) {
        const Result r = run(c.args);
        EXPECT_EQ(r.status, kExitInput) << c.what << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << r.err;
    }
    EXPECT_FALSE(fs::exists(dir_ / "x.svd"));
    EXPECT_EQ(slurp(dir_ / "fw.elf"), "not an image");
}

}  // namespace
}  // namespace nimbo
