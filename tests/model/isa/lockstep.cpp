#include "tests/model/isa/lockstep.h"

#include <unicorn/unicorn.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace nimbo::isa::test {
namespace {

void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) {
        throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
    }
}

std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", v);
    return buf;
}

}  // namespace

TestMemory::TestMemory() : flash(kFlashSize), sram(kSramSize) {
    regions_.push_back({kFlashBase, kFlashSize, flash.data(), false});
    regions_.push_back({kSramBase, kSramSize, sram.data(), true});
}

Oracle::Oracle() {
    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "open");
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4), "select the Cortex-M4");
    check(uc_mem_map(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC), "map flash");
    check(uc_mem_map(uc_, kSramBase, kSramSize, UC_PROT_ALL), "map SRAM");
    uc_hook hook;
    auto on_interrupt = +[](uc_engine* uc, std::uint32_t intno, void* user) {
        static_cast<Oracle*>(user)->interrupt_ = static_cast<int>(intno);
        uc_emu_stop(uc);
    };
    check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(on_interrupt), this, 1, 0),
          "hook interrupts");
}

Oracle::~Oracle() {
    uc_close(uc_);
}

void Oracle::write(std::uint32_t address, std::span<const std::uint8_t> bytes) {
    check(uc_mem_write(uc_, address, bytes.data(), bytes.size()), "write memory");
    uc_ctl_remove_cache(uc_, address, address + bytes.size());
}

void Oracle::read(std::uint32_t address, std::span<std::uint8_t> bytes) {
    check(uc_mem_read(uc_, address, bytes.data(), bytes.size()), "read memory");
}

void Oracle::flush_code() {
    // Translated code is never freed, only its buffer reused after a flush.
    check(uc_ctl_flush_tlb(uc_), "flush translated code");
}

std::uint32_t Oracle::reg(int uc_reg) {
    std::uint32_t v = 0;
    check(uc_reg_read(uc_, uc_reg, &v), "read register");
    return v;
}

void Oracle::set_reg(int uc_reg, std::uint32_t value) {
    check(uc_reg_write(uc_, uc_reg, &value), "write register");
}

void Oracle::copy_from(const Core& core) {
    for (int i = 0; i < 13; ++i) {
        set_reg(UC_ARM_REG_R0 + i, core.reg.r[static_cast<unsigned>(i)]);
    }
    set_reg(UC_ARM_REG_SP, core.reg.r[13]);
    set_reg(UC_ARM_REG_LR, core.reg.r[14]);
    set_reg(UC_ARM_REG_PC, core.pc() | 1);
    // XPSR sets the flags and T, APSR_G the GE bits (XPSR leaves them); ITSTATE cannot be set.
    set_reg(UC_ARM_REG_XPSR, core.xpsr());
    set_reg(UC_ARM_REG_APSR_G, core.apsr());
    for (int i = 0; i < 32; ++i) {
        set_reg(UC_ARM_REG_S0 + i, core.reg.s[static_cast<unsigned>(i)]);
    }
    set_reg(UC_ARM_REG_CONTROL, core.reg.control);
    set_reg(UC_ARM_REG_FPSCR, core.reg.fpscr);
}

bool Oracle::step(std::string& detail) {
    interrupt_ = -1;
    const std::uint32_t pc = reg(UC_ARM_REG_PC);
    const uc_err err = uc_emu_start(uc_, pc | 1, 0xFFFFFFFE, 0, 1);
    if (err != UC_ERR_OK) {
        detail = std::string("error: ") + uc_strerror(err);
        return false;
    }
    if (interrupt_ >= 0) {
        detail = "interrupt " + std::to_string(interrupt_);
        return false;
    }
    return true;
}

Lockstep::Lockstep()
    : owned_(std::make_unique<Oracle>()),
      core(memory, Core::Options{.count_failed_it = true}),
      oracle(*owned_) {
    core.set_fp_enabled(true);  // Unicorn's FPU is always on
}

Lockstep::Lockstep(Oracle& shared)
    : core(memory, Core::Options{.count_failed_it = true}), oracle(shared) {
    core.set_fp_enabled(true);
    oracle.write(kFlashBase, memory.flash);
    oracle.write(kSramBase, memory.sram);
}

void Lockstep::load(std::uint32_t address, std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t>& area = address >= kSramBase ? memory.sram : memory.flash;
    const std::uint32_t base = address >= kSramBase ? kSramBase : kFlashBase;
    std::memcpy(area.data() + (address - base), bytes.data(), bytes.size());
    core.invalidate(address, static_cast<std::uint32_t>(bytes.size()));
    oracle.write(address, bytes);
}

void Lockstep::sync() {
    oracle.copy_from(core);
}

Snapshot Lockstep::oracle_state() {
    Snapshot s;
    for (int i = 0; i < 13; ++i) {
        s.r[i] = oracle.reg(UC_ARM_REG_R0 + i);
    }
    s.r[13] = oracle.reg(UC_ARM_REG_SP);
    s.r[14] = oracle.reg(UC_ARM_REG_LR);
    s.r[15] = oracle.reg(UC_ARM_REG_PC) & ~1u;
    const std::uint32_t xpsr = oracle.reg(UC_ARM_REG_XPSR);
    s.apsr = xpsr & 0xF80F0000u;
    s.it = (xpsr >> 25 & 3) | (xpsr >> 10 & 0x3F) << 2;
    for (int i = 0; i < 32; ++i) {
        s.s[i] = oracle.reg(UC_ARM_REG_S0 + i);
    }
    s.fpscr = oracle.reg(UC_ARM_REG_FPSCR);
    return s;
}

Snapshot Lockstep::core_state() const {
    Snapshot s;
    for (unsigned i = 0; i < 16; ++i) {
        s.r[i] = core.reg.r[i];
    }
    s.apsr = core.apsr();
    s.it = core.reg.it;
    for (unsigned i = 0; i < 32; ++i) {
        s.s[i] = core.reg.s[i];
    }
    s.fpscr = core.reg.fpscr;
    return s;
}

std::string differences(const Snapshot& ours, const Snapshot& theirs) {
    std::string out;
    auto add = [&](const std::string& name, std::uint32_t a, std::uint32_t b) {
        if (a != b) {
            out += " " + name + " ours " + hex(a) + " unicorn " + hex(b) + ";";
        }
    };
    for (int i = 0; i < 16; ++i) {
        add("r" + std::to_string(i), ours.r[i], theirs.r[i]);
    }
    add("apsr", ours.apsr, theirs.apsr);
    add("itstate", ours.it, theirs.it);
    for (int i = 0; i < 32; ++i) {
        add("s" + std::to_string(i), ours.s[i], theirs.s[i]);
    }
    add("fpscr", ours.fpscr, theirs.fpscr);
    return out;
}

std::string Lockstep::step() {
    const std::uint32_t pc = core.pc();
    std::uint32_t encoding = 0;
    {
        std::uint32_t hw1 = 0;
        std::uint32_t hw2 = 0;
        core.load(pc, 2, hw1);
        core.load(pc + 2, 2, hw2);
        encoding = (hw1 >> 11) >= 0x1D ? hw1 << 16 | hw2 : hw1;
    }
    last_stop = core.step();
    if (last_stop.reason == StopReason::kCount && core.reg.it != 0) {
        if (!in_block_) {
            block_start_ = pc;
        }
        in_block_ = true;
        return "";  // Unicorn runs an IT block as one step: compare after its last instruction
    }
    std::string detail;
    bool oracle_ran = oracle.step(detail);
    if (in_block_ && oracle_ran) {
        in_block_ = false;
        const std::uint32_t theirs = oracle.reg(UC_ARM_REG_PC) & ~1u;
        if (theirs > block_start_ && theirs < core.pc()) {
            // Known difference: Unicorn stopped inside the block and forgets ITSTATE on restart.
            ++it_resyncs;
            oracle.copy_from(core);
            oracle.write(kSramBase, memory.sram);
            return "";
        }
    }
    in_block_ = false;
    const bool core_ran = last_stop.reason == StopReason::kCount;
    const std::string where = "at " + hex(pc) + " (" + hex(encoding) + "): ";
    if (core_ran != oracle_ran) {
        return where +
               (core_ran
                    ? "unicorn stopped (" + detail + "), ours ran"
                    : "ours stopped (reason " + std::to_string(static_cast<int>(last_stop.reason)) +
                          ", exception " + std::to_string(static_cast<int>(last_stop.exception)) +
                          "), unicorn ran");
    }
    Snapshot theirs = oracle_state();
    Snapshot ours = core_state();
    if (!compare_fp) {
        std::memcpy(theirs.s, ours.s, sizeof ours.s);
        theirs.fpscr = ours.fpscr;
    }
    if (!core_ran) {
        theirs.r[15] = ours.r[15];  // where each leaves pc at a stop is its own
    }
    std::string diff = differences(ours, theirs);
    std::vector<std::uint8_t> sram(kSramSize);
    oracle.read(kSramBase, sram);
    if (sram != memory.sram) {
        for (std::uint32_t i = 0; i < kSramSize; ++i) {
            if (sram[i] != memory.sram[i]) {
                diff += " memory at " + hex(kSramBase + i) + " ours " + hex(memory.sram[i]) +
                        " unicorn " + hex(sram[i]) + ";";
                break;
            }
        }
    }
    return diff.empty() ? diff : where + diff;
}

std::string Lockstep::run(unsigned max) {
    for (unsigned i = 0; i < max; ++i) {
        std::string diff = step();
        if (!diff.empty() || last_stop.reason != StopReason::kCount) {
            return diff;
        }
    }
    return "";
}

}  // namespace nimbo::isa::test
