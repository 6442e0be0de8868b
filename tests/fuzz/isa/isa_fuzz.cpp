// The Thumb interpreter. The first byte picks what the rest is:
// - even: halfwords run as code on our core alone, from a state the input sets: any encoding, any
//   register values. Every stop is a sound outcome; a crash, a sanitizer report, a run past its
//   budget or a stop that leaves pc off the instruction it names is a finding.
// - odd: the choices of a generated stream of valid encodings (the lockstep test's generator),
//   run in lockstep with Unicorn: any difference is a finding.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/isa/core.h"
#include "tests/fuzz/support/fuzz_input.h"
#include "tests/model/isa/generator.h"
#include "tests/model/isa/lockstep.h"

namespace {

using namespace nimbo::isa;
using namespace nimbo::isa::test;

constexpr std::uint32_t kCode = kSramBase + 0x100;
constexpr unsigned kBudget = 2000;

void fail(const std::string& what) {
    std::fprintf(stderr, "isa fuzz: %s\n", what.c_str());
    std::abort();
}

void run_alone(nimbo::fuzz::FuzzInput& in) {
    TestMemory memory;
    Core core(memory, Core::Options{.count_failed_it = in.flag()});
    for (unsigned i = 0; i < 16; ++i) {
        core.reg.r[i] = in.flag() ? kSramBase + (in.u16() & 0x7FFC) : in.u32();
    }
    core.set_xpsr((in.u32() & 0xFE0FFC00u) | 1u << 24, true);  // flags, GE, ITSTATE
    core.set_control(static_cast<std::uint8_t>(in.u8() & 7));
    core.set_fp_enabled(in.flag());
    core.set_unaligned_trap(in.flag());
    core.set_div0_trap(in.flag());
    core.reg.fpscr = in.u32();
    unsigned n = 0;
    while (!in.empty() && n < 256) {
        const std::uint16_t h = in.u16();
        std::memcpy(memory.sram.data() + (kCode - kSramBase) + 2 * n++, &h, 2);
    }
    core.set_pc(kCode);
    for (unsigned steps = 0; steps < 64; ++steps) {
        const std::uint64_t before = core.instructions();
        const Stop stop = core.run(kBudget / 64);
        if (core.instructions() - before > kBudget / 64) {
            fail("ran past its budget");
        }
        if (stop.reason == StopReason::kCount) {
            continue;
        }
        const bool completed =
            stop.reason != StopReason::kBreakpoint && stop.reason != StopReason::kHostAddress &&
            !(stop.reason == StopReason::kException && stop.exception != Exception::kSvc);
        if (!completed && core.pc() != stop.pc) {
            fail("a stop that did not complete its instruction moved pc");
        }
        if ((core.pc() & 1) != 0) {
            fail("an odd pc");
        }
        return;
    }
}

void run_lockstep(nimbo::fuzz::FuzzInput& in) {
    const Choice next = [&in] { return in.u32(); };
    const Stream stream = generate_stream(next, 32);
    static Oracle oracle;  // opening Unicorn costs far more than a stream
    static unsigned runs = 0;
    if (++runs % 256 == 0) {
        oracle.flush_code();  // now and then: a flush costs a few streams
    }
    Lockstep lockstep(oracle);
    initial_state(next, lockstep.core, lockstep.memory.sram);
    lockstep.load(kSramBase, lockstep.memory.sram);
    lockstep.load(kFlashBase, stream.code);
    lockstep.core.set_pc(kFlashBase);
    lockstep.sync();
    const std::string diff = lockstep.run(static_cast<unsigned>(stream.classes.size()) * 2 + 2);
    if (!diff.empty()) {
        fail(diff);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nimbo::fuzz::FuzzInput in(data, size);
    if ((in.u8() & 1) == 0) {
        run_alone(in);
    } else {
        run_lockstep(in);
    }
    return 0;
}
