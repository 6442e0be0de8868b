// A UART of the TM4C123GH6PM (the board models UART0-UART7 alike), its registers as the chip has
// them (sim/chip/uart_registers.h) behind one RegisterPage: the firmware's loads and stores and
// the ROM's UART operations change the same state.
//
// Fidelity:
// - Baud-rate divisor as the hardware computes it: BRD = clock / (16 × baud), IBRD = int(BRD),
//   FBRD = round(frac(BRD) × 64), computed together as round(4 × clock / baud) in 1/64 steps (so
//   a fraction that rounds up to 64 carries into IBRD). When 16 × baud exceeds the clock the UART
//   runs at high speed (HSE, 8 clocks per bit) with the divisor of half the baud rate. A divisor
//   outside IBRD 1-65535 is an EmulatorLimit.
// - The bit time is the real one that IBRD, FBRD and HSE give at the frequency of the UART's clock
//   source (UARTCC: 0 system clock, 5 PIOSC; others a limit) at the start of each character
//   (16 × (IBRD + FBRD / 64) clocks, 8 × with HSE), not the requested baud rate. A character
//   starting with IBRD 0 is an EmulatorLimit (the chip's behaviour there is undefined).
// - Frame format (UARTLCRH): word length 5-8, parity enable, even parity, two stop bits, stick
//   parity: 1 start bit + data bits + parity bit + stop bits (10 bit times for 8N1). A break
//   (BRK) is an EmulatorLimit.
// - Transmit: a 16-character FIFO (FEN; a 1-deep holding register without it) plus the shift
//   register. A character moves into the shift register as soon as it is idle and the
//   transmitter on (UARTEN and TXE); characters go out back to back. A write to a full FIFO is
//   lost, as on the chip. Clearing UARTEN or TXE lets the character being sent finish, then the
//   transmitter stops with the FIFO kept; clearing FEN flushes both FIFOs.
// - Receive: a character that completes on the receive line enters the 16-deep receive FIFO (1
//   without FEN) while UARTEN and RXE are set; a disabled receiver ignores the line. With the
//   FIFO full the character is lost: RSR.OE and RIS.OE are set at once, and the next character
//   that enters the FIFO carries OE in its UARTDR bit 11 (data was lost before it). A UARTDR read
//   takes the oldest character with its error bits and copies them (FE, PE, BE) into UARTRSR; any
//   write to UARTECR clears UARTRSR. The line's characters come in the UART's own format, so only
//   overruns give errors.
// - Loopback (LBE): what the transmitter sends comes back into the receiver at the end of each
//   character and does not go out on the line; the outside receive line is ignored meanwhile.
// - Flags (UARTFR): BUSY while a character is in the FIFO or being sent, TXFE, TXFF, RXFE, RXFF
//   as the FIFOs stand; CTS reads 0 (no modem lines on the board).
// - Interrupts (IM, RIS, MIS = RIS & IM, ICR write-1-to-clear), on the line to the NVIC at the
//   UART's interrupt number (asserted while MIS is not 0):
//   - RX: with FIFOs, set when a character brings the receive FIFO to its IFLS level (2, 4, 8,
//     12, 14 of 16); cleared when reads take it below, or through ICR. Without, set by each
//     character and cleared by its read.
//   - TX: with FIFOs, set when the transmit FIFO drains to its IFLS level (a transition: an empty
//     FIFO at enable sets nothing, as on the chip); cleared when writes fill it above, or through
//     ICR. Without FIFOs, set when the holding register empties. With EOT, set instead when the
//     last stop bit has left, and cleared by the next write.
//   - RT (receive timeout): set when the receive FIFO holds data and 32 bit times pass after the
//     last character came; cleared when reads empty the FIFO, or through ICR.
//   - OE as above; FE, PE, BE with the characters that carry them. CTS and 9-bit never set.
// - Reserved IFLS levels (5-7) are an EmulatorLimit; IrDA (SIREN, SIRLP, UARTILPR), smart card
//   (SMART), hardware flow control (RTSEN, CTSEN), DMA (UARTDMACTL) and 9-bit mode (UART9BITADDR,
//   UART9BITAMASK) are EmulatorLimits naming the field or register.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "sim/chip/uart_registers.h"
#include "sim/core/event_queue.h"
#include "sim/core/irq.h"
#include "sim/core/time.h"
#include "sim/core/timer.h"
#include "sim/periph/clock_source.h"
#include "sim/periph/observers.h"
#include "sim/periph/peripheral_identity.h"
#include "sim/periph/register_page.h"
#include "sim/periph/sysctl.h"

namespace nimbo {

// One character on the transmit line: from the start of its start bit to the end of its stop
// bit(s). Observers hear of it at `end`, when a receiver would have it.
struct UartByte {
    std::uint8_t value;  // the data bits (masked to the word length)
    SimTime start;
    SimTime end;
    bool operator==(const UartByte&) const = default;
};

// Divisor and mode that a ROM_UARTConfigSetExpClk call programs.
struct UartDivisor {
    std::uint32_t ibrd;  // UARTIBRD
    std::uint32_t fbrd;  // UARTFBRD
    bool hse;            // UARTCTL.HSE: 8 clocks per bit instead of 16
};
// EmulatorLimit when the divisor would be outside what the UART can use.
UartDivisor uart_divisor(std::uint32_t clock_hz, std::uint32_t baud);

// Offsets of the UART's registers and the bits the model acts on.
namespace uart_reg {
inline constexpr std::uint32_t kDr = chip::offset_of(chip::kUartRegisters, "UARTDR");
inline constexpr std::uint32_t kRsr = chip::offset_of(chip::kUartRegisters, "UARTRSR");
inline constexpr std::uint32_t kFr = chip::offset_of(chip::kUartRegisters, "UARTFR");
inline constexpr std::uint32_t kIbrd = chip::offset_of(chip::kUartRegisters, "UARTIBRD");
inline constexpr std::uint32_t kFbrd = chip::offset_of(chip::kUartRegisters, "UARTFBRD");
inline constexpr std::uint32_t kLcrh = chip::offset_of(chip::kUartRegisters, "UARTLCRH");
inline constexpr std::uint32_t kCtl = chip::offset_of(chip::kUartRegisters, "UARTCTL");
inline constexpr std::uint32_t kIfls = chip::offset_of(chip::kUartRegisters, "UARTIFLS");
inline constexpr std::uint32_t kIm = chip::offset_of(chip::kUartRegisters, "UARTIM");
inline constexpr std::uint32_t kRis = chip::offset_of(chip::kUartRegisters, "UARTRIS");
inline constexpr std::uint32_t kMis = chip::offset_of(chip::kUartRegisters, "UARTMIS");
inline constexpr std::uint32_t kIcr = chip::offset_of(chip::kUartRegisters, "UARTICR");
inline constexpr std::uint32_t kCc = chip::offset_of(chip::kUartRegisters, "UARTCC");

inline constexpr std::uint32_t kDrFe = 1u << 8;  // UARTDR's error bits; UARTRSR's are these >> 8
inline constexpr std::uint32_t kDrPe = 1u << 9;
inline constexpr std::uint32_t kDrBe = 1u << 10;
inline constexpr std::uint32_t kDrOe = 1u << 11;
inline constexpr std::uint32_t kFrBusy = 1u << 3;
inline constexpr std::uint32_t kFrRxfe = 1u << 4;
inline constexpr std::uint32_t kFrTxff = 1u << 5;
inline constexpr std::uint32_t kFrRxff = 1u << 6;
inline constexpr std::uint32_t kFrTxfe = 1u << 7;
inline constexpr std::uint32_t kLcrhBrk = 1u << 0;
inline constexpr std::uint32_t kLcrhPen = 1u << 1;
inline constexpr std::uint32_t kLcrhEps = 1u << 2;
inline constexpr std::uint32_t kLcrhStp2 = 1u << 3;
inline constexpr std::uint32_t kLcrhFen = 1u << 4;
inline constexpr unsigned kLcrhWlenPos = 5;
inline constexpr std::uint32_t kLcrhSps = 1u << 7;
inline constexpr std::uint32_t kCtlUarten = 1u << 0;
inline constexpr std::uint32_t kCtlEot = 1u << 4;
inline constexpr std::uint32_t kCtlHse = 1u << 5;
inline constexpr std::uint32_t kCtlLbe = 1u << 7;
inline constexpr std::uint32_t kCtlTxe = 1u << 8;
inline constexpr std::uint32_t kCtlRxe = 1u << 9;
inline constexpr std::uint32_t kIntRx = 1u << 4;
inline constexpr std::uint32_t kIntTx = 1u << 5;
inline constexpr std::uint32_t kIntRt = 1u << 6;
inline constexpr std::uint32_t kIntFe = 1u << 7;
inline constexpr std::uint32_t kIntPe = 1u << 8;
inline constexpr std::uint32_t kIntBe = 1u << 9;
inline constexpr std::uint32_t kIntOe = 1u << 10;
}  // namespace uart_reg

class Uart {
  public:
    static constexpr std::size_t kFifoDepth = 16;
    static constexpr unsigned kTimeoutBits = 32;  // bit times to the receive timeout

    // `interrupt`: the UART's interrupt number, its line to `sink`.
    Uart(EventQueue& queue, SysCtl& sysctl, PeripheralIdentity identity, ExceptionSink& sink,
         unsigned interrupt);
    // Cancels the end of the character being shifted, if any.
    Uart(const Uart&) = delete;
    Uart& operator=(const Uart&) = delete;

    const std::string& name() const { return id_.name; }
    std::uint32_t base() const { return id_.base; }
    Peripheral peripheral() const { return id_.peripheral; }

    // The firmware's loads and stores reach these.
    RegisterPage& registers() { return regs_; }
    const RegisterPage& registers() const { return regs_; }

    // ROM_UARTClockSourceSet: UARTCC.
    void set_clock_source(std::uint32_t source);
    // ROM_UARTConfigSetExpClk. The UART must first finish what it is sending: while it is busy
    // (UARTFR.BUSY) this returns false and changes nothing (come back at idle_time()). Otherwise it
    // does what the register sequence does (FEN cleared, UARTEN, TXE and RXE cleared, HSE, IBRD,
    // FBRD, LCRH = `format`) and returns true. Throws EmulatorLimit for a divisor or a format it
    // does not model.
    bool configure(std::uint32_t clock_hz, std::uint32_t baud, std::uint32_t format);
    // ROM_UARTEnable: FEN set, then UARTEN, TXE and RXE; queued characters start to go out.
    void enable();
    bool enabled() const { return (ctl() & uart_reg::kCtlUarten) != 0; }
    // UARTEN, RXE set and no loopback: the outside line reaches the receiver.
    bool receiving_from_line() const;
    // A change of receiving_from_line() to true (the outside line waits for it).
    void on_receiver_ready(std::function<void()> cb) { receiver_ready_ = std::move(cb); }

    // ROM_UARTCharPut: queues `byte` when the transmit FIFO has room and returns true; returns
    // false (nothing queued) while the FIFO is full.
    bool try_put(std::uint8_t byte);
    // When a FIFO slot frees next: the end of the character being sent; none while nothing is
    // being sent (a full FIFO of a disabled UART never drains).
    std::optional<SimTime> room_time() const;
    // When the transmitter becomes idle (FIFO empty, last character out); none while it is
    // stopped with characters queued.
    std::optional<SimTime> idle_time() const;
    bool busy() const { return shifting_ || !fifo_.empty(); }
    std::size_t fifo_level() const { return fifo_.size(); }

    std::uint32_t ibrd() const { return regs_.value(uart_reg::kIbrd); }
    std::uint32_t fbrd() const { return regs_.value(uart_reg::kFbrd); }
    bool hse() const { return (ctl() & uart_reg::kCtlHse) != 0; }
    // Bits per character of the programmed format (10 for 8N1).
    unsigned frame_bits() const;
    // Duration of one character at the current frequency of the UART's clock.
    SimTime char_time() const;
    // The baud rate that the divisor really gives at the current clock.
    double actual_baud() const;

    std::uint64_t bytes_sent() const { return bytes_sent_; }

    // A character completed on the outside receive line now.
    void receive(std::uint8_t byte);
    // The oldest character of the receive FIFO, taken out of it as a UARTDR read takes it; none
    // when it is empty.
    std::optional<std::uint8_t> take_received();
    std::size_t rx_level() const { return rx_fifo_.size(); }
    struct RxCounts {
        std::uint64_t received = 0;  // characters that reached the line
        std::uint64_t overrun = 0;   // lost to a full receive FIFO
        std::uint64_t ignored = 0;   // arrived while the receiver was off
    };
    const RxCounts& rx_counts() const { return rx_counts_; }

    // The line to the NVIC.
    bool interrupt_asserted() const { return line_.asserted(); }

    // As after a software reset (SRUART): every register to its reset value, both FIFOs empty,
    // the character being sent cut off.
    void reset();

    ObserverId add_tx_observer(Observers<UartByte>::Callback cb) { return tx_.add(std::move(cb)); }
    void remove_tx_observer(ObserverId id) { tx_.remove(id); }

  private:
    void install_hooks();
    std::uint32_t ctl() const { return regs_.value(uart_reg::kCtl); }
    std::uint32_t lcrh() const { return regs_.value(uart_reg::kLcrh); }
    bool fen() const { return (lcrh() & uart_reg::kLcrhFen) != 0; }
    bool transmitting() const;
    std::size_t fifo_depth() const { return fen() ? kFifoDepth : 1; }
    unsigned data_bits() const;
    // The IFLS level (in characters) of the field at `pos`.
    std::size_t trigger(unsigned pos) const;
    SimTime bit_time() const;
    std::uint32_t source_hz() const;
    std::uint32_t flags() const;
    std::uint32_t ris() const { return regs_.value(uart_reg::kRis); }
    void raise(std::uint32_t bits);
    void lower(std::uint32_t bits);
    void update_line();

    bool push(std::uint8_t byte);
    // Starts the next queued character if the transmitter is free.
    void start_next();
    void finish_char();
    // A character (with UARTDR error bits) reaching the receiver.
    void deliver(std::uint32_t entry);
    void took_received();
    void timed_out();
    void control_written(std::uint32_t old);
    void line_control_written(std::uint32_t old);
    // Undoes a write of `offset` (back to `old`) and throws the limit `why`.
    [[noreturn]] void refuse(std::uint32_t offset, std::uint32_t old, const std::string& why);

    EventQueue& queue_;
    SysCtl& sysctl_;
    PeripheralIdentity id_;
    InterruptLine line_;
    RegisterPage regs_;
    ClockSource cc_;
    bool was_receiving_ = false;
    std::function<void()> receiver_ready_;

    std::deque<std::uint8_t> fifo_;                       // transmit FIFO, oldest first
    bool shifting_ = false;                               // a character is on the line
    UartByte current_{};                                  // the character on the line
    Timer end_timer_{queue_, [this] { finish_char(); }};  // the end of the current one
    std::uint64_t bytes_sent_ = 0;
    Observers<UartByte> tx_;
    std::deque<std::uint16_t> rx_fifo_;  // receive FIFO, oldest first: data and UARTDR errors
    std::uint32_t rsr_ = 0;              // UARTRSR
    bool lost_before_next_ = false;      // an overrun: the next character carries OE
    Timer timeout_timer_{queue_, [this] { timed_out(); }};
    RxCounts rx_counts_;
};

}  // namespace nimbo
