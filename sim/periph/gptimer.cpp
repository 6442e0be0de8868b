#include "sim/periph/gptimer.h"

#include "sim/core/errors.h"
#include "sim/core/hex.h"

namespace nimbo {
namespace {

namespace reg {
constexpr auto& kTable = chip::kTimerRegisters;
constexpr std::uint32_t kCfg = chip::offset_of(kTable, "GPTMCFG");
constexpr std::uint32_t kMr = chip::offset_of(kTable, "GPTMTAMR");  // + 4 for timer B
constexpr std::uint32_t kCtl = chip::offset_of(kTable, "GPTMCTL");
constexpr std::uint32_t kImr = chip::offset_of(kTable, "GPTMIMR");
constexpr std::uint32_t kRis = chip::offset_of(kTable, "GPTMRIS");
constexpr std::uint32_t kMis = chip::offset_of(kTable, "GPTMMIS");
constexpr std::uint32_t kIcr = chip::offset_of(kTable, "GPTMICR");
constexpr std::uint32_t kIlr = chip::offset_of(kTable, "GPTMTAILR");
constexpr std::uint32_t kPr = chip::offset_of(kTable, "GPTMTAPR");
constexpr std::uint32_t kR = chip::offset_of(kTable, "GPTMTAR");
constexpr std::uint32_t kV = chip::offset_of(kTable, "GPTMTAV");
constexpr std::uint32_t kPv = chip::offset_of(kTable, "GPTMTAPV");
constexpr std::uint32_t kCc = chip::offset_of(kTable, "GPTMCC");
constexpr std::uint32_t kB = 4;  // timer B's row after timer A's
}  // namespace reg

constexpr std::uint32_t kConcatenated = 0x0;
constexpr std::uint32_t kRtc = 0x1;
constexpr std::uint32_t kSplit = 0x4;
constexpr std::uint32_t kOneShot = 1;
constexpr std::uint32_t kPeriodic = 2;
constexpr std::uint32_t kCapture = 3;
constexpr std::uint32_t kEnable[2] = {1u << 0, 1u << 8};
constexpr std::uint32_t kTimeout[2] = {1u << 0, 1u << 8};
constexpr std::uint32_t kLineBits[2] = {0x1001F, 0x0F00};

const chip::Field& mode_field(std::string_view name) {
    return chip::field_named(chip::register_named(reg::kTable, "GPTMTAMR"), name);
}

std::uint64_t mask(unsigned bits) {
    return bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
}

}  // namespace

GpTimer::GpTimer(EventQueue& queue, SysCtl& sysctl, std::string name, std::uint32_t base, bool wide)
    : sysctl_(sysctl),
      wide_(wide),
      regs_(std::move(name), base, chip::kTimerPageSize,
            wide ? std::span<const chip::Register>(chip::kWideTimerRegisters)
                 : std::span<const chip::Register>(chip::kTimerRegisters)),
      halves_{{queue, [this] { timeout(0); }}, {queue, [this] { timeout(1); }}} {
    install_hooks();
    clock_listener_ = sysctl_.add_clock_listener([this](const ClockChange& c) {
        for (Half& h : halves_) {
            if (h.system_clock) {
                h.count.rescale(c.new_hz);
            }
        }
    });
}

GpTimer::~GpTimer() {
    sysctl_.remove_clock_listener(clock_listener_);
}

void GpTimer::reset() {
    for (Half& h : halves_) {
        h.count.stop();
        h.after_timeout = false;
    }
    regs_.reset();
    changed_lines();
}

bool GpTimer::line(unsigned half) const {
    return (reg(reg::kRis) & reg(reg::kImr) & kLineBits[half & 1u]) != 0;
}

unsigned GpTimer::counter_bits(bool split) const {
    return split ? (wide_ ? 32 : 16) : (wide_ ? 64 : 32);
}

unsigned GpTimer::prescaler_bits(bool split) const {
    return split ? (wide_ ? 16 : 8) : 0;
}

std::uint64_t GpTimer::range_mask(const Half& h) const {
    return mask(counter_bits(h.split) + prescaler_bits(h.split));
}

unsigned GpTimer::owner_of(unsigned i) const {
    return reg(reg::kCfg) == kSplit ? i : 0;
}

void GpTimer::load_values(unsigned i, Half& h) const {
    std::uint64_t ilr = 0;
    if (h.split) {
        ilr = reg(reg::kIlr + reg::kB * i) & mask(counter_bits(true));
        h.prescale = reg(reg::kPr + reg::kB * i) & mask(prescaler_bits(true));
    } else {
        ilr = wide_ ? (std::uint64_t{reg(reg::kIlr + reg::kB)} << 32) | reg(reg::kIlr)
                    : reg(reg::kIlr);
        h.prescale = 0;
    }
    const unsigned bits = counter_bits(h.split);
    h.top = h.up ? (h.prescale << bits) | ilr : ilr * (h.prescale + 1) + h.prescale;
}

std::uint64_t GpTimer::hz(const Half& h) const {
    return h.system_clock ? sysctl_.clock_hz() : SysCtl::kPioscHz;
}

std::uint64_t GpTimer::count(unsigned i) const {
    const Half& h = halves_[i];
    std::uint64_t left = h.count.remaining();
    if (h.after_timeout && left > h.top) {
        left = 0;  // the clock of the timeout itself, before the reload
    }
    return h.up ? (h.top - left) & range_mask(h) : left;
}

// What TnR and TnV (or TnPV, `prescaler_only`) of half `i` read.
std::uint32_t GpTimer::counter_read(unsigned i, bool prescaler_only) const {
    const unsigned owner = owner_of(i);
    const Half& h = halves_[owner];
    const std::uint64_t c = count(owner);
    if (!h.split) {
        if (prescaler_only) {
            return 0;
        }
        const unsigned shift = i == 0 ? 0 : (wide_ ? 32 : 16);
        return static_cast<std::uint32_t>(c >> shift);
    }
    const unsigned bits = counter_bits(true);
    const std::uint64_t counter = h.up ? c & mask(bits) : c / (h.prescale + 1);
    const std::uint64_t prescaler = h.up ? c >> bits : c % (h.prescale + 1);
    if (prescaler_only) {
        return static_cast<std::uint32_t>(prescaler);
    }
    return static_cast<std::uint32_t>(wide_ ? counter : counter | (prescaler << 16));
}

void GpTimer::keep_rows(unsigned i) {
    regs_.set(reg::kR + reg::kB * i, counter_read(i, false));
    regs_.set(reg::kV + reg::kB * i, counter_read(i, false));
    regs_.set(reg::kPv + reg::kB * i, counter_read(i, true));
    if (!halves_[i].split) {
        regs_.set(reg::kR + reg::kB, counter_read(1, false));
        regs_.set(reg::kV + reg::kB, counter_read(1, false));
    }
}

void GpTimer::set_count(unsigned i, std::uint64_t value) {
    Half& h = halves_[i];
    std::uint64_t c = value & range_mask(h);
    if (!h.up && h.split) {
        c = (value & mask(counter_bits(true))) * (h.prescale + 1) + h.prescale;
    }
    h.after_timeout = false;
    h.count.start(h.up ? (h.top - c) & range_mask(h) : c, hz(h));
}

void GpTimer::enable(unsigned i) {
    Half& h = halves_[i];
    const std::uint32_t cfg = reg(reg::kCfg);
    const std::uint32_t mr = reg(reg::kMr + reg::kB * i);
    const std::string which = name() + (cfg == kSplit ? (i == 0 ? " timer A" : " timer B") : "");
    const auto limit = [&](const std::string& what) {
        throw EmulatorLimit(which + ": " + what + " is not modelled by the emulated board");
    };
    if (cfg == kRtc) {
        limit("the real-time clock mode (GPTMCFG 1)");
    }
    if (cfg != kConcatenated && cfg != kSplit) {
        limit("GPTMCFG " + std::to_string(cfg) + " (a reserved value)");
    }
    const std::uint32_t mode = mode_field("TnMR").get(mr);
    if (mode == kCapture) {
        limit("capture mode (TnMR 3)");
    }
    if (mode != kOneShot && mode != kPeriodic) {
        limit("TnMR 0 (a reserved value)");
    }
    for (const char* bit : {"TnAMS", "TnWOT", "TnMIE", "TnSNAPS", "TnPWMIE"}) {
        if (mode_field(bit).get(mr) != 0) {
            limit(std::string(bit) + " (GPTMTnMR " + hex32(mr, HexCase::kUpper) + ")");
        }
    }
    h.split = cfg == kSplit;
    h.up = mode_field("TnCDIR").get(mr) != 0;
    h.periodic = mode == kPeriodic;
    h.system_clock = (reg(reg::kCc) & 1u) == 0;
    load_values(i, h);
    h.after_timeout = false;
    h.count.start(h.top, hz(h));
}

void GpTimer::disable(unsigned i) {
    halves_[i].count.stop();
    keep_rows(i);
}

void GpTimer::timeout(unsigned i) {
    Half& h = halves_[i];
    regs_.set(reg::kRis, reg(reg::kRis) | kTimeout[i]);
    if (h.periodic) {
        load_values(i, h);  // TnILR and TnPR written with TnILD 1 take effect here
        h.after_timeout = true;
        h.count.start(h.top + 1, hz(h));
    } else {
        h.after_timeout = false;
        keep_rows(i);
        regs_.set(reg::kCtl, reg(reg::kCtl) & ~kEnable[i]);
    }
    changed_lines();
}

void GpTimer::reload_written(unsigned i) {
    Half& h = halves_[i];
    if (!h.count.running()) {
        return;
    }
    if (mode_field("TnILD").get(reg(reg::kMr + reg::kB * i)) != 0) {
        return;  // at the next timeout
    }
    const std::uint64_t before = count(i);
    load_values(i, h);
    h.after_timeout = false;
    h.count.start(h.up ? (h.top - before) & range_mask(h) : h.top, hz(h));
}

void GpTimer::control_written(std::uint32_t old) {
    const std::uint32_t now = reg(reg::kCtl);
    const unsigned halves = reg(reg::kCfg) == kSplit ? 2 : 1;
    for (unsigned i = 0; i < 2; ++i) {
        const bool was = (old & kEnable[i]) != 0;
        const bool is = (now & kEnable[i]) != 0;
        if (i < halves && is && !was) {
            enable(i);
        } else if (!is && halves_[i].count.running()) {
            disable(i);
        }
    }
}

void GpTimer::install_hooks() {
    regs_.on_write(reg::kCtl, [this](std::uint32_t old, std::uint32_t) { control_written(old); });
    regs_.on_write(reg::kImr, [this](std::uint32_t, std::uint32_t) { changed_lines(); });
    regs_.on_read(reg::kMis, [this] { return reg(reg::kRis) & reg(reg::kImr); });
    regs_.on_write(reg::kIcr, [this](std::uint32_t, std::uint32_t written) {
        regs_.set(reg::kRis, reg(reg::kRis) & ~written);
        changed_lines();
    });
    for (unsigned i = 0; i < 2; ++i) {
        install_counter_hooks(i);
    }
    regs_.on_write(reg::kIlr, [this](std::uint32_t, std::uint32_t) { reload_written(0); });
    regs_.on_write(reg::kIlr + reg::kB, [this](std::uint32_t, std::uint32_t) {
        if (!wide_ && reg(reg::kCfg) != kSplit) {  // the upper halfword of TAILR
            regs_.set(reg::kIlr, (reg(reg::kIlr) & 0xFFFFu) | (reg(reg::kIlr + reg::kB) << 16));
        }
        reload_written(owner_of(1));
    });
    regs_.on_read(reg::kIlr, [this] {
        return reg(reg::kCfg) == kSplit
                   ? reg(reg::kIlr) & static_cast<std::uint32_t>(mask(counter_bits(true)))
                   : reg(reg::kIlr);
    });
    regs_.on_read(reg::kIlr + reg::kB, [this] {
        if (!wide_ && reg(reg::kCfg) != kSplit) {
            return reg(reg::kIlr) >> 16;
        }
        return reg(reg::kIlr + reg::kB) &
               static_cast<std::uint32_t>(mask(counter_bits(reg(reg::kCfg) == kSplit)));
    });
}

// TnR, TnV and TnPV of half `i` read the counter while it runs; TnV and TnPR written act on it.
void GpTimer::install_counter_hooks(unsigned i) {
    const std::uint32_t b = reg::kB * i;
    for (const std::uint32_t row : {reg::kR + b, reg::kV + b, reg::kPv + b}) {
        const bool prescaler = row == reg::kPv + b;
        regs_.on_read(row, [this, i, row, prescaler] {
            return halves_[owner_of(i)].count.running() ? counter_read(i, prescaler) : reg(row);
        });
    }
    regs_.on_write(reg::kV + b, [this, i](std::uint32_t, std::uint32_t) {
        const unsigned owner = owner_of(i);
        if (!halves_[owner].count.running()) {
            return;
        }
        std::uint64_t value = reg(reg::kV + reg::kB * i);
        if (!halves_[owner].split) {  // one half of the concatenated counter
            const unsigned shift = wide_ ? 32 : 16;
            const std::uint64_t c = count(0);
            value = i == 0 ? (wide_ ? (c & ~mask(32)) | value : value)
                           : (c & mask(shift)) | (value << shift);
        }
        set_count(owner, value);
    });
    regs_.on_write(reg::kPr + b,
                   [this, i](std::uint32_t, std::uint32_t) { reload_written(owner_of(i)); });
}

}  // namespace nimbo
