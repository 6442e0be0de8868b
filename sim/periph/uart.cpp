#include "sim/periph/uart.h"

#include <string>

#include "sim/core/errors.h"

namespace nimbo {
namespace {

// UARTLCRH fields that the ROM takes from its configuration word.
constexpr std::uint32_t kLcrhPen = 1u << 1;   // parity enable
constexpr std::uint32_t kLcrhEps = 1u << 2;   // even parity
constexpr std::uint32_t kLcrhStp2 = 1u << 3;  // two stop bits
constexpr unsigned kLcrhWlenPos = 5;          // word length 5 + WLEN
constexpr std::uint32_t kLcrhSps = 1u << 7;   // stick parity
constexpr std::uint32_t kFormatBits =
    kLcrhPen | kLcrhEps | kLcrhStp2 | (0x3u << kLcrhWlenPos) | kLcrhSps;

// The divisor in 1/64 steps: 64 × clock / (16 × baud), rounded.
std::uint64_t divisor_x64(std::uint32_t ibrd, std::uint32_t fbrd) {
    return (static_cast<std::uint64_t>(ibrd) << 6) | fbrd;
}

}  // namespace

UartDivisor uart_divisor(std::uint32_t clock_hz, std::uint32_t baud) {
    const auto fail = [&](const std::string& why) {
        throw EmulatorLimit(std::to_string(baud) + " baud at a " + std::to_string(clock_hz) +
                            " Hz clock " + why);
    };
    if (baud == 0) {
        fail("is no baud rate");
    }
    const bool hse = 16ull * baud > clock_hz;
    const std::uint64_t rate = hse ? baud / 2 : baud;
    if (rate == 0) {
        fail("is no baud rate");
    }
    const std::uint64_t div = (8ull * clock_hz / rate + 1) / 2;
    const std::uint64_t ibrd = div >> 6;
    if (ibrd == 0 || ibrd > 0xFFFF) {
        fail("needs a divisor outside the UART's range (IBRD 1-65535)");
    }
    return UartDivisor{static_cast<std::uint32_t>(ibrd), static_cast<std::uint32_t>(div & 63u),
                       hse};
}

Uart::Uart(EventQueue& queue, SysCtl& sysctl, PeripheralIdentity identity)
    : queue_(queue), sysctl_(sysctl), id_(std::move(identity)) {}

void Uart::set_clock_source(std::uint32_t source) {
    regs_.cc.set(source, id_.name);
}

bool Uart::configure(std::uint32_t clock_hz, std::uint32_t baud, std::uint32_t format) {
    if ((format & ~kFormatBits) != 0) {
        throw EmulatorLimit(id_.name + " frame format " + std::to_string(format) +
                            " has bits the board does not model");
    }
    const UartDivisor d = uart_divisor(clock_hz, baud);
    if (busy()) {
        return false;
    }
    // Stopped while it changes: FIFOs off, UART off until enable().
    regs_.uarten = false;
    regs_.fen = false;
    regs_.ibrd = d.ibrd;
    regs_.fbrd = d.fbrd;
    regs_.hse = d.hse;
    regs_.lcrh = format;
    return true;
}

void Uart::enable() {
    if (regs_.ibrd == 0) {
        throw EmulatorLimit(id_.name +
                            " is enabled before its baud rate is set (ROM_UARTConfigSetExpClk); "
                            "its reset divisor is not modelled");
    }
    regs_.fen = true;
    regs_.uarten = true;
    start_next();
}

bool Uart::try_put(std::uint8_t byte) {
    if (fifo_.size() >= fifo_depth()) {
        return false;
    }
    const unsigned data_bits = 5 + ((regs_.lcrh >> kLcrhWlenPos) & 0x3u);
    fifo_.push_back(static_cast<std::uint8_t>(byte & ((1u << data_bits) - 1)));
    start_next();
    return true;
}

std::optional<SimTime> Uart::room_time() const {
    if (shifting_) {
        return current_.end;
    }
    return std::nullopt;
}

std::optional<SimTime> Uart::idle_time() const {
    if (!busy()) {
        return queue_.now();
    }
    if (!shifting_) {
        return std::nullopt;
    }
    return current_.end + fifo_.size() * char_time();
}

unsigned Uart::frame_bits() const {
    const unsigned data_bits = 5 + ((regs_.lcrh >> kLcrhWlenPos) & 0x3u);
    const unsigned parity = (regs_.lcrh & kLcrhPen) != 0 ? 1 : 0;
    const unsigned stop = (regs_.lcrh & kLcrhStp2) != 0 ? 2 : 1;
    return 1 + data_bits + parity + stop;
}

std::uint32_t Uart::source_hz() const {
    return regs_.cc.hz(sysctl_);
}

SimTime Uart::char_time() const {
    // One bit is 16 (HSE: 8) × divisor clocks, the divisor counted in 1/64 steps.
    const unsigned clocks_per_bit = regs_.hse ? 8 : 16;
    const unsigned __int128 x64_clocks = static_cast<unsigned __int128>(frame_bits()) *
                                         clocks_per_bit * divisor_x64(regs_.ibrd, regs_.fbrd);
    return static_cast<SimTime>((x64_clocks * kSecond) /
                                (static_cast<unsigned __int128>(64) * source_hz()));
}

double Uart::actual_baud() const {
    const unsigned clocks_per_bit = regs_.hse ? 8 : 16;
    return 64.0 * static_cast<double>(source_hz()) /
           (static_cast<double>(clocks_per_bit) *
            static_cast<double>(divisor_x64(regs_.ibrd, regs_.fbrd)));
}

void Uart::start_next() {
    if (!regs_.uarten || shifting_ || fifo_.empty()) {
        return;
    }
    const SimTime start = queue_.now();
    current_ = UartByte{fifo_.front(), start, start + char_time()};
    fifo_.pop_front();
    shifting_ = true;
    end_timer_.arm_at(current_.end);
}

void Uart::receive(std::uint8_t byte) {
    ++rx_counts_.received;
    if (!regs_.uarten) {
        ++rx_counts_.ignored;
        return;
    }
    if (rx_fifo_.size() >= fifo_depth()) {
        ++rx_counts_.overrun;
        return;
    }
    const unsigned data_bits = 5 + ((regs_.lcrh >> kLcrhWlenPos) & 0x3u);
    rx_fifo_.push_back(static_cast<std::uint8_t>(byte & ((1u << data_bits) - 1)));
}

std::optional<std::uint8_t> Uart::take_received() {
    if (rx_fifo_.empty()) {
        return std::nullopt;
    }
    const std::uint8_t b = rx_fifo_.front();
    rx_fifo_.pop_front();
    return b;
}

void Uart::finish_char() {
    shifting_ = false;
    ++bytes_sent_;
    const UartByte sent = current_;
    start_next();
    tx_.notify(sent);
}

}  // namespace nimbo
