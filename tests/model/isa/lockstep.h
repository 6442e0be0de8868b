// Our core and Unicorn side by side, instruction by instruction, on the same memory: after each
// instruction the registers, the flags and the SRAM they wrote must agree.
//
// The memory: a flash of 64 KiB at 0 (read-only for stores of the core) and an SRAM of 32 KiB at
// 0x20000000; everything else is unmapped.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sim/isa/core.h"

struct uc_struct;

namespace nimbo::isa::test {

constexpr std::uint32_t kFlashBase = 0x00000000;
constexpr std::uint32_t kFlashSize = 64 * 1024;
constexpr std::uint32_t kSramBase = 0x20000000;
constexpr std::uint32_t kSramSize = 32 * 1024;

class TestMemory : public Memory {
  public:
    TestMemory();
    std::span<const FlatRegion> flat_regions() const override { return regions_; }
    bool load(std::uint32_t, unsigned, std::uint32_t&) override { return false; }
    bool store(std::uint32_t, unsigned, std::uint32_t) override { return false; }
    bool fetch16(std::uint32_t, std::uint16_t&) override { return false; }

    std::vector<std::uint8_t> flash;
    std::vector<std::uint8_t> sram;

  private:
    std::vector<FlatRegion> regions_;
};

// Unicorn 2.0.1 as a Cortex-M4 (Thumb mode with the M4 model: see the engine) on the same map.
class Oracle {
  public:
    Oracle();
    ~Oracle();
    Oracle(const Oracle&) = delete;
    Oracle& operator=(const Oracle&) = delete;

    void write(std::uint32_t address, std::span<const std::uint8_t> bytes);
    void read(std::uint32_t address, std::span<std::uint8_t> bytes);
    void flush_code();
    std::uint32_t reg(int uc_reg);
    void set_reg(int uc_reg, std::uint32_t value);
    // Copies the core's registers (r0-r15, APSR, ITSTATE, s0-s31, FPSCR).
    void copy_from(const Core& core);

    // One instruction. False: Unicorn stopped with an error or an interrupt (`detail` says which).
    bool step(std::string& detail);

  private:
    uc_struct* uc_ = nullptr;
    int interrupt_ = -1;
};

// What Unicorn's state says, in the terms of our registers.
struct Snapshot {
    std::uint32_t r[16] = {};
    std::uint32_t apsr = 0;  // N Z C V Q and GE
    std::uint32_t it = 0;
    std::uint32_t s[32] = {};
    std::uint32_t fpscr = 0;
};

class Lockstep {
  public:
    Lockstep();
    // On an oracle that ran before (the fuzz target keeps one): its memory is written again.
    explicit Lockstep(Oracle& oracle);

    // Code (or data) into flash or SRAM of both.
    void load(std::uint32_t address, std::span<const std::uint8_t> bytes);
    // The core's registers into the oracle (after the test set them).
    void sync();
    // One instruction on both. Empty: they agree (or both stopped alike); else the difference.
    std::string step();
    // Up to `max` instructions, until a BKPT; the first difference, or empty.
    std::string run(unsigned max);

    Snapshot oracle_state();
    Snapshot core_state() const;
    bool compare_fp = true;

  private:
    std::unique_ptr<Oracle> owned_;

  public:
    TestMemory memory;
    Core core;
    Oracle& oracle;
    Stop last_stop;
    // IT blocks whose comparison was skipped: Unicorn stopped inside them (see kKnownDifferences
    // in the test) and the oracle took the core's state.
    unsigned it_resyncs = 0;

  private:
    bool in_block_ = false;  // the core is inside an IT block Unicorn runs as one step
    std::uint32_t block_start_ = 0;
};

// The registers and flags that differ, as text (empty when none).
std::string differences(const Snapshot& ours, const Snapshot& theirs);

}  // namespace nimbo::isa::test
