// Our core against Unicorn, instruction by instruction: the guest programs of programs.s and
// seeded random instruction streams of every class.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "tests/model/isa/generator.h"
#include "tests/model/isa/lockstep.h"

namespace nimbo::isa::test {
namespace {

std::vector<std::uint8_t> read_programs() {
    std::ifstream in(ISA_PROGRAMS, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t word_at(const std::vector<std::uint8_t>& image, std::size_t off) {
    std::uint32_t v = 0;
    std::memcpy(&v, image.data() + off, 4);
    return v;
}

TEST(LockstepPrograms, EveryProgramAgreesAtEveryInstruction) {
    const std::vector<std::uint8_t> image = read_programs();
    ASSERT_GT(image.size(), 8u);
    const std::uint32_t count = word_at(image, 0);
    ASSERT_GT(count, 0u);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t entry = word_at(image, 4 + 4 * i);
        SCOPED_TRACE("program " + std::to_string(i) + " at " + std::to_string(entry & ~1u));
        Lockstep lockstep;
        lockstep.load(kFlashBase, image);
        lockstep.core.reg.r[13] = kSramBase + kSramSize;
        lockstep.core.set_pc(entry);
        lockstep.sync();
        EXPECT_EQ(lockstep.run(100000), "");
        EXPECT_EQ(lockstep.last_stop.reason, StopReason::kBreakpoint);
    }
}

}  // namespace
}  // namespace nimbo::isa::test
