// Where a debugger or a test stops or watches the core: breakpoints, watchpoints and code hooks,
// set on the engine (exits and hooks, engine.h).
//
// A breakpoint is an exit of the engine's run: it costs nothing while the core runs, and the run
// loop stops at it before its instruction runs. Continuing from it runs that instruction once with
// the breakpoint disarmed, then arms it again. It stops at a conditional instruction of an IT block
// as at any other; on an engine that runs a block whole (ItRules::kUnicorn, engine.h), at the
// block's end.
//
// A watchpoint is a pair of memory hooks over its range. Any access that overlaps the watched bytes
// hits, also one that starts below them (a word store over a watched byte). An access the watch
// asks for ends the engine's run before the instruction completes; the run loop reports it when
// the core stands at that instruction, and continuing runs it once, whole, without watching.
//
// A code hook calls a function each time the instruction at its address is about to run.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "sim/cpu/engine.h"
#include "sim/cpu/memory_map.h"

namespace nimbo {

// What a watchpoint watches for.
enum class WatchKind { kWrite, kRead, kAccess };

struct WatchHit {
    std::uint32_t address = 0;  // the accessed address (inside the watched range)
    bool write = false;
    std::uint32_t pc = 0;  // the instruction that made the access
    WatchKind watch = WatchKind::kWrite;
};

class DebugPoints {
  public:
    DebugPoints(Engine& engine, const MemoryMap& memory) : engine_(engine), memory_(memory) {}

    // After a reset: nothing to resume from, no access seen.
    void reset();

    void add_breakpoint(std::uint32_t address);
    void remove_breakpoint(std::uint32_t address);
    bool has_breakpoints() const { return !breakpoints_.empty(); }
    bool is_breakpoint(std::uint32_t pc) const { return breakpoints_.count(pc) != 0; }
    // At an instruction boundary: true when the core stops at `pc`, a breakpoint it is not
    // resuming from (the breakpoint is then disarmed until the core runs on).
    bool stops_at(std::uint32_t pc);
    // The disarmed breakpoint the core is resuming from, and arming it again.
    const std::optional<std::uint32_t>& resuming_breakpoint() const { return skip_breakpoint_; }
    void rearm();

    void add_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind);
    void remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind);
    // A watch on loads (an idle loop stores nothing, so write watches do not stop fast-forward).
    bool has_load_watch() const;
    // An access seen during the engine run just ended.
    bool watch_seen() const { return watch_seen_.has_value(); }
    // Reports the access seen as the last hit; true when the core stands at the instruction
    // that made it (`pc`), which is then to run once unwatched.
    bool watch_stops(std::uint32_t pc);
    const std::optional<WatchHit>& watch_hit() const { return watch_hit_; }
    // The instruction of the last watchpoint stop, to run once unwatched (taken once).
    bool take_watch_resume() {
        const bool resume = resume_watch_;
        resume_watch_ = false;
        return resume;
    }
    void set_ignore_watches(bool ignore) { ignore_watches_ = ignore; }

    // Adds `hook` to the engine at `address` (bit 0 cleared).
    void add_code_hook(std::uint32_t address, Engine::CodeHook hook);
    bool has_code_hooks() const { return !hooked_.empty(); }
    bool is_hooked(std::uint32_t pc) const { return hooked_.count(pc) != 0; }

  private:
    struct Watch {
        std::uint32_t address;
        std::uint32_t length;
        WatchKind kind;
        std::vector<Engine::HookId> hooks;
    };

    std::uint32_t stop_address(std::uint32_t address) const;
    void update_exits();
    void access(std::uint32_t address, unsigned size, bool write);

    Engine& engine_;
    const MemoryMap& memory_;

    std::multiset<std::uint32_t> breakpoints_;      // where each one stops (stop_address)
    std::optional<std::uint32_t> skip_breakpoint_;  // resuming from this one

    std::vector<Watch> watches_;
    std::optional<WatchHit> watch_hit_;
    std::optional<WatchHit> watch_seen_;  // an access seen inside the engine run under way
    bool resume_watch_ = false;           // the last stop was a watchpoint: run its instruction
    bool ignore_watches_ = false;

    std::set<std::uint32_t> hooked_;  // addresses with a code hook
};

}  // namespace nimbo
