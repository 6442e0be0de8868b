// A UART of the TM4C123GH6PM, transmit side (the board models UART0).
//
// Fidelity:
// - Baud-rate divisor as the hardware computes it: BRD = clock / (16 × baud), IBRD = int(BRD),
//   FBRD = round(frac(BRD) × 64), computed together as round(4 × clock / baud) in 1/64 steps (so
//   a fraction that rounds up to 64 carries into IBRD). When 16 × baud exceeds the clock the UART
//   runs at high speed (HSE, 8 clocks per bit) with the divisor of half the baud rate. A divisor
//   outside IBRD 1-65535 is an EmulatorLimit.
// - The bit time is the real one that the divisor gives at the frequency of the UART's clock
//   source at the start of each character (16 × (IBRD + FBRD / 64) clocks, 8 × with HSE), not
//   the requested baud rate.
// - Frame format (UARTLCRH bits the ROM takes from its word): word length 5-8 (bits 6:5),
//   parity enable (bit 1), even parity (bit 2), two stop bits (bit 3), stick parity (bit 7). A
//   character takes 1 start bit + data bits + parity bit + stop bits: 10 bit times for 0x60
//   (8N1). Other bits of the word are an EmulatorLimit.
// - Transmit FIFO of 16 characters (enabled by enable(); 1-deep holding register before) plus the
//   transmit shift register. A character moves into the shift register as soon as it is idle and
//   the UART is enabled; it leaves the FIFO then, freeing a slot. Characters go out back to back.
// - Receive: a character that completes on the U0RX line enters the 16-deep receive FIFO while
//   the UART is enabled; with the FIFO full it is lost and counted as an overrun (RSR.OE), as on
//   the chip; a disabled UART ignores the line. The ROM's receive operations are not provided (the
//   firmware never reads), so a console's typed bytes fill the FIFO and then overrun.
// - Interrupts, flow control, break, loopback, DMA, IrDA, 9-bit mode: not modelled.
// - Clock sources: 0 = system clock, 5 = PIOSC (16 MHz); others are an EmulatorLimit.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "sim/core/event_queue.h"
#include "sim/core/time.h"
#include "sim/core/timer.h"
#include "sim/periph/clock_source.h"
#include "sim/periph/observers.h"
#include "sim/periph/peripheral_identity.h"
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

class Uart {
  public:
    static constexpr std::size_t kFifoDepth = 16;

    Uart(EventQueue& queue, SysCtl& sysctl, PeripheralIdentity identity);
    // Cancels the end of the character being shifted, if any.
    Uart(const Uart&) = delete;
    Uart& operator=(const Uart&) = delete;

    const std::string& name() const { return id_.name; }
    std::uint32_t base() const { return id_.base; }
    Peripheral peripheral() const { return id_.peripheral; }

    // ROM_UARTClockSourceSet.
    void set_clock_source(std::uint32_t source);

    // ROM_UARTConfigSetExpClk. The UART must first finish what it is sending: while the
    // transmitter is busy this returns false and changes nothing (come back at idle_time()).
    // Otherwise it stops the UART (enable() restarts it), programs divisor and format, and
    // returns true. Throws EmulatorLimit for a divisor or a format it does not model.
    bool configure(std::uint32_t clock_hz, std::uint32_t baud, std::uint32_t format);
    // ROM_UARTEnable: FIFOs on, transmitter on; queued characters start to go out.
    void enable();
    bool enabled() const { return regs_.uarten; }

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

    std::uint32_t ibrd() const { return regs_.ibrd; }
    std::uint32_t fbrd() const { return regs_.fbrd; }
    bool hse() const { return regs_.hse; }
    // Bits per character of the programmed format (10 for 8N1).
    unsigned frame_bits() const;
    // Duration of one character at the current frequency of the UART's clock.
    SimTime char_time() const;
    // The baud rate that the divisor really gives at the current clock.
    double actual_baud() const;

    std::uint64_t bytes_sent() const { return bytes_sent_; }

    // A character completed on the receive line now.
    void receive(std::uint8_t byte);
    // The oldest character of the receive FIFO, taken out of it; none when it is empty.
    std::optional<std::uint8_t> take_received();
    std::size_t rx_level() const { return rx_fifo_.size(); }
    struct RxCounts {
        std::uint64_t received = 0;  // characters that reached the line
        std::uint64_t overrun = 0;   // lost to a full receive FIFO
        std::uint64_t ignored = 0;   // arrived while the UART was disabled
    };
    const RxCounts& rx_counts() const { return rx_counts_; }

    ObserverId add_tx_observer(Observers<UartByte>::Callback cb) { return tx_.add(std::move(cb)); }
    void remove_tx_observer(ObserverId id) { tx_.remove(id); }

  private:
    std::uint32_t source_hz() const;
    std::size_t fifo_depth() const { return regs_.fen ? kFifoDepth : 1; }
    // Starts the next queued character if the transmitter is free.
    void start_next();
    void finish_char();

    EventQueue& queue_;
    SysCtl& sysctl_;
    PeripheralIdentity id_;

    // Registers in address order, reset values.
    struct Registers {
        std::uint32_t ibrd = 0;  // 0x024 UARTIBRD
        std::uint32_t fbrd = 0;  // 0x028 UARTFBRD
        std::uint32_t lcrh = 0;  // 0x02C UARTLCRH: WLEN, FEN, STP2, EPS, PEN, SPS
        bool fen = false;        //   UARTLCRH.FEN: FIFOs enabled
        bool uarten = false;     // 0x030 UARTCTL.UARTEN (TXE is set with it)
        bool hse = false;        //   UARTCTL.HSE
        ClockSource cc;          // 0xFC8 UARTCC: clock source
    } regs_;

    std::deque<std::uint8_t> fifo_;                       // transmit FIFO, oldest first
    bool shifting_ = false;                               // a character is on the line
    UartByte current_{};                                  // the character on the line
    Timer end_timer_{queue_, [this] { finish_char(); }};  // the end of the current one
    std::uint64_t bytes_sent_ = 0;
    Observers<UartByte> tx_;
    std::deque<std::uint8_t> rx_fifo_;  // receive FIFO, oldest first
    RxCounts rx_counts_;
};

}  // namespace nimbo
