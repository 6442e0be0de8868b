#include "sim/cpu/exceptions.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "sim/core/errors.h"
#include "sim/core/hex.h"

namespace nimbo {
namespace {

constexpr std::uint32_t kStackAlignBit = 1u << 9;  // stacked xPSR: SP was realigned

}  // namespace

ExceptionModel::ExceptionModel(RegisterFile& regs, GuestMemory& memory)
    : regs_(regs), memory_(memory), priority_(kExcCount, 0) {
    reset();
}

void ExceptionModel::reset() {
    pending_.reset();
    active_set_.reset();
    active_.clear();
    enabled_.reset();
    for (unsigned n = 0; n < kExcIrq0; ++n) {
        enabled_.set(n);
    }
    std::fill(priority_.begin(), priority_.end(), 0);
    priority_[kExcReset] = -3;
    priority_[kExcNmi] = -2;
    priority_[kExcHardFault] = -1;
    prigroup_ = 0;
    vtor_ = 0;
    pending_ = lines_;
    event_ = false;
    sev_on_pend_ = false;
}

void ExceptionModel::set_pending(unsigned number) {
    if (number < 2 || number >= kExcCount) {
        throw EmulatorLimit("exception " + std::to_string(number) + " cannot be made pending");
    }
    pend(number);
}

void ExceptionModel::pend(unsigned number) {
    if (sev_on_pend_ && !pending_.test(number) && !active_set_.test(number)) {
        event_ = true;  // from inactive to pending
    }
    pending_.set(number);
}

void ExceptionModel::set_line(unsigned number, bool asserted) {
    if (number < kExcIrq0 || number >= kExcCount) {
        throw EmulatorLimit("exception " + std::to_string(number) + " has no interrupt line");
    }
    if (asserted && !lines_.test(number)) {
        pend(number);
    }
    lines_.set(number, asserted);
}

void ExceptionModel::set_priority(unsigned number, std::uint8_t value) {
    if (number > kExcHardFault && number < kExcCount) {
        priority_[number] = value & priority::kImplemented;
    }
}

int ExceptionModel::execution_priority(bool primask) const {
    int most_urgent = priority::kNone;
    for (unsigned n : active_) {
        most_urgent = std::min(most_urgent, priority_[n]);
    }
    priority::Masks masks;
    masks.primask = primask && (regs_.reg(kRegPrimask) & 1u) != 0;
    masks.faultmask = (regs_.reg(kRegFaultmask) & 1u) != 0;
    masks.basepri = static_cast<std::uint8_t>(regs_.reg(kRegBasepri));
    return priority::execution(most_urgent, masks, prigroup_);
}

bool ExceptionModel::preempts(unsigned number) const {
    return priority::preempts(priority_[number], execution_priority(), prigroup_);
}

std::optional<unsigned> ExceptionModel::highest_pending() const {
    return priority::highest(takeable(), priority_);
}

std::optional<unsigned> ExceptionModel::next() const {
    if (pending_.none()) {
        return std::nullopt;
    }
    const auto best = highest_pending();
    if (!best || !preempts(*best)) {
        return std::nullopt;  // no nesting at equal priority: SysTick waits for its own return
    }
    return best;
}

bool ExceptionModel::wakes_from_wfi() const {
    const auto best = highest_pending();
    return best && priority::preempts(priority_[*best], execution_priority(false), prigroup_);
}

ExceptionModel::Entry ExceptionModel::enter(unsigned number, std::uint32_t return_address) {
    pending_.reset(number);
    const std::uint32_t ctrl = regs_.reg(kRegControl);
    if ((ctrl & 2u) != 0 && active_.empty()) {
        throw EmulatorLimit("exception " + std::to_string(number) +
                            " while the firmware runs on the process stack, which the board does "
                            "not model");
    }
    if ((ctrl & 4u) != 0) {
        throw EmulatorLimit("exception " + std::to_string(number) +
                            " after the firmware used the floating-point unit: stacking the "
                            "floating-point context is not modelled");
    }
    CoreRegisters r = regs_.core();
    const std::uint32_t sp = r[kRegSp];
    const bool realign = (sp & 4u) != 0;
    const std::uint32_t frame = (sp - 32) & ~4u;
    const std::uint32_t xpsr = r[kRegXpsr];
    const std::array<std::uint32_t, 8> words = {
        r[0],
        r[1],
        r[2],
        r[3],
        r[12],
        r[kRegLr],
        return_address & ~1u,
        (xpsr & ~kStackAlignBit) | (realign ? kStackAlignBit : 0u)};
    try {
        for (unsigned i = 0; i < words.size(); ++i) {
            memory_.write32(frame + 4 * i, words[i]);
        }
    } catch (const GuestFault&) {
        return {std::nullopt, "stacking for exception " + std::to_string(number) + " at sp " +
                                  hex32(sp) + " failed"};
    }
    r[kRegSp] = frame;
    r[kRegLr] = active_.empty() ? kExcReturnThread : kExcReturnHandler;
    // IPSR = the exception, T set, IT cleared; the condition flags carry over.
    r[kRegXpsr] = (xpsr & 0xF80F0000u) | kXpsrThumb | number;
    std::uint32_t vector = 0;
    try {
        vector = memory_.read32(vtor_ + 4 * number);
    } catch (const GuestFault&) {
        return {std::nullopt, "the vector of exception " + std::to_string(number) + " at " +
                                  hex32(vtor_ + 4 * number) + " could not be read"};
    }
    active_.push_back(number);
    active_set_.set(number);
    event_ = true;
    r[kRegPc] = vector & ~1u;
    regs_.set_core(r);
    return {vector, {}};
}

ExceptionModel::Return ExceptionModel::leave(std::uint32_t exc_return) {
    Return ret;
    if (active_.empty()) {
        ret.kind = Return::Kind::kFault;
        ret.reason = "a branch to " + hex32(exc_return) + " outside any exception handler";
        return ret;
    }
    if (exc_return == kExcReturnProcess) {
        throw EmulatorLimit(
            "an exception return to the process stack, which the board does not model");
    }
    const bool to_thread = exc_return == kExcReturnThread;
    if ((exc_return != kExcReturnThread && exc_return != kExcReturnHandler) ||
        to_thread != (active_.size() == 1)) {
        ret.kind = Return::Kind::kFault;
        ret.reason = "an invalid exception return value " + hex32(exc_return);
        return ret;
    }
    CoreRegisters r = regs_.core();
    const std::uint32_t frame = r[kRegSp];
    std::array<std::uint32_t, 8> w{};
    try {
        for (unsigned i = 0; i < w.size(); ++i) {
            w[i] = memory_.read32(frame + 4 * i);
        }
    } catch (const GuestFault&) {
        ret.kind = Return::Kind::kLockup;
        ret.reason = "unstacking at sp " + hex32(frame) + " failed";
        return ret;
    }
    ret.number = active_.back();
    active_.pop_back();
    active_set_.reset(ret.number);
    if (lines_.test(ret.number)) {
        pend(ret.number);  // the line still asserted: the handler runs again
    }
    event_ = true;
    if (ret.number != kExcNmi && regs_.reg(kRegFaultmask) != 0) {
        regs_.set_reg(kRegFaultmask, 0);
    }
    for (unsigned i = 0; i < 4; ++i) {
        r[i] = w[i];
    }
    r[12] = w[4];
    r[kRegLr] = w[5];
    r[kRegXpsr] = w[7] & ~kStackAlignBit;
    r[kRegSp] = frame + 32 + ((w[7] & kStackAlignBit) != 0 ? 4u : 0u);
    r[kRegPc] = w[6] & ~1u;
    regs_.set_core(r);
    return ret;
}

}  // namespace nimbo
