// Prints the interpreter's speed alone, in millions of guest instructions per host second, on two
// loops that stand for where firmware spends its time: a register-only compute loop and a loop
// with three stores in eight instructions. Each figure is the best of five runs of `MILLIONS`
// million instructions (default 200). A program that prints figures, not a test.
//
//   isa-bench [MILLIONS]
#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "bench/common/bench_args.h"
#include "sim/isa/core.h"

namespace {

using nimbo::isa::Core;
using nimbo::isa::FlatRegion;
using nimbo::isa::StopReason;

constexpr std::uint32_t kFlash = 0x00000000;
constexpr std::uint32_t kSram = 0x20000000;

class BenchMemory : public nimbo::isa::Memory {
  public:
    BenchMemory() : flash_(std::size_t{64} * 1024), sram_(std::size_t{32} * 1024) {
        regions_[0] = {kFlash, static_cast<std::uint32_t>(flash_.size()), flash_.data(), false};
        regions_[1] = {kSram, static_cast<std::uint32_t>(sram_.size()), sram_.data(), true};
    }
    std::span<const FlatRegion> flat_regions() const override { return regions_; }
    bool load(std::uint32_t, unsigned, std::uint32_t&) override { return false; }
    bool store(std::uint32_t, unsigned, std::uint32_t) override { return false; }
    bool fetch16(std::uint32_t, std::uint16_t&) override { return false; }

    void code(std::initializer_list<std::uint16_t> halfwords) {
        std::size_t at = 0;
        for (std::uint16_t h : halfwords) {
            std::memcpy(flash_.data() + at, &h, 2);
            at += 2;
        }
    }

  private:
    std::vector<std::uint8_t> flash_;
    std::vector<std::uint8_t> sram_;
    FlatRegion regions_[2];
};

// Runs the loop at flash address 0 for `count` instructions, five times; the best MIPS.
double mips(std::initializer_list<std::uint16_t> loop, std::uint64_t count) {
    double best = 0;
    for (int run = 0; run < 5; ++run) {
        BenchMemory memory;
        memory.code(loop);
        Core core(memory);
        core.reg.r[0] = 0xFFFFFFFF;  // the loop counter: never reaches zero here
        core.reg.r[4] = kSram + 0x100;
        core.set_pc(kFlash);
        const auto start = std::chrono::steady_clock::now();
        const nimbo::isa::Stop stop = core.run(count);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (stop.reason != StopReason::kCount) {
            throw std::runtime_error("the loop stopped before its count");
        }
        best = std::max(best, static_cast<double>(count) / took.count() / 1e6);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    return nimbo::bench::run_bench("isa-bench", [&] {
        const auto args = nimbo::bench::arguments(argc, argv, 1, "isa-bench [MILLIONS]");
        const unsigned millions =
            args.empty() ? 200 : nimbo::bench::parse_count(args[0], "millions", 100000);
        const std::uint64_t count = std::uint64_t{millions} * 1000000;
        // 1: adds r1, r1, r2; eors r3, r1; lsls r4, r3, #3; add.w r5, r4, r1, lsr #2;
        //    muls r6, r5; orr.w r7, r7, r6, ror #7; subs r0, #1; bne 1b
        const double compute =
            mips({0x1889, 0x404B, 0x00DC, 0xEB04, 0x0591, 0x436E, 0xEA47, 0x17F6, 0x3801, 0xD1F5},
                 count);
        // 1: str r1, [r4]; adds r1, #1; str r2, [r4, #4]; adds r2, #2; str r3, [r4, #8];
        //    adds r3, #3; subs r0, #1; bne 1b
        const double stores =
            mips({0x6021, 0x3101, 0x6062, 0x3202, 0x60A3, 0x3303, 0x3801, 0xD1F7}, count);
        std::printf("isa-bench: %u million instructions per run, best of 5\n", millions);
        std::printf("  compute loop (registers only, 8 instructions)   %7.0f MIPS\n", compute);
        std::printf("  loop with 3 stores in 8 instructions            %7.0f MIPS\n", stores);
    });
}
