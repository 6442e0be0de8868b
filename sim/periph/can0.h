// The TM4C123GH6PM's on-chip CAN0 controller (Bosch C_CAN), as the ROM's CAN operations drive it.
//
// The firmware reaches the controller only through ROM_CANBitRateSet, ROM_CANEnable,
// ROM_CANMessageSet, ROM_CANMessageGet and ROM_CANStatusGet, so the model offers those operations
// in host terms (sim/rom/rom_can.* turns the ROM calls into them) and keeps the state they touch:
// CTL, STS, BIT, BRPE and the 32 message objects. ERR is derived from the bus's counters.
//
// Fidelity:
// - Bit timing: bit_rate_set() searches as the ROM does: the divider clock / rate, rounded up so
//   the rate is not exceeded, is split into quanta per bit (19 down to 4) times a prescaler
//   (1-1024); without an exact split the next larger divider is tried. The split of each quanta
//   count is fixed: phase 2 = min(8, (quanta - 1) / 2), TSEG1 the rest after the sync quantum,
//   SJW = min(4, phase 2). It returns the rate reached (0 and BIT unchanged when no divider up to
//   19 x 1024 fits). The bus sees the rate that BIT and BRPE give at the actual system clock.
// - INIT is set at reset; enable() clears it and the controller takes part once the bus has been
//   recessive for 11 bit times since then (the end of every frame gives 11: a controller enabled
//   before a frame's ACK delimiter joins as that frame's intermission ends). Bus-off sets INIT, as
//   on the chip; enable() then starts the recovery (128 sequences of 11 recessive bits, counted by
//   the bus).
// - Message objects: the message RAM starts cleared (no object valid). Transmission: the valid
//   object with TXRQST and the lowest number goes first; NEWDAT clears when it is moved to the
//   shift register; TXRQST clears after a successful transmission unless new data was written
//   meanwhile; after lost arbitration or an error the object is sent again (automatic
//   retransmission; DAR is never set by the ROM operations). A receive object (DIR = 0) with
//   TXRQST sends a remote frame.
// - Reception: a data frame goes to the lowest-numbered valid receive object (DIR = 0) that
//   accepts it, a remote frame to the lowest-numbered valid transmit object (DIR = 1) that
//   accepts it. Acceptance: with UMASK each identifier bit whose mask bit is 1 must match, IDE is
//   compared only with MXTD; without UMASK identifier and IDE must match exactly. A standard
//   identifier sits in bits 28:18 of the 29-bit field; for a standard frame only those bits are
//   compared. MDIR is kept and reported but changes nothing: the direction of the object already
//   decides which frames reach it. A data frame stores identifier, IDE, DLC and the 8 data bytes,
//   sets NEWDAT (MSGLST too when NEWDAT was already set: the new frame overwrites the old), sets
//   INTPND with RXIE and clears TXRQST. A remote frame: with RMTEN it sets TXRQST (the object
//   answers with its data); without RMTEN but with UMASK it is stored like a data frame, data
//   bytes unchanged; otherwise it is ignored.
// - A controller never receives its own frames (no test or loopback mode).
// - STS: RXOK after any frame received without error (whether an object took it or not), TXOK
//   after a successful transmission, LEC: 0 after a frame without error, 3 ACK error, 4 bit 1
//   error (another node's error flag overwrote the frame), 1 stuff error for an error seen as
//   receiver. BOFF, EWARN and EPASS come from the bus's counters.
// - Not modelled: the interrupt line (INTPND is kept; the CAN0 interrupt is never enabled by the
//   firmware), FIFO buffers (EOB is always set), test modes, DAR, silent mode.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "sim/bus/can_frame.h"
#include "sim/bus/can_node.h"
#include "sim/core/event_queue.h"
#include "sim/core/timer.h"

namespace nimbo {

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

class Can0 final : public CanController {
  public:
    static constexpr unsigned kObjects = 32;

    // Register fields.
    static constexpr std::uint32_t kCtlInit = 0x01;
    static constexpr std::uint32_t kCtlCce = 0x40;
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
        std::uint8_t dlc = 0;
        std::array<std::uint8_t, 8> data{};  // DA1..DB2
    };

    // `system_clock` gives the actual system clock in Hz (it changes with ROM_SysCtlClockSet).
    Can0(EventQueue& queue, std::function<std::uint32_t()> system_clock);
    Can0(const Can0&) = delete;
    Can0& operator=(const Can0&) = delete;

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

    // Register views.
    std::uint32_t ctl() const { return ctl_; }
    std::uint32_t sts() const;  // without the clearing of a status read
    std::uint32_t err() const;
    std::uint32_t bit() const { return bit_; }
    std::uint32_t brpe() const { return brpe_; }
    const MessageObject& object(unsigned number) const;
    // Joined the bus: INIT clear and 11 idle bits seen.
    bool joined() const { return joined_; }

    // CanController
    void attached(CanBusLink& link) override;
    double bit_rate() const override;
    bool on_bus() const override { return joined_ && (ctl_ & kCtlInit) == 0; }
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

    MessageObject& slot(unsigned number);
    void leave_bus();
    void start_integration();
    void integration_check();
    void join();
    void set_lec(std::uint32_t lec) { sts_ = (sts_ & ~kStsLecMask) | lec; }
    std::uint32_t word_of(bool MessageObject::*field) const;

    EventQueue& queue_;
    std::function<std::uint32_t()> system_clock_;
    CanBusLink* link_ = nullptr;

    // Registers, in address order.
    std::uint32_t ctl_ = kCtlInit;   // CTL 0x000
    std::uint32_t sts_ = 0;          // STS 0x004: RXOK, TXOK, LEC (BOFF/EWARN/EPASS derived)
    std::uint32_t bit_ = kBitReset;  // BIT 0x00C
    std::uint32_t brpe_ = 0;         // BRPE 0x018
    std::array<MessageObject, kObjects> objects_{};  // message RAM, object n at [n - 1]

    bool joined_ = false;       // 11 recessive bits seen since INIT cleared
    bool integrating_ = false;  // INIT clear, waiting for them
    SimTime integration_start_ = 0;
    Timer join_timer_{queue_, [this] { integration_check(); }};
    std::optional<unsigned> in_shift_register_;  // object index last handed to the bus
};

}  // namespace nimbo
