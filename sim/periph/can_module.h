// The TM4C123GH6PM's on-chip CAN controllers CAN0 and CAN1 (Bosch C_CAN), their registers as the
// chip has them (sim/chip/can_registers.h) behind one RegisterPage, over the 32 message objects of
// the message RAM. The firmware's loads and stores and the ROM's CAN operations (ROM_CANBitRateSet,
// ROM_CANEnable, ROM_CANMessageSet, ROM_CANMessageGet, ROM_CANStatusGet; sim/rom/rom_can.*) reach
// the same state: each ROM operation is performed as the register sequence it stands for (CTL,
// BIT and BRPE for the bit rate, the IF1 registers to write an object, IF2 to read one, a read and
// a write of STS).
//
// Fidelity:
// - Bit timing: bit_rate_set() searches as the ROM does: the divider clock / rate, rounded up so
//   the rate is not exceeded, is split into quanta per bit (19 down to 4) times a prescaler
//   (1-1024); without an exact split the next larger divider is tried. The split of each quanta
//   count is fixed: phase 2 = min(8, (quanta - 1) / 2), TSEG1 the rest after the sync quantum,
//   SJW = min(4, phase 2). It returns the rate reached (0 and BIT unchanged when no divider up to
//   19 x 1024 fits). The bus sees the rate that BIT and BRPE give at the actual system clock. BIT
//   and BRPE take writes only while CCE and INIT are both set.
// - INIT is set at reset; clearing it (enable(), or a write to CTL) makes the controller take part
//   once the bus has been recessive for 11 bit times since then (the end of every frame gives 11:
//   a controller enabled before a frame's ACK delimiter joins as that frame's intermission ends).
//   Setting INIT takes it off the bus at once. Bus-off sets INIT, as on the chip; clearing INIT
//   then starts the recovery (128 sequences of 11 recessive bits, counted by the bus).
// - The interface registers: a write of MNUM to IFnCRQ transfers at once (BUSY reads 0) between
//   IFn and the message object, in the direction of CMSK.WRNRD and for the parts CMSK selects
//   (MASK, ARB, CONTROL, DATAA, DATAB). Writing, CMSK's TXRQST bit sets the object's TXRQST;
//   reading, CLRINTPND and NEWDAT clear those bits in the object after the interface registers
//   took their values. MNUM 0 is object 32 and 0x21-0x3F are 0x01-0x1F, as the chip interprets
//   them. MSK2 bit 13 is reserved and reads 1.
// - Message objects: the message RAM starts cleared (no object valid). Transmission: the valid
//   object with TXRQST and the lowest number goes first; NEWDAT clears when it is moved to the
//   shift register; TXRQST clears after a successful transmission unless new data was written
//   meanwhile; after lost arbitration or an error the object is sent again (automatic
//   retransmission) unless CTL.DAR is set, which clears TXRQST after the one attempt. A receive
//   object (DIR = 0) with TXRQST sends a remote frame.
// - Reception: a data frame goes to the lowest-numbered valid receive object (DIR = 0) that
//   accepts it, a remote frame to the lowest-numbered valid transmit object (DIR = 1) that
//   accepts it; an object inside a FIFO buffer (EOB clear) whose NEWDAT is set passes the frame
//   on to the next object that accepts it. Acceptance: with UMASK each identifier bit whose mask
//   bit is 1 must match, IDE is compared only with MXTD; without UMASK identifier and IDE must
//   match exactly. A standard identifier sits in bits 28:18 of the 29-bit field; for a standard
//   frame only those bits are compared. MDIR is kept and reported but changes nothing: the
//   direction of the object already decides which frames reach it. A data frame stores
//   identifier, IDE, DLC and the 8 data bytes, sets NEWDAT (MSGLST too when NEWDAT was already
//   set: the new frame overwrites the old), sets INTPND with RXIE and clears TXRQST. A remote
//   frame: with RMTEN it sets TXRQST (the object answers with its data); without RMTEN but with
//   UMASK it is stored like a data frame, data bytes unchanged; otherwise it is ignored. A
//   successful transmission sets INTPND with TXIE.
// - A controller never receives its own frames outside loopback mode.
// - STS: RXOK after any frame received without error (whether an object took it or not), TXOK
//   after a successful transmission, LEC: 0 after a frame without error, 3 ACK error, 4 bit 1
//   error (another node's error flag overwrote the frame), 1 stuff error for an error seen as
//   receiver. BOFF, EWARN and EPASS come from the bus's counters, and so does ERR (TEC, REC, RP).
//   A write to STS clears the RXOK and TXOK bits written as 0 (a 1 leaves them) and sets LEC to
//   the code written (7, which the controller never sets, shows whether anything happened since).
// - Interrupts: INT holds 0x8000 while a status interrupt is pending (with SIE: a frame sent or
//   received, or an error; with EIE: BOFF or EWARN changed) until STS is read; else the number of
//   the lowest-numbered object with INTPND; else 0. The interrupt line is INT != 0 while IE is set
//   (interrupt_pending()).
// - Test modes (TST, writable while CTL.TEST is set; clearing TEST clears them): SILENT takes part
//   as a listener (it receives, and drives neither the ACK slot, error flags nor frames). LBACK
//   feeds the controller's frames back to itself: each takes the time it would take on the bus at
//   the controller's bit rate, completes as acknowledged and is received through acceptance
//   filtering; the bus's frames are not seen, and the frames do not appear on the bus (with or
//   without SILENT). BASIC leaves the message RAM out: a write to IF1CRQ with BUSY set sends the
//   frame in the IF1 registers (BUSY reads 1 until it is sent, or tried once with DAR); every
//   frame received goes into IF2 without filtering (ARB: identifier, XTD, DIR = 1 for a remote
//   frame; MCTL: NEWDAT, MSGLST when NEWDAT was still set, DLC; the data bytes); a write to
//   IF2CRQ with CMSK.NEWDAT clears NEWDAT and MSGLST. RX reads 1 (recessive: the board does not
//   sample the bus's bits); driving the TX pin by hand (TX other than 0) is an EmulatorLimit.
// - Software reset (SRCAN): every register to its reset value, the message RAM cleared.
// - CAN1 has no transceiver on the board: it is attached to no bus, so only its loopback mode
//   carries frames.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "sim/bus/can_frame.h"
#include "sim/bus/can_node.h"
#include "sim/chip/can_registers.h"
#include "sim/chip/memory_map.h"
#include "sim/core/event_queue.h"
#include "sim/core/timer.h"
#include "sim/periph/peripheral_identity.h"
#include "sim/periph/register_page.h"

namespace nimbo {

// Offsets of a controller's registers; an IF2 register is its IF1 offset + chip::kCanIf2.
namespace can_reg {
inline constexpr std::uint32_t kCtl = chip::offset_of(chip::kCanRegisters, "CANCTL");
inline constexpr std::uint32_t kSts = chip::offset_of(chip::kCanRegisters, "CANSTS");
inline constexpr std::uint32_t kErr = chip::offset_of(chip::kCanRegisters, "CANERR");
inline constexpr std::uint32_t kBit = chip::offset_of(chip::kCanRegisters, "CANBIT");
inline constexpr std::uint32_t kInt = chip::offset_of(chip::kCanRegisters, "CANINT");
inline constexpr std::uint32_t kTst = chip::offset_of(chip::kCanRegisters, "CANTST");
inline constexpr std::uint32_t kBrpe = chip::offset_of(chip::kCanRegisters, "CANBRPE");
inline constexpr std::uint32_t kIf1Crq = chip::offset_of(chip::kCanRegisters, "CANIF1CRQ");
inline constexpr std::uint32_t kIf2Crq = kIf1Crq + chip::kCanIf2;
// Inside an interface register set, from its CRQ.
inline constexpr std::uint32_t kCmsk = 0x04;
inline constexpr std::uint32_t kMsk1 = 0x08;
inline constexpr std::uint32_t kMsk2 = 0x0C;
inline constexpr std::uint32_t kArb1 = 0x10;
inline constexpr std::uint32_t kArb2 = 0x14;
inline constexpr std::uint32_t kMctl = 0x18;
inline constexpr std::uint32_t kDa1 = 0x1C;  // DA1, DA2, DB1, DB2: two data bytes each
inline constexpr std::uint32_t kTxrq1 = chip::offset_of(chip::kCanRegisters, "CANTXRQ1");
inline constexpr std::uint32_t kNwda1 = chip::offset_of(chip::kCanRegisters, "CANNWDA1");
inline constexpr std::uint32_t kMsg1Int = chip::offset_of(chip::kCanRegisters, "CANMSG1INT");
inline constexpr std::uint32_t kMsg1Val = chip::offset_of(chip::kCanRegisters, "CANMSG1VAL");
}  // namespace can_reg

// Flag bits of the ROM's message record (ui32Flags).
namespace can_msg_flags {
constexpr std::uint32_t kTxIntEnable = 0x01;
constexpr std::uint32_t kRxIntEnable = 0x02;
constexpr std::uint32_t kExtendedId = 0x04;
constexpr std::uint32_t kUseIdFilter = 0x08;
constexpr std::uint32_t kUseDirFilter = 0x10;
constexpr std::uint32_t kRemoteFrame = 0x40;
// On message_set: compare IDE under the mask (MXTD). On message_get the same bit reports new data.
constexpr std::uint32_t kUseExtFilter = 0x80;
constexpr std::uint32_t kNewData = 0x80;
constexpr std::uint32_t kDataLost = 0x100;
}  // namespace can_msg_flags

// The ROM's message record, with the data bytes in place of the data pointer.
struct CanMsgRecord {
    std::uint32_t id = 0;
    std::uint32_t mask = 0;
    std::uint32_t flags = 0;
    std::uint32_t len = 0;  // data bytes to send, 0-8 (9-15: length code with 8 bytes)
    std::array<std::uint8_t, 8> data{};
    bool operator==(const CanMsgRecord&) const = default;
};

enum class CanMsgType : std::uint32_t {
    kTx = 0,
    kTxRemote = 1,
    kRx = 2,
    kRxRemote = 3,
    kRxTxRemote = 4,
};

enum class CanStatusReg : std::uint32_t {
    kControl = 0,
    kTxRequest = 1,
    kNewData = 2,
    kMsgVal = 3,
};

class CanModule final : public CanController {
  public:
    static constexpr unsigned kObjects = 32;

    // Register fields.
    static constexpr std::uint32_t kCtlInit = 0x01;
    static constexpr std::uint32_t kCtlIe = 0x02;
    static constexpr std::uint32_t kCtlSie = 0x04;
    static constexpr std::uint32_t kCtlEie = 0x08;
    static constexpr std::uint32_t kCtlDar = 0x20;
    static constexpr std::uint32_t kCtlCce = 0x40;
    static constexpr std::uint32_t kCtlTest = 0x80;
    static constexpr std::uint32_t kStsBoff = 0x80;
    static constexpr std::uint32_t kStsEwarn = 0x40;
    static constexpr std::uint32_t kStsEpass = 0x20;
    static constexpr std::uint32_t kStsRxOk = 0x10;
    static constexpr std::uint32_t kStsTxOk = 0x08;
    static constexpr std::uint32_t kStsLecMask = 0x07;
    static constexpr std::uint32_t kLecNone = 0;
    static constexpr std::uint32_t kLecStuff = 1;
    static constexpr std::uint32_t kLecAck = 3;
    static constexpr std::uint32_t kLecBit1 = 4;
    static constexpr std::uint32_t kBitReset = 0x2301;
    static constexpr std::uint32_t kTstBasic = 0x04;
    static constexpr std::uint32_t kTstSilent = 0x08;
    static constexpr std::uint32_t kTstLback = 0x10;
    static constexpr std::uint32_t kTstTx = 0x60;
    static constexpr std::uint32_t kTstRx = 0x80;
    static constexpr std::uint32_t kIntStatus = 0x8000;
    static constexpr std::uint32_t kCrqBusy = 0x8000;
    static constexpr std::uint32_t kCmskWrnrd = 0x80;
    static constexpr std::uint32_t kCmskMask = 0x40;
    static constexpr std::uint32_t kCmskArb = 0x20;
    static constexpr std::uint32_t kCmskControl = 0x10;
    static constexpr std::uint32_t kCmskClrIntPnd = 0x08;
    static constexpr std::uint32_t kCmskNewDat = 0x04;  // TXRQST when writing
    static constexpr std::uint32_t kCmskDataA = 0x02;
    static constexpr std::uint32_t kCmskDataB = 0x01;
    static constexpr std::uint32_t kMctlNewDat = 0x8000;
    static constexpr std::uint32_t kMctlMsgLst = 0x4000;
    static constexpr std::uint32_t kMctlEob = 0x0080;

    // One message object of the message RAM, fields in the order of the interface registers.
    struct MessageObject {
        // ARB1/ARB2
        bool msgval = false;   // the object takes part in transmission and reception
        bool xtd = false;      // extended identifier
        bool dir = false;      // 1 transmit, 0 receive
        std::uint32_t id = 0;  // 29-bit field; a standard identifier in bits 28:18
        // MSK1/MSK2
        bool mxtd = false;       // compare IDE under the mask
        bool mdir = false;       // compare direction under the mask (kept, no effect)
        std::uint32_t mask = 0;  // 29-bit field, laid out as `id`
        // MCTL
        bool newdat = false;  // new data written (by the CPU for transmit, by a reception)
        bool msglst = false;  // a reception overwrote unread new data
        bool intpnd = false;  // interrupt pending
        bool umask = false;   // use the mask for acceptance
        bool txie = false;
        bool rxie = false;
        bool rmten = false;   // a matching remote frame sets TXRQST
        bool txrqst = false;  // transmission requested
        bool eob = false;     // end of buffer: a single object, or the last of a FIFO
        std::uint8_t dlc = 0;
        std::array<std::uint8_t, 8> data{};  // DA1..DB2
        bool operator==(const MessageObject&) const = default;
    };

    // `system_clock` gives the actual system clock in Hz (it changes with ROM_SysCtlClockSet).
    CanModule(EventQueue& queue, std::function<std::uint32_t()> system_clock,
              PeripheralIdentity identity = {"CAN0", chip::kCan0Base, Peripheral::kCan0});
    CanModule(const CanModule&) = delete;
    CanModule& operator=(const CanModule&) = delete;

    const std::string& name() const { return identity_.name; }
    std::uint32_t base() const { return identity_.base; }
    Peripheral peripheral() const { return identity_.peripheral; }

    // The controller's registers: the firmware's loads and stores go here.
    RegisterPage& registers() { return regs_; }
    // A software reset: every register to its reset value, the message RAM cleared.
    void reset();

    // ROM_CANBitRateSet: returns the rate reached, 0 when none.
    std::uint32_t bit_rate_set(std::uint32_t clock, std::uint32_t rate);
    // ROM_CANEnable / ROM_CANDisable.
    void enable();
    void disable();
    // ROM_CANMessageSet / ROM_CANMessageGet / ROM_CANStatusGet. An object number outside 1-32,
    // a message type above 4 or a length above 15 is an EmulatorLimit.
    void message_set(unsigned object, const CanMsgRecord& record, CanMsgType type);
    CanMsgRecord message_get(unsigned object, bool clear_pending);
    std::uint32_t status_get(CanStatusReg reg);

    // Register views, without the side effects of a read.
    std::uint32_t ctl() const { return reg(can_reg::kCtl); }
    std::uint32_t sts() const;
    std::uint32_t err() const;
    std::uint32_t bit() const { return reg(can_reg::kBit); }
    std::uint32_t brpe() const { return reg(can_reg::kBrpe); }
    std::uint32_t int_id() const;
    const MessageObject& object(unsigned number) const;
    // Joined the bus: INIT clear and 11 idle bits seen.
    bool joined() const { return joined_; }

    // The interrupt line: INT != 0 while CTL.IE is set. The listener hears every change of it.
    bool interrupt_pending() const { return (ctl() & kCtlIe) != 0 && int_id() != 0; }
    void set_interrupt_listener(std::function<void(bool)> listener) {
        interrupt_listener_ = std::move(listener);
    }

    // CanController
    void attached(CanBusLink& link) override;
    // Off the bus it was attached to (which goes away).
    void detach();
    double bit_rate() const override;
    bool on_bus() const override;
    bool acknowledges() const override { return on_bus() && !test_mode(kTstSilent); }
    bool listens_only() const override { return test_mode(kTstSilent); }
    std::optional<CanFrame> next_tx() override;
    void tx_arbitration_lost() override;
    void tx_done(CanTxResult result) override;
    void rx(const CanFrame& frame) override;
    void rx_error() override;
    void bus_idle() override;

  private:
    // What a message type makes of an object (ROM_CANMessageSet).
    struct ObjectRole {
        bool dir = false;          // DIR: transmit, or answer/ask by remote frame
        bool txrqst = false;       // a transmission is requested at once
        bool rmten = false;        // a matching remote frame sets TXRQST
        bool forced_mask = false;  // the acceptance mask applies whatever the flags say
        bool with_data = false;    // the record's data bytes are written
    };
    static ObjectRole role_of(CanMsgType type);
    // The receive filter: `o` takes `frame` (whose identifier field is `field`).
    static bool accepts(const MessageObject& o, const CanFrame& frame, std::uint32_t field);
    static void store(MessageObject& o, const CanFrame& frame, std::uint32_t field);

    void install_hooks();
    std::uint32_t reg(std::uint32_t offset) const { return regs_.value(offset); }
    // A write through the bus door, as the ROM's code makes it.
    void write(std::uint32_t offset, std::uint32_t value) { regs_.write(offset, 4, value); }
    void ctl_written(std::uint32_t old);
    void tst_written(std::uint32_t old);
    void mode_changed();
    // IFnCRQ written; `crq`: its offset.
    void crq_written(std::uint32_t crq);
    // Between the interface registers at `crq` and message object `o`, as their CMSK says.
    void write_object(std::uint32_t crq, MessageObject& o);
    void read_object(std::uint32_t crq, MessageObject& o);
    // The data bytes of the interface registers at `crq` (DA1, DA2, DB1, DB2: two each, the
    // lower-numbered byte in bits 7:0).
    using Bytes = std::array<std::uint8_t, 8>;
    Bytes if_data(std::uint32_t crq) const;
    void set_if_data(std::uint32_t crq, const Bytes& bytes);
    void status_read();

    bool test_mode(std::uint32_t bit) const { return (reg(can_reg::kTst) & bit) != 0; }
    // The frame to send next: the highest-priority object with TXRQST, or IF1's in basic mode.
    std::optional<CanFrame> pick_tx();
    // A frame received without error (from the bus, or fed back in loopback).
    void receive(const CanFrame& frame);
    void receive_basic(const CanFrame& frame);
    // A transmission was requested or the mode changed: the bus (or the loopback) looks again.
    void kick();
    void loopback_step();
    // The request of what was in the shift register (an object index, or kObjects for IF1 in
    // basic mode) ends: `sent`, or tried once with DAR.
    void end_request(unsigned index, bool sent);
    // RXOK, TXOK or LEC were set (`event`), and BOFF/EWARN may have changed: the status
    // interrupt, then the line.
    void status_changed(bool event);
    void update_interrupt();

    void leave_bus();
    void start_integration();
    void integration_check();
    void join();
    void set_lec(std::uint32_t lec);
    std::uint32_t word_of(bool MessageObject::*field) const;

    EventQueue& queue_;
    std::function<std::uint32_t()> system_clock_;
    PeripheralIdentity identity_;
    RegisterPage regs_;
    CanBusLink* link_ = nullptr;
    std::array<MessageObject, kObjects> objects_{};  // message RAM, object n at [n - 1]

    bool joined_ = false;       // 11 recessive bits seen since INIT cleared
    bool integrating_ = false;  // INIT clear, waiting for them
    SimTime integration_start_ = 0;
    Timer join_timer_{queue_, [this] { integration_check(); }};
    // What was last handed to the bus: an object index, or kObjects for IF1 in basic mode.
    std::optional<unsigned> in_shift_register_;
    bool basic_tx_ = false;  // basic mode: IF1 holds a frame to send

    std::optional<CanFrame> loopback_frame_;  // the frame being fed back, until it completes
    Timer loopback_timer_{queue_, [this] { loopback_step(); }};

    bool status_pending_ = false;  // INT reads 0x8000
    std::uint32_t warnings_ = 0;   // BOFF and EWARN when last looked at
    bool line_ = false;            // the interrupt line as last reported
    std::function<void(bool)> interrupt_listener_;
};

}  // namespace nimbo
