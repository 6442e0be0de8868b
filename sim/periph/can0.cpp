#include "sim/periph/can0.h"

#include <algorithm>
#include <string>

#include "sim/bus/can_bus.h"
#include "sim/core/errors.h"

namespace nimbo {
namespace {

constexpr std::uint32_t kId29 = 0x1FFFFFFF;
constexpr std::uint32_t kId11 = 0x7FF;
constexpr std::uint32_t kStdField = kId11 << 18;  // where a standard identifier sits
constexpr unsigned kIntegrationBits = 11;

constexpr unsigned kMinQuanta = 4;
constexpr unsigned kMaxQuanta = 19;
constexpr unsigned kMaxPrescaler = 1024;

std::uint32_t to_field(std::uint32_t value, bool extended) {
    return extended ? (value & kId29) : (value & kId11) << 18;
}

std::uint32_t from_field(std::uint32_t field, bool extended) {
    return extended ? (field & kId29) : (field >> 18) & kId11;
}

// BIT for `quanta` per bit and `prescaler`: sync quantum, TSEG1, TSEG2 (the fixed split).
std::uint32_t bit_register(unsigned quanta, unsigned prescaler) {
    const unsigned phase2 = std::min(8u, (quanta - 1) / 2);
    const unsigned tseg1 = quanta - 1 - phase2;
    const unsigned sjw = std::min(4u, phase2);
    return (phase2 - 1) << 12 | (tseg1 - 1) << 8 | (sjw - 1) << 6 | ((prescaler - 1) & 0x3F);
}

}  // namespace

Can0::Can0(EventQueue& queue, std::function<std::uint32_t()> system_clock)
    : queue_(queue), system_clock_(std::move(system_clock)) {}

void Can0::attached(CanBusLink& link) {
    link_ = &link;
}

// Object 0 and numbers above 32 do not exist; the chip would alias them to another object
// (0 to 32, 33-63 to 1-31), which no correct program relies on, so they stop the run instead.
static unsigned checked_index(unsigned number) {
    if (number < 1 || number > Can0::kObjects) {
        throw EmulatorLimit("message object " + std::to_string(number) + " is outside 1-32");
    }
    return number - 1;
}

const Can0::MessageObject& Can0::object(unsigned number) const {
    return objects_[checked_index(number)];
}

Can0::MessageObject& Can0::slot(unsigned number) {
    return objects_[checked_index(number)];
}

std::uint32_t Can0::bit_rate_set(std::uint32_t clock, std::uint32_t rate) {
    if (clock == 0 || rate == 0) {
        return 0;
    }
    // The smallest divider whose rate does not exceed the request, then the next ones until one
    // splits into quanta per bit and a prescaler.
    const std::uint64_t first = (static_cast<std::uint64_t>(clock) + rate - 1) / rate;
    for (std::uint64_t divider = first; divider <= std::uint64_t{kMaxQuanta} * kMaxPrescaler;
         ++divider) {
        for (unsigned quanta = kMaxQuanta; quanta >= kMinQuanta; --quanta) {
            if (divider % quanta != 0) {
                continue;
            }
            const std::uint64_t prescaler = divider / quanta;
            if (prescaler < 1 || prescaler > kMaxPrescaler) {
                continue;
            }
            // The ROM writes BIT and BRPE with INIT and CCE set, then restores CTL: a controller
            // that was on the bus leaves it and joins again as after enable().
            const bool was_running = (ctl_ & kCtlInit) == 0;
            const std::uint32_t saved = ctl_;
            ctl_ |= kCtlInit | kCtlCce;
            leave_bus();
            bit_ = bit_register(quanta, static_cast<unsigned>(prescaler));
            brpe_ = static_cast<std::uint32_t>((prescaler - 1) >> 6) & 0xF;
            ctl_ = saved;
            if (was_running) {
                start_integration();
            }
            return static_cast<std::uint32_t>(clock / divider);
        }
    }
    return 0;
}

double Can0::bit_rate() const {
    if ((ctl_ & kCtlInit) != 0) {
        return 0;
    }
    const unsigned prescaler = ((brpe_ & 0xF) << 6 | (bit_ & 0x3F)) + 1;
    const unsigned quanta = ((bit_ >> 8) & 0xF) + ((bit_ >> 12) & 0x7) + 3;
    return static_cast<double>(system_clock_()) / (static_cast<double>(prescaler) * quanta);
}

void Can0::enable() {
    if ((ctl_ & kCtlInit) == 0) {
        return;
    }
    ctl_ &= ~(kCtlInit | kCtlCce);
    if (link_ != nullptr && link_->errors().bus_off()) {
        link_->recover_from_bus_off();
    }
    start_integration();
}

void Can0::disable() {
    ctl_ |= kCtlInit;
    leave_bus();
}

void Can0::leave_bus() {
    joined_ = false;
    integrating_ = false;
    join_timer_.cancel();
}

void Can0::start_integration() {
    leave_bus();
    if (bit_rate() <= 0) {
        return;
    }
    integrating_ = true;
    integration_start_ = queue_.now();
    integration_check();
}

void Can0::join() {
    integrating_ = false;
    joined_ = true;
    if (link_ != nullptr) {
        link_->tx_pending();
    }
}

// The controller joins once it has seen 11 recessive bits in a row. Every frame ends with 11
// recessive bits before the bus is idle, so the stretch began 11 bits before the bus went idle
// (or at 0 on a bus that never carried a frame), but not before the controller started counting.
void Can0::integration_check() {
    if (!integrating_ || (ctl_ & kCtlInit) != 0) {
        return;
    }
    const SimTime now = queue_.now();
    const SimTime needed = CanBus::bit_time(kIntegrationBits, bit_rate());
    const std::optional<SimTime> idle = link_ != nullptr ? link_->idle_since() : SimTime{0};
    if (!idle) {
        return;  // a frame is on the bus: bus_idle() looks again at its end
    }
    const SimTime recessive_from =
        std::max(integration_start_, *idle > needed ? *idle - needed : 0);
    if (recessive_from + needed <= now) {
        join();
        return;
    }
    join_timer_.arm_at(recessive_from + needed);
}

void Can0::bus_idle() {
    integration_check();
}

Can0::ObjectRole Can0::role_of(CanMsgType type) {
    ObjectRole r;
    switch (type) {
        case CanMsgType::kTx:
            r.dir = true;
            r.txrqst = true;
            r.with_data = true;
            break;
        case CanMsgType::kTxRemote:
            r.txrqst = true;
            break;
        case CanMsgType::kRx:
            break;
        case CanMsgType::kRxRemote:
            r.dir = true;
            r.forced_mask = true;
            break;
        case CanMsgType::kRxTxRemote:
            r.dir = true;
            r.forced_mask = true;
            r.rmten = true;
            r.with_data = true;
            break;
        default:
            throw EmulatorLimit("message type " + std::to_string(static_cast<std::uint32_t>(type)) +
                                " is none of 0-4");
    }
    return r;
}

void Can0::message_set(unsigned number, const CanMsgRecord& record, CanMsgType type) {
    MessageObject& o = slot(number);
    if (record.len > 15) {
        throw EmulatorLimit("length " + std::to_string(record.len) +
                            " does not fit the 4-bit length code");
    }
    const ObjectRole role = role_of(type);
    namespace f = can_msg_flags;
    o.xtd = (record.flags & f::kExtendedId) != 0 || record.id > kId11;
    o.id = to_field(record.id, o.xtd);
    o.dir = role.dir;
    o.mask = to_field(record.mask, o.xtd);
    o.umask = role.forced_mask || (record.flags & f::kUseIdFilter) != 0;
    o.mxtd = (record.flags & f::kUseExtFilter) != 0;
    o.mdir = (record.flags & f::kUseDirFilter) != 0;
    o.txie = (record.flags & f::kTxIntEnable) != 0;
    o.rxie = (record.flags & f::kRxIntEnable) != 0;
    o.rmten = role.rmten;
    o.dlc = static_cast<std::uint8_t>(record.len);
    if (role.with_data) {
        // Only the bytes of the length are written; the other data registers keep their value.
        for (unsigned i = 0; i < record.len && i < 8; ++i) {
            o.data[i] = record.data[i];
        }
    }
    o.newdat = type == CanMsgType::kTx;  // new data to send
    o.msglst = false;
    o.intpnd = false;
    o.txrqst = role.txrqst;
    o.msgval = true;
    if (role.txrqst && on_bus() && link_ != nullptr) {
        link_->tx_pending();
    }
}

CanMsgRecord Can0::message_get(unsigned number, bool clear_pending) {
    MessageObject& o = slot(number);
    namespace f = can_msg_flags;
    CanMsgRecord r;
    r.id = from_field(o.id, o.xtd);
    r.mask = from_field(o.mask, o.xtd);
    r.flags = (o.xtd ? f::kExtendedId : 0) | (o.umask ? f::kUseIdFilter : 0) |
              (o.mdir ? f::kUseDirFilter : 0) | (o.txie ? f::kTxIntEnable : 0) |
              (o.rxie ? f::kRxIntEnable : 0) | (o.msglst ? f::kDataLost : 0);
    // A receive object with a request pending asks by remote frame; a transmit object with none
    // pending is one that answers remote frames.
    if (o.dir != o.txrqst) {
        r.flags |= f::kRemoteFrame;
    }
    if (o.newdat) {
        r.len = o.dlc;
        r.data = o.data;
        r.flags |= f::kNewData;
        o.newdat = false;
    }
    if (clear_pending) {
        o.intpnd = false;
    }
    return r;
}

std::uint32_t Can0::word_of(bool MessageObject::*field) const {
    std::uint32_t word = 0;
    for (unsigned i = 0; i < kObjects; ++i) {
        if (objects_[i].*field) {
            word |= 1u << i;
        }
    }
    return word;
}

std::uint32_t Can0::status_get(CanStatusReg reg) {
    switch (reg) {
        case CanStatusReg::kControl: {
            const std::uint32_t value = sts();
            sts_ &= ~(kStsRxOk | kStsTxOk | kStsLecMask);
            return value;
        }
        case CanStatusReg::kTxRequest:
            return word_of(&MessageObject::txrqst);
        case CanStatusReg::kNewData:
            return word_of(&MessageObject::newdat);
        case CanStatusReg::kMsgVal:
            return word_of(&MessageObject::msgval);
    }
    throw EmulatorLimit("status register " + std::to_string(static_cast<std::uint32_t>(reg)) +
                        " is none of 0-3");
}

std::uint32_t Can0::sts() const {
    std::uint32_t value = sts_;
    if (link_ != nullptr) {
        const CanErrorCounters& c = link_->errors();
        value |= (c.bus_off() ? kStsBoff : 0) | (c.error_warning() ? kStsEwarn : 0) |
                 (c.error_passive() ? kStsEpass : 0);
    }
    return value;
}

std::uint32_t Can0::err() const {
    if (link_ == nullptr) {
        return 0;
    }
    const CanErrorCounters& c = link_->errors();
    const std::uint32_t tec = std::min(c.tec, 255u);
    const std::uint32_t rec = std::min(c.rec, 127u);
    return (c.rec > 127 ? 1u << 15 : 0) | rec << 8 | tec;
}

std::optional<CanFrame> Can0::next_tx() {
    in_shift_register_.reset();
    if (!on_bus()) {
        return std::nullopt;
    }
    for (unsigned i = 0; i < kObjects; ++i) {
        MessageObject& o = objects_[i];
        if (!o.msgval || !o.txrqst) {
            continue;
        }
        in_shift_register_ = i;
        if (o.dir) {
            o.newdat = false;  // moved to the shift register
        }
        CanFrame frame;
        frame.id = from_field(o.id, o.xtd);
        frame.extended = o.xtd;
        frame.remote = !o.dir;
        frame.dlc = o.dlc;
        for (unsigned b = 0; b < frame.data_len(); ++b) {
            frame.data[b] = o.data[b];
        }
        return frame;
    }
    return std::nullopt;
}

void Can0::tx_arbitration_lost() {
    in_shift_register_.reset();  // TXRQST stays: it goes again when the bus is idle
}

void Can0::tx_done(CanTxResult result) {
    const std::optional<unsigned> index = in_shift_register_;
    in_shift_register_.reset();
    switch (result) {
        case CanTxResult::kOk:
            sts_ |= kStsTxOk;
            set_lec(kLecNone);
            if (index) {
                MessageObject& o = objects_[*index];
                // New data written during the transmission keeps the request for another one.
                if (!o.dir || !o.newdat) {
                    o.txrqst = false;
                }
                if (o.txie) {
                    o.intpnd = true;
                }
            }
            break;
        case CanTxResult::kAckError:
            set_lec(kLecAck);
            break;
        case CanTxResult::kBitError:
            set_lec(kLecBit1);
            break;
    }
    if (link_ != nullptr && link_->errors().bus_off()) {
        // Bus-off: the controller sets INIT and waits for the CPU to clear it.
        ctl_ |= kCtlInit;
        leave_bus();
    }
}

// Data frames go to receive objects, remote frames to transmit objects, through the identifier
// (under the mask when UMASK) and IDE (when not masked, or under MXTD).
bool Can0::accepts(const MessageObject& o, const CanFrame& frame, std::uint32_t field) {
    if (!o.msgval || o.dir != frame.remote) {
        return false;
    }
    std::uint32_t compare = o.umask ? o.mask : kId29;
    if (!frame.extended) {
        compare &= kStdField;
    }
    if (((field ^ o.id) & compare) != 0) {
        return false;
    }
    return !((!o.umask || o.mxtd) && frame.extended != o.xtd);
}

// A received frame into the object that took it.
void Can0::store(MessageObject& o, const CanFrame& frame, std::uint32_t field) {
    if (o.newdat) {
        o.msglst = true;
    }
    o.xtd = frame.extended;
    o.id = field;
    o.dlc = frame.dlc;
    if (!frame.remote) {
        o.data = frame.data;
        o.txrqst = false;  // the data a remote request asked for has come
    }
    o.newdat = true;
    if (o.rxie) {
        o.intpnd = true;
    }
}

void Can0::rx(const CanFrame& frame) {
    if (!on_bus()) {
        return;
    }
    sts_ |= kStsRxOk;
    set_lec(kLecNone);
    const std::uint32_t field = to_field(frame.id, frame.extended);
    for (MessageObject& o : objects_) {
        if (!accepts(o, frame, field)) {
            continue;
        }
        if (frame.remote && o.rmten) {
            o.txrqst = true;
            if (link_ != nullptr) {
                link_->tx_pending();
            }
            return;
        }
        if (frame.remote && !o.umask) {
            return;  // a plain transmit object ignores remote frames
        }
        store(o, frame, field);
        return;
    }
}

void Can0::rx_error() {
    set_lec(kLecStuff);
}

}  // namespace nimbo
