// The Microchip MCP2515 stand-alone CAN controller as the board puts it on SSI2.
//
// A plain model driven by method calls: the SPI side sees chip select and one byte exchange at a
// time (SpiSlave), the CAN side is a CanController on a CanBusLink. Time comes from the board's
// event queue (start-up window, loopback frames); nothing else is timed.
//
// What is modelled, from the datasheet (DS20001801J) and errata DS80179G:
// - Every SPI instruction: RESET, READ, READ RX BUFFER (90/92/94/96), WRITE, LOAD TX BUFFER
//   (40-45), RTS (80-87), READ STATUS, RX STATUS and BIT MODIFY, with address auto-increment
//   in READ, WRITE and the buffer instructions. SO reads 0xFF (line pulled up) while the chip
//   does not drive it: outside a cycle and during instruction, address and written bytes.
// - The register file with its reset values and access rules, declared as data (mcp2515.cpp):
//   read-only bits, configuration-mode-only registers (CNF1-CNF3, TXRTSCTRL, filters and masks:
//   writes in any other mode have no effect), BIT MODIFY where the datasheet allows it (elsewhere
//   the mask is taken as FF, a plain write), CANSTAT and CANCTRL mirrored at every xE and xF.
//   RESET (instruction or pin) is one call that puts every register back.
// - Operating modes. CANSTAT.OPMOD follows CANCTRL.REQOP at once, except that a change out of
//   normal or loopback mode waits while a transmit buffer is pending (TXREQ) or a frame is on the
//   bus; it happens when the last one ends (sent, aborted with ABAT or TXREQ cleared). In listen-
//   only and configuration mode nothing is sent, so nothing holds a change back.
// - Listen-only mode: the chip receives (filters apply) and sends nothing at all, neither frames
//   nor acknowledgements nor error flags, so a listen-only chip at a wrong bit rate leaves other
//   nodes' frames intact (bit-rate detection); an error it sees sets MERRF. Its error counters are
//   reset on entry and do not count while it listens.
// - Sleep mode: SPI works, the chip is off the bus. It wakes when the MCU sets CANINTF.WAKIF, or,
//   with CANINTE.WAKIE set, at the start of the next frame on the bus (which sets WAKIF). That
//   frame is not received. A mode requested through REQOP while it sleeps changes nothing: OPMOD
//   keeps reading 001 (a driver that polls for the mode it asked for waits in vain, as on the
//   chip). The chip wakes into listen-only mode: REQOP and OPMOD both read 011,
//   so the MCU requests the mode it wants next. The oscillator's 8 us start-up after wake-up is
//   shorter than any frame and not modelled: OPMOD reads 011 at once. CNF3.WAKFIL (the wake-up
//   low-pass filter) is kept as a register bit: the model's bus has no glitches to filter.
// - Bit timing: nominal_bit_rate() from CNF1-CNF3 and the oscillator, in every mode; bit_rate()
//   the same while the chip takes part in bus traffic (normal, listen-only), 0 otherwise.
//   Entering normal, listen-only or loopback mode with a timing that breaks the datasheet's rules
//   (PS2 2-8 quanta, PropSeg + PS1 >= PS2, PS2 > SJW) is an EmulatorLimit.
// - Receive path: acceptance masks and filters (RXM 00) or none (RXM 11); EXIDE selects standard
//   or extended frames for a filter; filters tried in ascending order, FILHIT as the datasheet
//   says. For a standard frame the EID8 and EID0 bits of mask and filter apply to data bytes 0
//   and 1; a byte the frame does not carry (a remote frame, DLC below 2) matches no mask bit that
//   is set, so a filter that looks at it rejects the frame (the datasheet does not say). A frame
//   accepted for RXB0 goes there while RX0IF is clear; else with BUKT it rolls into RXB1 (FILHIT
//   000/001) while RX1IF is clear; else it is lost with RX0OVR (RX1OVR when it was rolling over
//   into a full RXB1). A frame accepted only for RXB1 goes there while RX1IF is clear, else it is
//   lost with RX1OVR. RXnIF is cleared when a READ RX BUFFER cycle ends at CS rise (also when no
//   data byte was clocked); a plain READ of the buffer leaves it.
// - Stored received frame: SIDL.SRR for a standard remote frame, SIDL.IDE for an extended one,
//   DLC.RTR for an extended remote frame only (it is defined for IDE = 1 alone; 0 in a standard
//   frame), RXBnCTRL.RXRTR for every remote frame, the DLC nibble as received (0-15), data bytes
//   beyond the frame's length 0x00, EID8/EID0 of a standard frame 0x00, RB1/RB0 0.
// - Frames with errors: a buffer with RXM 11 also takes a frame at the chip's bit rate that ended
//   in an error before its end of frame, as far as it was assembled ("that portion of the message
//   assembled in the MAB before the error frame will be loaded into the buffer"): a frame whose
//   only flaw was the missing acknowledgement whole, a frame destroyed after its arbitration field
//   with its identifier, IDE and RTR and a DLC and data of 0. It is stored like a good frame (lock-
//   out, rollover, overflow, RXnIF). From a frame at another bit rate the chip assembles noise;
//   the model stores nothing then. Filters (RXM 00) never take a frame with an error.
// - Transmit path: TXREQ set by RTS, WRITE or BIT MODIFY of TXBnCTRL (setting it clears ABTF,
//   MLOA and TXERR); the highest TXP goes first, with equal TXP the higher buffer number; TXnIF
//   and TXREQ clear on success; TXERR and MERRF on a bus error (ACK or bit error) with TXREQ left
//   set for the retry; MLOA on lost arbitration. OSM: TXREQ clears after one attempt, whatever
//   its end. ABAT: every pending buffer not on the bus is aborted at once (TXREQ clear, ABTF set),
//   the one on the bus finishes and, if it fails, is aborted then; while ABAT stays set every new
//   request is aborted at once. Clearing TXREQ aborts one buffer the same way but leaves ABTF
//   clear: the datasheet sets ABTF only for an abort requested through ABAT. A buffer written
//   while TXREQ is set takes the new contents; a frame already handed to the bus keeps the
//   contents it had then.
// - Loopback mode: nothing goes on the bus and nothing is received from it; each requested frame
//   (in priority order, one at a time) reaches the chip's own receive path after the time of its
//   unstuffed length (SOF to intermission) at the configured bit rate, then counts as sent.
// - Errors: TEC, REC and the error bits of EFLG (EWARN, RXWAR, TXWAR, RXEP, TXEP, TXBO) come from
//   the bus link's counters (0 without a link); ERRIF is set when one of those bits or RXnOVR goes
//   from 0 to 1. MERRF is set by a transmit error and by an error seen as a receiver. Bus-off
//   recovery is automatic, as on the chip: on going bus-off the model asks the link to recover
//   (128 sequences of 11 recessive bits). The counters are kept by the bus; entering configuration
//   mode (also through RESET) or listen-only mode has the link reset them, as the chip does.
// - CANINTF, CANSTAT.ICOD (highest-priority pending and enabled source: error, wake-up, TXB0,
//   TXB1, TXB2, RXB0, RXB1), the INT pin (low while a flag is both pending and enabled) and the
//   RXnBF pins, all derived in one place after every change.
// - RXnBF pins (BFPCTRL): with BnBFE clear high impedance; with BnBFE set and BnBFM clear a
//   digital output at the level of BnBFS; with BnBFE and BnBFM set the buffer-full interrupt of
//   RXBn, low while RXnIF is set (whatever CANINTE says). BnBFS reads 0 in interrupt mode.
// - The bus link hears of a frame to send, a mode change or a RESET through tx_pending() once the
//   SPI byte that caused it is done; a change that follows from the bus's own callbacks (a retry
//   still pending, a deferred mode change) is passed on through the event queue at the same time,
//   so the bus is never re-entered.
// - Start-up: after power-on (construction), RESET and the RESET pin, the oscillator start-up
//   timer holds the chip in reset for 128 oscillator cycles (8 us at 16 MHz). A chip-select cycle
//   begun in that window, and the rest of the cycle that carried a RESET instruction, is ignored
//   and SO reads 0xFF (what the chip does then is undocumented).
//
// Not modelled, each answered by an EmulatorLimit naming it:
// - The reserved RXM values 01 and 10, the invalid REQOP values 101-111.
// - Address auto-increment past 0x7F, an address byte above 0x7F, an instruction byte that is no
//   instruction of the chip, and bytes after a complete RTS or BIT MODIFY in the same cycle.
// Not modelled, with no effect on anything the firmware can see: the CLKOUT pin (CLKEN, CLKPRE,
// CNF3.SOF are kept as register bits only), the TXnRTS pins (not connected; their 100 kOhm pull-ups
// make the pin-state bits of TXRTSCTRL read 1 in input mode, 0 in request-to-send mode, and no
// request ever comes from them), three-sample mode SAM (the bus has no noise), SJW and
// resynchronisation, errata 5 (repeated transmission when CS stays low after a request: the model
// sends once).
//
// Undefined reset contents (filters, masks, buffer registers) are 0x00.
//
// Listen-only mode takes part in bus traffic as a silent receiver (acknowledges() is false,
// listens_only() true): a frame that only a listen-only chip hears ends in an ACK error.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/bus/can_frame.h"
#include "sim/bus/can_node.h"
#include "sim/core/event_queue.h"
#include "sim/core/spi.h"
#include "sim/core/time.h"
#include "sim/core/timer.h"

namespace nimbo {

class Mcp2515 final : public SpiSlave, public CanController {
  public:
    static constexpr std::uint32_t kDefaultOscHz = 16'000'000;
    static constexpr std::uint64_t kStartupCycles = 128;  // oscillator start-up timer
    static constexpr std::uint8_t kHighZ = 0xFF;          // SO not driven, as the board reads it

    // What SO reads, for a chip that is absent, unpowered or miswired. With a fault the chip
    // still receives and executes everything on SI; only its answers are lost.
    enum class SoFault { kNone, kStuckHigh, kStuckLow };

    // One completed chip-select cycle: the bytes in on SI and out on SO, in order.
    struct SpiCycle {
        std::vector<std::uint8_t> mosi;
        std::vector<std::uint8_t> miso;
        bool operator==(const SpiCycle&) const = default;
    };
    using SpiObserver = std::function<void(const SpiCycle&)>;
    // Called with the new INT pin level (false = low = interrupt) whenever it changes.
    using IntObserver = std::function<void(bool level)>;
    // What an output pin drives.
    enum class PinLevel : std::uint8_t { kLow, kHigh, kHighZ };
    // Called with the buffer (0 or 1) and the new level whenever an RXnBF pin changes.
    using RxbfObserver = std::function<void(unsigned buffer, PinLevel level)>;

    // Power-on: registers at their reset values, start-up window from now.
    explicit Mcp2515(EventQueue& queue, std::uint32_t osc_hz = kDefaultOscHz);
    Mcp2515(const Mcp2515&) = delete;
    Mcp2515& operator=(const Mcp2515&) = delete;

    // Connects the CAN side (nullptr disconnects). The link must outlive the chip or be detached.
    void attach(CanBusLink* link);

    // The RESET pin pulsed low: the same as the RESET instruction.
    void reset();

    // SpiSlave.
    void chip_select(bool selected) override;
    std::uint8_t transfer(std::uint8_t mosi) override;

    // CanController.
    void attached(CanBusLink& link) override { attach(&link); }
    double bit_rate() const override;
    bool on_bus() const override;
    // Listen-only mode receives but sends nothing: no acknowledgement, no error flag.
    bool acknowledges() const override;
    bool listens_only() const override;
    std::optional<CanFrame> next_tx() override;
    void tx_arbitration_lost() override;
    void tx_done(CanTxResult result) override;
    void rx(const CanFrame& frame) override;
    void rx_error() override;
    void rx_error_frame(const CanFrame& assembled) override;
    void bus_activity() override;

    // Bit rate in bit/s that CNF1-CNF3 give with the oscillator, whatever the mode.
    double nominal_bit_rate() const;
    std::uint32_t osc_hz() const { return osc_hz_; }

    // INT pin level: false (low) while a flag in CANINTF is pending and enabled in CANINTE.
    bool int_pin() const { return int_level_; }
    // RXnBF pin of receive buffer `buffer` (0 or 1), as BFPCTRL configures it.
    PinLevel rxbf_pin(unsigned buffer) const { return rxbf_levels_.at(buffer); }
    // CANSTAT.OPMOD: MCP2515_MODE_NORMAL, _SLEEP, _LOOPBACK, _LISTEN_ONLY or _CONFIG.
    std::uint8_t mode() const;
    // Whether the oscillator start-up timer still holds the chip in reset.
    bool starting_up() const;

    // The register at `address` (0x00-0x7F) as a READ would answer now, without side effects.
    std::uint8_t peek(std::uint8_t address) const;
    // Its datasheet name ("CNF1", "TXB0D7"; CANSTAT and CANCTRL at every xE and xF), for traces.
    static const std::string& register_name(std::uint8_t address);

    void set_so_fault(SoFault fault) { so_fault_ = fault; }
    SoFault so_fault() const { return so_fault_; }
    void set_spi_observer(SpiObserver observer) { spi_observer_ = std::move(observer); }
    void set_int_observer(IntObserver observer) { int_observer_ = std::move(observer); }
    void set_rxbf_observer(RxbfObserver observer) { rxbf_observer_ = std::move(observer); }

  private:
    struct RegisterDefinition;
    enum class Step : std::uint8_t;

    // The register file as declared in the datasheet: name, reset value, writable bits, access
    // rules and the handler of a change, per address.
    static const std::array<RegisterDefinition, 128>& register_map();

    void power_up();

    // SPI instructions, one step per byte.
    std::uint8_t answer_for_next_byte();
    void take_byte(std::uint8_t mosi);
    void start_instruction(std::uint8_t instruction);
    void request_to_send(std::uint8_t instruction);
    void end_cycle();

    // Register access and the handlers of changes.
    std::uint8_t read_register(std::uint8_t address) const;
    void write_register(std::uint8_t address, std::uint8_t value, std::uint8_t mask);
    void canctrl_changed(std::uint8_t address, std::uint8_t old_value);
    void txbctrl_changed(std::uint8_t address, std::uint8_t old_value);
    void canintf_changed(std::uint8_t address, std::uint8_t old_value);
    void rxb0ctrl_changed(std::uint8_t address, std::uint8_t old_value);

    // Modes and timing.
    void update_mode();
    void enter_mode(std::uint8_t next);
    bool transmission_pending() const;
    void wake_up();
    void check_bit_timing() const;
    SimTime frame_time(const CanFrame& frame) const;

    // Transmit path.
    void request_transmit(unsigned buffer);
    enum class Abort : std::uint8_t { kNone, kTxreqCleared, kAbat };
    void abort_transmit(unsigned buffer, Abort how);
    void end_failed_attempt(unsigned buffer);
    void abort_all();
    std::optional<unsigned> highest_pending() const;
    CanFrame frame_from_tx_buffer(unsigned buffer) const;
    void finish_transmit(bool success);
    void start_loopback();
    void loopback_done(const CanFrame& frame);
    void notice_due();

    // Receive path.
    void receive(const CanFrame& frame, bool erroneous = false);
    void set_overflow(std::uint8_t flag);
    std::optional<unsigned> accepting_filter(unsigned buffer, const CanFrame& frame,
                                             bool erroneous) const;
    bool filter_matches(unsigned filter, unsigned mask, const CanFrame& frame) const;
    void store_frame(unsigned buffer, const CanFrame& frame, unsigned filhit);

    // Flags and the INT pin.
    std::uint8_t error_flags() const;
    void refresh_error_flags();
    std::uint8_t read_status() const;
    std::uint8_t rx_status() const;
    void update_interrupts();

    void notify_bus();
    void flush_bus_notice(bool deferred);

    EventQueue& queue_;
    std::uint32_t osc_hz_;
    CanBusLink* link_ = nullptr;

    // The register file, indexed by address. Mirrors of CANSTAT/CANCTRL and the computed bits
    // (TEC, REC, EFLG error bits, TXRTSCTRL pin states) are resolved on read.
    std::array<std::uint8_t, 128> regs_{};

    // SPI cycle in progress.
    bool selected_ = false;
    Step step_{};
    unsigned address_ = 0;  // next register of READ/WRITE/buffer instructions (0x80: past end)
    std::uint8_t bit_mask_ = 0;
    std::optional<unsigned> rx_buffer_read_;  // READ RX BUFFER: whose RXnIF clears at CS rise
    SpiCycle cycle_;

    // Internal state beside the registers.
    SimTime startup_end_ = 0;             // end of the oscillator start-up window
    std::optional<unsigned> in_flight_;   // buffer whose frame the bus (or loopback) is sending
    std::array<Abort, 3> abort_after_{};  // abort requested while the buffer was in flight
    CanFrame looped_;  // the frame of in_flight_ in loopback mode, due at loopback_timer_
    Timer loopback_timer_{queue_, [this] { loopback_done(looped_); }};
    Timer notice_timer_{queue_, [this] { notice_due(); }};
    std::uint8_t last_error_bits_ = 0;  // EFLG error bits at the last refresh, for ERRIF
    bool int_level_ = true;
    std::array<PinLevel, 2> rxbf_levels_{PinLevel::kHighZ, PinLevel::kHighZ};
    bool bus_notice_ = false;  // tell the link once the current step is done

    SoFault so_fault_ = SoFault::kNone;
    SpiObserver spi_observer_;
    IntObserver int_observer_;
    RxbfObserver rxbf_observer_;
};

}  // namespace nimbo
