#include "sim/cpu/unicorn_engine.h"

#include <sys/prctl.h>
#include <unicorn/unicorn.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "sim/core/errors.h"
#include "sim/core/hex.h"
#include "sim/cpu/address_space.h"

namespace nimbo {
namespace {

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

constexpr std::uint32_t kThumbBit = 1u << 24;

const std::array<int, kRegCount> kRegIds = {
    UC_ARM_REG_R0,        UC_ARM_REG_R1,      UC_ARM_REG_R2,      UC_ARM_REG_R3,
    UC_ARM_REG_R4,        UC_ARM_REG_R5,      UC_ARM_REG_R6,      UC_ARM_REG_R7,
    UC_ARM_REG_R8,        UC_ARM_REG_R9,      UC_ARM_REG_R10,     UC_ARM_REG_R11,
    UC_ARM_REG_R12,       UC_ARM_REG_SP,      UC_ARM_REG_LR,      UC_ARM_REG_PC,
    UC_ARM_REG_XPSR,      UC_ARM_REG_PRIMASK, UC_ARM_REG_CONTROL, UC_ARM_REG_BASEPRI,
    UC_ARM_REG_FAULTMASK, UC_ARM_REG_MSP,     UC_ARM_REG_PSP};

void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) {
        throw EmulatorLimit(std::string("CPU engine: ") + what + ": " + uc_strerror(err));
    }
}

unsigned runtime_version(unsigned& major, unsigned& minor, unsigned& patch) {
    const unsigned v = uc_version(&major, &minor);
    patch = (v >> 8) & 0xFF;
    return v;
}

// The installed engine's version as "major.minor.patch".
std::string version() {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned patch = 0;
    runtime_version(major, minor, patch);
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

uc_engine* open_m4() {
    // The engine reserves a 1 GiB buffer for translated code and writes its first blocks far
    // apart; with transparent huge pages each first write makes the kernel clear 2 MiB, most of a
    // board's start-up. Small pages cost only what is used (this applies to the whole process).
    prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
    check_engine_address_space();  // the engine ends the process when its reservation fails
    unsigned major = 0;
    unsigned minor = 0;
    unsigned patch = 0;
    runtime_version(major, minor, patch);
    if (major != UC_API_MAJOR) {
        throw EmulatorLimit("CPU engine: the board needs Unicorn " + std::to_string(UC_API_MAJOR) +
                            ".x, but the installed library is " + version());
    }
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
// (a ROM stub, a fault). Find the field on a new engine, before anything is mapped: run a known
// number of instructions on a scratch page and look for the pair (count + 1, count), then confirm
// with a second count. Returns nothing when it is not there.
std::optional<std::size_t> find_counter_offset(uc_engine* uc) {
    constexpr std::size_t kSearchLimit = 4096;
    const std::uint8_t loop[] = {0xFE, 0xE7};  // b.n .
    check(uc_mem_map(uc, 0, 0x1000, UC_PROT_READ | UC_PROT_EXEC), "map calibration page");
    check(uc_mem_write(uc, 0, loop, sizeof loop), "write calibration loop");
    auto run = [&](std::uint64_t n) { return uc_emu_start(uc, 1, 0x1000, 0, n) == UC_ERR_OK; };
    const auto* base = reinterpret_cast<const unsigned char*>(uc);
    auto word = [&](std::size_t off) {
        std::uint64_t v;
        std::memcpy(&v, base + off, sizeof v);
        return v;
    };
    constexpr std::uint64_t kFirst = 100003;
    constexpr std::uint64_t kSecond = 77781;
    std::optional<std::size_t> found;
    if (run(kFirst)) {
        for (std::size_t off = 0; off + 16 <= kSearchLimit && !found; off += 8) {
            if (word(off) == kFirst + 1 && word(off + 8) == kFirst) {
                if (run(kSecond) && word(off) == kSecond + 1 && word(off + 8) == kSecond) {
                    found = off;
                }
            }
        }
    }
    check(uc_mem_unmap(uc, 0, 0x1000), "unmap calibration page");
    uc_ctl_remove_cache(uc, 0, 0x1000);
    return found;
}

EngineStop ended(EngineStop s, EngineStop::Kind kind, std::uint64_t executed) {
    s.kind = kind;
    s.executed = executed;
    return s;
}

// A run that uc_emu_start ended with an error; `counted` is the engine's count.
EngineStop error_stop(EngineStop s, uc_err err, std::uint64_t counted) {
    const bool fetch =
        err == UC_ERR_FETCH_UNMAPPED || err == UC_ERR_FETCH_PROT || err == UC_ERR_FETCH_UNALIGNED;
    // A fetch fault happens before the engine counts the instruction; a data fault or an
    // undefined instruction is counted but does not complete.
    const std::uint64_t executed = fetch ? counted : (counted > 0 ? counted - 1 : 0);
    if (s.access) {
        return ended(s, EngineStop::Kind::kMemoryFault, executed);
    }
    if (err == UC_ERR_INSN_INVALID) {
        return ended(s, EngineStop::Kind::kUndefined, executed);
    }
    s.detail = std::string("a CPU engine error: ") + uc_strerror(err);
    return ended(s, EngineStop::Kind::kEngineError, executed);
}

// A run that an exception `number` of the engine at s.pc ended; `counted` is the engine's count.
EngineStop trap_stop(EngineStop s, std::uint32_t number, std::uint64_t counted) {
    const std::uint64_t before_stop = counted > 0 ? counted - 1 : 0;
    if ((number == kIntrPrefetchAbort || number == kIntrExceptionExit) &&
        (s.pc == 0xFFFFFFF0u || s.pc == 0xFFFFFFF8u || s.pc == 0xFFFFFFFCu)) {
        s.pc |= 1u;
        return ended(s, EngineStop::Kind::kExceptionReturn, counted);
    }
    if (number == kIntrPrefetchAbort && s.pc == 0xFFFFFFFEu) {
        // What the engine makes of a branch to an address without the Thumb bit.
        return ended(s, EngineStop::Kind::kArmState, counted);
    }
    switch (number) {
        case kIntrBkpt:
            return ended(s, EngineStop::Kind::kBkpt, before_stop);
        case kIntrSvc:
            return ended(s, EngineStop::Kind::kSvc, before_stop);
        case kIntrUndefined:
            return ended(s, EngineStop::Kind::kUndefined, before_stop);
        case kIntrNoCoprocessor:
            return ended(s, EngineStop::Kind::kNoCoprocessor, before_stop);
        case kIntrInvalidState:
            return ended(s, EngineStop::Kind::kArmState, before_stop);
        case kIntrUnaligned:
            return ended(s, EngineStop::Kind::kUnaligned, before_stop);
        case kIntrPrefetchAbort:
        case kIntrDataAbort:
            return ended(s, EngineStop::Kind::kMemoryFault, before_stop);
        default:
            s.detail = "the CPU engine raised exception " + std::to_string(number) + " at pc " +
                       hex32(s.pc) + ", which the board does not model";
            return ended(s, EngineStop::Kind::kOther, before_stop);
    }
}

}  // namespace

// Unicorn 2.0.1 as the board's engine (engine.h says what it offers).
class UnicornEngine final : public Engine {
  public:
    explicit UnicornEngine(Counting counting);
    ~UnicornEngine() override;
    UnicornEngine(const UnicornEngine&) = delete;
    UnicornEngine& operator=(const UnicornEngine&) = delete;

    ItRules it_rules() const override { return ItRules::kUnicorn; }
    bool public_counting() const override { return public_counting_; }
    void map(std::uint32_t base, std::uint32_t size, std::uint8_t* host, bool writable,
             bool executable) override;
    void map_mmio(std::uint32_t base, std::uint32_t size, MmioRead read, MmioWrite write) override;
    std::uint32_t reg(unsigned r) const override;
    void set_reg(unsigned r, std::uint32_t value) override;
    CoreRegisters core_registers() const override;
    void set_core_registers(const CoreRegisters& values) override;
    std::uint64_t fpu_reg(unsigned index) const override;
    void set_fpu_reg(unsigned index, std::uint64_t value) override;
    EngineStop run(std::uint32_t pc, std::uint64_t count) override;
    std::uint64_t executed_so_far() const override;
    void stop() override;
    void limit_remaining(std::uint64_t count) override;
    void set_exits(const std::set<std::uint32_t>& addresses) override;
    HookId add_code_hook(std::uint32_t begin, std::uint32_t end, CodeHook hook) override;
    HookId add_memory_hook(std::uint32_t begin, std::uint32_t end, bool write,
                           MemoryHook hook) override;
    void remove_hook(HookId id) override;
    void invalidate(std::uint32_t begin, std::uint32_t end) override;

  private:
    struct Hook;
    friend struct EngineCallbacks;

    std::uint64_t counter() const;
    std::uint64_t limit() const;
    void record_bad_access(int type, std::uint64_t address, int size);

    uc_struct* uc_ = nullptr;
    bool public_counting_ = false;
    std::size_t counter_offset_ = 0;
    std::uint64_t public_counter_ = 0;
    std::uint64_t public_limit_ = 0;
    bool translated_ = false;  // some code has been translated since the last flush
    std::set<std::uint32_t> exits_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> code_ranges_;  // executable mappings
    std::map<HookId, std::unique_ptr<Hook>> hooks_;
    HookId next_hook_ = 1;
    std::vector<std::unique_ptr<Hook>> mmio_;

    // The run under way.
    bool stop_requested_ = false;
    bool trapped_ = false;
    std::uint32_t trap_number_ = 0;
    std::uint32_t trap_pc_ = 0;
    std::optional<BadAccess> bad_access_;
};

struct UnicornEngine::Hook {
    UnicornEngine* engine = nullptr;
    uc_hook handle = 0;
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    CodeHook code;
    MemoryHook memory;
    MmioRead mmio_read;
    MmioWrite mmio_write;
};

// The engine's callbacks run inside uc_emu_start, below C frames that cannot carry a C++
// exception: the functions they call must not throw.
struct EngineCallbacks {
    static void count(uc_engine* uc, std::uint64_t, std::uint32_t, void* data) {
        auto* e = static_cast<UnicornEngine*>(data);
        if (++e->public_counter_ > e->public_limit_) {
            uc_emu_stop(uc);
        }
    }

    static void interrupt(uc_engine* uc, std::uint32_t number, void* data) {
        auto* e = static_cast<UnicornEngine*>(data);
        std::uint32_t pc = 0;
        uc_reg_read(uc, UC_ARM_REG_PC, &pc);
        if (number == kIntrBkpt && e->trap_handler_ && !e->trapped_) {
            switch (e->trap_handler_(pc)) {
                case Engine::TrapAction::kResume:
                    return;
                case Engine::TrapAction::kResumeThenStop:
                    // The engine does not honour a stop asked for while it resumes from a trap:
                    // end the budget here instead, before the next instruction.
                    e->limit_remaining(0);
                    return;
                case Engine::TrapAction::kStop:
                    break;
            }
        }
        if (!e->trapped_) {
            e->trapped_ = true;
            e->trap_number_ = number;
            e->trap_pc_ = pc;
        }
        uc_emu_stop(uc);
    }

    static bool invalid_memory(uc_engine*, uc_mem_type type, std::uint64_t address, int size,
                               std::int64_t, void* data) {
        static_cast<UnicornEngine*>(data)->record_bad_access(type, address, size);
        return false;
    }

    static void code(uc_engine*, std::uint64_t address, std::uint32_t, void* data) {
        auto* hook = static_cast<UnicornEngine::Hook*>(data);
        hook->code(static_cast<std::uint32_t>(address));
    }

    static void memory(uc_engine*, uc_mem_type, std::uint64_t address, int size, std::int64_t value,
                       void* data) {
        auto* hook = static_cast<UnicornEngine::Hook*>(data);
        hook->memory(static_cast<std::uint32_t>(address), static_cast<unsigned>(size),
                     static_cast<std::uint32_t>(value));
    }

    static std::uint64_t mmio_read(uc_engine*, std::uint64_t offset, unsigned size, void* data) {
        auto* hook = static_cast<UnicornEngine::Hook*>(data);
        return hook->mmio_read(hook->begin + static_cast<std::uint32_t>(offset), size);
    }

    static void mmio_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value,
                           void* data) {
        auto* hook = static_cast<UnicornEngine::Hook*>(data);
        hook->mmio_write(hook->begin + static_cast<std::uint32_t>(offset), size,
                         static_cast<std::uint32_t>(value));
    }
};

UnicornEngine::UnicornEngine(Counting counting) {
    uc_ = open_m4();
    try {
        unsigned major = 0;
        unsigned minor = 0;
        unsigned patch = 0;
        runtime_version(major, minor, patch);
        // Only the engine this build was checked against keeps the counter where we look; any
        // other counts through the public API.
        std::optional<std::size_t> offset;
        if (counting == Counting::kAuto && major == 2 && minor == 0) {
            offset = find_counter_offset(uc_);
        }
        public_counting_ = !offset;
        counter_offset_ = offset.value_or(0);
        uc_hook h;
        if (public_counting_) {
            // The first hook of the engine: it counts before any other hook sees the instruction.
            check(uc_hook_add(uc_, &h, UC_HOOK_CODE,
                              reinterpret_cast<void*>(EngineCallbacks::count), this, 1, 0),
                  "add counting hook");
        }
        check(uc_hook_add(uc_, &h, UC_HOOK_INTR,
                          reinterpret_cast<void*>(EngineCallbacks::interrupt), this, 1, 0),
              "add interrupt hook");
        check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID,
                          reinterpret_cast<void*>(EngineCallbacks::invalid_memory), this, 1, 0),
              "add memory fault hook");
        check(uc_ctl_exits_enable(uc_), "enable exits");
        set_exits({});
    } catch (...) {
        uc_close(uc_);
        throw;
    }
}

UnicornEngine::~UnicornEngine() {
    uc_close(uc_);
}

void UnicornEngine::map(std::uint32_t base, std::uint32_t size, std::uint8_t* host, bool writable,
                        bool executable) {
    const std::uint32_t perms = UC_PROT_READ |
                                (writable ? static_cast<std::uint32_t>(UC_PROT_WRITE) : 0u) |
                                (executable ? static_cast<std::uint32_t>(UC_PROT_EXEC) : 0u);
    check(uc_mem_map_ptr(uc_, base, size, perms, host), "map memory");
    if (executable) {
        code_ranges_.emplace_back(base, base + size);
    }
}

void UnicornEngine::map_mmio(std::uint32_t base, std::uint32_t size, MmioRead read,
                             MmioWrite write) {
    auto hook = std::make_unique<Hook>();
    hook->engine = this;
    hook->begin = base;
    hook->end = base + size - 1;
    hook->mmio_read = std::move(read);
    hook->mmio_write = std::move(write);
    check(uc_mmio_map(uc_, base, size, EngineCallbacks::mmio_read, hook.get(),
                      EngineCallbacks::mmio_write, hook.get()),
          "map register page");
    mmio_.push_back(std::move(hook));
}

std::uint32_t UnicornEngine::reg(unsigned r) const {
    if (r >= kRegCount) {
        throw std::out_of_range("register index " + std::to_string(r));
    }
    std::uint32_t v = 0;
    uc_reg_read(uc_, kRegIds[r], &v);
    return v;
}

void UnicornEngine::set_reg(unsigned r, std::uint32_t value) {
    if (r >= kRegCount) {
        throw std::out_of_range("register index " + std::to_string(r));
    }
    uc_reg_write(uc_, kRegIds[r], &value);
}

std::uint64_t UnicornEngine::fpu_reg(unsigned index) const {
    if (index >= kFpuRegs) {
        throw std::out_of_range("FPU register index " + std::to_string(index));
    }
    if (index == 16) {
        std::uint32_t fpscr = 0;
        uc_reg_read(uc_, UC_ARM_REG_FPSCR, &fpscr);
        return fpscr;
    }
    std::uint64_t v = 0;
    uc_reg_read(uc_, UC_ARM_REG_D0 + static_cast<int>(index), &v);
    return v;
}

void UnicornEngine::set_fpu_reg(unsigned index, std::uint64_t value) {
    if (index >= kFpuRegs) {
        throw std::out_of_range("FPU register index " + std::to_string(index));
    }
    if (index == 16) {
        const auto fpscr = static_cast<std::uint32_t>(value);
        uc_reg_write(uc_, UC_ARM_REG_FPSCR, &fpscr);
        return;
    }
    uc_reg_write(uc_, UC_ARM_REG_D0 + static_cast<int>(index), &value);
}

CoreRegisters UnicornEngine::core_registers() const {
    CoreRegisters values{};
    std::array<int, kCoreRegs> ids{};
    std::array<void*, kCoreRegs> ptrs{};
    for (unsigned i = 0; i < kCoreRegs; ++i) {
        ids[i] = kRegIds[i];
        ptrs[i] = &values[i];
    }
    uc_reg_read_batch(uc_, ids.data(), ptrs.data(), static_cast<int>(kCoreRegs));
    return values;
}

void UnicornEngine::set_core_registers(const CoreRegisters& values) {
    std::array<int, kCoreRegs> ids{};
    std::array<void*, kCoreRegs> ptrs{};
    CoreRegisters copy = values;
    for (unsigned i = 0; i < kCoreRegs; ++i) {
        ids[i] = kRegIds[i];
        ptrs[i] = &copy[i];
    }
    uc_reg_write_batch(uc_, ids.data(), ptrs.data(), static_cast<int>(kCoreRegs));
}

std::uint64_t UnicornEngine::counter() const {
    if (public_counting_) {
        return public_counter_;
    }
    std::uint64_t v;
    std::memcpy(&v, reinterpret_cast<const unsigned char*>(uc_) + counter_offset_, sizeof v);
    return v;
}

std::uint64_t UnicornEngine::executed_so_far() const {
    // The engine counts an instruction before it runs it (and before any other hook).
    const std::uint64_t counted = counter();
    return counted > 0 ? counted - 1 : 0;
}

std::uint64_t UnicornEngine::limit() const {
    if (public_counting_) {
        return public_limit_;
    }
    // The limit follows the counter (found and checked together).
    std::uint64_t v;
    std::memcpy(&v, reinterpret_cast<const unsigned char*>(uc_) + counter_offset_ + 8, sizeof v);
    return v;
}

void UnicornEngine::limit_remaining(std::uint64_t count) {
    // The counter already holds the instruction under way (the trap's BKPT).
    const std::uint64_t wanted = counter() + count;
    if (wanted >= limit()) {
        return;
    }
    if (public_counting_) {
        public_limit_ = wanted;
    } else {
        std::memcpy(reinterpret_cast<unsigned char*>(uc_) + counter_offset_ + 8, &wanted,
                    sizeof wanted);
    }
}

void UnicornEngine::stop() {
    stop_requested_ = true;
    uc_emu_stop(uc_);
}

void UnicornEngine::record_bad_access(int type, std::uint64_t address, int size) {
    BadAccess a;
    a.address = static_cast<std::uint32_t>(address);
    a.size = size;
    switch (type) {
        case UC_MEM_FETCH_UNMAPPED:
        case UC_MEM_FETCH_PROT:
            a.kind = BadAccess::Kind::kFetch;
            break;
        case UC_MEM_WRITE_UNMAPPED:
        case UC_MEM_WRITE_PROT:
            a.kind = BadAccess::Kind::kWrite;
            break;
        default:
            a.kind = BadAccess::Kind::kRead;
            break;
    }
    a.mapped = type == UC_MEM_FETCH_PROT || type == UC_MEM_WRITE_PROT || type == UC_MEM_READ_PROT;
    bad_access_ = a;
}

EngineStop UnicornEngine::run(std::uint32_t pc, std::uint64_t count) {
    trapped_ = false;
    stop_requested_ = false;
    bad_access_.reset();
    running_ = true;
    translated_ = true;
    uc_err err;
    if (public_counting_) {
        public_counter_ = 0;
        public_limit_ = count;
        err = uc_emu_start(uc_, pc | 1u, 0, 0, 0);
    } else {
        err = uc_emu_start(uc_, pc | 1u, 0, 0, count);
    }
    const std::uint64_t counted = counter();
    running_ = false;
    const std::uint64_t before_stop = counted > 0 ? counted - 1 : 0;

    EngineStop s;
    s.pc = reg(kRegPc);
    s.access = bad_access_;
    if (stop_requested_) {
        return ended(s, EngineStop::Kind::kRequested, before_stop);
    }
    if ((reg(kRegXpsr) & kThumbBit) == 0) {
        // A branch to an address without the Thumb bit: the M4 faults on the next instruction.
        return ended(s, EngineStop::Kind::kArmState, before_stop);
    }
    if (err != UC_ERR_OK) {
        return error_stop(s, err, counted);
    }
    if (trapped_) {
        s.pc = trap_pc_;
        return trap_stop(s, trap_number_, counted);
    }
    if (counted > limit()) {
        // The engine counted the instruction it stopped before. Inside an IT block it runs on
        // to the block's end (a stop there takes effect only after it), counting each one that
        // runs: then more than the budget ran, and this is still their number, unless the
        // block's end was an exit, where the engine stops before counting. With a code hook set
        // anywhere it also stops there before counting, which cannot be told from a plain stop
        // from outside: such a run is counted one short (a known fault of this engine; the
        // interpreter counts it).
        return ended(s, EngineStop::Kind::kBudget, exits_.count(s.pc) != 0 ? counted : before_stop);
    }
    return ended(s, EngineStop::Kind::kEarly, counted);
}

void UnicornEngine::invalidate(std::uint32_t begin, std::uint32_t end) {
    // Unicorn 2.0.1 clears its whole 1 GiB translation buffer on a full flush, touching every page
    // of it: drop only the blocks of the addresses concerned, and nothing before code ran.
    if (translated_ && end > begin) {
        uc_ctl_remove_cache(uc_, begin, end);
    }
}

void UnicornEngine::set_exits(const std::set<std::uint32_t>& addresses) {
    // Each run of the engine drops the translated code at every exit: keep the list short.
    std::vector<std::uint64_t> list(addresses.begin(), addresses.end());
    check(uc_ctl_set_exits(uc_, list.data(), list.size()), "set exits");
    // Exits are compiled into the translated code: retranslate where one came or went.
    for (std::uint32_t a : exits_) {
        if (addresses.count(a) == 0) {
            invalidate(a, a + 2);
        }
    }
    for (std::uint32_t a : addresses) {
        if (exits_.count(a) == 0) {
            invalidate(a, a + 2);
        }
    }
    exits_ = addresses;
}

Engine::HookId UnicornEngine::add_code_hook(std::uint32_t begin, std::uint32_t end, CodeHook fn) {
    auto hook = std::make_unique<Hook>();
    hook->engine = this;
    hook->begin = begin;
    hook->end = end;
    hook->code = std::move(fn);
    check(uc_hook_add(uc_, &hook->handle, UC_HOOK_CODE,
                      reinterpret_cast<void*>(EngineCallbacks::code), hook.get(), begin, end),
          "add code hook");
    invalidate(begin, end + 1);  // code translated before the hook would not call it
    const HookId id = next_hook_++;
    hooks_.emplace(id, std::move(hook));
    return id;
}

Engine::HookId UnicornEngine::add_memory_hook(std::uint32_t begin, std::uint32_t end, bool write,
                                              MemoryHook fn) {
    auto hook = std::make_unique<Hook>();
    hook->engine = this;
    hook->begin = begin;
    hook->end = end;
    hook->memory = std::move(fn);
    check(uc_hook_add(uc_, &hook->handle, write ? UC_HOOK_MEM_WRITE : UC_HOOK_MEM_READ,
                      reinterpret_cast<void*>(EngineCallbacks::memory), hook.get(), begin, end),
          "add memory hook");
    // Loads and stores anywhere may reach the range: all translated code must check its accesses.
    for (const auto& [base, limit] : code_ranges_) {
        invalidate(base, limit);
    }
    const HookId id = next_hook_++;
    hooks_.emplace(id, std::move(hook));
    return id;
}

void UnicornEngine::remove_hook(HookId id) {
    auto it = hooks_.find(id);
    if (it == hooks_.end()) {
        return;
    }
    uc_hook_del(uc_, it->second->handle);
    if (it->second->code) {
        invalidate(it->second->begin, it->second->end + 1);
    } else {
        for (const auto& [base, end] : code_ranges_) {
            invalidate(base, end);  // back to the fast path
        }
    }
    hooks_.erase(it);
}

std::unique_ptr<Engine> make_unicorn_engine(Engine::Counting counting) {
    return std::make_unique<UnicornEngine>(counting);
}

namespace {

// Linked into a program, the engine is there for Engine::create before main runs.
const bool provided = (provide_unicorn_engine(&make_unicorn_engine), true);

}  // namespace

}  // namespace nimbo
