#include "sim/periph/uart.h"

#include <array>
#include <string>

#include "sim/core/errors.h"
#include "sim/core/hex.h"

namespace nimbo {

using namespace uart_reg;

namespace {

// UARTLCRH fields that the ROM takes from its configuration word.
constexpr std::uint32_t kFormatBits =
    kLcrhPen | kLcrhEps | kLcrhStp2 | (0x3u << kLcrhWlenPos) | kLcrhSps;
// UARTCTL fields the board does not model, by name.
constexpr std::array<std::pair<std::uint32_t, const char*>, 5> kCtlUnmodelled{{
    {1u << 1, "SIREN (IrDA)"},
    {1u << 2, "SIRLP (IrDA low power)"},
    {1u << 3, "SMART (smart card)"},
    {1u << 14, "RTSEN (hardware flow control)"},
    {1u << 15, "CTSEN (hardware flow control)"},
}};
constexpr unsigned kTxIflsPos = 0;
constexpr unsigned kRxIflsPos = 3;
// IFLS's levels in characters of 16: 1/8, 1/4, 1/2, 3/4, 7/8.
constexpr std::array<std::size_t, 5> kIflsLevels{2, 4, 8, 12, 14};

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
    // High-speed mode uses 8 clocks per bit instead of 16. Halving the baud rate for it lets the
    // same divisor formula serve both modes; the 64-bit factor keeps 16 × baud from overflowing.
    const bool hse = 16ull * baud > clock_hz;
    const std::uint64_t rate = hse ? baud / 2 : baud;
    if (rate == 0) {
        fail("is no baud rate");
    }
    // The divisor in 1/64 steps is 4 × clock / rate; computing twice that, adding 1 and halving
    // rounds to nearest. 16 MHz and 115200 baud give 1111, then 556, so IBRD = 8 and FBRD = 44.
    const std::uint64_t div = (8ull * clock_hz / rate + 1) / 2;
    const std::uint64_t ibrd = div >> 6;
    if (ibrd == 0 || ibrd > 0xFFFF) {
        fail("needs a divisor outside the UART's range (IBRD 1-65535)");
    }
    return UartDivisor{static_cast<std::uint32_t>(ibrd), static_cast<std::uint32_t>(div & 63u),
                       hse};
}

Uart::Uart(EventQueue& queue, SysCtl& sysctl, PeripheralIdentity identity, ExceptionSink& sink,
           unsigned interrupt)
    : queue_(queue),
      sysctl_(sysctl),
      id_(std::move(identity)),
      line_(sink, interrupt),
      regs_(id_.name, id_.base, chip::kUartPageSize, chip::kUartRegisters) {
    install_hooks();
    was_receiving_ = receiving_from_line();
}

void Uart::install_hooks() {
    regs_.on_read(kDr, [this] { return rx_fifo_.empty() ? 0u : std::uint32_t{rx_fifo_.front()}; });
    regs_.on_read_effect(kDr, [this] { took_received(); });
    regs_.on_write(kDr, [this](std::uint32_t, std::uint32_t written) {
        push(static_cast<std::uint8_t>(written));
    });
    regs_.on_read(kRsr, [this] { return rsr_; });
    regs_.on_write(kRsr, [this](std::uint32_t, std::uint32_t) { rsr_ = 0; });  // UARTECR
    regs_.on_read(kFr, [this] { return flags(); });
    regs_.on_write(kLcrh, [this](std::uint32_t old, std::uint32_t) { line_control_written(old); });
    regs_.on_write(kCtl, [this](std::uint32_t old, std::uint32_t) { control_written(old); });
    regs_.on_write(kIfls, [this](std::uint32_t old, std::uint32_t) {
        const std::uint32_t v = regs_.value(kIfls);
        if (((v >> kTxIflsPos) & 7u) >= kIflsLevels.size() ||
            ((v >> kRxIflsPos) & 7u) >= kIflsLevels.size()) {
            refuse(kIfls, old, "holds a reserved FIFO level " + hex32(v, HexCase::kUpper));
        }
    });
    regs_.on_write(kIm, [this](std::uint32_t, std::uint32_t) { update_line(); });
    regs_.on_read(kMis, [this] { return ris() & regs_.value(kIm); });
    regs_.on_write(kIcr, [this](std::uint32_t, std::uint32_t written) { lower(written); });
    regs_.on_write(kCc, [this](std::uint32_t old, std::uint32_t) {
        try {
            cc_.set(regs_.value(kCc), id_.name);
        } catch (const EmulatorLimit& e) {
            refuse(kCc, old, std::string("selects a clock the board does not model: ") + e.what());
        }
    });
}

void Uart::refuse(std::uint32_t offset, std::uint32_t old, const std::string& why) {
    const chip::Register* r = regs_.find(offset);
    regs_.set(offset, old);
    throw EmulatorLimit(id_.name + " register " + std::string(r->name) + " at " +
                        hex32(id_.base + offset, HexCase::kUpper) + " " + why);
}

void Uart::control_written(std::uint32_t old) {
    const std::uint32_t v = ctl();
    for (const auto& [bit, field] : kCtlUnmodelled) {
        if ((v & bit) != 0) {
            refuse(kCtl, old,
                   std::string("field ") + field + " is not modelled by the emulated board");
        }
    }
    start_next();
    const bool receiving = receiving_from_line();
    if (receiving && !was_receiving_ && receiver_ready_) {
        receiver_ready_();
    }
    was_receiving_ = receiving;
}

void Uart::line_control_written(std::uint32_t old) {
    if ((lcrh() & kLcrhBrk) != 0) {
        refuse(kLcrh, old, "field BRK: a break on the line is not modelled by the emulated board");
    }
    if ((old & kLcrhFen) != 0 && !fen()) {
        fifo_.clear();  // clearing FEN flushes the FIFOs
        rx_fifo_.clear();
        lower(kIntRt);
    }
}

void Uart::set_clock_source(std::uint32_t source) {
    cc_.set(source, id_.name);
    regs_.set(kCc, source);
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
    // Stopped while it changes: FIFOs off (flushed), UART off until enable().
    const std::uint32_t old_lcrh = lcrh();
    regs_.set(kLcrh, old_lcrh & ~kLcrhFen);
    line_control_written(old_lcrh);
    std::uint32_t c = ctl() & ~(kCtlUarten | kCtlTxe | kCtlRxe | kCtlHse);
    regs_.set(kCtl, c | (d.hse ? kCtlHse : 0u));
    was_receiving_ = false;
    regs_.set(kIbrd, d.ibrd);
    regs_.set(kFbrd, d.fbrd);
    regs_.set(kLcrh, format);
    return true;
}

void Uart::enable() {
    if (ibrd() == 0) {
        throw EmulatorLimit(id_.name +
                            " is enabled before its baud rate is set (ROM_UARTConfigSetExpClk); "
                            "its reset divisor is not modelled");
    }
    regs_.set(kLcrh, lcrh() | kLcrhFen);
    const std::uint32_t old = ctl();
    regs_.set(kCtl, old | kCtlUarten | kCtlTxe | kCtlRxe);
    control_written(old);
}

bool Uart::receiving_from_line() const {
    const std::uint32_t c = ctl();
    return (c & kCtlUarten) != 0 && (c & kCtlRxe) != 0 && (c & kCtlLbe) == 0;
}

bool Uart::transmitting() const {
    const std::uint32_t c = ctl();
    return (c & kCtlUarten) != 0 && (c & kCtlTxe) != 0;
}

unsigned Uart::data_bits() const {
    return 5 + ((lcrh() >> kLcrhWlenPos) & 0x3u);
}

std::size_t Uart::trigger(unsigned pos) const {
    return kIflsLevels[(regs_.value(kIfls) >> pos) & 7u];
}

std::uint32_t Uart::flags() const {
    std::uint32_t f = 0;
    f |= busy() ? kFrBusy : 0u;
    f |= rx_fifo_.empty() ? kFrRxfe : 0u;
    f |= fifo_.size() >= fifo_depth() ? kFrTxff : 0u;
    f |= rx_fifo_.size() >= fifo_depth() ? kFrRxff : 0u;
    f |= fifo_.empty() ? kFrTxfe : 0u;
    return f;
}

void Uart::raise(std::uint32_t bits) {
    regs_.set(kRis, ris() | bits);
    update_line();
}

void Uart::lower(std::uint32_t bits) {
    regs_.set(kRis, ris() & ~bits);
    update_line();
}

void Uart::update_line() {
    line_.set((ris() & regs_.value(kIm)) != 0);
}

bool Uart::try_put(std::uint8_t byte) {
    return push(byte);
}

bool Uart::push(std::uint8_t byte) {
    if (fifo_.size() >= fifo_depth()) {
        return false;  // lost, as on the chip
    }
    fifo_.push_back(static_cast<std::uint8_t>(byte & ((1u << data_bits()) - 1)));
    if (!fen() || (ctl() & kCtlEot) != 0 || fifo_.size() > trigger(kTxIflsPos)) {
        if ((ris() & kIntTx) != 0) {
            lower(kIntTx);
        }
    }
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
    // Characters are waiting but none is shifting, so there is no end time to count from.
    if (!shifting_) {
        return std::nullopt;
    }
    return current_.end + fifo_.size() * char_time();
}

unsigned Uart::frame_bits() const {
    const unsigned parity = (lcrh() & kLcrhPen) != 0 ? 1 : 0;
    const unsigned stop = (lcrh() & kLcrhStp2) != 0 ? 2 : 1;
    return 1 + data_bits() + parity + stop;
}

std::uint32_t Uart::source_hz() const {
    return cc_.hz(sysctl_);
}

SimTime Uart::char_time() const {
    // One bit is 16 (HSE: 8) × divisor clocks, the divisor counted in 1/64 steps.
    const unsigned clocks_per_bit = hse() ? 8 : 16;
    const unsigned __int128 x64_clocks =
        static_cast<unsigned __int128>(frame_bits()) * clocks_per_bit * divisor_x64(ibrd(), fbrd());
    return static_cast<SimTime>((x64_clocks * kSecond) /
                                (static_cast<unsigned __int128>(64) * source_hz()));
}

SimTime Uart::bit_time() const {
    const unsigned clocks_per_bit = hse() ? 8 : 16;
    const unsigned __int128 x64_clocks =
        static_cast<unsigned __int128>(clocks_per_bit) * divisor_x64(ibrd(), fbrd());
    return static_cast<SimTime>((x64_clocks * kSecond) /
                                (static_cast<unsigned __int128>(64) * source_hz()));
}

double Uart::actual_baud() const {
    const unsigned clocks_per_bit = hse() ? 8 : 16;
    return 64.0 * static_cast<double>(source_hz()) /
           (static_cast<double>(clocks_per_bit) * static_cast<double>(divisor_x64(ibrd(), fbrd())));
}

void Uart::start_next() {
    if (!transmitting() || shifting_ || fifo_.empty()) {
        return;
    }
    if (ibrd() == 0) {
        throw EmulatorLimit(id_.name +
                            " starts a character with UARTIBRD 0, whose bit time the board does "
                            "not model");
    }
    const std::size_t before = fifo_.size();
    const SimTime start = queue_.now();
    current_ = UartByte{fifo_.front(), start, start + char_time()};
    fifo_.pop_front();
    shifting_ = true;
    end_timer_.arm_at(current_.end);
    if ((ctl() & kCtlEot) == 0 &&
        (!fen() || (before > trigger(kTxIflsPos) && fifo_.size() <= trigger(kTxIflsPos)))) {
        raise(kIntTx);
    }
}

void Uart::finish_char() {
    shifting_ = false;
    ++bytes_sent_;
    const UartByte sent = current_;
    start_next();
    if ((ctl() & kCtlEot) != 0 && !busy()) {
        raise(kIntTx);
    }
    if ((ctl() & kCtlLbe) != 0) {
        if ((ctl() & kCtlUarten) != 0 && (ctl() & kCtlRxe) != 0) {
            deliver(sent.value);
        }
        return;
    }
    tx_.notify(sent);
}

void Uart::receive(std::uint8_t byte) {
    ++rx_counts_.received;
    if (!receiving_from_line()) {
        ++rx_counts_.ignored;
        return;
    }
    deliver(byte);
}

void Uart::deliver(std::uint32_t entry) {
    if (rx_fifo_.size() >= fifo_depth()) {
        ++rx_counts_.overrun;
        rsr_ |= kDrOe >> 8;
        lost_before_next_ = true;
        raise(kIntOe);
        return;
    }
    entry = (entry & ((1u << data_bits()) - 1)) | (entry & (kDrFe | kDrPe | kDrBe));
    if (lost_before_next_) {
        entry |= kDrOe;
        lost_before_next_ = false;
    }
    rx_fifo_.push_back(static_cast<std::uint16_t>(entry));
    std::uint32_t bits = 0;
    bits |= (entry & kDrFe) != 0 ? kIntFe : 0u;
    bits |= (entry & kDrPe) != 0 ? kIntPe : 0u;
    bits |= (entry & kDrBe) != 0 ? kIntBe : 0u;
    if (!fen() || rx_fifo_.size() >= trigger(kRxIflsPos)) {
        bits |= kIntRx;
    }
    if (bits != 0) {
        raise(bits);
    }
    timeout_timer_.arm_in(kTimeoutBits * bit_time());
}

void Uart::timed_out() {
    if (!rx_fifo_.empty()) {
        raise(kIntRt);
    }
}

std::optional<std::uint8_t> Uart::take_received() {
    if (rx_fifo_.empty()) {
        return std::nullopt;
    }
    const auto b = static_cast<std::uint8_t>(rx_fifo_.front());
    took_received();
    return b;
}

void Uart::took_received() {
    if (rx_fifo_.empty()) {
        return;
    }
    rsr_ |= (rx_fifo_.front() >> 8) & 0x7u;  // FE, PE, BE of the character read
    rx_fifo_.pop_front();
    std::uint32_t bits = 0;
    if (!fen() || rx_fifo_.size() < trigger(kRxIflsPos)) {
        bits |= kIntRx;
    }
    if (rx_fifo_.empty()) {
        bits |= kIntRt;
    }
    if ((ris() & bits) != 0) {
        lower(bits);
    }
}

void Uart::reset() {
    end_timer_.cancel();
    timeout_timer_.cancel();
    shifting_ = false;
    fifo_.clear();
    rx_fifo_.clear();
    rsr_ = 0;
    lost_before_next_ = false;
    regs_.reset();
    cc_ = ClockSource{};
    update_line();
    was_receiving_ = receiving_from_line();
}

}  // namespace nimbo
