#include "sim/cpu/system_control.h"

#include <algorithm>
#include <array>

#include "sim/core/errors.h"
#include "sim/core/guest_memory.h"
#include "sim/core/hex.h"

namespace nimbo {
namespace {

using Access = SystemControl::Access;
using Field = SystemControl::Field;
using Register = SystemControl::Register;

// The bits of a `size`-byte access within its word.
std::uint32_t access_mask(unsigned size) {
    return size >= 4 ? 0xFFFFFFFFu : static_cast<std::uint32_t>((1ull << (size * 8)) - 1);
}

// Addresses of the registers with behaviour of their own.
constexpr std::uint32_t kSysTick = 0xE000E010;
constexpr std::uint32_t kIser = 0xE000E100;
constexpr std::uint32_t kIcer = 0xE000E180;
constexpr std::uint32_t kIspr = 0xE000E200;
constexpr std::uint32_t kIcpr = 0xE000E280;
constexpr std::uint32_t kIabr = 0xE000E300;
constexpr std::uint32_t kIpr = 0xE000E400;
constexpr unsigned kNvicWords = 8;  // the architecture's; the chip's interrupts fill 5
constexpr unsigned kIprWords = 60;
constexpr std::uint32_t kStir = 0xE000EF00;
constexpr std::uint32_t kIcsr = 0xE000ED04;
constexpr std::uint32_t kVtor = 0xE000ED08;
constexpr std::uint32_t kAircr = 0xE000ED0C;
constexpr std::uint32_t kScr = 0xE000ED10;
constexpr std::uint32_t kCcr = 0xE000ED14;
constexpr std::uint32_t kShpr1 = 0xE000ED18;
constexpr std::uint32_t kShcsr = 0xE000ED24;
constexpr std::uint32_t kCfsr = 0xE000ED28;
constexpr std::uint32_t kHfsr = 0xE000ED2C;
constexpr std::uint32_t kMmfar = 0xE000ED34;
constexpr std::uint32_t kBfar = 0xE000ED38;
constexpr std::uint32_t kFpccr = 0xE000EF34;
constexpr std::uint32_t kFpcar = 0xE000EF38;
constexpr std::uint32_t kFpdscr = 0xE000EF3C;
constexpr std::uint32_t kMpuCtrl = 0xE000ED94;
constexpr std::uint32_t kMpuRnr = 0xE000ED98;
constexpr std::uint32_t kMpuRbar = 0xE000ED9C;
constexpr std::uint32_t kMpuRasr = 0xE000EDA0;
constexpr std::uint32_t kDhcsr = 0xE000EDF0;
constexpr std::uint32_t kItmStim0 = 0xE0000000;
constexpr std::uint32_t kItmTer = 0xE0000E00;
constexpr std::uint32_t kItmTcr = 0xE0000E80;
constexpr std::uint32_t kDwtCtrl = 0xE0001000;
constexpr std::uint32_t kDwtCyccnt = 0xE0001004;
constexpr std::uint32_t kFpCtrl = 0xE0002000;

constexpr unsigned kMpuRegions = 8;
constexpr std::uint32_t kScrSleepOnExit = 1u << 1;
constexpr std::uint32_t kScrSevOnPend = 1u << 4;
constexpr std::uint32_t kAircrKey = 0x05FA;
constexpr std::uint32_t kAircrKeyRead = 0xFA05;
constexpr std::uint32_t kCcrReset = 1u << 9;         // STKALIGN
constexpr std::uint32_t kDwtCtrlReset = 0x40000000;  // NUMCOMP 4, every counter present

// The chip's implemented bits of an NVIC word (one bit per interrupt) and of a priority word
// (one byte per interrupt).
std::uint32_t irq_bits(unsigned word) {
    const unsigned first = 32 * word;
    if (first >= kIrqCount) {
        return 0;
    }
    const unsigned n = std::min(32u, kIrqCount - first);
    return n == 32 ? 0xFFFFFFFFu : (1u << n) - 1;
}

std::uint32_t irq_priority_bits(unsigned word) {
    std::uint32_t bits = 0;
    for (unsigned b = 0; b < 4; ++b) {
        if (4 * word + b < kIrqCount) {
            bits |= std::uint32_t{priority::kImplemented} << (8 * b);
        }
    }
    return bits;
}

// CoreSight identification: PID4-PID7, PID0-PID3, CID0-CID3 at 0xFD0-0xFFC of a component.
void add_ids(std::vector<Register>& m, const std::string& block, std::uint32_t base,
             std::array<std::uint8_t, 4> pid0_3, std::uint8_t cid1) {
    const std::array<std::uint32_t, 12> values = {
        0x04, 0, 0, 0, pid0_3[0], pid0_3[1], pid0_3[2], pid0_3[3], 0x0D, cid1, 0x05, 0xB1};
    const std::array<const char*, 12> names = {"PID4", "PID5", "PID6", "PID7", "PID0", "PID1",
                                               "PID2", "PID3", "CID0", "CID1", "CID2", "CID3"};
    for (unsigned i = 0; i < values.size(); ++i) {
        m.push_back({base + 0xFD0 + 4 * i,
                     block + "_" + names[i],
                     values[i],
                     0,
                     Access::kReadOnly,
                     {{names[i], 0, 8}}});
    }
}

// Adds registers to the map.
struct Adder {
    std::vector<Register>& m;
    void operator()(std::uint32_t address, std::string name, std::uint32_t reset,
                    std::uint32_t writable, Access access, std::vector<Field> fields) const {
        m.push_back({address, std::move(name), reset, writable, access, std::move(fields)});
    }
};
constexpr auto ro = Access::kReadOnly;
constexpr auto rw = Access::kReadWrite;
constexpr auto model = Access::kModel;

// The ITM, the DWT and the FPB.
void add_trace_blocks(std::vector<Register>& m) {
    const Adder add{m};
    // ITM: stimulus port 0 and the enables that gate it.
    // Written: the data; read: FIFOREADY (bit 0), always 1.
    add(kItmStim0, "ITM_STIM0", 1, 0xFFFFFFFF, model, {{"STIMULUS", 0, 32}});
    add(kItmTer, "ITM_TER", 0, 0xFFFFFFFF, rw, {{"STIMENA", 0, 32}});
    add(0xE0000E40, "ITM_TPR", 0, 0xF, rw, {{"PRIVMASK", 0, 4}});
    add(kItmTcr, "ITM_TCR", 0, 0x007F0F1F, rw,
        {{"ITMENA", 0, 1},
         {"TSENA", 1, 1},
         {"SYNCENA", 2, 1},
         {"TXENA", 3, 1},
         {"SWOENA", 4, 1},
         {"TSPRESCALE", 8, 2},
         {"GTSFREQ", 10, 2},
         {"TRACEBUSID", 16, 7},
         {"BUSY", 23, 1}});
    add(0xE0000FB0, "ITM_LAR", 0, 0, ro, {{"KEY", 0, 32}});  // writes accepted, nothing locks
    add(0xE0000FB4, "ITM_LSR", 0, 0, ro, {{"PRESENT", 0, 1}});
    add_ids(m, "ITM", 0xE0000000, {0x01, 0xB0, 0x3B, 0x00}, 0xE0);

    // DWT: the control register and the cycle counter.
    add(kDwtCtrl, "DWT_CTRL", kDwtCtrlReset, 0x1, model,
        {{"CYCCNTENA", 0, 1}, {"NOCYCCNT", 25, 1}, {"NUMCOMP", 28, 4}});
    add(kDwtCyccnt, "DWT_CYCCNT", 0, 0xFFFFFFFF, model, {{"CYCCNT", 0, 32}});
    add_ids(m, "DWT", 0xE0001000, {0x02, 0xB0, 0x3B, 0x00}, 0xE0);

    // FPB: six code and two literal comparators, never enabled here.
    add(kFpCtrl, "FP_CTRL", 0x260, 0, model,
        {{"ENABLE", 0, 1}, {"KEY", 1, 1}, {"NUM_CODE1", 4, 4}, {"NUM_LIT", 8, 4}});
    add_ids(m, "FPB", 0xE0002000, {0x03, 0xB0, 0x2B, 0x00}, 0xE0);
}

// The system control space up to the NVIC.
void add_control(std::vector<Register>& m) {
    const Adder add{m};
    // System control and ID registers.
    add(0xE000E004, "ICTR", (kIrqCount + 31) / 32 - 1, 0, ro, {{"INTLINESNUM", 0, 4}});
    add(0xE000E008, "ACTLR", 0, 0x307, rw,
        {{"DISMCYCINT", 0, 1},
         {"DISDEFWBUF", 1, 1},
         {"DISFOLD", 2, 1},
         {"DISFPCA", 8, 1},
         {"DISOOFP", 9, 1}});

    // SysTick: the SysTick model's.
    add(kSysTick + 0x0, "SYST_CSR", 0, 0x7, model,
        {{"ENABLE", 0, 1}, {"TICKINT", 1, 1}, {"CLKSOURCE", 2, 1}, {"COUNTFLAG", 16, 1}});
    add(kSysTick + 0x4, "SYST_RVR", 0, 0xFFFFFF, model, {{"RELOAD", 0, 24}});
    add(kSysTick + 0x8, "SYST_CVR", 0, 0xFFFFFF, model, {{"CURRENT", 0, 24}});
    add(kSysTick + 0xC, "SYST_CALIB", 0x40000000, 0, model,
        {{"TENMS", 0, 24}, {"SKEW", 30, 1}, {"NOREF", 31, 1}});

    // NVIC: one bit per interrupt of the chip; the words past them read as zero.
    for (unsigned w = 0; w < kNvicWords; ++w) {
        const std::string n = std::to_string(w);
        add(kIser + 4 * w, "NVIC_ISER" + n, 0, irq_bits(w), model, {{"SETENA", 0, 32}});
        add(kIcer + 4 * w, "NVIC_ICER" + n, 0, irq_bits(w), model, {{"CLRENA", 0, 32}});
        add(kIspr + 4 * w, "NVIC_ISPR" + n, 0, irq_bits(w), model, {{"SETPEND", 0, 32}});
        add(kIcpr + 4 * w, "NVIC_ICPR" + n, 0, irq_bits(w), model, {{"CLRPEND", 0, 32}});
        add(kIabr + 4 * w, "NVIC_IABR" + n, 0, 0, model, {{"ACTIVE", 0, 32}});
    }
    for (unsigned w = 0; w < kIprWords; ++w) {
        add(kIpr + 4 * w, "NVIC_IPR" + std::to_string(w), 0, irq_priority_bits(w), model,
            {{"PRI_N0", 0, 8}, {"PRI_N1", 8, 8}, {"PRI_N2", 16, 8}, {"PRI_N3", 24, 8}});
    }
}

// The system control block and the ID registers.
void add_control_block(std::vector<Register>& m) {
    const Adder add{m};
    // The system control block.
    add(SystemControl::kCpuid, "CPUID", SystemControl::kCpuidValue, 0, ro,
        {{"REVISION", 0, 4},
         {"PARTNO", 4, 12},
         {"ARCHITECTURE", 16, 4},
         {"VARIANT", 20, 4},
         {"IMPLEMENTER", 24, 8}});
    add(kIcsr, "ICSR", 0, 0x9E000000, model,
        {{"VECTACTIVE", 0, 9},
         {"RETTOBASE", 11, 1},
         {"VECTPENDING", 12, 9},
         {"ISRPENDING", 22, 1},
         {"PENDSTCLR", 25, 1},
         {"PENDSTSET", 26, 1},
         {"PENDSVCLR", 27, 1},
         {"PENDSVSET", 28, 1},
         {"NMIPENDSET", 31, 1}});
    add(kVtor, "VTOR", 0, 0x3FFFFC00, model, {{"TBLOFF", 10, 20}});
    add(kAircr, "AIRCR", kAircrKeyRead << 16, 0x0707, model,
        {{"VECTRESET", 0, 1},
         {"VECTCLRACTIVE", 1, 1},
         {"SYSRESETREQ", 2, 1},
         {"PRIGROUP", 8, 3},
         {"ENDIANNESS", 15, 1},
         {"VECTKEY", 16, 16}});
    add(kScr, "SCR", 0, 0x16, model,
        {{"SLEEPONEXIT", 1, 1}, {"SLEEPDEEP", 2, 1}, {"SEVONPEND", 4, 1}});
    add(kCcr, "CCR", kCcrReset, 0x31B, model,
        {{"NONBASETHRDENA", 0, 1},
         {"USERSETMPEND", 1, 1},
         {"UNALIGN_TRP", 3, 1},
         {"DIV_0_TRP", 4, 1},
         {"BFHFNMIGN", 8, 1},
         {"STKALIGN", 9, 1}});
    add(kShpr1, "SHPR1", 0, 0x00E0E0E0, model,
        {{"PRI_4", 0, 8}, {"PRI_5", 8, 8}, {"PRI_6", 16, 8}});
    add(kShpr1 + 4, "SHPR2", 0, 0xE0000000, model, {{"PRI_11", 24, 8}});
    add(kShpr1 + 8, "SHPR3", 0, 0xE0E000E0, model,
        {{"PRI_12", 0, 8}, {"PRI_14", 16, 8}, {"PRI_15", 24, 8}});
    add(kShcsr, "SHCSR", 0, 0x0007FD8B, model,
        {{"MEMFAULTACT", 0, 1},
         {"BUSFAULTACT", 1, 1},
         {"USGFAULTACT", 3, 1},
         {"SVCALLACT", 7, 1},
         {"MONITORACT", 8, 1},
         {"PENDSVACT", 10, 1},
         {"SYSTICKACT", 11, 1},
         {"USGFAULTPENDED", 12, 1},
         {"MEMFAULTPENDED", 13, 1},
         {"BUSFAULTPENDED", 14, 1},
         {"SVCALLPENDED", 15, 1},
         {"MEMFAULTENA", 16, 1},
         {"BUSFAULTENA", 17, 1},
         {"USGFAULTENA", 18, 1}});
}

// The fault status, ID and coprocessor access registers.
void add_faults_and_ids(std::vector<Register>& m) {
    const Adder add{m};
    add(0xE000ED28, "CFSR", 0, 0x030FBFBB, Access::kWriteOneClear,
        {{"IACCVIOL", 0, 1},
         {"DACCVIOL", 1, 1},
         {"MUNSTKERR", 3, 1},
         {"MSTKERR", 4, 1},
         {"MLSPERR", 5, 1},
         {"MMARVALID", 7, 1},
         {"IBUSERR", 8, 1},
         {"PRECISERR", 9, 1},
         {"IMPRECISERR", 10, 1},
         {"UNSTKERR", 11, 1},
         {"STKERR", 12, 1},
         {"LSPERR", 13, 1},
         {"BFARVALID", 15, 1},
         {"UNDEFINSTR", 16, 1},
         {"INVSTATE", 17, 1},
         {"INVPC", 18, 1},
         {"NOCP", 19, 1},
         {"UNALIGNED", 24, 1},
         {"DIVBYZERO", 25, 1}});
    add(0xE000ED2C, "HFSR", 0, 0xC0000002, Access::kWriteOneClear,
        {{"VECTTBL", 1, 1}, {"FORCED", 30, 1}, {"DEBUGEVT", 31, 1}});
    add(0xE000ED30, "DFSR", 0, 0x1F, Access::kWriteOneClear,
        {{"HALTED", 0, 1},
         {"BKPT", 1, 1},
         {"DWTTRAP", 2, 1},
         {"VCATCH", 3, 1},
         {"EXTERNAL", 4, 1}});
    add(0xE000ED34, "MMFAR", 0, 0xFFFFFFFF, rw, {{"ADDRESS", 0, 32}});
    add(0xE000ED38, "BFAR", 0, 0xFFFFFFFF, rw, {{"ADDRESS", 0, 32}});
    add(0xE000ED3C, "AFSR", 0, 0, ro, {{"AUXFAULT", 0, 32}});
    const std::array<std::pair<const char*, std::uint32_t>, 13> ids = {{
        {"ID_PFR0", 0x00000030},
        {"ID_PFR1", 0x00000200},
        {"ID_DFR0", 0x00100000},
        {"ID_AFR0", 0x00000000},
        {"ID_MMFR0", 0x00100030},
        {"ID_MMFR1", 0x00000000},
        {"ID_MMFR2", 0x01000000},
        {"ID_MMFR3", 0x00000000},
        {"ID_ISAR0", 0x01101110},
        {"ID_ISAR1", 0x02111000},
        {"ID_ISAR2", 0x21112231},
        {"ID_ISAR3", 0x01111110},
        {"ID_ISAR4", 0x01310132},
    }};
    for (unsigned i = 0; i < ids.size(); ++i) {
        add(0xE000ED40 + 4 * i, ids[i].first, ids[i].second, 0, ro, {{"VALUE", 0, 32}});
    }
    add(SystemControl::kCpacr, "CPACR", 0, 0x00F00000, rw, {{"CP10", 20, 2}, {"CP11", 22, 2}});
}

// The MPU, debug, STIR and the floating-point unit's control.
void add_mpu_debug_fpu(std::vector<Register>& m) {
    const Adder add{m};
    // The MPU: 8 regions, which may be programmed but not enabled.
    add(0xE000ED90, "MPU_TYPE", kMpuRegions << 8, 0, ro,
        {{"SEPARATE", 0, 1}, {"DREGION", 8, 8}, {"IREGION", 16, 8}});
    add(kMpuCtrl, "MPU_CTRL", 0, 0x7, model,
        {{"ENABLE", 0, 1}, {"HFNMIENA", 1, 1}, {"PRIVDEFENA", 2, 1}});
    add(kMpuRnr, "MPU_RNR", 0, 0xFF, model, {{"REGION", 0, 8}});
    for (unsigned a = 0; a < 4; ++a) {
        const std::string suffix = a == 0 ? "" : "_A" + std::to_string(a);
        add(kMpuRbar + 8 * a, "MPU_RBAR" + suffix, 0, 0xFFFFFFFF, model,
            {{"REGION", 0, 4}, {"VALID", 4, 1}, {"ADDR", 5, 27}});
        add(kMpuRasr + 8 * a, "MPU_RASR" + suffix, 0, 0x173FFF3F, model,
            {{"ENABLE", 0, 1},
             {"SIZE", 1, 5},
             {"SRD", 8, 8},
             {"B", 16, 1},
             {"C", 17, 1},
             {"S", 18, 1},
             {"TEX", 19, 3},
             {"AP", 24, 3},
             {"XN", 28, 1}});
    }

    // Debug: the firmware sees no halting debugger; DEMCR enables the trace blocks.
    add(kDhcsr, "DHCSR", 0, 0, model, {{"C_DEBUGEN", 0, 1}, {"DBGKEY", 16, 16}});
    add(SystemControl::kDemcr, "DEMCR", 0, 0x010F07F1, model,
        {{"VC_CORERESET", 0, 1},
         {"VC_MMERR", 4, 1},
         {"VC_NOCPERR", 5, 1},
         {"VC_CHKERR", 6, 1},
         {"VC_STATERR", 7, 1},
         {"VC_BUSERR", 8, 1},
         {"VC_INTERR", 9, 1},
         {"VC_HARDERR", 10, 1},
         {"MON_EN", 16, 1},
         {"MON_PEND", 17, 1},
         {"MON_STEP", 18, 1},
         {"MON_REQ", 19, 1},
         {"TRCENA", 24, 1}});
    add(kStir, "STIR", 0, 0x1FF, model, {{"INTID", 0, 9}});

    // The floating-point unit's control.
    add(kFpccr, "FPCCR", 0xC0000000, fpccr::kWritable, model,
        {{"LSPACT", 0, 1},
         {"USER", 1, 1},
         {"THREAD", 3, 1},
         {"HFRDY", 4, 1},
         {"MMRDY", 5, 1},
         {"BFRDY", 6, 1},
         {"MONRDY", 8, 1},
         {"LSPEN", 30, 1},
         {"ASPEN", 31, 1}});
    add(kFpcar, "FPCAR", 0, 0xFFFFFFF8, model, {{"ADDRESS", 3, 29}});
    add(kFpdscr, "FPDSCR", 0, 0x07C00000, rw,
        {{"RMODE", 22, 2}, {"FZ", 24, 1}, {"DN", 25, 1}, {"AHP", 26, 1}});
    add(0xE000EF40, "MVFR0", 0x10110021, 0, ro, {{"VALUE", 0, 32}});
    add(0xE000EF44, "MVFR1", 0x11000011, 0, ro, {{"VALUE", 0, 32}});
    add_ids(m, "SCS", 0xE000E000, {0x0C, 0xB0, 0x0B, 0x00}, 0xE0);
}

// The TPIU and the ROM table.
void add_tpiu_rom_table(std::vector<Register>& m) {
    const Adder add{m};
    // The TPIU: its formats and prescaler are kept (ITM output needs no trace port here).
    add(0xE0040000, "TPIU_SSPSR", 0xF, 0, ro, {{"SWIDTH", 0, 32}});
    add(0xE0040004, "TPIU_CSPSR", 0x1, 0xF, rw, {{"CWIDTH", 0, 32}});
    add(0xE0040010, "TPIU_ACPR", 0, 0x1FFF, rw, {{"PRESCALER", 0, 13}});
    add(0xE00400F0, "TPIU_SPPR", 0x1, 0x3, rw, {{"TXMODE", 0, 2}});
    add(0xE0040300, "TPIU_FFSR", 0x8, 0, ro, {{"FTNONSTOP", 3, 1}});
    add(0xE0040304, "TPIU_FFCR", 0x102, 0x102, rw, {{"ENFCONT", 1, 1}, {"TRIGIN", 8, 1}});
    add(0xE0040FC8, "TPIU_TYPE", 0xCA0, 0, ro, {{"FIFOSZ", 6, 3}, {"PTINVALID", 9, 1}});
    add_ids(m, "TPIU", 0xE0040000, {0xA1, 0xB9, 0x0B, 0x00}, 0x90);

    // The ROM table: the SCS, ITM, DWT, FPB and TPIU are present; no ETM.
    const std::array<std::pair<const char*, std::uint32_t>, 7> rom = {{
        {"ROM_SCS", 0xFFF0F003},
        {"ROM_DWT", 0xFFF02003},
        {"ROM_FPB", 0xFFF03003},
        {"ROM_ITM", 0xFFF01003},
        {"ROM_TPIU", 0xFFF41003},
        {"ROM_ETM", 0xFFF42002},
        {"ROM_END", 0x00000000},
    }};
    for (unsigned i = 0; i < rom.size(); ++i) {
        add(0xE00FF000 + 4 * i, rom[i].first, rom[i].second, 0, ro,
            {{"PRESENT", 0, 1}, {"FORMAT", 1, 1}, {"OFFSET", 12, 20}});
    }
    add(0xE00FFFCC, "ROM_MEMTYPE", 0x1, 0, ro, {{"SYSMEM", 0, 1}});
    add_ids(m, "ROM", 0xE00FF000, {0xC4, 0xB4, 0x0B, 0x00}, 0x10);
}

std::vector<Register> build_map() {
    std::vector<Register> m;
    add_trace_blocks(m);
    add_control(m);
    add_control_block(m);
    add_faults_and_ids(m);
    add_mpu_debug_fpu(m);
    add_tpiu_rom_table(m);
    std::sort(m.begin(), m.end(),
              [](const Register& a, const Register& b) { return a.address < b.address; });
    return m;
}

}  // namespace

const std::vector<Register>& SystemControl::register_map() {
    static const std::vector<Register> map = build_map();
    return map;
}

const Register* SystemControl::find(std::uint32_t address) {
    const auto& m = register_map();
    const auto it =
        std::lower_bound(m.begin(), m.end(), address,
                         [](const Register& r, std::uint32_t a) { return r.address < a; });
    return it != m.end() && it->address == address ? &*it : nullptr;
}

SystemControl::SystemControl(ExceptionModel& exceptions, const RegisterFile& regs,
                             std::function<std::uint64_t()> cycles)
    : exceptions_(exceptions), regs_(regs), cycles_(std::move(cycles)) {
    reset();
}

void SystemControl::reset() {
    const auto& m = register_map();
    words_.resize(m.size());
    for (std::size_t i = 0; i < m.size(); ++i) {
        words_[i] = m[i].reset;
    }
    cyccnt_base_ = 0;
    cyccnt_from_ = 0;
    cyccnt_counting_ = false;
    mpu_rbar_.assign(kMpuRegions, 0);
    mpu_rasr_.assign(kMpuRegions, 0);
}

std::size_t SystemControl::index_of(const Register& r) {
    return static_cast<std::size_t>(&r - register_map().data());
}

std::uint32_t SystemControl::word(std::uint32_t address) const {
    return words_[index_of(*find(address))];
}

void SystemControl::set_word(std::uint32_t address, std::uint32_t value) {
    words_[index_of(*find(address))] = value;
}

// ---- accesses ----------------------------------------------------------------------------------

std::optional<std::uint32_t> SystemControl::read(std::uint32_t address, unsigned size) {
    check_privilege(address);
    const auto w = read_word(address & ~3u, false);
    if (!w) {
        return std::nullopt;
    }
    return (*w >> ((address & 3u) * 8)) & access_mask(size);
}

std::optional<std::uint32_t> SystemControl::peek(std::uint32_t address, unsigned size) {
    const auto w = read_word(address & ~3u, true);
    if (!w) {
        return std::nullopt;
    }
    return (*w >> ((address & 3u) * 8)) & access_mask(size);
}

std::optional<std::uint32_t> SystemControl::read_word(std::uint32_t address, bool peek) {
    const Register* r = find(address);
    if (r == nullptr) {
        return std::nullopt;
    }
    switch (r->access) {
        case Access::kModel:
            return read_model(*r, peek);
        default:
            return words_[index_of(*r)];
    }
}

bool SystemControl::write(std::uint32_t address, unsigned size, std::uint32_t value) {
    check_privilege(address);
    return poke(address, size, value);
}

bool SystemControl::poke(std::uint32_t address, unsigned size, std::uint32_t value) {
    const Register* r = find(address & ~3u);
    if (r == nullptr) {
        return false;
    }
    const unsigned shift = (address & 3u) * 8;
    const std::uint32_t mask = access_mask(size) << shift;
    const std::uint32_t in = (value << shift) & mask;
    std::uint32_t& stored = words_[index_of(*r)];
    switch (r->access) {
        case Access::kReadWrite:
            stored = (stored & ~(mask & r->writable)) | (in & r->writable);
            break;
        case Access::kReadOnly:
            break;
        case Access::kWriteOneClear:
            stored &= ~(in & r->writable);
            break;
        case Access::kModel:
            write_model(*r, in, mask);
            break;
    }
    return true;
}

// Thread mode with CONTROL.nPRIV set reaches only the ITM's stimulus port and, where CCR allows
// it, STIR; anything else faults as on the chip.
void SystemControl::check_privilege(std::uint32_t address) const {
    const bool handler = (regs_.reg(kRegXpsr) & 0x1FFu) != 0;
    if (handler || (regs_.reg(kRegControl) & 1u) == 0) {
        return;
    }
    const std::uint32_t word_address = address & ~3u;
    if (word_address == kItmStim0 || (word_address == kStir && (word(kCcr) & (1u << 1)) != 0)) {
        return;
    }
    throw GuestFault("an unprivileged access to the system register " + hex32(address), address);
}

namespace {

std::string limit_text(const Register& r, const std::string& what) {
    return "the firmware wrote " + r.name + " (" + hex32(r.address) + "): " + what +
           ", which the board does not model";
}

}  // namespace

// ---- registers with behaviour ------------------------------------------------------------------

std::uint32_t SystemControl::read_model(const Register& r, bool peek) {
    const std::uint32_t a = r.address;
    const std::uint32_t stored = words_[index_of(r)];
    if (a >= kSysTick && a < kSysTick + 0x10) {
        if (systick_ == nullptr) {
            throw EmulatorLimit("a read of " + r.name + ": this core has no SysTick attached");
        }
        return systick_->read_register(a - kSysTick, peek).value_or(0);
    }
    if (a >= kIser && a < kIabr + 4 * kNvicWords) {
        return read_nvic(r);
    }
    if ((a >= kIpr && a < kIpr + 4 * kIprWords) || (a >= kShpr1 && a < kShpr1 + 12)) {
        return read_priorities(r);
    }
    switch (a) {
        case kIcsr:
            return icsr();
        case kVtor:
            return exceptions_.vtor();
        case kAircr:
            return (kAircrKeyRead << 16) | (exceptions_.prigroup() << 8);
        case kShcsr:
            return shcsr();
        case kFpccr:
            return exceptions_.fpccr();
        case kFpcar:
            return exceptions_.fpcar();
        case kDwtCyccnt:
            return cyccnt();
        case kMpuRbar:
        case kMpuRbar + 8:
        case kMpuRbar + 16:
        case kMpuRbar + 24: {
            const std::uint32_t region = word(kMpuRnr) & 7u;
            return mpu_rbar_[region] | region;
        }
        case kMpuRasr:
        case kMpuRasr + 8:
        case kMpuRasr + 16:
        case kMpuRasr + 24:
            return mpu_rasr_[word(kMpuRnr) & 7u];
        case kStir:
            return 0;  // write-only
        default:
            return stored;
    }
}

// One bit per interrupt: enabled (ISER, ICER), pending (ISPR, ICPR) or active (IABR).
std::uint32_t SystemControl::read_nvic(const Register& r) const {
    const std::uint32_t base = r.address - (r.address - kIser) % 0x80;
    const unsigned w = (r.address - base) / 4;
    std::uint32_t bits = 0;
    for (unsigned b = 0; b < 32; ++b) {
        const unsigned n = kExcIrq0 + 32 * w + b;
        if ((irq_bits(w) & (1u << b)) == 0) {
            continue;
        }
        bool on = exceptions_.is_active(n);
        if (base == kIser || base == kIcer) {
            on = exceptions_.is_enabled(n);
        } else if (base == kIspr || base == kIcpr) {
            on = exceptions_.is_pending(n);
        }
        bits |= on ? 1u << b : 0u;
    }
    return bits;
}

// The exception whose priority is byte 0 of an IPR or SHPR register.
unsigned SystemControl::first_priority(const Register& r) {
    return r.address < kShpr1 ? kExcIrq0 + (r.address - kIpr) : 4 + (r.address - kShpr1);
}

// The priority bytes the register implements.
std::uint32_t SystemControl::read_priorities(const Register& r) const {
    std::uint32_t v = 0;
    for (unsigned b = 0; b < 4; ++b) {
        if ((r.writable & (0xFFu << (8 * b))) != 0) {
            v |= static_cast<std::uint32_t>(exceptions_.priority(first_priority(r) + b)) << (8 * b);
        }
    }
    return v;
}

void SystemControl::write_model(const Register& r, std::uint32_t value, std::uint32_t mask) {
    const std::uint32_t a = r.address;
    if (a >= kSysTick && a < kSysTick + 0x10) {
        if (systick_ == nullptr) {
            throw EmulatorLimit("a write of " + r.name + ": this core has no SysTick attached");
        }
        // A byte or halfword keeps the rest of the register as it is.
        const std::uint32_t offset = a - kSysTick;
        const std::uint32_t old = mask == 0xFFFFFFFFu ? 0 : *systick_->read_register(offset, true);
        systick_->write_register(offset, (old & ~mask) | value);
    } else if (a >= kIser && a < kIabr + 4 * kNvicWords) {
        write_nvic(r, value & r.writable);
    } else if ((a >= kIpr && a < kIpr + 4 * kIprWords) || (a >= kShpr1 && a < kShpr1 + 12)) {
        write_priorities(r, value, mask);
    } else if (!write_control(r, value, mask) && !write_debug(r, value, mask)) {
        write_mpu(r, value, mask);
    }
}

void SystemControl::write_nvic(const Register& r, std::uint32_t bits) {
    const std::uint32_t base = r.address - (r.address - kIser) % 0x80;
    const unsigned w = (r.address - base) / 4;
    for (unsigned b = 0; b < 32; ++b) {
        if ((bits & (1u << b)) == 0) {
            continue;
        }
        const unsigned n = kExcIrq0 + 32 * w + b;
        if (base == kIser) {
            exceptions_.set_enabled(n, true);
        } else if (base == kIcer) {
            exceptions_.set_enabled(n, false);
        } else if (base == kIspr) {
            exceptions_.set_pending(n);
        } else if (base == kIcpr) {
            exceptions_.clear_pending(n);
        }
    }
}

void SystemControl::write_priorities(const Register& r, std::uint32_t value, std::uint32_t mask) {
    for (unsigned b = 0; b < 4; ++b) {
        const std::uint32_t byte = 0xFFu << (8 * b);
        if ((mask & byte) != 0 && (r.writable & byte) != 0) {
            exceptions_.set_priority(first_priority(r) + b,
                                     static_cast<std::uint8_t>(value >> (8 * b)));
        }
    }
}

// The system control block's registers with behaviour; false for any other.
bool SystemControl::write_control(const Register& r, std::uint32_t value, std::uint32_t mask) {
    std::uint32_t& stored = words_[index_of(r)];
    const std::uint32_t next = (stored & ~(mask & r.writable)) | (value & r.writable);
    switch (r.address) {
        case kIcsr:
            write_icsr(value);
            return true;
        case kVtor:
            exceptions_.set_vtor((exceptions_.vtor() & ~(mask & r.writable)) |
                                 (value & r.writable));
            return true;
        case kAircr:
            if ((mask & 0xFFFF0000u) != 0xFFFF0000u || (value >> 16) != kAircrKey) {
                return true;  // without the key a write changes nothing
            }
            if ((value & 0x4u) != 0 && (value & 0x3u) == 0 && reset_request_) {
                reset_request_();
                return true;
            }
            if ((value & 0x7u) != 0) {
                throw EmulatorLimit(limit_text(
                    r, (value & 4u) != 0 ? "SYSRESETREQ (a system reset)"
                                         : "VECTRESET or VECTCLRACTIVE (a local reset)"));
            }
            exceptions_.set_prigroup((value >> 8) & 7u);
            return true;
        case kScr:
            stored = next;
            exceptions_.set_sev_on_pend((next & kScrSevOnPend) != 0);
            return true;
        case kCcr:
            check_ccr(r, next);
            stored = next;
            return true;
        case kShcsr:
            write_shcsr((shcsr() & ~(mask & r.writable)) | (value & r.writable));
            return true;
        case kFpccr:
            exceptions_.set_fpccr((exceptions_.fpccr() & ~(mask & r.writable)) |
                                  (value & r.writable));
            return true;
        case kFpcar:
            exceptions_.set_fpcar((exceptions_.fpcar() & ~(mask & r.writable)) |
                                  (value & r.writable));
            return true;
        default:
            return false;
    }
}

void SystemControl::write_icsr(std::uint32_t value) {
    if ((value & (1u << 31)) != 0) {
        exceptions_.set_pending(kExcNmi);
    }
    if ((value & (1u << 28)) != 0) {
        exceptions_.set_pending(kExcPendSv);
    }
    if ((value & (1u << 27)) != 0) {
        exceptions_.clear_pending(kExcPendSv);
    }
    if ((value & (1u << 26)) != 0) {
        exceptions_.set_pending(kExcSysTick);
    }
    if ((value & (1u << 25)) != 0) {
        exceptions_.clear_pending(kExcSysTick);
    }
}

void SystemControl::check_ccr(const Register& r, std::uint32_t next) {
    if ((next & kCcrReset) == 0) {
        throw EmulatorLimit(
            limit_text(r, "STKALIGN cleared (4-byte stack alignment on exception entry)"));
    }
    if ((next & 1u) != 0) {
        throw EmulatorLimit(limit_text(r, "NONBASETHRDENA (thread mode with exceptions active)"));
    }
}

// The debug and trace registers with behaviour, and STIR; false for any other.
bool SystemControl::write_debug(const Register& r, std::uint32_t value, std::uint32_t mask) {
    std::uint32_t& stored = words_[index_of(r)];
    const std::uint32_t next = (stored & ~(mask & r.writable)) | (value & r.writable);
    switch (r.address) {
        case kItmStim0:
            write_itm(value, mask);
            return true;
        case kDwtCtrl:
        case kDemcr:
            if (r.address == kDwtCtrl && (value & mask & 0x007FFFFEu) != 0) {
                throw EmulatorLimit(
                    limit_text(r,
                               "an event counter, sampling or trace bit (only the cycle counter is "
                               "modelled)"));
            }
            if (r.address == kDemcr && (next & 0x000F0000u) != 0) {
                throw EmulatorLimit(
                    limit_text(r, "the debug monitor (MON_EN, MON_PEND, MON_STEP, MON_REQ)"));
            }
            {
                const std::uint32_t now = cyccnt();
                stored = next;
                cyccnt_base_ = now;
                cyccnt_from_ = cycles_();
                cyccnt_counting_ = (word(kDemcr) & kTrcEna) != 0 && (word(kDwtCtrl) & 1u) != 0;
            }
            return true;
        case kDwtCyccnt:
            cyccnt_base_ = (cyccnt() & ~mask) | value;
            cyccnt_from_ = cycles_();
            return true;
        case kFpCtrl:
            if ((value & 3u) == 3u) {
                throw EmulatorLimit(limit_text(r, "ENABLE (the flash patch and breakpoint unit)"));
            }
            return true;
        case kDhcsr:
            throw EmulatorLimit(limit_text(r, "halting debug"));
        case kStir:
            if ((mask & 0x1FFu) == 0x1FFu && (value & 0x1FFu) < kIrqCount) {
                exceptions_.set_pending(kExcIrq0 + (value & 0x1FFu));
            }
            return true;
        default:
            return false;
    }
}

// A byte, halfword or word written to stimulus port 0 sends its bytes, lowest first.
void SystemControl::write_itm(std::uint32_t value, std::uint32_t mask) {
    const bool on =
        (word(kDemcr) & kTrcEna) != 0 && (word(kItmTcr) & 1u) != 0 && (word(kItmTer) & 1u) != 0;
    if (!on || !itm_out_) {
        return;
    }
    for (unsigned i = 0; i < 32; i += 8) {
        if (((mask >> i) & 0xFFu) != 0) {
            itm_out_(static_cast<std::uint8_t>(value >> i));
        }
    }
}

// The MPU's registers and the plain ones.
void SystemControl::write_mpu(const Register& r, std::uint32_t value, std::uint32_t mask) {
    std::uint32_t& stored = words_[index_of(r)];
    auto merged = [&](std::uint32_t old) {
        return (old & ~(mask & r.writable)) | (value & r.writable);
    };
    std::uint32_t& rnr = words_[index_of(*find(kMpuRnr))];
    const bool rbar =
        r.address >= kMpuRbar && r.address < kMpuRbar + 32 && (r.address - kMpuRbar) % 8 == 0;
    const bool rasr =
        r.address >= kMpuRasr && r.address < kMpuRasr + 32 && (r.address - kMpuRasr) % 8 == 0;
    if (r.address == kMpuCtrl && (merged(stored) & 1u) != 0) {
        throw EmulatorLimit(limit_text(r, "ENABLE (memory protection)"));
    }
    if (r.address == kMpuRnr && merged(stored) >= kMpuRegions) {
        throw EmulatorLimit(limit_text(r, "a region number above 7"));
    }
    if (rbar) {
        const std::uint32_t next = merged(mpu_rbar_[rnr & 7u] | (rnr & 7u));
        if ((next & (1u << 4)) != 0) {  // VALID: REGION selects the region
            if ((next & 0xFu) >= kMpuRegions) {
                throw EmulatorLimit(limit_text(r, "a region number above 7"));
            }
            rnr = next & 0xFu;
        }
        mpu_rbar_[rnr & 7u] = next & ~0x1Fu;
    } else if (rasr) {
        mpu_rasr_[rnr & 7u] = merged(mpu_rasr_[rnr & 7u]);
    } else {
        stored = merged(stored);
    }
}

std::uint32_t SystemControl::icsr() const {
    const std::uint32_t active = regs_.reg(kRegXpsr) & 0x1FFu;
    std::uint32_t v = active;
    if (active != 0 && exceptions_.active().size() == 1) {
        v |= 1u << 11;  // RETTOBASE
    }
    if (const auto pending = exceptions_.highest_pending()) {
        v |= *pending << 12;
    }
    for (unsigned n = kExcIrq0; n < kExcCount; ++n) {
        if (exceptions_.is_pending(n)) {
            v |= 1u << 22;  // ISRPENDING
            break;
        }
    }
    v |= exceptions_.is_pending(kExcSysTick) ? 1u << 26 : 0u;
    v |= exceptions_.is_pending(kExcPendSv) ? 1u << 28 : 0u;
    v |= exceptions_.is_pending(kExcNmi) ? 1u << 31 : 0u;
    return v;
}

namespace {

// SHCSR's active and pending bits and the exception each stands for.
constexpr std::array<std::pair<unsigned, unsigned>, 11> kShcsrState = {{
    {0, kExcMemManage},
    {1, kExcBusFault},
    {3, kExcUsageFault},
    {7, kExcSvc},
    {8, kExcDebugMonitor},
    {10, kExcPendSv},
    {11, kExcSysTick},
    {12, kExcUsageFault},
    {13, kExcMemManage},
    {14, kExcBusFault},
    {15, kExcSvc},
}};
constexpr std::uint32_t kShcsrEnables = 0x00070000;

}  // namespace

std::uint32_t SystemControl::shcsr() const {
    std::uint32_t v = word(kShcsr) & kShcsrEnables;
    for (const auto& [bit, n] : kShcsrState) {
        const bool on = bit < 12 ? exceptions_.is_active(n) : exceptions_.is_pending(n);
        v |= on ? 1u << bit : 0u;
    }
    return v;
}

// The enables are stored; a pending bit written pends or clears its exception; the active bits
// stay the exception model's.
void SystemControl::write_shcsr(std::uint32_t value) {
    const Register& r = *find(kShcsr);
    const std::uint32_t changed = value ^ shcsr();
    if ((changed & 0x0FFFu) != 0) {
        throw EmulatorLimit(limit_text(r, "a change of an exception's active state"));
    }
    for (const auto& [bit, n] : kShcsrState) {
        if (bit >= 12 && (changed & (1u << bit)) != 0) {
            if ((value & (1u << bit)) != 0) {
                exceptions_.set_pending(n);
            } else {
                exceptions_.clear_pending(n);
            }
        }
    }
    set_word(kShcsr, value & kShcsrEnables);
}

bool SystemControl::sleep_on_exit() const {
    return (word(kScr) & kScrSleepOnExit) != 0;
}

bool SystemControl::fault_enabled(unsigned number) const {
    const unsigned bit = number == kExcMemManage    ? 16
                         : number == kExcBusFault   ? 17
                         : number == kExcUsageFault ? 18
                                                    : 0;
    return bit != 0 && (word(kShcsr) & (1u << bit)) != 0;
}

void SystemControl::record_fault(std::uint32_t cfsr, std::optional<std::uint32_t> address) {
    if ((cfsr & fault::kBfarValid) != 0 && address) {
        set_word(kBfar, *address);
    } else {
        cfsr &= ~fault::kBfarValid;
    }
    if ((cfsr & fault::kMmarValid) != 0 && address) {
        set_word(kMmfar, *address);
    } else {
        cfsr &= ~fault::kMmarValid;
    }
    set_word(kCfsr, word(kCfsr) | cfsr);
}

void SystemControl::record_hard_fault(std::uint32_t hfsr) {
    set_word(kHfsr, word(kHfsr) | hfsr);
}

CoreSettings SystemControl::core_settings() const {
    CoreSettings s;
    s.fp_access = (word(kCpacr) >> 20) & 3u;
    s.unaligned_trap = (word(kCcr) & (1u << 3)) != 0;
    s.div0_trap = (word(kCcr) & (1u << 4)) != 0;
    s.fp_auto_state = (exceptions_.fpccr() & fpccr::kAspen) != 0;
    s.fp_default_status = word(kFpdscr);
    s.fp_lazy = (exceptions_.fpccr() & fpccr::kLspact) != 0;
    return s;
}

std::uint32_t SystemControl::cyccnt() const {
    if (!cyccnt_counting_) {
        return cyccnt_base_;
    }
    return cyccnt_base_ + static_cast<std::uint32_t>(cycles_() - cyccnt_from_);
}

}  // namespace nimbo
