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
    fpccr_ = fpccr::kAspen | fpccr::kLspen;
    fpcar_ = 0;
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

namespace {

constexpr std::uint32_t kBasicFrame = 0x20;
constexpr std::uint32_t kExtendedFrame = 0x68;
constexpr unsigned kFpWords = 17;  // S0-S15, FPSCR (and a reserved word) after the basic frame

}  // namespace

// Stacks the frame of what runs on `sp` (the basic one, or the extended one with its FP part
// now or, with FPCCR.LSPEN, lazily): the frame's address, `failed` set when a store failed.
std::uint32_t ExceptionModel::push_frame(const CoreRegisters& r, std::uint32_t return_address,
                                         std::uint32_t ctrl, bool& failed) {
    const bool thread = active_.empty();
    const bool fp_frame = (ctrl & kControlFpca) != 0;
    const std::uint32_t sp = r[kRegSp];
    const bool realign = (sp & 4u) != 0;
    const std::uint32_t frame = (sp - (fp_frame ? kExtendedFrame : kBasicFrame)) & ~7u;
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
        if (fp_frame && (fpccr_ & fpccr::kLspen) != 0 && lazy_allowed_) {
            fpcar_ = frame + kBasicFrame;
            const bool privileged = !thread || (ctrl & kControlNpriv) == 0;
            fpccr_ = (fpccr_ & ~(fpccr::kUser | fpccr::kThread | fpccr::kHfrdy)) | fpccr::kLspact |
                     (privileged ? 0u : fpccr::kUser) | (thread ? fpccr::kThread : 0u) |
                     (execution_priority() > -1 ? fpccr::kHfrdy : 0u);
        } else if (fp_frame) {
            store_fp(frame + kBasicFrame);
        }
    } catch (const GuestFault&) {
        failed = true;
    }
    return frame;
}

void ExceptionModel::store_fp(std::uint32_t address) {
    for (unsigned i = 0; i < kFpWords; ++i) {
        memory_.write32(address + 4 * i, regs_.fp_reg(i < 16 ? i : RegisterFile::kFpscr));
    }
}

ExceptionModel::Entry ExceptionModel::enter(unsigned number, std::uint32_t return_address,
                                            std::optional<std::uint32_t> chained_lr) {
    pending_.reset(number);
    Entry e;
    const std::uint32_t ctrl = regs_.reg(kRegControl);
    const bool thread = active_.empty();
    const bool on_psp = thread && (ctrl & kControlSpsel) != 0;
    CoreRegisters r = regs_.core();
    std::uint32_t exc_return = 0;
    if (chained_lr) {
        exc_return = *chained_lr;
        e.stack_pointer = r[kRegSp];
    } else {
        e.stack_pointer = push_frame(r, return_address, ctrl, e.stacking_failed);
        exc_return = 0xFFFFFFE1u | ((ctrl & kControlFpca) != 0 ? 0u : 0x10u) | (thread ? 8u : 0u) |
                     (on_psp ? 4u : 0u);
        if (on_psp) {
            regs_.set_reg(kRegPsp, e.stack_pointer);
        }
        r[kRegSp] = e.stack_pointer;
    }
    std::uint32_t vector = 0;
    try {
        vector = memory_.read32(vtor_ + 4 * number);
    } catch (const GuestFault&) {
        e.lockup = "the vector of exception " + std::to_string(number) + " at " +
                   hex32(vtor_ + 4 * number) + " could not be read";
        return e;
    }
    // Handler mode on the main stack: the frame went to the process stack, or SP is the main one.
    const std::uint32_t new_ctrl = ctrl & ~(kControlSpsel | kControlFpca);
    if (new_ctrl != ctrl) {
        regs_.set_reg(kRegControl, new_ctrl);
        if (on_psp) {
            r[kRegSp] = regs_.reg(kRegMsp);
        }
    }
    r[kRegLr] = exc_return;
    // IPSR = the exception, T set, IT cleared; the condition flags carry over.
    r[kRegXpsr] = (r[kRegXpsr] & 0xF80F0000u) | kXpsrThumb | number;
    active_.push_back(number);
    active_set_.set(number);
    event_ = true;
    r[kRegPc] = vector & ~1u;
    regs_.set_core(r);
    e.vector = vector;
    return e;
}

bool ExceptionModel::preserve_fp_state() {
    try {
        store_fp(fpcar_);
    } catch (const GuestFault&) {
        return false;
    }
    fpccr_ &= ~fpccr::kLspact;
    return true;
}

void ExceptionModel::deactivate(unsigned number) {
    const auto it = std::find(active_.rbegin(), active_.rend(), number);
    if (it != active_.rend()) {
        active_.erase(std::next(it).base());
    }
    active_set_.reset(number);
    if (lines_.test(number)) {
        pend(number);  // the line still asserted: the handler runs again
    }
    event_ = true;
    if (number != kExcNmi && regs_.reg(kRegFaultmask) != 0) {
        regs_.set_reg(kRegFaultmask, 0);
    }
}

// The return is abandoned: the exception is left, and the fault `cfsr` is taken in its place.
ExceptionModel::Return ExceptionModel::chain(std::uint32_t cfsr, const std::string& reason) {
    Return ret;
    ret.kind = Return::Kind::kChain;
    ret.number = active_.back();
    ret.cfsr = cfsr;
    ret.reason = reason;
    deactivate(ret.number);
    return ret;
}

// Whether `exc_return` may return from the innermost handler: a fault to chain, or nothing.
std::optional<ExceptionModel::Return> ExceptionModel::refuse_return(std::uint32_t exc_return) {
    const std::uint32_t mode = exc_return & 0xFu;
    if ((exc_return & 0xFFFFFFE0u) != 0xFFFFFFE0u ||
        (mode != 0x1u && mode != 0x9u && mode != 0xDu)) {
        return chain(fault::kInvPc, "an invalid exception return value " + hex32(exc_return));
    }
    if ((mode & 8u) != 0 && active_.size() != 1) {
        return chain(fault::kInvPc, "an exception return to thread mode (" + hex32(exc_return) +
                                        ") with other exceptions active");
    }
    return std::nullopt;
}

ExceptionModel::Return ExceptionModel::leave(std::uint32_t exc_return) {
    if (active_.empty()) {
        Return ret;
        ret.kind = Return::Kind::kFault;
        ret.reason = "a branch to " + hex32(exc_return) + " outside any exception handler";
        return ret;
    }
    if (auto refused = refuse_return(exc_return)) {
        return *refused;
    }
    const bool to_thread = (exc_return & 8u) != 0;
    const bool to_psp = (exc_return & 4u) != 0;
    const bool fp_frame = (exc_return & 0x10u) == 0;
    CoreRegisters r = regs_.core();
    const std::uint32_t frame = to_psp ? regs_.reg(kRegPsp) : r[kRegSp];
    const bool restore_fp = fp_frame && (fpccr_ & fpccr::kLspact) == 0;
    std::array<std::uint32_t, 8> w{};
    std::array<std::uint32_t, kFpWords> fp{};
    try {
        for (unsigned i = 0; i < w.size(); ++i) {
            w[i] = memory_.read32(frame + 4 * i);
        }
        for (unsigned i = 0; restore_fp && i < fp.size(); ++i) {
            fp[i] = memory_.read32(frame + kBasicFrame + 4 * i);
        }
    } catch (const GuestFault&) {
        return chain(fault::kUnstkErr, "unstacking at sp " + hex32(frame) + " failed");
    }
    if (to_thread != ((w[7] & 0x1FFu) == 0)) {
        return chain(fault::kInvPc, "an exception return (" + hex32(exc_return) +
                                        ") to a frame whose IPSR (" +
                                        std::to_string(w[7] & 0x1FFu) + ") disagrees with it");
    }
    Return ret;
    ret.number = active_.back();
    deactivate(ret.number);
    for (unsigned i = 0; restore_fp && i < fp.size(); ++i) {
        regs_.set_fp_reg(i < 16 ? i : RegisterFile::kFpscr, fp[i]);
    }
    if (fp_frame) {
        fpccr_ &= ~fpccr::kLspact;  // a preservation never done: the registers are still right
    }
    const std::uint32_t after = frame + (fp_frame ? kExtendedFrame : kBasicFrame) +
                                ((w[7] & kStackAlignBit) != 0 ? 4u : 0u);
    for (unsigned i = 0; i < 4; ++i) {
        r[i] = w[i];
    }
    r[12] = w[4];
    r[kRegLr] = w[5];
    r[kRegXpsr] = w[7] & ~kStackAlignBit;
    r[kRegSp] = to_psp ? r[kRegSp] : after;  // the main stack's pointer stays where it was
    r[kRegPc] = w[6] & ~1u;
    regs_.set_core(r);
    switch_stack(to_psp, fp_frame, after);
    return ret;
}

// CONTROL.SPSEL and FPCA as an exception return to thread mode on `to_psp` sets them, the
// process stack's pointer `psp` when it is the one returned to.
void ExceptionModel::switch_stack(bool to_psp, bool fp_frame, std::uint32_t psp) {
    const std::uint32_t ctrl = regs_.reg(kRegControl);
    const std::uint32_t new_ctrl = (ctrl & ~(kControlSpsel | kControlFpca)) |
                                   (to_psp ? kControlSpsel : 0u) | (fp_frame ? kControlFpca : 0u);
    if (new_ctrl != ctrl) {
        regs_.set_reg(kRegControl, new_ctrl);
    }
    if (to_psp) {
        regs_.set_reg(kRegPsp, psp);
    }
}

}  // namespace nimbo
