#include "sim/periph/sysctl.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "sim/chip/rom_map.h"
#include "sim/core/errors.h"
#include "sim/core/hex.h"

namespace nimbo {
namespace {

[[noreturn]] void unsupported(std::uint32_t word, const std::string& why) {
    throw EmulatorLimit("clock word " + hex32(word, HexCase::kUpper) +
                        " is not modelled by the emulated board: " + why);
}

// Fields of the ROM_SysCtlClockSet word, named after the RCC and RCC2 fields they go to.
constexpr std::uint32_t kUseRcc2 = 1u << 31;     // RCC2.USERCC2
constexpr std::uint32_t kDiv400 = 1u << 30;      // RCC2.DIV400
constexpr unsigned kSysdivPos = 23;              // RCC.SYSDIV 26:23, RCC2.SYSDIV2 28:23
constexpr std::uint32_t kUseSysdiv = 1u << 22;   // RCC.USESYSDIV, RCC2.SYSDIV2LSB with DIV400
constexpr std::uint32_t kPwrdn = 1u << 13;       // RCC.PWRDN: PLL powered down
constexpr std::uint32_t kBypassHigh = 1u << 12;  // set together with BYPASS to run from the osc
constexpr std::uint32_t kBypass = 1u << 11;      // RCC.BYPASS: system clock not from the PLL
constexpr unsigned kXtalPos = 6;                 // RCC.XTAL 10:6
constexpr unsigned kOscsrcPos = 4;               // RCC.OSCSRC 5:4
constexpr std::uint32_t kMoscDis = 1u << 0;      // RCC.MOSCDIS

// 0x7F << 22 covers bits 28:22, the widest divider field plus bit 22. Bits 29, 21:14 and 3:1 stay
// outside the mask and make a word fail.
constexpr std::uint32_t kKnownBits = kUseRcc2 | kDiv400 | (0x7Fu << 22) | kPwrdn | kBypassHigh |
                                     kBypass | (0x1Fu << kXtalPos) | (0x3u << kOscsrcPos) |
                                     kMoscDis;

constexpr std::uint32_t kPllHz = 400'000'000;
constexpr std::uint32_t kMaxSystemHz = 80'000'000;

// Crystal frequency of each XTAL code (datasheet RCC.XTAL); 0 for a reserved code.
std::uint32_t xtal_hz(std::uint32_t code) {
    static constexpr std::uint32_t kTable[] = {
        4'000'000,  4'096'000,  4'915'200,  5'000'000,  5'120'000,  6'000'000,  6'144'000,
        7'372'800,  8'000'000,  8'192'000,  10'000'000, 12'000'000, 12'288'000, 13'560'000,
        14'318'180, 16'000'000, 16'384'000, 18'000'000, 20'000'000, 24'000'000, 25'000'000,
    };
    constexpr std::uint32_t kFirst = 0x06;
    if (code < kFirst || code - kFirst >= std::size(kTable)) {
        return 0;
    }
    // The table starts at code 6 (4 MHz), so code 0x15 = 21 reads entry 15, which is 16 MHz; the
    // last valid code is 0x1A, 25 MHz.
    return kTable[code - kFirst];
}

}  // namespace

const char* peripheral_name(Peripheral p) {
    switch (p) {
        case Peripheral::kGpioA:
            return "GPIO port A";
        case Peripheral::kGpioB:
            return "GPIO port B";
        case Peripheral::kGpioC:
            return "GPIO port C";
        case Peripheral::kGpioD:
            return "GPIO port D";
        case Peripheral::kGpioE:
            return "GPIO port E";
        case Peripheral::kGpioF:
            return "GPIO port F";
        case Peripheral::kUart0:
            return "UART0";
        case Peripheral::kSsi2:
            return "SSI2";
        case Peripheral::kCan0:
            return "CAN0";
        case Peripheral::kUart1:
            return "UART1";
        case Peripheral::kUart2:
            return "UART2";
        case Peripheral::kUart3:
            return "UART3";
        case Peripheral::kUart4:
            return "UART4";
        case Peripheral::kUart5:
            return "UART5";
        case Peripheral::kUart6:
            return "UART6";
        case Peripheral::kUart7:
            return "UART7";
        case Peripheral::kSsi0:
            return "SSI0";
        case Peripheral::kSsi1:
            return "SSI1";
        case Peripheral::kSsi3:
            return "SSI3";
        case Peripheral::kCan1:
            return "CAN1";
    }
    return "?";
}

Peripheral uart_peripheral(unsigned n) {
    return n == 0 ? Peripheral::kUart0
                  : static_cast<Peripheral>(static_cast<unsigned>(Peripheral::kUart1) + n - 1);
}

Peripheral ssi_peripheral(unsigned n) {
    switch (n) {
        case 0:
            return Peripheral::kSsi0;
        case 1:
            return Peripheral::kSsi1;
        case 2:
            return Peripheral::kSsi2;
        default:
            return Peripheral::kSsi3;
    }
}

Peripheral peripheral_from_id(std::uint32_t id) {
    switch (id) {
        case chip::kPeriphGpioA:
            return Peripheral::kGpioA;
        case chip::kPeriphGpioB:
            return Peripheral::kGpioB;
        case chip::kPeriphGpioC:
            return Peripheral::kGpioC;
        case chip::kPeriphGpioD:
            return Peripheral::kGpioD;
        case chip::kPeriphGpioE:
            return Peripheral::kGpioE;
        case chip::kPeriphGpioF:
            return Peripheral::kGpioF;
        case chip::kPeriphCan0:
            return Peripheral::kCan0;
        case chip::kPeriphCan1:
            return Peripheral::kCan1;
        default:
            break;
    }
    if (id >= chip::kPeriphUart0 && id < chip::kPeriphUart0 + 8) {
        return uart_peripheral(id - chip::kPeriphUart0);
    }
    if (id >= chip::kPeriphSsi0 && id < chip::kPeriphSsi0 + 4) {
        return ssi_peripheral(id - chip::kPeriphSsi0);
    }
    throw EmulatorLimit("peripheral " + hex32(id, HexCase::kUpper) +
                        " is not modelled by the emulated board (it has GPIO ports A-F, UART0-7, "
                        "SSI0-3, CAN0 and CAN1)");
}

namespace {

// The fields that go together: RCC2's only with USERCC2, bit 12 only with BYPASS.
void check_fields(std::uint32_t word) {
    if ((word & ~kKnownBits) != 0) {
        unsupported(word, "bits " + hex32(word & ~kKnownBits, HexCase::kUpper) +
                              " belong to no clock field");
    }
    const bool rcc2 = (word & kUseRcc2) != 0;
    if (!rcc2 && (word & kDiv400) != 0) {
        unsupported(word, "DIV400 is a field of RCC2, but USERCC2 is clear");
    }
    if (!rcc2 && ((word >> kSysdivPos) & ~0xFu) != 0) {
        unsupported(word, "SYSDIV has 4 bits without USERCC2");
    }
    if ((word & kBypassHigh) != 0 && (word & kBypass) == 0) {
        unsupported(word, "bit 12 is set without BYPASS");
    }
}

// The frequency of the oscillator that OSCSRC selects.
std::uint32_t oscillator_hz(std::uint32_t word, std::uint32_t crystal_hz) {
    const std::uint32_t xtal_code = (word >> kXtalPos) & 0x1Fu;
    switch ((word >> kOscsrcPos) & 0x3u) {
        case 0: {  // main oscillator
            if ((word & kMoscDis) != 0) {
                unsupported(word, "the main oscillator is selected but disabled (MOSCDIS)");
            }
            const std::uint32_t named = xtal_hz(xtal_code);
            if (named == 0) {
                unsupported(word, "XTAL value " + std::to_string(xtal_code) + " is reserved");
            }
            if (named != crystal_hz) {
                unsupported(word, "XTAL names a " + std::to_string(named) +
                                      " Hz crystal, the board's crystal is " +
                                      std::to_string(crystal_hz) + " Hz");
            }
            return crystal_hz;
        }
        case 1:
            return SysCtl::kPioscHz;
        case 2:
            return SysCtl::kPioscHz / 4;
        default:
            unsupported(word, "the low-frequency internal oscillator is not modelled");
    }
}

// The PLL: 400 MHz from a 5-25 MHz crystal or from PIOSC (with XTAL set to 16 MHz), divided by
// SYSDIV (always used with the PLL); DIV400 adds SYSDIV2LSB below it.
std::uint32_t pll_clock_hz(std::uint32_t word, std::uint32_t crystal_hz, std::uint32_t sysdiv) {
    const std::uint32_t oscsrc = (word >> kOscsrcPos) & 0x3u;
    if ((word & kPwrdn) != 0) {
        unsupported(word, "the PLL is selected but powered down (PWRDN)");
    }
    if (oscsrc == 2) {
        unsupported(word, "PIOSC / 4 cannot drive the PLL");
    }
    if (oscsrc == 0 && crystal_hz < 5'000'000) {
        unsupported(word, "the PLL needs a crystal of 5 MHz or more");
    }
    if (oscsrc == 1 && ((word >> kXtalPos) & 0x1Fu) != 0x15) {
        unsupported(word, "with PIOSC as the PLL input XTAL must name 16 MHz");
    }
    std::uint32_t hz = 0;
    if ((word & kDiv400) != 0) {
        const std::uint32_t divisor = ((sysdiv << 1) | ((word & kUseSysdiv) != 0 ? 1u : 0u)) + 1;
        hz = kPllHz / divisor;
    } else {
        hz = (kPllHz / 2) / (sysdiv + 1);
    }
    if (hz > kMaxSystemHz) {
        unsupported(word,
                    "it gives " + std::to_string(hz) + " Hz, above the chip's 80 MHz maximum");
    }
    return hz;
}

}  // namespace

std::uint32_t decode_clock_word(std::uint32_t word, std::uint32_t crystal_hz) {
    check_fields(word);
    const std::uint32_t sysdiv = (word >> kSysdivPos) & ((word & kUseRcc2) != 0 ? 0x3Fu : 0xFu);
    const std::uint32_t source_hz = oscillator_hz(word, crystal_hz);
    if ((word & kBypass) == 0) {
        return pll_clock_hz(word, crystal_hz, sysdiv);
    }
    if ((word & kDiv400) != 0) {
        unsupported(word, "DIV400 without the PLL");
    }
    const std::uint32_t divisor = (word & kUseSysdiv) != 0 ? sysdiv + 1 : 1;
    return source_hz / divisor;
}

namespace {

namespace reg {
constexpr auto& kTable = chip::kSysCtlRegisters;
constexpr std::uint32_t kRis = chip::offset_of(kTable, "RIS");
constexpr std::uint32_t kImc = chip::offset_of(kTable, "IMC");
constexpr std::uint32_t kMisc = chip::offset_of(kTable, "MISC");
constexpr std::uint32_t kRcc = chip::offset_of(kTable, "RCC");
constexpr std::uint32_t kRcc2 = chip::offset_of(kTable, "RCC2");
constexpr std::uint32_t kPllstat = chip::offset_of(kTable, "PLLSTAT");
constexpr std::uint32_t kRcgc0 = chip::offset_of(kTable, "RCGC0");
constexpr std::uint32_t kRcgc2 = chip::offset_of(kTable, "RCGC2");
constexpr std::uint32_t kPllLock =
    chip::field_named(chip::register_named(kTable, "RIS"), "PLLL").mask();
constexpr std::uint32_t kAdcSpeed = 0xF00;  // RCGC0's ADC speed fields, kept as written
}  // namespace reg

constexpr SimTime kWaitForeverTime = std::numeric_limits<SimTime>::max();
constexpr std::uint32_t kXtalBits = 0x1Fu << kXtalPos;
constexpr std::uint32_t kOscsrcBits = 0x3u << kOscsrcPos;
constexpr std::uint32_t kSysdiv2Bits = 0x3Fu << kSysdivPos;
constexpr std::uint32_t kRccClockBits =
    (0xFu << kSysdivPos) | kUseSysdiv | kPwrdn | kBypass | kXtalBits | kOscsrcBits | kMoscDis;

std::size_t kind_index(std::string_view name) {
    for (std::size_t i = 0; i < chip::kGateKinds.size(); ++i) {
        if (chip::kGateKinds[i].name == name) {
            return i;
        }
    }
    return 0;
}

// The gate of a modelled peripheral: its kind (index in chip::kGateKinds) and instance.
std::pair<std::size_t, unsigned> gate_of(Peripheral p) {
    switch (p) {
        case Peripheral::kUart0:
            return {kind_index("UART"), 0};
        case Peripheral::kSsi2:
            return {kind_index("SSI"), 2};
        case Peripheral::kCan0:
            return {kind_index("CAN"), 0};
        case Peripheral::kUart1:
        case Peripheral::kUart2:
        case Peripheral::kUart3:
        case Peripheral::kUart4:
        case Peripheral::kUart5:
        case Peripheral::kUart6:
        case Peripheral::kUart7:
            return {kind_index("UART"),
                    static_cast<unsigned>(p) - static_cast<unsigned>(Peripheral::kUart1) + 1};
        case Peripheral::kSsi0:
            return {kind_index("SSI"), 0};
        case Peripheral::kSsi1:
            return {kind_index("SSI"), 1};
        case Peripheral::kSsi3:
            return {kind_index("SSI"), 3};
        case Peripheral::kCan1:
            return {kind_index("CAN"), 1};
        default:  // the GPIO ports, in port order
            return {kind_index("GPIO"),
                    static_cast<unsigned>(p) - static_cast<unsigned>(Peripheral::kGpioA)};
    }
}

std::uint32_t rcgc_offset(std::size_t kind) {
    return chip::kRcgcBase + chip::kGateKinds[kind].offset;
}

// The XTAL code of a crystal frequency, 0 when it has none.
std::uint32_t xtal_code(std::uint32_t hz) {
    for (std::uint32_t code = 0; code <= 0x1F; ++code) {
        if (xtal_hz(code) == hz) {
            return code;
        }
    }
    return 0;
}

// The ROM_SysCtlClockSet word that RCC and RCC2 amount to. While the PLL is bypassed, XTAL and
// DIV400 play no part: the word names the board's crystal and no DIV400.
std::uint32_t word_of(std::uint32_t rcc, std::uint32_t rcc2, std::uint32_t crystal_hz) {
    std::uint32_t word = 0;
    bool bypass = false;
    if ((rcc2 & kUseRcc2) != 0) {
        bypass = (rcc2 & kBypass) != 0;
        const std::uint32_t osc2 = (rcc2 >> 4) & 0x7u;
        if (osc2 > 3) {
            throw EmulatorLimit("RCC2 " + hex32(rcc2, HexCase::kUpper) + " selects OSCSRC2 " +
                                std::to_string(osc2) +
                                " (the 32.768 kHz oscillator), which is not modelled");
        }
        word = kUseRcc2 | (rcc2 & (kSysdiv2Bits | kPwrdn | kBypass)) | (osc2 << kOscsrcPos) |
               (rcc & (kXtalBits | kMoscDis));
        word |= !bypass && (rcc2 & kDiv400) != 0 ? kDiv400 | (rcc2 & kUseSysdiv) : rcc & kUseSysdiv;
    } else {
        bypass = (rcc & kBypass) != 0;
        word = rcc & kRccClockBits;
    }
    if (bypass) {
        word |= kBypassHigh;
        if ((word & kOscsrcBits) == 0 && xtal_code(crystal_hz) != 0) {
            word = (word & ~kXtalBits) | (xtal_code(crystal_hz) << kXtalPos);
        }
    }
    return word;
}

bool pll_powered(std::uint32_t rcc, std::uint32_t rcc2) {
    return (((rcc2 & kUseRcc2) != 0 ? rcc2 : rcc) & kPwrdn) == 0;
}

// What the PLL locks to: the crystal's code and the source.
std::uint32_t pll_input(std::uint32_t rcc, std::uint32_t rcc2) {
    const std::uint32_t source = (rcc2 & kUseRcc2) != 0 ? (rcc2 & 0x70u) : (rcc & kOscsrcBits);
    return (rcc & kXtalBits) | source;
}

}  // namespace

SysCtl::SysCtl(std::uint32_t crystal_hz, EventQueue* queue)
    : crystal_hz_(crystal_hz),
      queue_(queue),
      regs_("system control", chip::kSysCtlBase, chip::kSysCtlPageSize, chip::kSysCtlRegisters) {
    if (queue_ != nullptr) {
        ready_timer_.emplace(*queue_, [] {});  // only wakes the run at the ready time
    }
    install_hooks();
}

void SysCtl::reset() {
    regs_.reset();
    gated_at_ = {};
    if (ready_timer_) {
        ready_timer_->cancel();
    }
    const std::uint32_t old_hz = clock_hz_;
    clock_hz_ = kPioscHz;
    if (old_hz != clock_hz_) {
        clock_listeners_.notify(ClockChange{old_hz, clock_hz_});
    }
}

void SysCtl::install_hooks() {
    regs_.on_write(reg::kRcc, [this](std::uint32_t old, std::uint32_t) {
        follow_clock_registers(old, regs_.value(reg::kRcc2));
    });
    regs_.on_write(reg::kRcc2, [this](std::uint32_t old, std::uint32_t) {
        follow_clock_registers(regs_.value(reg::kRcc), old);
    });
    regs_.on_read(reg::kMisc, [this] { return regs_.value(reg::kRis) & regs_.value(reg::kImc); });
    regs_.on_write(reg::kMisc, [this](std::uint32_t, std::uint32_t written) {
        regs_.set(reg::kRis, regs_.value(reg::kRis) & ~written);
    });
    for (const chip::GateKind& kind : chip::kGateKinds) {
        regs_.on_write(
            chip::kRcgcBase + kind.offset,
            [this, &kind](std::uint32_t old, std::uint32_t) { gate_written(kind, old); });
        regs_.on_read(chip::kPrBase + kind.offset, [this, &kind] { return ready_flags(kind); });
        regs_.on_read_effect(chip::kPrBase + kind.offset, [this, &kind] { wake_when_ready(kind); });
        regs_.on_write(
            chip::kSrBase + kind.offset,
            [this, &kind](std::uint32_t old, std::uint32_t) { reset_written(kind, old); });
    }
    // The legacy gates are views of the per-kind ones.
    for (std::uint32_t legacy = reg::kRcgc0; legacy <= reg::kRcgc2; legacy += 4) {
        regs_.on_read(legacy, [this, legacy] { return legacy_gates(legacy); });
        regs_.on_write(legacy,
                       [this, legacy](std::uint32_t, std::uint32_t) { legacy_written(legacy); });
    }
}

void SysCtl::reset_written(const chip::GateKind& kind, std::uint32_t old) {
    const std::uint32_t now_reset = regs_.value(chip::kSrBase + kind.offset) & ~old;
    for (unsigned i = 0; i < 32; ++i) {
        if (((now_reset >> i) & 1u) != 0 && reset_handler_) {
            reset_handler_(kind.name, i);
        }
    }
}

std::uint32_t SysCtl::legacy_gates(std::uint32_t legacy) const {
    std::uint32_t v = legacy == reg::kRcgc0 ? regs_.value(legacy) & reg::kAdcSpeed : 0;
    for (const chip::LegacyGate& g : chip::kLegacyGates) {
        if (g.legacy == legacy &&
            ((regs_.value(chip::kRcgcBase + g.kind) >> g.instance) & 1u) != 0) {
            v |= 1u << g.bit;
        }
    }
    return v;
}

void SysCtl::legacy_written(std::uint32_t legacy) {
    const std::uint32_t v = regs_.value(legacy);
    for (const chip::LegacyGate& g : chip::kLegacyGates) {
        if (g.legacy != legacy) {
            continue;
        }
        const std::uint32_t offset = chip::kRcgcBase + g.kind;
        const std::uint32_t old = regs_.value(offset);
        const std::uint32_t bit = 1u << g.instance;
        regs_.set(offset, ((v >> g.bit) & 1u) != 0 ? old | bit : old & ~bit);
        for (const chip::GateKind& kind : chip::kGateKinds) {
            if (kind.offset == g.kind) {
                gate_written(kind, old);
            }
        }
    }
}

void SysCtl::gate_written(const chip::GateKind& kind, std::uint32_t old) {
    const std::size_t k = static_cast<std::size_t>(&kind - chip::kGateKinds.data());
    const std::uint32_t set = regs_.value(chip::kRcgcBase + kind.offset) & ~old;
    for (unsigned i = 0; i < gated_at_[k].size(); ++i) {
        if (((set >> i) & 1u) != 0) {
            gated_at_[k][i] = queue_ != nullptr ? queue_->now() : 0;
        }
    }
}

std::uint32_t SysCtl::ready_flags(const chip::GateKind& kind) const {
    const std::size_t k = static_cast<std::size_t>(&kind - chip::kGateKinds.data());
    const std::uint32_t gates = regs_.value(chip::kRcgcBase + kind.offset);
    if (queue_ == nullptr) {
        return gates;
    }
    const SimTime wait = cycles_to_time(kReadyCycles, clock_hz_);
    std::uint32_t ready = 0;
    for (unsigned i = 0; i < gated_at_[k].size(); ++i) {
        if (((gates >> i) & 1u) != 0 && queue_->now() >= gated_at_[k][i] + wait) {
            ready |= 1u << i;
        }
    }
    return ready;
}

void SysCtl::wake_when_ready(const chip::GateKind& kind) {
    const std::uint32_t ready = ready_flags(kind);
    const std::uint32_t waiting = regs_.value(chip::kRcgcBase + kind.offset) & ~ready;
    if (waiting != 0 && ready_timer_) {
        const std::size_t k = static_cast<std::size_t>(&kind - chip::kGateKinds.data());
        const SimTime wait = cycles_to_time(kReadyCycles, clock_hz_);
        SimTime first = kWaitForeverTime;
        for (unsigned i = 0; i < gated_at_[k].size(); ++i) {
            if (((waiting >> i) & 1u) != 0) {
                first = std::min(first, gated_at_[k][i] + wait);
            }
        }
        if (!ready_timer_->armed() || *ready_timer_->due() > first) {
            ready_timer_->arm_at(first);
        }
    }
}

void SysCtl::enable(Peripheral p) {
    const auto [kind, instance] = gate_of(p);
    const std::uint32_t offset = rcgc_offset(kind);
    const std::uint32_t old = regs_.value(offset);
    regs_.set(offset, old | (1u << instance));
    gate_written(chip::kGateKinds[kind], old);
}

bool SysCtl::clocked(Peripheral p) const {
    const auto [kind, instance] = gate_of(p);
    return ((regs_.value(rcgc_offset(kind)) >> instance) & 1u) != 0;
}

bool SysCtl::ready(Peripheral p) const {
    const auto [kind, instance] = gate_of(p);
    return ((ready_flags(chip::kGateKinds[kind]) >> instance) & 1u) != 0;
}

void SysCtl::follow_clock_registers(std::uint32_t old_rcc, std::uint32_t old_rcc2) {
    const std::uint32_t rcc = regs_.value(reg::kRcc);
    const std::uint32_t rcc2 = regs_.value(reg::kRcc2);
    std::uint32_t hz = 0;
    try {
        hz = decode_clock_word(word_of(rcc, rcc2, crystal_hz_), crystal_hz_);
    } catch (const EmulatorLimit& e) {
        regs_.set(reg::kRcc, old_rcc);
        regs_.set(reg::kRcc2, old_rcc2);
        throw EmulatorLimit("RCC " + hex32(rcc, HexCase::kUpper) + " with RCC2 " +
                            hex32(rcc2, HexCase::kUpper) + ": " + e.what());
    }
    apply_clock(hz, pll_powered(old_rcc, old_rcc2), pll_input(old_rcc, old_rcc2));
}

void SysCtl::set_clock(std::uint32_t word) {
    const std::uint32_t hz = decode_clock_word(word, crystal_hz_);
    const std::uint32_t old_rcc = regs_.value(reg::kRcc);
    const std::uint32_t old_rcc2 = regs_.value(reg::kRcc2);
    constexpr std::uint32_t kSource = kXtalBits | kOscsrcBits | kMoscDis;
    std::uint32_t rcc = (old_rcc & ~kSource) | (word & kSource);
    std::uint32_t rcc2 = old_rcc2;
    if ((word & kUseRcc2) != 0) {
        constexpr std::uint32_t kRcc2Bits =
            kUseRcc2 | kDiv400 | kSysdiv2Bits | kUseSysdiv | kPwrdn | kBypass | 0x70u;
        rcc2 = (old_rcc2 & ~kRcc2Bits) |
               (word & (kUseRcc2 | kDiv400 | kSysdiv2Bits | kPwrdn | kBypass)) |
               (((word >> kOscsrcPos) & 0x3u) << 4);
        if ((word & kDiv400) != 0) {
            rcc2 |= word & kUseSysdiv;
        } else {
            rcc = (rcc & ~kUseSysdiv) | (word & kUseSysdiv);
        }
    } else {
        constexpr std::uint32_t kDivider = (0xFu << kSysdivPos) | kUseSysdiv | kPwrdn | kBypass;
        rcc = (rcc & ~kDivider) | (word & kDivider);
        rcc2 &= ~kUseRcc2;
    }
    regs_.set(reg::kRcc, rcc);
    regs_.set(reg::kRcc2, rcc2);
    apply_clock(hz, pll_powered(old_rcc, old_rcc2), pll_input(old_rcc, old_rcc2));
}

void SysCtl::apply_clock(std::uint32_t hz, bool pll_was_on, std::uint32_t old_pll_input) {
    const std::uint32_t rcc = regs_.value(reg::kRcc);
    const std::uint32_t rcc2 = regs_.value(reg::kRcc2);
    const bool on = pll_powered(rcc, rcc2);
    regs_.set(reg::kPllstat, on ? 1u : 0u);
    if (on && (!pll_was_on || pll_input(rcc, rcc2) != old_pll_input)) {
        regs_.set(reg::kRis, regs_.value(reg::kRis) | reg::kPllLock);
    }
    const std::uint32_t old_hz = clock_hz_;
    clock_hz_ = hz;
    if (hz != old_hz) {
        clock_listeners_.notify(ClockChange{old_hz, hz});
    }
}

}  // namespace nimbo
