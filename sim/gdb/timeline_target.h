// The run's timeline as a debugger sees it: GDB's register numbers, breakpoint kinds and stop
// replies translated to the timeline's, which runs, replays and keeps the debugger's changes.
// Between the pieces of a run the timeline asks it whether the debugger interrupted (0x03).
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "sim/gdb/server.h"
#include "sim/gdb/target.h"
#include "sim/run/timeline.h"

namespace nimbo::gdb {

class TimelineTarget final : public DebugTarget, public run::FrontEnd {
  public:
    // A front end of `timeline` while it lives.
    explicit TimelineTarget(run::Timeline& timeline);
    ~TimelineTarget() override;
    TimelineTarget(const TimelineTarget&) = delete;
    TimelineTarget& operator=(const TimelineTarget&) = delete;

    // DebugTarget
    std::optional<std::uint64_t> read_register(unsigned regno) override;
    bool write_register(unsigned regno, std::uint64_t value) override;
    std::vector<std::uint8_t> read_memory(std::uint32_t address, std::size_t size) override;
    bool write_memory(std::uint32_t address, const std::vector<std::uint8_t>& bytes) override;
    bool flash_erase(std::uint32_t address, std::uint32_t size) override;
    bool flash_write(std::uint32_t address, const std::vector<std::uint8_t>& bytes) override;
    bool insert_point(PointKind kind, std::uint32_t address, std::uint32_t size) override;
    bool remove_point(PointKind kind, std::uint32_t address, std::uint32_t size) override;
    StopInfo resume(ResumeKind kind, const std::function<bool()>& interrupted) override;
    std::optional<std::string> monitor(std::string_view command) override;
    bool restart() override;
    bool take_run_request() override;

    // The debugger went: its breakpoints and watchpoints go with it.
    void detached();

    // run::FrontEnd
    bool between(SimTime now, bool live) override;
    std::string carried() const override;
    void carry(const std::string& kept) override;

  private:
    struct Point {
        PointKind kind;
        std::uint32_t address;
        std::uint32_t size;
        bool operator<(const Point& o) const {
            return std::tie(kind, address, size) < std::tie(o.kind, o.address, o.size);
        }
    };

    StopInfo stop_info(const run::Stop& stop) const;
    void set_point(const Point& p, bool on);
    std::string why() const;
    std::string memory_words(std::string_view args);
    std::string write_words(std::string_view args);
    std::string checkpoints(bool off);
    std::string pin(std::string_view args);

    run::Timeline& timeline_;
    std::set<Point> points_;
    StopInfo last_stop_;
    bool run_request_ = false;  // a monitor command asked the board to run on
    bool running_on_ = false;   // the next continue is that run
    const std::function<bool()>* interrupted_ = nullptr;  // of the resume under way
};

// With --gdb: serves the debugger on `server` (announced on `notices`), then what its end asks
// for: kill ends the run; after a detach a run without an end waits where it is for the next
// debugger, one with an end runs on alone to it, and a debugger that comes meanwhile is served
// from where the board then is. Returns the run's exit status.
int debug(run::Timeline& timeline, Server& server, std::ostream& notices);

}  // namespace nimbo::gdb
