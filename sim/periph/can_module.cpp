#include "sim/periph/can_module.h"

#include <algorithm>
#include <string>

#include "sim/bus/can_bits.h"
#include "sim/bus/can_bus.h"
#include "sim/core/errors.h"
#include "sim/core/hex.h"

namespace nimbo {

using namespace can_reg;

namespace {

constexpr std::uint32_t kId29 = 0x1FFFFFFF;
constexpr std::uint32_t kId11 = 0x7FF;
constexpr std::uint32_t kStdField = kId11 << 18;  // where a standard identifier sits
constexpr unsigned kIntegrationBits = 11;
constexpr unsigned kIntermissionBits = 3;
constexpr unsigned kBasicTx = CanModule::kObjects;  // in_shift_register_: IF1 in basic mode

constexpr unsigned kMinQuanta = 4;
constexpr unsigned kMaxQuanta = 19;
constexpr unsigned kMaxPrescaler = 1024;

// ARB2 and MSK2.
constexpr std::uint32_t kArb2MsgVal = 0x8000;
constexpr std::uint32_t kArb2Xtd = 0x4000;
constexpr std::uint32_t kArb2Dir = 0x2000;
constexpr std::uint32_t kMsk2Mxtd = 0x8000;
constexpr std::uint32_t kMsk2Mdir = 0x4000;
constexpr std::uint32_t kMsk2Reserved = 0x2000;  // reads 1
constexpr std::uint32_t kHigh13 = 0x1FFF;

// MCTL bits of the message object's flags, in register order from bit 15 down.
constexpr std::pair<bool CanModule::MessageObject::*, std::uint32_t> kMctlBits[] = {
    {&CanModule::MessageObject::newdat, 0x8000}, {&CanModule::MessageObject::msglst, 0x4000},
    {&CanModule::MessageObject::intpnd, 0x2000}, {&CanModule::MessageObject::umask, 0x1000},
    {&CanModule::MessageObject::txie, 0x0800},   {&CanModule::MessageObject::rxie, 0x0400},
    {&CanModule::MessageObject::rmten, 0x0200},  {&CanModule::MessageObject::txrqst, 0x0100},
    {&CanModule::MessageObject::eob, 0x0080},
};

std::uint32_t to_field(std::uint32_t value, bool extended) {
    return extended ? (value & kId29) : (value & kId11) << 18;
}

std::uint32_t from_field(std::uint32_t field, bool extended) {
    return extended ? (field & kId29) : (field >> 18) & kId11;
}

std::uint32_t bit_if(bool condition, std::uint32_t bit) {
    return condition ? bit : 0;
}

// BIT for `quanta` per bit and `prescaler`: sync quantum, TSEG1, TSEG2 (the fixed split).
std::uint32_t bit_register(unsigned quanta, unsigned prescaler) {
    const unsigned phase2 = std::min(8u, (quanta - 1) / 2);
    const unsigned tseg1 = quanta - 1 - phase2;
    const unsigned sjw = std::min(4u, phase2);
    return (phase2 - 1) << 12 | (tseg1 - 1) << 8 | (sjw - 1) << 6 | ((prescaler - 1) & 0x3F);
}

// The object a written MNUM names: 0 is 32, 0x21-0x3F are 0x01-0x1F.
unsigned object_of_mnum(std::uint32_t mnum) {
    const unsigned n = mnum & 0x1F;
    return n == 0 ? CanModule::kObjects : n;
}

}  // namespace

CanModule::CanModule(EventQueue& queue, std::function<std::uint32_t()> system_clock,
                     PeripheralIdentity identity)
    : queue_(queue),
      system_clock_(std::move(system_clock)),
      identity_(std::move(identity)),
      regs_(identity_.name, identity_.base, chip::kCanPageSize, chip::kCanRegisters) {
    install_hooks();
}

void CanModule::attached(CanBusLink& link) {
    link_ = &link;
}

void CanModule::detach() {
    link_ = nullptr;
    leave_bus();
    in_shift_register_.reset();
}

void CanModule::install_hooks() {
    regs_.on_write(kCtl, [this](std::uint32_t old, std::uint32_t) { ctl_written(old); });
    regs_.on_read(kSts, [this] { return sts(); });
    regs_.on_read_effect(kSts, [this] { status_read(); });
    regs_.on_write(kSts, [this](std::uint32_t old, std::uint32_t) {
        // RXOK and TXOK take only 0s; LEC takes the code written.
        const std::uint32_t now = reg(kSts);
        regs_.set(kSts, (now & kStsLecMask) | (old & now & (kStsRxOk | kStsTxOk)));
    });
    regs_.on_read(kErr, [this] { return err(); });
    for (const std::uint32_t timing : {kBit, kBrpe}) {
        regs_.on_write(timing, [this, timing](std::uint32_t old, std::uint32_t) {
            if ((ctl() & (kCtlInit | kCtlCce)) != (kCtlInit | kCtlCce)) {
                regs_.set(timing, old);
            }
        });
    }
    regs_.on_read(kInt, [this] { return int_id(); });
    regs_.on_write(kTst, [this](std::uint32_t old, std::uint32_t) { tst_written(old); });
    for (const std::uint32_t crq : {kIf1Crq, kIf2Crq}) {
        regs_.on_write(crq, [this, crq](std::uint32_t, std::uint32_t) { crq_written(crq); });
    }
    const std::pair<std::uint32_t, bool MessageObject::*> words[] = {
        {kTxrq1, &MessageObject::txrqst},
        {kNwda1, &MessageObject::newdat},
        {kMsg1Int, &MessageObject::intpnd},
        {kMsg1Val, &MessageObject::msgval},
    };
    for (const auto& word : words) {
        const std::uint32_t offset = word.first;
        bool MessageObject::*field = word.second;
        regs_.on_read(offset, [this, field] { return word_of(field) & 0xFFFF; });
        regs_.on_read(offset + 4, [this, field] { return word_of(field) >> 16; });
    }
}

void CanModule::reset() {
    regs_.reset();
    objects_ = {};
    leave_bus();
    in_shift_register_.reset();
    basic_tx_ = false;
    loopback_frame_.reset();
    loopback_timer_.cancel();
    status_pending_ = false;
    update_interrupt();
}

// Object 0 and numbers above 32 do not exist; the chip would alias them to another object
// (0 to 32, 33-63 to 1-31), which no correct program relies on, so the ROM's operations stop
// the run instead.
static unsigned checked_index(unsigned number) {
    if (number < 1 || number > CanModule::kObjects) {
        throw EmulatorLimit("message object " + std::to_string(number) + " is outside 1-32");
    }
    return number - 1;
}

const CanModule::MessageObject& CanModule::object(unsigned number) const {
    return objects_[checked_index(number)];
}

// --- Registers --------------------------------------------------------------------------------

void CanModule::ctl_written(std::uint32_t old) {
    const std::uint32_t now = ctl();
    if ((old & kCtlTest) != 0 && (now & kCtlTest) == 0 && reg(kTst) != kTstRx) {
        regs_.set(kTst, kTstRx);  // the test modes end with TEST
        mode_changed();
    }
    if ((old & kCtlInit) == 0 && (now & kCtlInit) != 0) {
        leave_bus();
        loopback_timer_.cancel();
        loopback_frame_.reset();
    } else if ((old & kCtlInit) != 0 && (now & kCtlInit) == 0) {
        if (link_ != nullptr && link_->errors().bus_off()) {
            link_->recover_from_bus_off();
        }
        start_integration();
        kick();
    }
    update_interrupt();
}

void CanModule::tst_written(std::uint32_t old) {
    std::uint32_t now = reg(kTst);
    if ((ctl() & kCtlTest) == 0) {
        now = old;  // writable only in test mode
        regs_.set(kTst, now);
    }
    if ((now & kTstTx) != 0) {
        regs_.set(kTst, old);
        throw EmulatorLimit(name() + " register CANTST at " +
                            hex32(base() + kTst, HexCase::kUpper) +
                            ": driving the TX pin by hand (TX = " + std::to_string((now >> 5) & 3) +
                            ") is not modelled by the emulated board");
    }
    if (now != old) {
        mode_changed();
    }
}

// Another test mode: what was under way ends, and the controller joins again as after INIT.
void CanModule::mode_changed() {
    loopback_timer_.cancel();
    loopback_frame_.reset();
    in_shift_register_.reset();
    if ((ctl() & kCtlInit) == 0) {
        start_integration();
        kick();
    }
}

void CanModule::crq_written(std::uint32_t crq) {
    const std::uint32_t value = reg(crq);
    if (test_mode(kTstBasic)) {
        if (crq == kIf1Crq) {
            basic_tx_ = (value & kCrqBusy) != 0;
            kick();
        } else if ((reg(crq + kCmsk) & kCmskNewDat) != 0) {
            regs_.set(crq + kMctl, reg(crq + kMctl) & ~(kMctlNewDat | kMctlMsgLst));
        }
        if (crq == kIf2Crq) {
            regs_.set(crq, value & ~kCrqBusy);
        }
        return;
    }
    regs_.set(crq, value & ~kCrqBusy);  // the transfer is done at once
    MessageObject& o = objects_[object_of_mnum(value) - 1];
    if ((reg(crq + kCmsk) & kCmskWrnrd) != 0) {
        write_object(crq, o);
        if (o.msgval && o.txrqst) {
            kick();
        }
    } else {
        read_object(crq, o);
    }
    update_interrupt();
}

void CanModule::write_object(std::uint32_t crq, MessageObject& o) {
    const std::uint32_t cmsk = reg(crq + kCmsk);
    if ((cmsk & kCmskMask) != 0) {
        const std::uint32_t msk2 = reg(crq + kMsk2);
        o.mask = (msk2 & kHigh13) << 16 | reg(crq + kMsk1);
        o.mxtd = (msk2 & kMsk2Mxtd) != 0;
        o.mdir = (msk2 & kMsk2Mdir) != 0;
    }
    if ((cmsk & kCmskArb) != 0) {
        const std::uint32_t arb2 = reg(crq + kArb2);
        o.id = (arb2 & kHigh13) << 16 | reg(crq + kArb1);
        o.msgval = (arb2 & kArb2MsgVal) != 0;
        o.xtd = (arb2 & kArb2Xtd) != 0;
        o.dir = (arb2 & kArb2Dir) != 0;
    }
    if ((cmsk & kCmskControl) != 0) {
        const std::uint32_t mctl = reg(crq + kMctl);
        for (const auto& [field, bit] : kMctlBits) {
            o.*field = (mctl & bit) != 0;
        }
        o.dlc = static_cast<std::uint8_t>(mctl & 0xF);
    }
    if ((cmsk & kCmskNewDat) != 0) {
        o.txrqst = true;
    }
    const Bytes bytes = if_data(crq);
    for (std::size_t b = 0; b < bytes.size(); ++b) {
        if ((cmsk & (b < 4 ? kCmskDataA : kCmskDataB)) != 0) {
            o.data[b] = bytes[b];
        }
    }
}

void CanModule::read_object(std::uint32_t crq, MessageObject& o) {
    const std::uint32_t cmsk = reg(crq + kCmsk);
    if ((cmsk & kCmskMask) != 0) {
        regs_.set(crq + kMsk1, o.mask & 0xFFFF);
        regs_.set(crq + kMsk2, bit_if(o.mxtd, kMsk2Mxtd) | bit_if(o.mdir, kMsk2Mdir) |
                                   kMsk2Reserved | ((o.mask >> 16) & kHigh13));
    }
    if ((cmsk & kCmskArb) != 0) {
        regs_.set(crq + kArb1, o.id & 0xFFFF);
        regs_.set(crq + kArb2, bit_if(o.msgval, kArb2MsgVal) | bit_if(o.xtd, kArb2Xtd) |
                                   bit_if(o.dir, kArb2Dir) | ((o.id >> 16) & kHigh13));
    }
    if ((cmsk & kCmskControl) != 0) {
        std::uint32_t mctl = o.dlc;
        for (const auto& [field, bit] : kMctlBits) {
            mctl |= bit_if(o.*field, bit);
        }
        regs_.set(crq + kMctl, mctl);
    }
    Bytes bytes = if_data(crq);
    for (std::size_t b = 0; b < bytes.size(); ++b) {
        if ((cmsk & (b < 4 ? kCmskDataA : kCmskDataB)) != 0) {
            bytes[b] = o.data[b];
        }
    }
    set_if_data(crq, bytes);
    if ((cmsk & kCmskClrIntPnd) != 0) {
        o.intpnd = false;
    }
    if ((cmsk & kCmskNewDat) != 0) {
        o.newdat = false;
    }
}

CanModule::Bytes CanModule::if_data(std::uint32_t crq) const {
    Bytes bytes{};
    for (std::uint32_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(reg(crq + kDa1 + 4 * (i / 2)) >> (8 * (i % 2)));
    }
    return bytes;
}

void CanModule::set_if_data(std::uint32_t crq, const Bytes& bytes) {
    for (std::uint32_t i = 0; i < bytes.size(); i += 2) {
        regs_.set(crq + kDa1 + 2 * i, bytes[i] | std::uint32_t{bytes[i + 1]} << 8);
    }
}

// A read of STS ends the status interrupt.
void CanModule::status_read() {
    if (status_pending_) {
        status_pending_ = false;
        update_interrupt();
    }
}

std::uint32_t CanModule::sts() const {
    std::uint32_t value = reg(kSts);
    if (link_ != nullptr) {
        const CanErrorCounters& c = link_->errors();
        value |= bit_if(c.bus_off(), kStsBoff) | bit_if(c.error_warning(), kStsEwarn) |
                 bit_if(c.error_passive(), kStsEpass);
    }
    return value;
}

std::uint32_t CanModule::err() const {
    if (link_ == nullptr) {
        return 0;
    }
    const CanErrorCounters& c = link_->errors();
    const std::uint32_t tec = std::min(c.tec, 255u);
    const std::uint32_t rec = std::min(c.rec, 127u);
    return bit_if(c.rec > 127, 1u << 15) | rec << 8 | tec;
}

std::uint32_t CanModule::int_id() const {
    if (status_pending_) {
        return kIntStatus;
    }
    if (!test_mode(kTstBasic)) {
        for (unsigned i = 0; i < kObjects; ++i) {
            if (objects_[i].intpnd) {
                return i + 1;
            }
        }
    }
    return 0;
}

void CanModule::set_lec(std::uint32_t lec) {
    regs_.set(kSts, (reg(kSts) & ~kStsLecMask) | lec);
}

void CanModule::status_changed(bool event) {
    const std::uint32_t warnings = sts() & (kStsBoff | kStsEwarn);
    if ((event && (ctl() & kCtlSie) != 0) || (warnings != warnings_ && (ctl() & kCtlEie) != 0)) {
        status_pending_ = true;
    }
    warnings_ = warnings;
    update_interrupt();
}

void CanModule::update_interrupt() {
    const bool now = interrupt_pending();
    if (now != line_) {
        line_ = now;
        if (interrupt_listener_) {
            interrupt_listener_(now);
        }
    }
}

// --- The ROM's operations, as their register sequences ----------------------------------------

std::uint32_t CanModule::bit_rate_set(std::uint32_t clock, std::uint32_t rate) {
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
            // BIT and BRPE with INIT and CCE set, then CTL as it was: a controller that was on
            // the bus leaves it and joins again as after enable().
            const std::uint32_t saved = ctl();
            write(kCtl, saved | kCtlInit | kCtlCce);
            write(kBit, bit_register(quanta, static_cast<unsigned>(prescaler)));
            write(kBrpe, static_cast<std::uint32_t>((prescaler - 1) >> 6) & 0xF);
            write(kCtl, saved);
            return static_cast<std::uint32_t>(clock / divider);
        }
    }
    return 0;
}

double CanModule::bit_rate() const {
    const std::uint32_t bits = bit();
    if ((ctl() & kCtlInit) != 0) {
        return 0;
    }
    const unsigned prescaler = ((brpe() & 0xF) << 6 | (bits & 0x3F)) + 1;
    const unsigned quanta = ((bits >> 8) & 0xF) + ((bits >> 12) & 0x7) + 3;
    return static_cast<double>(system_clock_()) / (static_cast<double>(prescaler) * quanta);
}

void CanModule::enable() {
    write(kCtl, ctl() & ~kCtlInit);
}

void CanModule::disable() {
    write(kCtl, ctl() | kCtlInit);
}

CanModule::ObjectRole CanModule::role_of(CanMsgType type) {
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

// The object through IF1: mask, arbitration and control always, the data bytes for the types that
// send them (only the bytes of the length are written into IF1; the others keep what IF1 held).
void CanModule::message_set(unsigned number, const CanMsgRecord& record, CanMsgType type) {
    checked_index(number);
    if (record.len > 15) {
        throw EmulatorLimit("length " + std::to_string(record.len) +
                            " does not fit the 4-bit length code");
    }
    const ObjectRole role = role_of(type);
    namespace f = can_msg_flags;
    const bool xtd = (record.flags & f::kExtendedId) != 0 || record.id > kId11;
    const std::uint32_t id = to_field(record.id, xtd);
    const std::uint32_t mask = to_field(record.mask, xtd);
    write(kIf1Crq + kMsk1, mask & 0xFFFF);
    write(kIf1Crq + kMsk2, bit_if((record.flags & f::kUseExtFilter) != 0, kMsk2Mxtd) |
                               bit_if((record.flags & f::kUseDirFilter) != 0, kMsk2Mdir) |
                               (mask >> 16));
    write(kIf1Crq + kArb1, id & 0xFFFF);
    write(kIf1Crq + kArb2,
          kArb2MsgVal | bit_if(xtd, kArb2Xtd) | bit_if(role.dir, kArb2Dir) | (id >> 16));
    const bool umask = role.forced_mask || (record.flags & f::kUseIdFilter) != 0;
    write(kIf1Crq + kMctl, bit_if(type == CanMsgType::kTx, kMctlNewDat) | bit_if(umask, 0x1000) |
                               bit_if((record.flags & f::kTxIntEnable) != 0, 0x0800) |
                               bit_if((record.flags & f::kRxIntEnable) != 0, 0x0400) |
                               bit_if(role.rmten, 0x0200) | bit_if(role.txrqst, 0x0100) | kMctlEob |
                               record.len);
    std::uint32_t cmsk = kCmskWrnrd | kCmskMask | kCmskArb | kCmskControl;
    if (role.with_data) {
        Bytes bytes = if_data(kIf1Crq);
        for (unsigned i = 0; i < record.len && i < 8; ++i) {
            bytes[i] = record.data[i];
        }
        set_if_data(kIf1Crq, bytes);
        cmsk |= kCmskDataA | kCmskDataB;
    }
    write(kIf1Crq + kCmsk, cmsk);
    write(kIf1Crq, number);
}

// The object through IF2, clearing NEWDAT (and INTPND with `clear_pending`) as it is read.
CanMsgRecord CanModule::message_get(unsigned number, bool clear_pending) {
    checked_index(number);
    write(kIf2Crq + kCmsk, kCmskMask | kCmskArb | kCmskControl | kCmskDataA | kCmskDataB |
                               kCmskNewDat | bit_if(clear_pending, kCmskClrIntPnd));
    write(kIf2Crq, number);
    const std::uint32_t arb2 = reg(kIf2Crq + kArb2);
    const std::uint32_t msk2 = reg(kIf2Crq + kMsk2);
    const std::uint32_t mctl = reg(kIf2Crq + kMctl);
    const bool xtd = (arb2 & kArb2Xtd) != 0;
    const bool dir = (arb2 & kArb2Dir) != 0;
    namespace f = can_msg_flags;
    CanMsgRecord r;
    r.id = from_field((arb2 & kHigh13) << 16 | reg(kIf2Crq + kArb1), xtd);
    r.mask = from_field((msk2 & kHigh13) << 16 | reg(kIf2Crq + kMsk1), xtd);
    r.flags = bit_if(xtd, f::kExtendedId) | bit_if((mctl & 0x1000) != 0, f::kUseIdFilter) |
              bit_if((msk2 & kMsk2Mdir) != 0, f::kUseDirFilter) |
              bit_if((mctl & 0x0800) != 0, f::kTxIntEnable) |
              bit_if((mctl & 0x0400) != 0, f::kRxIntEnable) |
              bit_if((mctl & kMctlMsgLst) != 0, f::kDataLost);
    // A receive object with a request pending asks by remote frame; a transmit object with none
    // pending is one that answers remote frames.
    if (dir != ((mctl & 0x0100) != 0)) {
        r.flags |= f::kRemoteFrame;
    }
    if ((mctl & kMctlNewDat) != 0) {
        r.len = mctl & 0xF;
        r.data = if_data(kIf2Crq);
        r.flags |= f::kNewData;
    }
    return r;
}

std::uint32_t CanModule::word_of(bool MessageObject::*field) const {
    std::uint32_t word = 0;
    for (unsigned i = 0; i < kObjects; ++i) {
        if (objects_[i].*field) {
            word |= 1u << i;
        }
    }
    return word;
}

std::uint32_t CanModule::status_get(CanStatusReg reg) {
    const auto both = [this](std::uint32_t first) {
        return regs_.read(first, 4) | regs_.read(first + 4, 4) << 16;
    };
    switch (reg) {
        case CanStatusReg::kControl: {
            const std::uint32_t value = regs_.read(kSts, 4);
            write(kSts, ~(kStsRxOk | kStsTxOk | kStsLecMask));
            return value;
        }
        case CanStatusReg::kTxRequest:
            return both(kTxrq1);
        case CanStatusReg::kNewData:
            return both(kNwda1);
        case CanStatusReg::kMsgVal:
            return both(kMsg1Val);
    }
    throw EmulatorLimit("status register " + std::to_string(static_cast<std::uint32_t>(reg)) +
                        " is none of 0-3");
}

// --- On the bus ---------------------------------------------------------------------------------

bool CanModule::on_bus() const {
    return joined_ && (ctl() & kCtlInit) == 0 && !test_mode(kTstLback);
}

void CanModule::leave_bus() {
    joined_ = false;
    integrating_ = false;
    join_timer_.cancel();
}

void CanModule::start_integration() {
    leave_bus();
    if (bit_rate() <= 0 || test_mode(kTstLback)) {
        return;  // loopback: the bus's bits are not seen
    }
    integrating_ = true;
    integration_start_ = queue_.now();
    integration_check();
}

void CanModule::join() {
    integrating_ = false;
    joined_ = true;
    if (link_ != nullptr) {
        link_->tx_pending();
    }
}

// The controller joins once it has seen 11 recessive bits in a row. Every frame ends with 11
// recessive bits before the bus is idle, so the stretch began 11 bits before the bus went idle
// (or at 0 on a bus that never carried a frame), but not before the controller started counting.
void CanModule::integration_check() {
    if (!integrating_ || (ctl() & kCtlInit) != 0) {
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

void CanModule::bus_idle() {
    integration_check();
}

void CanModule::kick() {
    if (test_mode(kTstLback)) {
        if ((ctl() & kCtlInit) == 0 && !loopback_frame_ && !loopback_timer_.armed()) {
            loopback_timer_.arm_at(queue_.now());
        }
        return;
    }
    if (on_bus() && link_ != nullptr) {
        link_->tx_pending();
    }
}

// Loopback: the next frame starts, or the one under way completes (acknowledged, and received by
// the controller itself) and the next may start after the intermission.
void CanModule::loopback_step() {
    const double rate = bit_rate();
    if (!test_mode(kTstLback) || rate <= 0) {
        return;
    }
    if (loopback_frame_) {
        const CanFrame frame = *loopback_frame_;
        loopback_frame_.reset();
        tx_done(CanTxResult::kOk);
        receive(frame);
        loopback_timer_.arm_at(queue_.now() + CanBus::bit_time(kIntermissionBits, rate));
        return;
    }
    loopback_frame_ = pick_tx();
    if (loopback_frame_) {
        const unsigned bits = can_frame_layout(*loopback_frame_).eof_end;
        loopback_timer_.arm_at(queue_.now() + CanBus::bit_time(bits, rate));
    }
}

std::optional<CanFrame> CanModule::next_tx() {
    if (!on_bus() || test_mode(kTstSilent)) {
        return std::nullopt;
    }
    return pick_tx();
}

std::optional<CanFrame> CanModule::pick_tx() {
    in_shift_register_.reset();
    CanFrame frame;
    if (test_mode(kTstBasic)) {
        if (!basic_tx_) {
            return std::nullopt;
        }
        in_shift_register_ = kBasicTx;
        const std::uint32_t arb2 = reg(kIf1Crq + kArb2);
        frame.extended = (arb2 & kArb2Xtd) != 0;
        frame.id = from_field((arb2 & kHigh13) << 16 | reg(kIf1Crq + kArb1), frame.extended);
        frame.remote = (arb2 & kArb2Dir) == 0;
        frame.dlc = static_cast<std::uint8_t>(reg(kIf1Crq + kMctl) & 0xF);
        const Bytes bytes = if_data(kIf1Crq);
        for (unsigned b = 0; b < frame.data_len(); ++b) {
            frame.data[b] = bytes[b];
        }
        return frame;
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

void CanModule::tx_arbitration_lost() {
    const std::optional<unsigned> index = in_shift_register_;
    in_shift_register_.reset();
    if (index && (ctl() & kCtlDar) != 0) {
        end_request(*index, false);  // tried once
    }
    // Otherwise TXRQST stays: it goes again when the bus is idle.
}

void CanModule::tx_done(CanTxResult result) {
    const std::optional<unsigned> index = in_shift_register_;
    in_shift_register_.reset();
    switch (result) {
        case CanTxResult::kOk:
            regs_.set(kSts, reg(kSts) | kStsTxOk);
            set_lec(kLecNone);
            break;
        case CanTxResult::kAckError:
            set_lec(kLecAck);
            break;
        case CanTxResult::kBitError:
            set_lec(kLecBit1);
            break;
    }
    if (index && (result == CanTxResult::kOk || (ctl() & kCtlDar) != 0)) {
        end_request(*index, result == CanTxResult::kOk);
    }
    if (link_ != nullptr && link_->errors().bus_off()) {
        // Bus-off: the controller sets INIT and waits for the CPU to clear it.
        regs_.set(kCtl, ctl() | kCtlInit);
        leave_bus();
    }
    status_changed(true);
}

void CanModule::end_request(unsigned index, bool sent) {
    if (index == kBasicTx) {
        basic_tx_ = false;
        regs_.set(kIf1Crq, reg(kIf1Crq) & ~kCrqBusy);
        return;
    }
    MessageObject& o = objects_[index];
    // New data written during a transmission keeps the request for another one (not with DAR).
    if (!sent || (ctl() & kCtlDar) != 0 || !o.dir || !o.newdat) {
        o.txrqst = false;
    }
    if (sent && o.txie) {
        o.intpnd = true;
    }
}

// Data frames go to receive objects, remote frames to transmit objects, through the identifier
// (under the mask when UMASK) and IDE (when not masked, or under MXTD).
bool CanModule::accepts(const MessageObject& o, const CanFrame& frame, std::uint32_t field) {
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
void CanModule::store(MessageObject& o, const CanFrame& frame, std::uint32_t field) {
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

void CanModule::rx(const CanFrame& frame) {
    if (on_bus()) {
        receive(frame);
    }
}

void CanModule::receive(const CanFrame& frame) {
    regs_.set(kSts, reg(kSts) | kStsRxOk);
    set_lec(kLecNone);
    if (test_mode(kTstBasic)) {
        receive_basic(frame);
        status_changed(true);
        return;
    }
    const std::uint32_t field = to_field(frame.id, frame.extended);
    for (MessageObject& o : objects_) {
        if (!accepts(o, frame, field) || (!o.eob && o.newdat && !frame.remote)) {
            continue;  // a full object inside a FIFO passes the frame on
        }
        if (frame.remote && o.rmten) {
            o.txrqst = true;
            kick();
        } else if (!frame.remote || o.umask) {
            store(o, frame, field);  // (a plain transmit object ignores remote frames)
        }
        break;
    }
    status_changed(true);
}

void CanModule::receive_basic(const CanFrame& frame) {
    const std::uint32_t field = to_field(frame.id, frame.extended);
    const std::uint32_t mctl = reg(kIf2Crq + kMctl);
    regs_.set(kIf2Crq + kArb1, field & 0xFFFF);
    regs_.set(kIf2Crq + kArb2,
              bit_if(frame.extended, kArb2Xtd) | bit_if(frame.remote, kArb2Dir) | (field >> 16));
    regs_.set(kIf2Crq + kMctl,
              kMctlNewDat | bit_if((mctl & kMctlNewDat) != 0, kMctlMsgLst) | frame.dlc);
    set_if_data(kIf2Crq, frame.data);
}

void CanModule::rx_error() {
    set_lec(kLecStuff);
    status_changed(true);
}

}  // namespace nimbo
