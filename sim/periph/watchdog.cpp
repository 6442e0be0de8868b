#include "sim/periph/watchdog.h"

namespace nimbo {
namespace {

namespace reg {
constexpr auto& kTable = chip::kWatchdogRegisters;
constexpr std::uint32_t kLoad = chip::offset_of(kTable, "WDTLOAD");
constexpr std::uint32_t kValue = chip::offset_of(kTable, "WDTVALUE");
constexpr std::uint32_t kCtl = chip::offset_of(kTable, "WDTCTL");
constexpr std::uint32_t kIcr = chip::offset_of(kTable, "WDTICR");
constexpr std::uint32_t kRis = chip::offset_of(kTable, "WDTRIS");
constexpr std::uint32_t kMis = chip::offset_of(kTable, "WDTMIS");
constexpr std::uint32_t kTest = chip::offset_of(kTable, "WDTTEST");
constexpr std::uint32_t kLock = chip::offset_of(kTable, "WDTLOCK");
}  // namespace reg

constexpr std::uint32_t ctl_bit(std::string_view name) {
    return chip::field_named(chip::register_named(reg::kTable, "WDTCTL"), name).mask();
}
constexpr std::uint32_t kIntEn = ctl_bit("INTEN");
constexpr std::uint32_t kResEn = ctl_bit("RESEN");
constexpr std::uint32_t kIntType = ctl_bit("INTTYPE");
constexpr std::uint32_t kWrc = ctl_bit("WRC");

}  // namespace

Watchdog::Watchdog(EventQueue& queue, SysCtl& sysctl, unsigned instance, std::uint32_t base)
    : sysctl_(sysctl),
      instance_(instance),
      regs_("Watchdog" + std::to_string(instance), base, chip::kWatchdogPageSize,
            chip::kWatchdogRegisters),
      count_(queue, [this] { timeout(); }) {
    if (instance_ == 1) {
        regs_.set_reset(reg::kCtl, kWrc);  // writes complete at once: WRC stays 1
        regs_.reset();
    }
    install_hooks();
    if (instance_ == 0) {
        clock_listener_ =
            sysctl_.add_clock_listener([this](const ClockChange& c) { count_.rescale(c.new_hz); });
    }
}

Watchdog::~Watchdog() {
    if (instance_ == 0) {
        sysctl_.remove_clock_listener(clock_listener_);
    }
}

void Watchdog::reset() {
    count_.stop();
    after_timeout_ = false;
    regs_.reset();
    changed();
}

bool Watchdog::interrupt() const {
    return (reg(reg::kRis) & reg(reg::kCtl) & kIntEn) != 0;
}

bool Watchdog::to_nmi() const {
    return (reg(reg::kCtl) & kIntType) != 0;
}

bool Watchdog::locked() const {
    return reg(reg::kLock) != 0;
}

std::uint64_t Watchdog::hz() const {
    return instance_ == 0 ? sysctl_.clock_hz() : SysCtl::kPioscHz;
}

std::uint32_t Watchdog::value() const {
    if (!count_.running()) {
        return reg(reg::kValue);
    }
    const std::uint64_t left = count_.remaining();
    if (after_timeout_ && left > reg(reg::kLoad)) {
        return 0;  // the clock of the timeout itself, before the reload
    }
    return static_cast<std::uint32_t>(left);
}

void Watchdog::restart(std::uint64_t clocks, bool after_timeout) {
    after_timeout_ = after_timeout;
    count_.start(clocks, hz());
}

void Watchdog::timeout() {
    if ((reg(reg::kRis) & 1u) != 0) {
        if ((reg(reg::kCtl) & kResEn) != 0 && reset_board_) {
            reset_board_();  // resets this watchdog too
            return;
        }
    } else {
        regs_.set(reg::kRis, 1);
        changed();
    }
    restart(std::uint64_t{reg(reg::kLoad)} + 1, true);
}

void Watchdog::install_hooks() {
    // While locked a write leaves the register as it was.
    const auto guarded = [this](std::uint32_t offset,
                                const std::function<void(std::uint32_t)>& then) {
        regs_.on_write(offset, [this, offset, then](std::uint32_t old, std::uint32_t) {
            if (locked()) {
                regs_.set(offset, old);
                return;
            }
            if (then) {
                then(old);
            }
        });
    };
    guarded(reg::kLoad, [this](std::uint32_t) {
        if (count_.running()) {
            restart(reg(reg::kLoad), false);
        } else {
            regs_.set(reg::kValue, reg(reg::kLoad));
        }
    });
    guarded(reg::kCtl, [this](std::uint32_t old) {
        regs_.set(reg::kCtl, reg(reg::kCtl) | (old & kIntEn));  // only a reset clears INTEN
        if ((reg(reg::kCtl) & kIntEn) != 0 && !count_.running()) {
            restart(reg(reg::kLoad), false);
        }
        changed();
    });
    guarded(reg::kIcr, [this](std::uint32_t) {
        regs_.set(reg::kRis, 0);
        if (count_.running()) {
            restart(reg(reg::kLoad), false);
        }
        changed();
    });
    guarded(reg::kTest, nullptr);
    regs_.on_write(reg::kLock, [this](std::uint32_t, std::uint32_t) {
        regs_.set(reg::kLock, reg(reg::kLock) == chip::kWatchdogLockKey ? 0u : 1u);
    });
    regs_.on_read(reg::kValue, [this] { return value(); });
    regs_.on_read(reg::kMis, [this] { return interrupt() ? 1u : 0u; });
}

}  // namespace nimbo
