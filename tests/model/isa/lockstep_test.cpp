// Our core against Unicorn, instruction by instruction: the guest programs of programs.s and
// seeded random instruction streams of every class.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <algorithm>
#include <vector>

#include "tests/model/isa/generator.h"
#include "tests/model/isa/lockstep.h"

namespace nimbo::isa::test {
namespace {

// Where Unicorn 2.0.1 and the architecture part, and what the lockstep does about it. Only the
// first is skipped in a comparison; the others stay out of the streams and are checked on the core
// alone (core_test.cpp).
struct KnownDifference {
    const char* unicorn;
    const char* architecture;
    const char* handling;
};
constexpr KnownDifference kKnownDifferences[] = {
    {"runs an IT block and the instructions in it as one step, and where its run stops inside the "
     "block (after MSR, ISB, DSB, DMB or CLREX, which end its translation) it forgets ITSTATE and "
     "runs the rest of the block unconditionally",
     "each instruction of the block is one instruction, under ITSTATE, whatever stops between them",
     "compare after the block's last instruction; where Unicorn stopped inside the block, skip the "
     "block's comparison and give the oracle the core's state (Lockstep::it_resyncs)"},
    {"STREX succeeds only at the address and with the value of the LDREX",
     "the Cortex-M4's local monitor holds no address: any STREX after a LDREX succeeds",
     "streams pair each STREX with the LDREX of its address; core_test checks another address"},
    {"LDM, STM, LDRD, STRD, LDREX and STREX at an unaligned address run", "they raise UNALIGNED",
     "streams keep their bases word-aligned; core_test checks the fault"},
    {"UNPREDICTABLE encodings run as something", "this core raises UNDEFINSTR for every one",
     "streams hold none; core_test checks a table"},
    {"BASEPRI keeps all eight bits", "the TM4C123 implements three: the others read as zero",
     "streams do not write BASEPRI; core_test checks it"},
    {"the FPU is always on", "CPACR decides: NOCP while CP10/CP11 are denied",
     "the lockstep core runs with the FPU enabled; core_test checks NOCP"},
};
static_assert(std::size(kKnownDifferences) > 0);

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

// Runs one stream on both cores from the same random state; the first difference, or empty.
struct Totals {
    std::uint64_t instructions = 0;
    unsigned it_resyncs = 0;
};

std::string run_stream(const Stream& stream, const Choice& next, Totals& totals) {
    Lockstep lockstep;
    initial_state(next, lockstep.core, lockstep.memory.sram);
    lockstep.load(kSramBase, lockstep.memory.sram);
    lockstep.load(kFlashBase, stream.code);
    lockstep.core.set_pc(kFlashBase);
    lockstep.sync();
    std::string diff = lockstep.run(static_cast<unsigned>(stream.classes.size()) * 2 + 2);
    if (diff.empty() && lockstep.last_stop.reason != StopReason::kBreakpoint) {
        diff = "the stream did not reach its end (stop " +
               std::to_string(static_cast<int>(lockstep.last_stop.reason)) + ", exception " +
               std::to_string(static_cast<int>(lockstep.last_stop.exception)) + " at " +
               std::to_string(lockstep.last_stop.pc) + ")";
    }
    totals.instructions += lockstep.core.instructions();
    totals.it_resyncs += lockstep.it_resyncs;
    return diff;
}

// The instruction classes the streams cover are those of generator.cpp (instruction_classes());
// the test fails where a class was never generated. ISA_LOCKSTEP_STREAMS sets another number of
// streams for a long run by hand.
TEST(LockstepRandom, SeededStreamsOfEveryClassAgree) {
    const char* streams = std::getenv("ISA_LOCKSTEP_STREAMS");
    const unsigned kStreams = streams != nullptr ? static_cast<unsigned>(std::atoi(streams)) : 3000;
    std::vector<unsigned> seen(instruction_classes().size());
    Totals totals;
    unsigned failures = 0;
    for (unsigned seed = 1; seed <= kStreams && failures < 5; ++seed) {
        std::mt19937 rng(seed);
        const Choice next = [&rng] { return static_cast<std::uint32_t>(rng()); };
        const Stream stream = generate_stream(next, 32);
        for (const std::string& name : stream.classes) {
            const auto& all = instruction_classes();
            ++seen[static_cast<std::size_t>(std::find(all.begin(), all.end(), name) - all.begin())];
        }
        const std::string diff = run_stream(stream, next, totals);
        if (!diff.empty()) {
            ++failures;
            std::string listing;
            for (const std::string& name : stream.classes) {
                listing += "\n  " + name;
            }
            ADD_FAILURE() << "seed " << seed << ": " << diff << listing;
            if (const char* dir = std::getenv("ISA_DUMP")) {
                std::ofstream(std::string(dir) + "/seed" + std::to_string(seed) + ".bin",
                              std::ios::binary)
                    .write(reinterpret_cast<const char*>(stream.code.data()),
                           static_cast<std::streamsize>(stream.code.size()));
            }
        }
    }
    std::printf("lockstep: %u streams, %llu instructions compared, %u IT blocks skipped\n",
                kStreams, static_cast<unsigned long long>(totals.instructions), totals.it_resyncs);
    for (std::size_t c = 0; c < seen.size(); ++c) {
        EXPECT_GT(seen[c], 0u) << instruction_classes()[c];
    }
}

}  // namespace
}  // namespace nimbo::isa::test
