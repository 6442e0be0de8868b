#include "sim/cpu/cpu.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>

#include "sim/core/errors.h"

namespace nimbo {
namespace {

constexpr std::uint32_t kExcReturnThread = 0xFFFFFFF9;   // thread mode, main stack, basic frame
constexpr std::uint32_t kExcReturnHandler = 0xFFFFFFF1;  // handler mode, main stack, basic frame
constexpr std::uint32_t kExcReturnProcess = 0xFFFFFFFD;  // thread mode, process stack
constexpr std::uint32_t kStackAlignBit = 1u << 9;        // stacked xPSR: SP was realigned
constexpr std::uint32_t kCpuidValue = 0x410FC241;        // Cortex-M4 r0p1
constexpr std::uint32_t kPeripheralBase = 0x40000000;
constexpr std::uint32_t kPeripheralEnd = 0x40100000;

// Exception numbers that QEMU (inside Unicorn) reports through UC_HOOK_INTR.
constexpr std::uint32_t kIntrUndefined = 1;
constexpr std::uint32_t kIntrSvc = 2;
constexpr std::uint32_t kIntrPrefetchAbort = 3;
constexpr std::uint32_t kIntrDataAbort = 4;
constexpr std::uint32_t kIntrBkpt = 7;
constexpr std::uint32_t kIntrExceptionExit = 8;
constexpr std::uint32_t kIntrNoCoprocessor = 17;
constexpr std::uint32_t kIntrInvalidState = 18;
constexpr std::uint32_t kIntrUnaligned = 22;

constexpr std::uint16_t kThumbBranchSelf = 0xE7FE;  // b.n .
constexpr std::uint16_t kThumbWfi = 0xBF30;
// Idle fast-forward probes at most this many instructions for a loop that repeats, and only when
// the time to the next event is worth the probe.
constexpr unsigned kIdleMaxPeriod = 32;
constexpr std::uint64_t kIdleMinBudget = 256;

std::string hex32(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

const std::array<int, 17> kRegIds = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4,  UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR};

void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) {
        throw EmulatorLimit(std::string("CPU engine: ") + what + ": " + uc_strerror(err));
    }
}

uc_engine* open_m4() {
    uc_engine* uc = nullptr;
    // UC_MODE_MCLASS always gives a Cortex-M33 in Unicorn 2.0.1 (the model choice is ignored);
    // Thumb mode with the M4 model gives the ARMv7-M core of the chip. Both run the firmware's
    // instructions alike, but the M33 shows its v8-M state: CONTROL reads 0xC instead of the M4's
    // 0x4 once the FPU was used (the SFPA bit of the security extension).
    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc), "open");
    const uc_err err = uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M4);
    if (err != UC_ERR_OK) {
        uc_close(uc);
        check(err, "select the Cortex-M4 model");
    }
    return uc;
}

// Unicorn 2.0.1 counts the instructions of uc_emu_start(..., count) in a 64-bit field of its
// engine, followed by the limit itself, and offers no call to read the count after an early stop
// (a ROM stub, a fault). The board needs it to keep instruction count = cycles exact, so it finds
// the field on each new engine, before anything is mapped: run a known number of instructions on a
// scratch page and look for the pair (count + 1, count), then confirm with a second count. A build
// that keeps it elsewhere is refused.
std::size_t find_counter_offset(uc_engine* uc) {
    constexpr std::size_t kSearchLimit = 4096;
    const std::uint8_t loop[] = {0xFE, 0xE7};  // b.n .
    check(uc_mem_map(uc, 0, 0x1000, UC_PROT_READ | UC_PROT_EXEC), "map calibration page");
    check(uc_mem_write(uc, 0, loop, sizeof loop), "write calibration loop");
    auto run = [&](std::uint64_t n) { check(uc_emu_start(uc, 1, 0x1000, 0, n), "calibrate"); };
    const auto* base = reinterpret_cast<const unsigned char*>(uc);
    auto word = [&](std::size_t off) {
        std::uint64_t v;
        std::memcpy(&v, base + off, sizeof v);
        return v;
    };
    constexpr std::uint64_t kFirst = 100003;
    constexpr std::uint64_t kSecond = 77781;
    run(kFirst);
    std::optional<std::size_t> found;
    for (std::size_t off = 0; off + 16 <= kSearchLimit && !found; off += 8) {
        if (word(off) == kFirst + 1 && word(off + 8) == kFirst) {
            run(kSecond);
            if (word(off) == kSecond + 1 && word(off + 8) == kSecond) {
                found = off;
            }
        }
    }
    check(uc_mem_unmap(uc, 0, 0x1000), "unmap calibration page");
    uc_ctl_remove_cache(uc, 0, 0x1000);
    if (!found) {
        throw EmulatorLimit(
            "CPU engine: this Unicorn build does not keep its instruction counter as 2.0.1 does; "
            "the board cannot count instructions exactly");
    }
    return *found;
}

}  // namespace

// The engine's callbacks. They run inside uc_emu_start, below C frames that cannot carry a C++
// exception: each one records what happened, stops the engine if needed and returns.
struct CpuCallbacks {
    static void interrupt(uc_engine* uc, std::uint32_t number, void* data) {
        auto* cpu = static_cast<Cpu*>(data);
        if (!cpu->trapped_) {
            cpu->trapped_ = true;
            cpu->trap_number_ = number;
            std::uint32_t pc = 0;
            uc_reg_read(uc, UC_ARM_REG_PC, &pc);
            cpu->trap_pc_ = pc;
        }
        uc_emu_stop(uc);
    }

    static bool invalid_memory(uc_engine*, uc_mem_type type, std::uint64_t address, int size,
                               std::int64_t, void* data) {
        auto* cpu = static_cast<Cpu*>(data);
        const auto a = static_cast<std::uint32_t>(address);
        std::string what;
        const bool fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
        const bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
        if (a >= kPeripheralBase && a < kPeripheralEnd) {
            what =
                std::string(fetch ? "instruction fetch from" : (write ? "write to" : "read of")) +
                " peripheral register " + hex32(a) +
                " (the firmware reaches peripherals only through the ROM)";
        } else if (fetch) {
            what = "instruction fetch from " +
                   std::string(type == UC_MEM_FETCH_PROT ? "non-executable address "
                                                         : "unmapped address ") +
                   hex32(a);
        } else if (type == UC_MEM_WRITE_PROT) {
            what = std::string(a < Cpu::kFlashSize ? "write to flash" : "write to ROM") + " at " +
                   hex32(a);
        } else {
            what = std::string(write ? "write to" : "read of") + " unmapped address " + hex32(a);
        }
        cpu->bad_access_ = what + " (" + std::to_string(size) + " bytes)";
        return false;
    }

    static std::uint64_t scs_read(uc_engine* uc, std::uint64_t offset, unsigned size, void* data) {
        auto* cpu = static_cast<Cpu*>(data);
        const auto address = static_cast<std::uint32_t>(Cpu::kScsBase + offset);
        const std::uint32_t word = address & ~3u;
        const unsigned shift = (address & 3u) * 8;
        const std::uint64_t mask = size >= 4 ? 0xFFFFFFFFull : ((1ull << (size * 8)) - 1);
        if (word == Cpu::kCpacr) {
            return (cpu->cpacr_ >> shift) & mask;
        }
        if (word == Cpu::kCpuid) {
            return (kCpuidValue >> shift) & mask;
        }
        cpu->scs_limit(uc, "read of", address);
        return 0;
    }

    static void scs_write(uc_engine* uc, std::uint64_t offset, unsigned size, std::uint64_t value,
                          void* data) {
        auto* cpu = static_cast<Cpu*>(data);
        const auto address = static_cast<std::uint32_t>(Cpu::kScsBase + offset);
        const std::uint32_t word = address & ~3u;
        if (word == Cpu::kCpacr) {
            const unsigned shift = (address & 3u) * 8;
            const std::uint32_t mask =
                size >= 4 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(((1ull << (size * 8)) - 1));
            // Only the CP10 and CP11 fields (bits 20-23) exist on the M4; the rest reads as zero.
            const std::uint32_t merged = (cpu->cpacr_ & ~(mask << shift)) |
                                         ((static_cast<std::uint32_t>(value) & mask) << shift);
            cpu->cpacr_ = merged & 0x00F00000u;
            return;
        }
        cpu->scs_limit(uc, "write to", address);
    }

    static void code(uc_engine*, std::uint64_t, std::uint32_t, void* data) {
        auto* hook = static_cast<Cpu::HookData*>(data);
        Cpu* cpu = hook->cpu;
        if (cpu->hook_error_) {
            return;
        }
        try {
            hook->fn();
        } catch (...) {
            cpu->hook_error_ = std::current_exception();
            cpu->stop_engine();
        }
        if (cpu->stop_requested_) {
            cpu->stop_engine();
        }
    }
};

void Cpu::stop_engine() {
    stopped_by_hook_ = true;
    uc_emu_stop(uc_);
}

void Cpu::scs_limit(uc_struct* uc, const char* access, std::uint32_t address) {
    if (!hook_error_) {
        hook_error_ = std::make_exception_ptr(EmulatorLimit(
            std::string("the firmware made a ") + access + " system control register " +
            hex32(address) + " at pc " + hex32(reg(15)) + ", which the board does not model"));
    }
    uc_emu_stop(uc);
}

std::string Halt::message() const {
    std::string m = handler == "lockup"
                        ? "the core locked up at " + format_time(time)
                        : "the firmware halted in " + handler + " at " + format_time(time);
    if (!cause.empty()) {
        m += " after " + cause;
    }
    return m;
}

Cpu::Cpu(EventQueue& queue, const ElfImage& image)
    : queue_(queue),
      image_(image),
      flash_(kFlashSize, 0xFF),
      sram_(kSramSize, kSramFill),
      rom_mem_(kRomSize, 0) {
    uc_ = open_m4();
    try {
        counter_offset_ = find_counter_offset(uc_);
        load_image();
        build_rom();
        map_memory();
    } catch (...) {
        uc_close(uc_);
        throw;
    }
    reset();
}

Cpu::~Cpu() {
    uc_close(uc_);
}

void Cpu::load_image() {
    bool has_vectors = false;
    auto inside = [](std::uint64_t begin, std::uint64_t size) {
        return (begin >= kFlashBase && begin + size <= kFlashBase + kFlashSize) ||
               (begin >= kSramBase && begin + size <= kSramBase + kSramSize);
    };
    for (const auto& s : image_.segments()) {
        // Where the program runs, and where its bytes are flashed (the initial image of .data
        // sits in flash and is copied by the start-up).
        if (s.mem_size != 0 && !inside(s.virtual_address, s.mem_size)) {
            throw InputError("the firmware image places a segment at " + hex32(s.virtual_address) +
                             " (" + std::to_string(s.mem_size) +
                             " bytes) outside flash (0x00000000, 256 KiB) and SRAM (0x20000000, "
                             "32 KiB)");
        }
        if (s.bytes.empty()) {
            continue;
        }
        if (!inside(s.load_address, s.bytes.size())) {
            throw InputError("the firmware image loads " + std::to_string(s.bytes.size()) +
                             " bytes at " + hex32(s.load_address) + ", outside flash and SRAM");
        }
        if (s.load_address < kSramBase) {
            // Flashing writes the file bytes only; what a segment has beyond them is RAM.
            std::copy(s.bytes.begin(), s.bytes.end(), flash_.begin() + s.load_address);
            if (s.load_address == kFlashBase && s.bytes.size() >= 8) {
                has_vectors = true;
            }
        } else {
            // Like a debugger load: written into SRAM at every reset.
            sram_segments_.push_back(&s);
        }
    }
    if (!has_vectors) {
        throw InputError(
            "the firmware image has no vector table: nothing is loaded at address "
            "0x00000000, where the core takes its stack pointer and reset entry");
    }
}

void Cpu::build_rom() {
    auto put32 = [&](std::uint32_t address, std::uint32_t v) {
        const std::uint32_t off = address - kRomBase;
        for (unsigned i = 0; i < 4; ++i) {
            rom_mem_[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
        }
    };
    for (std::uint32_t g = 0; g < kRomGroups; ++g) {
        const std::uint32_t table = kRomGroupTables + 256 * g;
        put32(kRomApiTable + 4 * g, table);
        for (std::uint32_t s = 0; s < kRomSlots; ++s) {
            const std::uint32_t stub = stub_address(kRomApiTable + 4 * g, s);
            put32(table + 4 * s, stub | 1u);
            put32(stub, 0x4770BE00u);  // bkpt #0; bx lr
        }
    }
}

void Cpu::map_memory() {
    check(uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()),
          "map flash");
    check(uc_mem_map_ptr(uc_, kRomBase, kRomSize, UC_PROT_READ | UC_PROT_EXEC, rom_mem_.data()),
          "map ROM");
    check(uc_mem_map_ptr(uc_, kSramBase, kSramSize, UC_PROT_ALL, sram_.data()), "map SRAM");
    check(uc_mmio_map(uc_, kScsBase, 0x1000, CpuCallbacks::scs_read, this, CpuCallbacks::scs_write,
                      this),
          "map system control space");
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(CpuCallbacks::interrupt), this,
                      1, 0),
          "add interrupt hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID,
                      reinterpret_cast<void*>(CpuCallbacks::invalid_memory), this, 1, 0),
          "add memory fault hook");
    check(uc_ctl_exits_enable(uc_), "enable exits");
    update_exits();
}

void Cpu::reset() {
    std::fill(sram_.begin(), sram_.end(), kSramFill);
    for (const auto* s : sram_segments_) {
        std::copy(s->bytes.begin(), s->bytes.end(), sram_.begin() + (s->load_address - kSramBase));
    }
    cpacr_ = 0;
    pending_.reset();
    active_.clear();
    pend_at_.clear();
    forced_fault_.reset();
    halt_.reset();
    halt_reported_ = false;
    locked_ = false;
    sleeping_ = false;
    waiting_ = false;
    last_fault_.reset();
    skip_breakpoint_.reset();
    flush_translations();

    for (int id : kRegIds) {
        const std::uint32_t zero = 0;
        uc_reg_write(uc_, id, &zero);
    }
    const std::uint32_t zero = 0;
    uc_reg_write(uc_, UC_ARM_REG_PRIMASK, &zero);
    uc_reg_write(uc_, UC_ARM_REG_CONTROL, &zero);
    const std::uint32_t sp = read32(0);
    const std::uint32_t entry = read32(4);
    set_reg(13, sp & ~3u);
    set_reg(14, 0xFFFFFFFF);
    set_reg(16, 1u << 24);
    set_reg(15, entry & ~1u);
    if ((entry & 1u) == 0) {
        force_fault("a reset vector without the Thumb bit (" + hex32(entry) + ")");
    }
}

// ---- time ------------------------------------------------------------------------------------

std::uint64_t Cpu::engine_counter() const {
    std::uint64_t v;
    std::memcpy(&v, reinterpret_cast<const unsigned char*>(uc_) + counter_offset_, sizeof v);
    return v;
}

std::uint64_t Cpu::cycles() const {
    if (in_engine_) {
        // The engine counts an instruction before it runs it (and before any code hook).
        const std::uint64_t counted = engine_counter();
        return cycles_ + (counted > 0 ? counted - 1 : 0);
    }
    return cycles_;
}

std::uint64_t Cpu::instructions() const {
    return instructions_ + (cycles() - cycles_);
}

SimTime Cpu::now() const {
    return base_time_ + cycles_to_time(cycles() - base_cycles_, hz_);
}

void Cpu::set_clock_hz(std::uint64_t hz) {
    if (hz == 0) {
        throw EmulatorLimit("a system clock of 0 Hz");
    }
    base_time_ = now();
    base_cycles_ = cycles_;
    hz_ = hz;
}

std::uint64_t Cpu::cycles_until(SimTime t) const {
    if (t <= base_time_) {
        return 0;
    }
    // The smallest m with floor(m * 1e12 / hz) >= t - base_time.
    const unsigned __int128 target = t - base_time_;
    const unsigned __int128 m = (target * hz_ + kSecond - 1) / kSecond;
    const std::uint64_t done = cycles_ - base_cycles_;
    return m > done ? static_cast<std::uint64_t>(m - done) : 0;
}

void Cpu::account(std::uint64_t executed) {
    cycles_ += executed;
    instructions_ += executed;
}

void Cpu::advance_to(SimTime t) {
    cycles_ += std::max<std::uint64_t>(cycles_until(t), 1);
}

void Cpu::sync_events() {
    queue_.run_until(now());
}

// ---- registers and memory -----------------------------------------------------------------------

std::uint32_t Cpu::reg(unsigned index) const {
    if (index >= kRegIds.size()) {
        throw std::out_of_range("register index " + std::to_string(index));
    }
    std::uint32_t v = 0;
    uc_reg_read(uc_, kRegIds[index], &v);
    return v;
}

void Cpu::set_reg(unsigned index, std::uint32_t value) {
    if (index >= kRegIds.size()) {
        throw std::out_of_range("register index " + std::to_string(index));
    }
    uc_reg_write(uc_, kRegIds[index], &value);
}

std::uint32_t Cpu::primask() const {
    std::uint32_t v = 0;
    uc_reg_read(uc_, UC_ARM_REG_PRIMASK, &v);
    return v;
}

std::uint32_t Cpu::control() const {
    std::uint32_t v = 0;
    uc_reg_read(uc_, UC_ARM_REG_CONTROL, &v);
    return v;
}

std::uint8_t* Cpu::locate(std::uint32_t address, std::uint32_t size, bool write) {
    auto inside = [&](std::uint32_t base, std::uint32_t length) {
        return address >= base && address - base <= length - size;
    };
    if (inside(kSramBase, kSramSize)) {
        return sram_.data() + (address - kSramBase);
    }
    if (inside(kFlashBase, kFlashSize)) {
        if (write) {
            throw GuestFault("write to flash at " + hex32(address), address);
        }
        return flash_.data() + (address - kFlashBase);
    }
    if (inside(kRomBase, kRomSize)) {
        if (write) {
            throw GuestFault("write to ROM at " + hex32(address), address);
        }
        return rom_mem_.data() + (address - kRomBase);
    }
    throw GuestFault(std::string(write ? "write to" : "read of") + " address " + hex32(address) +
                         ", which is neither flash nor SRAM",
                     address);
}

std::uint8_t Cpu::read8(std::uint32_t address) {
    return *locate(address, 1, false);
}

std::uint16_t Cpu::read16(std::uint32_t address) {
    const std::uint8_t* p = locate(address, 2, false);
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t Cpu::read32(std::uint32_t address) {
    const std::uint8_t* p = locate(address, 4, false);
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void Cpu::write8(std::uint32_t address, std::uint8_t value) {
    *locate(address, 1, true) = value;
}

void Cpu::write16(std::uint32_t address, std::uint16_t value) {
    std::uint8_t* p = locate(address, 2, true);
    p[0] = static_cast<std::uint8_t>(value);
    p[1] = static_cast<std::uint8_t>(value >> 8);
}

void Cpu::write32(std::uint32_t address, std::uint32_t value) {
    std::uint8_t* p = locate(address, 4, true);
    for (unsigned i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// ---- ROM stubs ---------------------------------------------------------------------------------

std::uint32_t Cpu::stub_address(std::uint32_t group_pointer, std::uint32_t slot) {
    const std::uint32_t group = (group_pointer - kRomApiTable) / 4;
    return kRomStubs + 4 * (kRomSlots * group + slot);
}

std::optional<RomCall> Cpu::stub_call(std::uint32_t address) {
    address &= ~1u;
    if (address < kRomStubs || address >= kRomStubs + 4 * kRomSlots * kRomGroups ||
        (address & 3u) != 0) {
        return std::nullopt;
    }
    const std::uint32_t index = (address - kRomStubs) / 4;
    RomCall call;
    call.group = kRomApiTable + 4 * (index / kRomSlots);
    call.slot = index % kRomSlots;
    return call;
}

void Cpu::rom_call(std::uint32_t pc) {
    RomCall call = *stub_call(pc);
    for (unsigned i = 0; i < 4; ++i) {
        call.args[i] = reg(i);
    }
    const std::uint32_t sp = reg(13);
    for (unsigned i = 0; i < 2; ++i) {
        try {
            call.args[4 + i] = read32(sp + 4 * i);
        } catch (const GuestFault&) {
            call.args[4 + i] = 0;
        }
    }
    if (!rom_) {
        throw EmulatorLimit("the firmware called the ROM, but the board has no ROM attached");
    }
    RomOutcome out;
    try {
        out = rom_(call);  // at the time of the call: the loop brought the queue up to now()
    } catch (const GuestFault& f) {
        account(1);
        fault(std::string("a ROM operation's ") + f.what(), pc);
        return;
    }
    account(1);  // the call itself takes a cycle, so a call that keeps waiting still lets time pass
    switch (out.kind) {
        case RomOutcome::Kind::kReturn: {
            idle_probe_horizon_ = 0;
            set_reg(0, out.value);
            const std::uint32_t lr = reg(14);
            set_reg(15, lr & ~1u);
            if ((lr & 1u) == 0) {
                fault("a return from the ROM to ARM state (lr " + hex32(lr) + ")", lr & ~1u);
            }
            break;
        }
        case RomOutcome::Kind::kWait:
            waiting_ = true;
            wait_until_ = out.until;
            break;
        case RomOutcome::Kind::kFault:
            fault(out.reason, pc);
            break;
    }
}

// ---- exceptions --------------------------------------------------------------------------------

int Cpu::priority(unsigned number) {
    switch (number) {
        case 1:
            return -3;
        case kExcNmi:
            return -2;
        case kExcHardFault:
            return -1;
        default:
            return 0;  // configurable; the firmware sets no priorities, so all keep 0
    }
}

int Cpu::execution_priority() const {
    int p = 256;
    for (unsigned n : active_) {
        p = std::min(p, priority(n));
    }
    if ((primask() & 1u) != 0) {
        p = std::min(p, 0);
    }
    return p;
}

void Cpu::set_pending(unsigned number) {
    if (number < 2 || number >= kExcCount) {
        throw EmulatorLimit("exception " + std::to_string(number) + " cannot be made pending");
    }
    pending_.set(number);
    if (in_engine_ && priority(number) < execution_priority()) {
        stop_engine();  // raised from a hook: taken before the next instruction
    }
}

void Cpu::pend_at_instruction(std::uint64_t count, unsigned number) {
    pend_at_.emplace(count, number);
}

void Cpu::force_fault(const std::string& reason) {
    forced_fault_ = reason;
    if (in_engine_) {
        stop_engine();
    }
}

bool Cpu::take_pending() {
    if (forced_fault_) {
        const std::string reason = *forced_fault_;
        forced_fault_.reset();
        fault(reason, reg(15));
        return true;
    }
    if (pending_.none()) {
        return false;
    }
    unsigned best = 0;
    int best_priority = std::numeric_limits<int>::max();
    for (unsigned n = 2; n < kExcCount; ++n) {
        if (pending_.test(n) && priority(n) < best_priority) {
            best = n;
            best_priority = priority(n);
        }
    }
    if (best_priority >= execution_priority()) {
        return false;  // no nesting at equal priority: SysTick waits for its own return
    }
    pending_.reset(best);
    enter_exception(best, reg(15));
    return true;
}

void Cpu::enter_exception(unsigned number, std::uint32_t return_address) {
    sleeping_ = false;
    waiting_ = false;
    const std::uint32_t ctrl = control();
    if ((ctrl & 2u) != 0 && active_.empty()) {
        throw EmulatorLimit("exception " + std::to_string(number) +
                            " while the firmware runs on the process stack, which the board does "
                            "not model");
    }
    if ((ctrl & 4u) != 0) {
        throw EmulatorLimit("exception " + std::to_string(number) +
                            " after the firmware used the floating-point unit: stacking the "
                            "floating-point context is not modelled");
    }
    const std::uint32_t sp = reg(13);
    const bool realign = (sp & 4u) != 0;
    const std::uint32_t frame = (sp - 32) & ~4u;
    const std::uint32_t xpsr = reg(16);
    const std::array<std::uint32_t, 8> words = {
        reg(0),
        reg(1),
        reg(2),
        reg(3),
        reg(12),
        reg(14),
        return_address & ~1u,
        (xpsr & ~kStackAlignBit) | (realign ? kStackAlignBit : 0u)};
    try {
        for (unsigned i = 0; i < words.size(); ++i) {
            write32(frame + 4 * i, words[i]);
        }
    } catch (const GuestFault&) {
        lockup("stacking for exception " + std::to_string(number) + " at sp " + hex32(sp) +
               " failed");
        return;
    }
    set_reg(13, frame);
    set_reg(14, active_.empty() ? kExcReturnThread : kExcReturnHandler);
    // IPSR = the exception, T set, IT cleared; the condition flags carry over.
    set_reg(16, (xpsr & 0xF80F0000u) | (1u << 24) | number);
    active_.push_back(number);

    const std::uint32_t vector = read32(4 * number);
    set_reg(15, vector & ~1u);
    for (auto* l : listeners_) {
        l->exception_entered(number, now());
    }
    if ((vector & 1u) == 0) {
        fault("exception " + std::to_string(number) + " has no handler (vector " + hex32(vector) +
                  ")",
              vector & ~1u);
        return;
    }
    if (!halt_ && is_self_branch(vector & ~1u)) {
        halt_ = Halt{name_of(vector & ~1u), number, now(),
                     number == kExcHardFault && last_fault_ ? last_fault_->reason : std::string()};
    }
}

void Cpu::return_from_exception(std::uint32_t exc_return) {
    const std::uint32_t from = exc_return & ~1u;
    if (active_.empty()) {
        fault("a branch to " + hex32(exc_return) + " outside any exception handler", from);
        return;
    }
    if (exc_return == kExcReturnProcess) {
        throw EmulatorLimit(
            "an exception return to the process stack, which the board does not "
            "model");
    }
    const bool to_thread = exc_return == kExcReturnThread;
    if ((exc_return != kExcReturnThread && exc_return != kExcReturnHandler) ||
        to_thread != (active_.size() == 1)) {
        fault("an invalid exception return value " + hex32(exc_return), from);
        return;
    }
    const std::uint32_t frame = reg(13);
    std::array<std::uint32_t, 8> w{};
    try {
        for (unsigned i = 0; i < w.size(); ++i) {
            w[i] = read32(frame + 4 * i);
        }
    } catch (const GuestFault&) {
        lockup("unstacking at sp " + hex32(frame) + " failed");
        return;
    }
    const unsigned number = active_.back();
    active_.pop_back();
    for (unsigned i = 0; i < 4; ++i) {
        set_reg(i, w[i]);
    }
    set_reg(12, w[4]);
    set_reg(14, w[5]);
    set_reg(16, w[7] & ~kStackAlignBit);
    set_reg(13, frame + 32 + ((w[7] & kStackAlignBit) != 0 ? 4u : 0u));
    set_reg(15, w[6] & ~1u);
    idle_probe_horizon_ = 0;
    for (auto* l : listeners_) {
        l->exception_returned(number, now());
    }
}

void Cpu::fault(const std::string& reason, std::uint32_t return_address) {
    last_fault_ = FaultRecord{reason + " at pc " + hex32(return_address), return_address, now()};
    if (execution_priority() <= priority(kExcHardFault)) {
        lockup("a fault inside the HardFault or NMI handler: " + reason);
        return;
    }
    enter_exception(kExcHardFault, return_address);
}

void Cpu::lockup(const std::string& reason) {
    locked_ = true;
    if (!halt_) {
        halt_ = Halt{"lockup", active_.empty() ? 0 : active_.back(), now(), reason};
    }
}

bool Cpu::is_self_branch(std::uint32_t pc) {
    try {
        const std::uint16_t first = read16(pc);
        if (first == kThumbBranchSelf) {
            return true;
        }
        return first == 0xF7FF && read16(pc + 2) == 0xBFFE;  // b.w .
    } catch (const GuestFault&) {
        return false;
    }
}

std::string Cpu::name_of(std::uint32_t address) const {
    if (auto name = image_.function_at(address)) {
        return *name;
    }
    return hex32(address);
}

// ---- breakpoints and hooks ---------------------------------------------------------------------

void Cpu::update_exits() {
    // Exits end uc_emu_start before the instruction at the address; they cost nothing at run time.
    // One address that code never reaches keeps the list non-empty.
    std::vector<std::uint64_t> exits = {kFlashBase + kFlashSize};
    for (std::uint32_t b : breakpoints_) {
        if (b != skip_breakpoint_.value_or(0xFFFFFFFF)) {
            exits.push_back(b);
        }
    }
    check(uc_ctl_set_exits(uc_, exits.data(), exits.size()), "set exits");
    flush_translations();  // code translated before obeys the new exits
}

void Cpu::flush_translations() {
    // Unicorn clears its whole translation buffer (1 GiB in 2.0.1) on a flush, touching every
    // page of it: only flush when there is translated code to drop.
    if (translated_) {
        uc_ctl_flush_tlb(uc_);
        translated_ = false;
    }
}

void Cpu::add_breakpoint(std::uint32_t address) {
    breakpoints_.insert(address & ~1u);
    update_exits();
}

void Cpu::remove_breakpoint(std::uint32_t address) {
    breakpoints_.erase(address & ~1u);
    update_exits();
}

void Cpu::add_code_hook(std::uint32_t address, CodeHook hook) {
    auto data = std::make_unique<HookData>();
    data->cpu = this;
    data->fn = std::move(hook);
    uc_hook h;
    address &= ~1u;
    check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(CpuCallbacks::code),
                      data.get(), address, address),
          "add code hook");
    code_hooks_.push_back(std::move(data));
    hooked_.insert(address);
    flush_translations();  // code translated before the hook would not call it
}

// ---- the run loop ------------------------------------------------------------------------------

void Cpu::execute(std::uint64_t count) {
    const std::uint32_t pc = reg(15);
    trapped_ = false;
    stopped_by_hook_ = false;
    bad_access_.clear();
    in_engine_ = true;
    translated_ = true;
    const uc_err err = uc_emu_start(uc_, pc | 1u, 0, 0, count);
    const std::uint64_t counted = engine_counter();
    in_engine_ = false;
    const std::uint64_t before_stop = counted > 0 ? counted - 1 : 0;

    if (hook_error_) {
        account(std::min(before_stop, count));
        auto e = hook_error_;
        hook_error_ = nullptr;
        std::rethrow_exception(e);
    }
    const std::uint32_t at = reg(15);
    if ((reg(16) & (1u << 24)) == 0) {
        // A branch to an address without the Thumb bit: the M4 faults on the next instruction.
        account(before_stop);
        fault("an instruction in ARM state (a branch to an address without the Thumb bit)", at);
        return;
    }
    if (err != UC_ERR_OK) {
        const bool fetch = err == UC_ERR_FETCH_UNMAPPED || err == UC_ERR_FETCH_PROT ||
                           err == UC_ERR_FETCH_UNALIGNED;
        // A fetch fault happens before the engine counts the instruction; a data fault or an
        // undefined instruction is counted but does not complete.
        account(fetch ? counted : before_stop);
        std::string reason = bad_access_;
        if (reason.empty()) {
            reason = err == UC_ERR_INSN_INVALID
                         ? "an undefined instruction"
                         : std::string("a CPU engine error: ") + uc_strerror(err);
        }
        fault(reason, at);
        return;
    }
    if (trapped_) {
        const std::uint32_t number = trap_number_;
        const std::uint32_t tpc = trap_pc_;
        if ((number == kIntrPrefetchAbort || number == kIntrExceptionExit) &&
            (tpc == 0xFFFFFFF0u || tpc == 0xFFFFFFF8u || tpc == 0xFFFFFFFCu)) {
            account(counted);
            return_from_exception(tpc | 1u);
            return;
        }
        if (number == kIntrPrefetchAbort && tpc == 0xFFFFFFFEu) {
            // What the engine makes of a branch to an address without the Thumb bit: the M4 has
            // no ARM state and takes a fault on the next instruction.
            account(counted);
            fault("an instruction in ARM state (a branch to an address without the Thumb bit)",
                  tpc);
            return;
        }
        account(before_stop);
        if (number == kIntrBkpt && stub_call(tpc)) {
            set_reg(15, tpc);  // the run loop issues the call
            return;
        }
        switch (number) {
            case kIntrSvc:
                account(1);
                if (priority(kExcSvc) < execution_priority()) {
                    enter_exception(kExcSvc, tpc);
                } else {
                    fault("an SVC inside a handler", tpc);
                }
                return;
            case kIntrBkpt:
                fault("a breakpoint instruction with no debugger attached", tpc);
                return;
            case kIntrUndefined:
                fault("an undefined instruction", tpc);
                return;
            case kIntrNoCoprocessor:
                fault("a coprocessor instruction", tpc);
                return;
            case kIntrInvalidState:
                fault("an instruction in ARM state (branch without the Thumb bit)", tpc);
                return;
            case kIntrUnaligned:
                fault("an unaligned access", tpc);
                return;
            case kIntrPrefetchAbort:
            case kIntrDataAbort:
                fault(bad_access_.empty() ? "a bus error" : bad_access_, tpc);
                return;
            default:
                throw EmulatorLimit("the CPU engine raised exception " + std::to_string(number) +
                                    " at pc " + hex32(tpc) + ", which the board does not model");
        }
    }
    if (counted > count) {
        account(count);  // the whole chunk ran
        return;
    }
    if (stopped_by_hook_) {
        // A code hook stopped the engine: the instruction it was called for has not run.
        account(before_stop);
        return;
    }
    account(counted);
    // Stopped early without a trap: an exit (breakpoint) or WFI.
    if (counted > 0 && at >= 2 && read16_or(at - 2) == kThumbWfi && !breakpoints_.count(at)) {
        sleeping_ = true;
    }
}

std::uint16_t Cpu::read16_or(std::uint32_t address) {
    try {
        return read16(address);
    } catch (const GuestFault&) {
        return 0;
    }
}

Cpu::Stop Cpu::run(SimTime until) {
    return run_loop(until, std::numeric_limits<std::uint64_t>::max());
}

Cpu::Stop Cpu::step(std::uint64_t count) {
    return run_loop(std::numeric_limits<SimTime>::max(), instructions_ + count);
}

Cpu::Stop Cpu::run_loop(SimTime until, std::uint64_t instruction_goal) {
    for (;;) {
        sync_events();
        while (!pend_at_.empty() && pend_at_.begin()->first <= instructions_) {
            pending_.set(pend_at_.begin()->second);
            pend_at_.erase(pend_at_.begin());
        }
        if (halt_ && !halt_reported_) {
            halt_reported_ = true;
            return Stop::kHalted;
        }
        if (!locked_ && take_pending()) {
            continue;
        }
        if (stop_requested_) {
            stop_requested_ = false;
            return Stop::kStopRequested;
        }
        const SimTime t = now();
        if (t >= until) {
            return Stop::kTime;
        }
        if (instructions_ >= instruction_goal) {
            return Stop::kInstructionLimit;
        }
        SimTime horizon = until;
        if (auto next = queue_.next_time()) {
            horizon = std::min(horizon, *next);
        }
        if (locked_ || sleeping_) {
            advance_to(horizon);  // nothing runs until an exception (never, when locked up)
            continue;
        }
        if (waiting_) {
            waiting_ = false;
            advance_to(std::min(horizon, std::max(wait_until_, t)));
            continue;
        }
        const std::uint32_t pc = reg(15);
        if (breakpoints_.count(pc) != 0 && skip_breakpoint_ != pc) {
            skip_breakpoint_ = pc;
            update_exits();
            return Stop::kBreakpoint;
        }
        if (stub_call(pc)) {
            rom_call(pc);
            continue;
        }
        std::uint64_t n = std::max<std::uint64_t>(cycles_until(horizon), 1);
        n = std::min(n, instruction_goal - instructions_);
        if (!pend_at_.empty()) {
            n = std::min(n, pend_at_.begin()->first - instructions_);
        }
        if (is_self_branch(pc)) {
            if (ipsr() != 0 && !halt_) {
                halt_ = Halt{name_of(pc), ipsr(), t, std::string()};
                continue;
            }
            account(n);  // a branch to itself: only an exception leaves it
            continue;
        }
        if (skip_breakpoint_) {
            // Step over the breakpoint we stopped at, then arm it again.
            const bool at_skip = *skip_breakpoint_ == pc;
            if (at_skip) {
                execute(1);
            }
            skip_breakpoint_.reset();
            update_exits();
            if (at_skip) {
                continue;
            }
        }
        if (idle_skip_ && breakpoints_.empty() && n >= kIdleMinBudget &&
            horizon != idle_probe_horizon_ && idle_instruction(pc)) {
            // One probe per stretch of plain execution: the probe runs instructions itself, so
            // the loop starts over with what is left either way. An exception return or a ROM
            // call starts a new stretch.
            idle_probe_horizon_ = horizon;
            skip_idle_loop(n);
            continue;
        }
        execute(n);
    }
}

// An instruction that cannot change memory or leave the loop through anything but its registers:
// loads, compares, register arithmetic and branches. Stores, calls, stack operations and
// everything else are not idle.
bool Cpu::idle_instruction(std::uint32_t pc) {
    const std::uint16_t h = read16_or(pc);
    if ((h >> 11) >= 0x1D) {
        // 32-bit: only the loads LDR{,B,H,SB,SH}.W with immediate or literal address.
        return (h & 0xFE10) == 0xF810;
    }
    const std::uint16_t op5 = h & 0xF800;
    if (op5 == 0x6800 || op5 == 0x7800 || op5 == 0x8800 || op5 == 0x4800 || op5 == 0x9800) {
        return true;  // LDR/LDRB/LDRH immediate, LDR literal, LDR from SP
    }
    const std::uint16_t op7 = h & 0xFE00;
    if (op7 == 0x5600 || op7 == 0x5800 || op7 == 0x5A00 || op7 == 0x5C00 || op7 == 0x5E00) {
        return true;  // loads with a register offset
    }
    if ((h & 0xE000) == 0x0000 || op5 == 0x2000 || op5 == 0x2800 || (h & 0xFC00) == 0x4000 ||
        (h & 0xFF00) == 0x4500) {
        return true;  // shifts, add/sub, MOVS/CMP immediate, register data processing, CMP high
    }
    if ((h & 0xF000) == 0xD000 && (h & 0x0F00) < 0x0E00) {
        return true;  // conditional branch (not UDF or SVC)
    }
    if (op5 == 0xE000 || (h & 0xF500) == 0xB100) {
        return true;  // B, CBZ, CBNZ
    }
    return h == 0xBF00 || ((h & 0xFF00) == 0xBF00 && (h & 0x000F) != 0);  // NOP, IT
}

bool Cpu::skip_idle_loop(std::uint64_t budget) {
    // Run instruction by instruction, each one checked before it runs, until a PC comes back.
    using Registers = std::array<std::uint32_t, kRegIds.size()>;
    auto snapshot = [this] {
        Registers r{};
        for (unsigned i = 0; i < r.size(); ++i) {
            // The engine reports the Thumb bit of xPSR only after it ran; the state is Thumb
            // throughout (the instructions ran).
            r[i] = i == 16 ? reg(i) & ~(1u << 24) : reg(i);
        }
        return r;
    };
    std::vector<Registers> seen = {snapshot()};
    const auto active = active_.size();
    for (unsigned step = 1; step <= kIdleMaxPeriod && step < budget; ++step) {
        // A loop through a hooked instruction must run: its hook is called on every pass.
        if (!idle_instruction(reg(15)) || hooked_.count(reg(15)) != 0) {
            return false;
        }
        execute(1);
        if (active_.size() != active || halt_ || waiting_ || sleeping_ || forced_fault_) {
            return false;  // a fault or something else than a plain instruction happened
        }
        const Registers now_regs = snapshot();
        for (std::size_t j = 0; j < seen.size(); ++j) {
            if (seen[j] != now_regs) {
                continue;  // another place, or a pass that changed a register (the first pass
                           // may still set flags or load a value; a later one may repeat)
            }
            // Memory is what the pass read and nothing but an event changes it before the
            // horizon, so every further pass repeats this one exactly.
            const std::uint64_t period = seen.size() - j;
            const std::uint64_t left = budget - step;
            const std::uint64_t whole = left - left % period;
            const SimTime from = now();
            account(whole);
            idle_skipped_ += whole;
            for (auto* l : listeners_) {
                l->idle_skipped(from, now(), whole);
            }
            return true;
        }
        seen.push_back(now_regs);
    }
    return false;
}

}  // namespace nimbo
