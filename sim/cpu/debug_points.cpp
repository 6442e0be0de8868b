#include "sim/cpu/debug_points.h"

#include <algorithm>

#include "sim/cpu/idle.h"

namespace nimbo {
namespace {

// The widest single access the core makes, in bytes (a doubleword of the FPU's loads and stores).
constexpr std::uint32_t kWidestAccess = 8;

}  // namespace

void DebugPoints::reset() {
    skip_breakpoint_.reset();
    watch_hit_.reset();
    watch_seen_.reset();
    resume_watch_ = false;
    update_exits();
}

// ---- breakpoints -------------------------------------------------------------------------------

void DebugPoints::update_exits() {
    // Exits end the engine's run before the instruction at the address; they cost nothing while
    // it runs.
    std::set<std::uint32_t> exits;
    for (std::uint32_t b : breakpoints_) {
        if (b != skip_breakpoint_.value_or(0xFFFFFFFF)) {
            exits.insert(b);
        }
    }
    engine_.set_exits(exits);
}

std::uint32_t DebugPoints::stop_address(std::uint32_t address) const {
    address &= ~1u;
    if (engine_.it_rules() == ItRules::kArchitecture) {
        return address;
    }
    return it_block_end(memory_, address).value_or(address);
}

void DebugPoints::add_breakpoint(std::uint32_t address) {
    breakpoints_.insert(stop_address(address));
    update_exits();
}

void DebugPoints::remove_breakpoint(std::uint32_t address) {
    const auto it = breakpoints_.find(stop_address(address));
    if (it != breakpoints_.end()) {
        breakpoints_.erase(it);
    }
    update_exits();
}

bool DebugPoints::stops_at(std::uint32_t pc) {
    if (breakpoints_.count(pc) == 0 || skip_breakpoint_ == pc) {
        return false;
    }
    skip_breakpoint_ = pc;
    update_exits();
    return true;
}

void DebugPoints::rearm() {
    skip_breakpoint_.reset();
    update_exits();
}

// ---- watchpoints -------------------------------------------------------------------------------

void DebugPoints::access(std::uint32_t address, unsigned size, bool write) {
    if (ignore_watches_ || watch_seen_) {
        return;
    }
    const std::uint32_t last = address + (size > 0 ? size - 1 : 0);
    for (const Watch& w : watches_) {
        const bool kind = w.kind == WatchKind::kAccess || (w.kind == WatchKind::kWrite) == write;
        if (kind && address <= w.address + (w.length - 1) && last >= w.address) {
            watch_seen_ =
                WatchHit{std::max(address, w.address), write, engine_.reg(kRegPc), w.kind};
            engine_.stop();  // before the instruction completes: it runs again on resume
            return;
        }
    }
}

void DebugPoints::add_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
    length = std::max<std::uint32_t>(length, 1);
    Watch w{address, length, kind, {}};
    const std::uint32_t last = address + (length - 1);
    // The engine calls a memory hook for an access that starts in its range: an access that starts
    // below the watched bytes and reaches into them starts at most kWidestAccess - 1 bytes before.
    const std::uint32_t first = address - std::min(address, kWidestAccess - 1);
    for (const bool write : {false, true}) {
        if (kind == WatchKind::kAccess || (kind == WatchKind::kWrite) == write) {
            w.hooks.push_back(engine_.add_memory_hook(
                first, last, write, [this, write](std::uint32_t a, unsigned size, std::uint32_t) {
                    access(a, size, write);
                }));
        }
    }
    watches_.push_back(std::move(w));
}

void DebugPoints::remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
    length = std::max<std::uint32_t>(length, 1);
    for (auto it = watches_.begin(); it != watches_.end(); ++it) {
        if (it->address == address && it->length == length && it->kind == kind) {
            for (Engine::HookId id : it->hooks) {
                engine_.remove_hook(id);
            }
            watches_.erase(it);
            return;
        }
    }
}

bool DebugPoints::has_load_watch() const {
    return std::any_of(watches_.begin(), watches_.end(),
                       [](const Watch& w) { return w.kind != WatchKind::kWrite; });
}

bool DebugPoints::watch_stops(std::uint32_t pc) {
    watch_hit_ = watch_seen_;
    watch_seen_.reset();
    if (pc != watch_hit_->pc) {
        return false;
    }
    resume_watch_ = true;
    if (is_breakpoint(pc) && skip_breakpoint_ != pc) {
        // The core stopped at this breakpoint before the instruction began: the instruction runs
        // on without stopping there again.
        skip_breakpoint_ = pc;
        update_exits();
    }
    return true;
}

// ---- code hooks --------------------------------------------------------------------------------

void DebugPoints::add_code_hook(std::uint32_t address, Engine::CodeHook hook) {
    address &= ~1u;
    engine_.add_code_hook(address, address, std::move(hook));
    hooked_.insert(address);
}

}  // namespace nimbo
