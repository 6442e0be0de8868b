// A synchronous serial interface (SSI) of the TM4C123GH6PM as SPI master (the board models SSI2).
//
// Fidelity:
// - configure() picks the clock prescaler CPSDVSR and the serial clock rate SCR as the ROM does:
//   with N = clock / bit_rate (integer division), CPSDVSR is the smallest even value from 2 such
//   that SCR = N / CPSDVSR - 1 fits in 0-255. The bit rate is then clock / (CPSDVSR × (1 + SCR)):
//   10 Mbit/s at 80 MHz gives CPSDVSR 2, SCR 3. A bit rate above clock / 2 or one that needs a
//   prescaler above 254 is an EmulatorLimit.
// - Modelled: protocol 0 (Freescale SPI, clock polarity 0, phase 0), master mode (0), 8-bit
//   frames. Other protocols, slave modes and widths are an EmulatorLimit; so is a change of the
//   configuration while the port is enabled (the datasheet requires SSE = 0).
// - Transmit and receive FIFOs of 8 frames each. While the port is enabled and the transmit FIFO
//   holds a frame, the next frame is shifted: 8 bit times at the frequency of the port's clock
//   source at the start of the frame. At its end the byte is exchanged with every attached slave;
//   the received byte is the AND of their answers (wired MISO), 0xFF when none is attached (an
//   idle MISO line reads high). A slave behind a SpiChipSelect (the board's chip-select wiring)
//   answers only while selected. The received byte goes into the receive FIFO; when that is full it
//   is lost (receive overrun, counted).
// - busy() (SSISR.BSY) is true while a frame shifts or the transmit FIFO is not empty.
// - The port's own frame-select output (SSInFss) is not modelled: the board selects its slave
//   with a GPIO pin.
// - Clock sources: 0 = system clock, 5 = PIOSC (16 MHz); others are an EmulatorLimit.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/event_queue.h"
#include "sim/core/spi.h"
#include "sim/core/time.h"
#include "sim/core/timer.h"
#include "sim/periph/clock_source.h"
#include "sim/periph/observers.h"
#include "sim/periph/peripheral_identity.h"
#include "sim/periph/sysctl.h"

namespace nimbo {

struct SsiPrescale {
    std::uint32_t cpsdvsr;  // SSICPSR.CPSDVSR: even, 2-254
    std::uint32_t scr;      // SSICR0.SCR: 0-255
};
// Prescaler that the ROM picks for `bit_rate` at `clock_hz`; EmulatorLimit when none fits.
SsiPrescale ssi_prescale(std::uint32_t clock_hz, std::uint32_t bit_rate);

// One frame as it went over the link.
struct SpiFrame {
    std::uint8_t mosi;
    std::uint8_t miso;
    SimTime start;
    SimTime end;
    bool operator==(const SpiFrame&) const = default;
};

class Ssi {
  public:
    static constexpr std::size_t kFifoDepth = 8;

    Ssi(EventQueue& queue, SysCtl& sysctl, PeripheralIdentity identity);
    // Cancels the end of the frame being shifted, if any.
    Ssi(const Ssi&) = delete;
    Ssi& operator=(const Ssi&) = delete;

    const std::string& name() const { return id_.name; }
    std::uint32_t base() const { return id_.base; }
    Peripheral peripheral() const { return id_.peripheral; }

    // ROM_SSIClockSourceSet.
    void set_clock_source(std::uint32_t source);
    // ROM_SSIConfigSetExpClk. Throws EmulatorLimit for what it does not model.
    void configure(std::uint32_t clock_hz, std::uint32_t protocol, std::uint32_t mode,
                   std::uint32_t bit_rate, std::uint32_t width);
    // ROM_SSIEnable: SSE = 1; queued frames start to shift.
    void enable();
    bool enabled() const { return regs_.sse; }

    // ROM_SSIDataPut: queues the low `width` bits of `data` and returns true when the transmit
    // FIFO has room; returns false (nothing queued) while it is full.
    bool try_put(std::uint32_t data);
    // When a transmit FIFO slot frees next (the end of the frame that is shifting); none when no
    // frame is shifting.
    std::optional<SimTime> room_time() const;

    // ROM_SSIDataGet: the oldest received frame, if any. pop_received() then removes it.
    std::optional<std::uint32_t> peek_received() const;
    void pop_received();
    // When a received frame arrives next (the end of the frame that is shifting); none when no
    // frame is shifting.
    std::optional<SimTime> receive_time() const { return room_time(); }

    // ROM_SSIBusy.
    bool busy() const { return shifting_ || !tx_fifo_.empty(); }
    std::size_t tx_level() const { return tx_fifo_.size(); }
    std::size_t rx_level() const { return rx_fifo_.size(); }

    std::uint32_t cpsdvsr() const { return regs_.cpsdvsr; }
    std::uint32_t scr() const { return regs_.scr; }
    // Bit rate that the prescaler really gives at the current clock.
    std::uint32_t bit_rate() const;
    // Duration of one frame at the current clock.
    SimTime frame_time() const;

    // Adds a slave to the link (it must outlive the port or be detached); every frame is
    // exchanged with every attached slave.
    void attach(SpiSlave& slave);
    void detach(SpiSlave& slave);

    std::uint64_t frames() const { return frames_; }
    std::uint64_t rx_overruns() const { return rx_overruns_; }

    ObserverId add_frame_observer(Observers<SpiFrame>::Callback cb) {
        return frame_observers_.add(std::move(cb));
    }
    void remove_frame_observer(ObserverId id) { frame_observers_.remove(id); }

  private:
    std::uint32_t source_hz() const;
    void start_next();
    void finish_frame();

    EventQueue& queue_;
    SysCtl& sysctl_;
    PeripheralIdentity id_;

    // Registers in address order, reset values (the ROM's configuration word fields).
    struct Registers {
        std::uint32_t scr = 0;      // 0x000 SSICR0.SCR
        std::uint32_t dss = 0;      //   SSICR0.DSS + 1: data bits per frame (0: not configured)
        bool sse = false;           // 0x004 SSICR1.SSE: port enabled
        std::uint32_t cpsdvsr = 0;  // 0x010 SSICPSR (0: not configured)
        ClockSource cc;             // 0xFC8 SSICC: clock source
    } regs_;

    std::deque<std::uint32_t> tx_fifo_;
    std::deque<std::uint32_t> rx_fifo_;
    bool shifting_ = false;
    SpiFrame current_{};
    Timer end_timer_{queue_, [this] { finish_frame(); }};  // the end of the current one
    std::vector<SpiSlave*> slaves_;
    std::uint64_t frames_ = 0;
    std::uint64_t rx_overruns_ = 0;
    Observers<SpiFrame> frame_observers_;
};

}  // namespace nimbo
