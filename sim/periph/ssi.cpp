#include "sim/periph/ssi.h"

#include <algorithm>
#include <string>

#include "sim/core/errors.h"

namespace nimbo {
namespace {

constexpr std::uint32_t kProtocolSpiMode0 = 0;
constexpr std::uint32_t kModeMaster = 0;
constexpr std::uint32_t kModelledWidth = 8;

}  // namespace

// Tries even prescalers upwards and takes the first whose SCR fits in 8 bits. For 80 MHz and 100
// kHz n is 800: prescaler 2 gives SCR 399, too large, and 4 gives 199, so the clock is divided by
// 4 * 200 = 800.
SsiPrescale ssi_prescale(std::uint32_t clock_hz, std::uint32_t bit_rate) {
    const auto fail = [&](const std::string& why) {
        throw EmulatorLimit("SPI bit rate " + std::to_string(bit_rate) + " at a " +
                            std::to_string(clock_hz) + " Hz clock " + why);
    };
    if (bit_rate == 0 || bit_rate > clock_hz / 2) {
        fail("is outside the master's range (up to half the clock)");
    }
    const std::uint32_t n = clock_hz / bit_rate;
    for (std::uint32_t cpsdvsr = 2; cpsdvsr <= 254; cpsdvsr += 2) {
        // Cannot wrap below zero: the range check leaves n at 2 or more, and a larger cpsdvsr is
        // tried only after an SCR above 255.
        const std::uint32_t scr = n / cpsdvsr - 1;
        if (scr <= 255) {
            return SsiPrescale{cpsdvsr, scr};
        }
    }
    fail("is too low: no prescaler up to 254 gives it");
    return {};
}

Ssi::Ssi(EventQueue& queue, SysCtl& sysctl, PeripheralIdentity identity)
    : queue_(queue), sysctl_(sysctl), id_(std::move(identity)) {}

void Ssi::set_clock_source(std::uint32_t source) {
    regs_.cc.set(source, id_.name);
}

void Ssi::configure(std::uint32_t clock_hz, std::uint32_t protocol, std::uint32_t mode,
                    std::uint32_t bit_rate, std::uint32_t width) {
    if (regs_.sse) {
        throw EmulatorLimit(id_.name +
                            " is configured while enabled; the board models a change of "
                            "configuration only with the port disabled");
    }
    if (protocol != kProtocolSpiMode0) {
        throw EmulatorLimit(id_.name + " frame format " + std::to_string(protocol) +
                            " is not modelled (only 0, SPI clock polarity 0 and phase 0)");
    }
    if (mode != kModeMaster) {
        throw EmulatorLimit(id_.name + " mode " + std::to_string(mode) +
                            " is not modelled (only 0, master)");
    }
    if (width != kModelledWidth) {
        throw EmulatorLimit(id_.name + " frames of " + std::to_string(width) +
                            " bits are not modelled (only 8)");
    }
    // This can still throw. The registers are written only afterwards, so a refused configuration
    // leaves the previous one whole.
    const SsiPrescale p = ssi_prescale(clock_hz, bit_rate);
    regs_.cpsdvsr = p.cpsdvsr;
    regs_.scr = p.scr;
    regs_.dss = width;
}

void Ssi::enable() {
    if (regs_.cpsdvsr == 0) {
        throw EmulatorLimit(id_.name +
                            " is enabled before it is configured (ROM_SSIConfigSetExpClk); its "
                            "reset configuration is not modelled");
    }
    regs_.sse = true;
    start_next();
}

bool Ssi::try_put(std::uint32_t data) {
    if (tx_fifo_.size() >= kFifoDepth) {
        return false;
    }
    const std::uint32_t width = regs_.dss != 0 ? regs_.dss : kModelledWidth;
    tx_fifo_.push_back(data & ((1u << width) - 1));
    start_next();
    return true;
}

std::optional<SimTime> Ssi::room_time() const {
    // A place comes free when the running frame ends, as start_next() then takes the next entry.
    // With nothing shifting there is no such time to give.
    if (shifting_) {
        return current_.end;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> Ssi::peek_received() const {
    if (rx_fifo_.empty()) {
        return std::nullopt;
    }
    return rx_fifo_.front();
}

void Ssi::pop_received() {
    if (!rx_fifo_.empty()) {
        rx_fifo_.pop_front();
    }
}

std::uint32_t Ssi::source_hz() const {
    return regs_.cc.hz(sysctl_);
}

std::uint32_t Ssi::bit_rate() const {
    if (regs_.cpsdvsr == 0) {
        return 0;
    }
    return source_hz() / (regs_.cpsdvsr * (1 + regs_.scr));
}

SimTime Ssi::frame_time() const {
    const std::uint64_t clocks =
        static_cast<std::uint64_t>(regs_.dss) * regs_.cpsdvsr * (1 + regs_.scr);
    return cycles_to_time(clocks, source_hz());
}

void Ssi::attach(SpiSlave& slave) {
    if (std::find(slaves_.begin(), slaves_.end(), &slave) == slaves_.end()) {
        slaves_.push_back(&slave);
    }
}

void Ssi::detach(SpiSlave& slave) {
    std::erase(slaves_, &slave);
}

void Ssi::start_next() {
    if (!regs_.sse || shifting_ || tx_fifo_.empty()) {
        return;
    }
    const SimTime start = queue_.now();
    current_ =
        SpiFrame{static_cast<std::uint8_t>(tx_fifo_.front()), 0xFF, start, start + frame_time()};
    tx_fifo_.pop_front();
    shifting_ = true;
    end_timer_.arm_at(current_.end);
}

void Ssi::finish_frame() {
    // MISO is pulled high; each slave that drives it can only pull bits low.
    std::uint8_t miso = 0xFF;
    // Iterates over a copy, so that a slave may be attached or detached during transfer() without
    // invalidating the loop.
    const auto slaves = slaves_;
    for (SpiSlave* slave : slaves) {
        miso &= slave->transfer(current_.mosi);
    }
    current_.miso = miso;
    shifting_ = false;
    ++frames_;
    if (rx_fifo_.size() < kFifoDepth) {
        rx_fifo_.push_back(miso);
    } else {
        ++rx_overruns_;
    }
    // Copied because start_next() overwrites current_ when another entry waits. Observers
    // therefore hear of this frame after the next one has begun.
    const SpiFrame done = current_;
    start_next();
    frame_observers_.notify(done);
}

}  // namespace nimbo
