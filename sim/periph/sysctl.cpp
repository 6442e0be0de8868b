#include "sim/periph/sysctl.h"

#include <string>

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
    return kTable[code - kFirst];
}

}  // namespace

const char* peripheral_name(Peripheral p) {
    switch (p) {
        case Peripheral::kGpioA:
            return "GPIO port A";
        case Peripheral::kGpioB:
            return "GPIO port B";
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
    }
    return "?";
}

Peripheral peripheral_from_id(std::uint32_t id) {
    switch (id) {
        case chip::kPeriphGpioA:
            return Peripheral::kGpioA;
        case chip::kPeriphGpioB:
            return Peripheral::kGpioB;
        case chip::kPeriphGpioE:
            return Peripheral::kGpioE;
        case chip::kPeriphGpioF:
            return Peripheral::kGpioF;
        case chip::kPeriphUart0:
            return Peripheral::kUart0;
        case chip::kPeriphSsi2:
            return Peripheral::kSsi2;
        case chip::kPeriphCan0:
            return Peripheral::kCan0;
        default:
            break;
    }
    throw EmulatorLimit("peripheral " + hex32(id, HexCase::kUpper) +
                        " is not modelled by the emulated board (it has GPIO ports A, B, E, F, "
                        "UART0, SSI2 and CAN0)");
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

void SysCtl::set_clock(std::uint32_t word) {
    const std::uint32_t hz = decode_clock_word(word, crystal_hz_);
    const std::uint32_t old_hz = clock_hz_;
    clock_hz_ = hz;
    if (hz != old_hz) {
        clock_listeners_.notify(ClockChange{old_hz, hz});
    }
}

}  // namespace nimbo
