#include "sim/gdb/timeline_target.h"

#include <limits>
#include <ostream>
#include <sstream>
#include <utility>

#include "sim/core/errors.h"
#include "sim/core/hex.h"
#include "sim/gdb/description.h"
#include "sim/run/pin_name.h"

namespace nimbo::gdb {
namespace {

// GDB's numbers 26-31 (msp, psp, primask, basepri, faultmask, control) as the core's registers.
constexpr unsigned kSystemRegs[] = {kRegMsp,     kRegPsp,       kRegPrimask,
                                    kRegBasepri, kRegFaultmask, kRegControl};

Cpu::WatchKind watch_kind(PointKind k) {
    return k == PointKind::kWrite  ? Cpu::WatchKind::kWrite
           : k == PointKind::kRead ? Cpu::WatchKind::kRead
                                   : Cpu::WatchKind::kAccess;
}

PointKind point_kind(Cpu::WatchKind k) {
    return k == Cpu::WatchKind::kWrite  ? PointKind::kWrite
           : k == Cpu::WatchKind::kRead ? PointKind::kRead
                                        : PointKind::kAccess;
}

bool is_watch(PointKind k) {
    return k == PointKind::kWrite || k == PointKind::kRead || k == PointKind::kAccess;
}

// Clears the interrupt question of a resume when it ends, however it ends.
class Asking {
  public:
    Asking(const std::function<bool()>*& slot, const std::function<bool()>& interrupted)
        : slot_(slot) {
        slot_ = &interrupted;
    }
    ~Asking() { slot_ = nullptr; }
    Asking(const Asking&) = delete;
    Asking& operator=(const Asking&) = delete;

  private:
    const std::function<bool()>*& slot_;
};

}  // namespace

TimelineTarget::TimelineTarget(run::Timeline& timeline) : timeline_(timeline) {
    timeline_.add(*this);
}

TimelineTarget::~TimelineTarget() {
    timeline_.remove(*this);
}

bool TimelineTarget::between(SimTime /*now*/, bool /*live*/) {
    return interrupted_ != nullptr && *interrupted_ && (*interrupted_)();
}

// The points GDB set, which a woken checkpoint of the run had as they were.
std::string TimelineTarget::carried() const {
    run::Pack p;
    for (const Point& point : points_) {
        p.put(point);
    }
    return p.bytes();
}

void TimelineTarget::carry(const std::string& kept) {
    run::Unpack u(kept);
    points_.clear();
    for (std::size_t n = kept.size() / sizeof(Point); n > 0; --n) {
        points_.insert(u.get<Point>());
    }
}

// ---- running ---------------------------------------------------------------------------------

StopInfo TimelineTarget::resume(ResumeKind kind, const std::function<bool()>& interrupted) {
    const Asking asking(interrupted_, interrupted);
    run::Stop stop;
    switch (kind) {
        case ResumeKind::kContinue:
            // Running on after a monitor command answers nothing at its end.
            stop = std::exchange(running_on_, false) ? timeline_.forward_unmarked()
                                                     : timeline_.forward(false);
            break;
        case ResumeKind::kStep:
            stop = timeline_.forward(true);
            break;
        case ResumeKind::kReverseContinue:
            stop = timeline_.reverse_continue();
            break;
        case ResumeKind::kReverseStep:
            stop = timeline_.reverse_step();
            break;
    }
    last_stop_ = stop_info(stop);
    return last_stop_;
}

StopInfo TimelineTarget::stop_info(const run::Stop& stop) const {
    using Kind = run::Stop::Kind;
    StopInfo s;
    switch (stop.kind) {
        case Kind::kStep:
            break;
        case Kind::kBreakpoint:
            s.kind = StopInfo::Kind::kBreakpoint;
            break;
        case Kind::kWatchpoint:
            s.kind = StopInfo::Kind::kWatchpoint;
            s.address = stop.watch.address;
            s.watch = point_kind(stop.watch.watch);
            break;
        case Kind::kInterrupt:
            s = StopInfo{StopInfo::Kind::kInterrupt, kSigInt, 0, PointKind::kWrite, 0, {}};
            break;
        case Kind::kHalt: {
            const bool fault =
                stop.halt->exception == kExcHardFault || stop.halt->kind == Halt::Kind::kLockup;
            s = StopInfo{StopInfo::Kind::kHalt,
                         fault ? kSigSegv : kSigAbrt,
                         0,
                         PointKind::kWrite,
                         kExitHalted,
                         stop.reason};
            break;
        }
        case Kind::kLimit:
            s = StopInfo{StopInfo::Kind::kLimit, kSigIll,    0,
                         PointKind::kWrite,      kExitLimit, stop.reason};
            break;
        case Kind::kHistoryBegin:
            s.kind = StopInfo::Kind::kHistoryBegin;
            break;
        case Kind::kEnd:
            s.kind = StopInfo::Kind::kHistoryEnd;  // a stop to look back from, not an exit
            break;
    }
    return s;
}

// ---- registers, memory and flash -------------------------------------------------------------

std::optional<std::uint64_t> TimelineTarget::read_register(unsigned regno) {
    Cpu& cpu = timeline_.board().cpu();
    if (regno <= 15) {
        return cpu.reg(regno);
    }
    if (regno == 25) {
        // The core is always in Thumb state; the engine shows the T bit only once it ran.
        return cpu.reg(kRegXpsr) | kXpsrThumb;
    }
    if (regno >= 26 && regno <= 31) {
        return cpu.reg(kSystemRegs[regno - 26]);
    }
    if (regno >= 32 && regno < 32 + Cpu::kFpuRegs) {
        return cpu.fpu_reg(regno - 32);
    }
    return std::nullopt;
}

bool TimelineTarget::write_register(unsigned regno, std::uint64_t value) {
    if (!read_register(regno)) {
        return false;
    }
    const auto word = static_cast<std::uint32_t>(value);
    if (regno <= 15) {
        timeline_.change(run::RegisterWrite{regno, word});
    } else if (regno == 25) {
        timeline_.change(run::RegisterWrite{kRegXpsr, word});
    } else if (regno <= 31) {
        timeline_.change(run::RegisterWrite{kSystemRegs[regno - 26], word});
    } else {
        timeline_.change(run::FpuRegisterWrite{regno - 32, value});
    }
    return true;
}

std::vector<std::uint8_t> TimelineTarget::read_memory(std::uint32_t address, std::size_t size) {
    std::vector<std::uint8_t> out;
    out.reserve(size);
    try {
        for (std::size_t i = 0; i < size; ++i) {
            out.push_back(timeline_.board().cpu().read8(address + static_cast<std::uint32_t>(i)));
        }
    } catch (const GuestFault&) {
    }
    return out;
}

bool TimelineTarget::write_memory(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
    // Only what the firmware could write itself (SRAM): check every byte before changing any.
    if (bytes.size() > Cpu::kSramSize || address < Cpu::kSramBase ||
        address - Cpu::kSramBase > Cpu::kSramSize - bytes.size()) {
        return false;
    }
    timeline_.change(run::MemoryWrite{address, bytes});
    return true;
}

bool TimelineTarget::flash_erase(std::uint32_t address, std::uint32_t size) {
    // Flash erases whole pages: a range that does not start and end on a page boundary would
    // also erase bytes beside it that GDB did not name, so it is refused (GDB erases by the
    // memory map's block size). Checked before anything is built.
    if (address >= Cpu::kFlashSize || size > Cpu::kFlashSize - address ||
        address % kFlashPageSize != 0 || size % kFlashPageSize != 0) {
        return false;
    }
    return flash_write(address, std::vector<std::uint8_t>(size, 0xFF));
}

bool TimelineTarget::flash_write(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
    if (address >= Cpu::kFlashSize || bytes.size() > Cpu::kFlashSize - address) {
        return false;
    }
    timeline_.change(run::FlashWrite{address, bytes});
    return true;
}

// ---- breakpoints and watchpoints -------------------------------------------------------------

void TimelineTarget::set_point(const Point& p, bool on) {
    if (is_watch(p.kind)) {
        if (on) {
            timeline_.add_watchpoint(p.address, p.size, watch_kind(p.kind));
        } else {
            timeline_.remove_watchpoint(p.address, p.size, watch_kind(p.kind));
        }
    } else if (on) {
        timeline_.add_breakpoint(p.address);
    } else {
        timeline_.remove_breakpoint(p.address);
    }
}

bool TimelineTarget::insert_point(PointKind kind, std::uint32_t address, std::uint32_t size) {
    if (is_watch(kind) && (size == 0 || address > 0xFFFFFFFFu - (size - 1))) {
        return false;
    }
    // Software and hardware breakpoints are both emulator breakpoints (flash is never patched);
    // one address may hold both, and stays a breakpoint while either is set.
    const Point p{kind, is_watch(kind) ? address : address & ~1u, is_watch(kind) ? size : 1};
    if (points_.insert(p).second) {
        set_point(p, true);
    }
    return true;
}

bool TimelineTarget::remove_point(PointKind kind, std::uint32_t address, std::uint32_t size) {
    const Point p{kind, is_watch(kind) ? address : address & ~1u, is_watch(kind) ? size : 1};
    if (points_.erase(p) == 0) {
        return true;
    }
    if (!is_watch(kind)) {
        const PointKind other =
            kind == PointKind::kSoftware ? PointKind::kHardware : PointKind::kSoftware;
        if (points_.count(Point{other, p.address, 1}) != 0) {
            return true;  // still a breakpoint of the other kind
        }
    }
    set_point(p, false);
    return true;
}

bool TimelineTarget::take_run_request() {
    const bool run = run_request_;
    run_request_ = false;
    running_on_ = run;
    return run;
}

bool TimelineTarget::restart() {
    timeline_.reset();
    last_stop_ = StopInfo{};
    return true;
}

void TimelineTarget::detached() {
    for (const Point& p : std::set<Point>(points_)) {
        remove_point(p.kind, p.address, p.size);
    }
}

// ---- monitor ---------------------------------------------------------------------------------

namespace {

constexpr const char* kRunsOn =
    "the board runs until GDB's next command, which stops it where it then is (GDB believes it "
    "halted: use continue and Ctrl-C to follow it)\n";

constexpr const char* kMonitorHelp =
    "monitor reset   power-on reset of the whole board (core, peripherals, buses)\n"
    "monitor time    simulated time, cycles and instructions since reset\n"
    "monitor stats   what --stats prints, so far\n"
    "monitor why     why the board stopped (a fault, a halt, an emulator limit)\n"
    "monitor checkpoints [off]  the checkpoints going back starts from, and their "
    "memory; off: replay from power-on\n"
    "monitor pin PIN LEVEL  put LEVEL (0, 1, z: let go) on PIN (PA0-PF7, SW1, SW2: 0 pressed, "
    "1 released) now, an input of the run that going back replays\n"
    "OpenOCD's: reset halt, reset init (= reset), reset run, resume (the board runs\n"
    "until GDB's next command), halt, mdw ADDR [COUNT], mww ADDR VALUE [COUNT]\n";

// A number as OpenOCD takes it: 0x... in hex, else decimal; nullopt when it is neither.
std::optional<std::uint32_t> number(std::string_view text) {
    if (text.substr(0, 2) == "0x" || text.substr(0, 2) == "0X") {
        return parse_hex32(text.substr(2));
    }
    std::uint64_t v = 0;
    for (const char ch : text) {
        if (ch < '0' || ch > '9' || v > 0xFFFFFFFFu) {
            return std::nullopt;
        }
        v = v * 10 + static_cast<unsigned>(ch - '0');
    }
    if (text.empty() || v > 0xFFFFFFFFu) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

// The words of `args` split at spaces, each a number; nullopt when one is not.
std::optional<std::vector<std::uint32_t>> numbers(std::string_view args) {
    std::vector<std::uint32_t> out;
    while (!args.empty()) {
        const auto space = args.find(' ');
        const std::string_view word = args.substr(0, space);
        if (!word.empty()) {
            const auto n = number(word);
            if (!n) {
                return std::nullopt;
            }
            out.push_back(*n);
        }
        args = space == std::string_view::npos ? std::string_view() : args.substr(space + 1);
    }
    return out;
}

constexpr std::uint32_t kMaxWords = 1024;

}  // namespace

// `mdw ADDR [COUNT]`: words as OpenOCD prints them, four to a line, read without changing the run.
std::string TimelineTarget::memory_words(std::string_view args) {
    const auto n = numbers(args);
    if (!n || n->empty() || n->size() > 2 ||
        (n->size() == 2 && ((*n)[1] == 0 || (*n)[1] > kMaxWords))) {
        return "usage: mdw ADDRESS [COUNT] (COUNT from 1 to 1024)\n";
    }
    const std::uint32_t address = (*n)[0];
    const std::uint32_t count = n->size() == 2 ? (*n)[1] : 1;
    if (address % 4 != 0 || address > 0xFFFFFFFFu - (4 * count - 1)) {
        return "mdw: the address must be word-aligned and the words inside the address space\n";
    }
    const std::vector<std::uint8_t> bytes = read_memory(address, 4 * std::size_t{count});
    std::string out;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (i % 4 == 0) {
            out += (i == 0 ? "0x" : "\n0x") + format_hex(address + 4 * i, 8) + ":";
        }
        if (4 * std::size_t{i} + 4 > bytes.size()) {
            return out + "\nmdw: cannot read 0x" + format_hex(address + 4 * i, 8) + "\n";
        }
        std::uint32_t w = 0;
        for (unsigned b = 0; b < 4; ++b) {
            w |= static_cast<std::uint32_t>(bytes[4 * i + b]) << (8 * b);
        }
        out += " " + format_hex(w, 8);
    }
    return out + "\n";
}

// `mww ADDR VALUE [COUNT]`: the word written COUNT times from ADDR on, as a change of the run.
std::string TimelineTarget::write_words(std::string_view args) {
    const auto n = numbers(args);
    if (!n || n->size() < 2 || n->size() > 3 ||
        (n->size() == 3 && ((*n)[2] == 0 || (*n)[2] > kMaxWords))) {
        return "usage: mww ADDRESS VALUE [COUNT] (COUNT from 1 to 1024)\n";
    }
    const std::uint32_t count = n->size() == 3 ? (*n)[2] : 1;
    if ((*n)[0] % 4 != 0) {
        return "mww: the address must be word-aligned\n";
    }
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t i = 0; i < count; ++i) {
        for (unsigned b = 0; b < 4; ++b) {
            bytes.push_back(static_cast<std::uint8_t>((*n)[1] >> (8 * b)));
        }
    }
    if (!write_memory((*n)[0], bytes)) {
        return "mww: only SRAM can be written (0x20000000 to 0x20007fff)\n";
    }
    return "";
}

std::string TimelineTarget::why() const {
    std::string r;
    switch (last_stop_.kind) {
        case StopInfo::Kind::kBreakpoint:
            r = "stopped at a breakpoint";
            break;
        case StopInfo::Kind::kWatchpoint:
            r = "stopped at a watchpoint";
            break;
        case StopInfo::Kind::kInterrupt:
            r = "stopped by the debugger (interrupt)";
            break;
        case StopInfo::Kind::kHalt:
            r = last_stop_.reason;
            break;
        case StopInfo::Kind::kLimit:
            r = "emulator limit: " + last_stop_.reason;
            break;
        case StopInfo::Kind::kHistoryBegin:
            r = "at power-on reset (the beginning of the history)";
            break;
        case StopInfo::Kind::kHistoryEnd:
            r = "at the end of the run's time (--time): reverse-step or reverse-continue look "
                "back, detach or kill end the run";
            break;
        case StopInfo::Kind::kExited:
            r = "the run's time is over";
            break;
        case StopInfo::Kind::kStep:
            r = timeline_.board().now() == 0 ? "at power-on reset" : "stopped after a step";
            break;
    }
    const std::string ended = timeline_.end_reason();
    if (!ended.empty() && ended != r) {
        r += "; earlier: " + ended;
    }
    return r + "\n";
}

// The checkpoints kept (all dropped first with `off`).
std::string TimelineTarget::checkpoints(bool off) {
    if (off) {
        timeline_.forget_checkpoints();
    }
    const run::Checkpoints* kept = timeline_.checkpoints();
    if (kept == nullptr) {
        return "no checkpoints: going back replays from power-on\n";
    }
    std::ostringstream t;
    t << kept->marks().size() << " checkpoints";
    if (!kept->marks().empty()) {
        t << " from " << format_time(kept->marks().front().time) << " to "
          << format_time(kept->marks().back().time);
    }
    t << ", " << (kept->memory() + (1u << 19)) / (1u << 20) << " MiB of their own memory\n";
    return t.str();
}

// `monitor pin PIN LEVEL`: the level goes to the board now, recorded as the debugger's change.
std::string TimelineTarget::pin(std::string_view args) {
    const auto space = args.find(' ');
    if (space == std::string_view::npos) {
        return "monitor pin PIN LEVEL: PIN is PA0-PF7, SW1 or SW2, LEVEL 0, 1 or z\n";
    }
    const std::string_view name = args.substr(0, space);
    std::string_view level = args.substr(space + 1);
    while (!level.empty() && level.front() == ' ') {
        level.remove_prefix(1);
    }
    run::PinLevel p;
    try {
        p = run::pin_level(name, level);
    } catch (const InputError& e) {
        return std::string("monitor pin: ") + e.what() + "\n";
    }
    p.by_debugger = true;
    timeline_.change(p);
    const char* what = !p.level ? "let go" : (*p.level ? "driven high" : "driven low");
    const std::string pin_name = std::string("P") + p.port + std::to_string(p.pin);
    return std::string(name) + (name == pin_name ? "" : " (" + pin_name + ")") + " " + what +
           " at " + format_time(timeline_.board().now()) + "\n";
}

std::optional<std::string> TimelineTarget::monitor(std::string_view command) {
    std::string c(command);
    while (!c.empty() && c.back() == ' ') {
        c.pop_back();
    }
    // OpenOCD's habits: `reset halt` and `reset init` are our reset (the core stays at its reset
    // vector); `reset run` and `resume` let the board run until GDB's next packet.
    if (c == "reset" || c == "reset halt" || c == "reset init" || c == "reset run") {
        timeline_.reset();
        last_stop_ = StopInfo{};
        run_request_ = c == "reset run";
        return std::string(
                   "power-on reset: the board and its buses start again, the core is at "
                   "its reset vector\n") +
               (run_request_ ? kRunsOn : "");
    }
    if (c == "resume") {
        run_request_ = true;
        return kRunsOn;
    }
    if (c == "halt") {
        return "the board is halted at pc 0x" + format_hex(timeline_.board().cpu().reg(kRegPc), 8) +
               "\n";
    }
    if (c.rfind("mdw ", 0) == 0) {
        return memory_words(c.substr(4));
    }
    if (c.rfind("mww ", 0) == 0) {
        return write_words(c.substr(4));
    }
    if (c == "time") {
        Board& b = timeline_.board();
        std::ostringstream t;
        t << "simulated time " << format_time(b.now()) << ", " << b.cpu().cycles() << " cycles, "
          << b.cpu().instructions() << " instructions\n";
        return t.str();
    }
    if (c == "stats") {
        return timeline_.stats();
    }
    if (c == "why") {
        return why();
    }
    if (c == "checkpoints" || c == "checkpoints off") {
        return checkpoints(c == "checkpoints off");
    }
    if (c == "pin" || c.rfind("pin ", 0) == 0) {
        return pin(c.size() > 4 ? std::string_view(c).substr(4) : std::string_view());
    }
    if (c == "help" || c.empty()) {
        return kMonitorHelp;
    }
    return std::nullopt;
}

// ---- the debugger's run ----------------------------------------------------------------------

namespace {

// While the board runs on alone: stops it when the next debugger comes.
class Newcomer final : public run::FrontEnd {
  public:
    Newcomer(run::Timeline& timeline, const Server& server) : timeline_(timeline), server_(server) {
        timeline_.add(*this);
    }
    ~Newcomer() override { timeline_.remove(*this); }
    Newcomer(const Newcomer&) = delete;
    Newcomer& operator=(const Newcomer&) = delete;
    bool between(SimTime /*now*/, bool /*live*/) override { return server_.client_waiting(); }

  private:
    run::Timeline& timeline_;
    const Server& server_;
};

}  // namespace

int debug(run::Timeline& timeline, Server& server, std::ostream& notices) {
    TimelineTarget target(timeline);
    notices << "nimbo-sim: waiting for GDB on " << server.address() << std::endl;
    for (;;) {
        switch (server.serve(target)) {
            case Server::End::kDetached:
                break;
            case Server::End::kExited:
            case Server::End::kStopped:  // the caller says which signal
                return timeline.exit_status();
            case Server::End::kKilled:
                notices << "nimbo-sim: the debugger killed the run at "
                        << format_time(timeline.board().now()) << '\n';
                return kExitDebugger;
            case Server::End::kDisconnected:
                if (timeline.board().now() >= timeline.end()) {
                    return timeline.exit_status();  // the run was over: nothing is cut short
                }
                notices << "nimbo-sim: the debugger's connection dropped at "
                        << format_time(timeline.board().now()) << '\n';
                return kExitDebugger;
        }
        target.detached();
        timeline.drop_checkpoints();  // they would answer on the connection that ended
        if (timeline.end() == std::numeric_limits<SimTime>::max()) {
            continue;  // a run without an end stays where it is for the next debugger
        }
        // A run with an end runs on alone, as a board does when its debugger lets go, to that
        // end (or a stop signal), unless the next debugger comes first and finds it where it
        // then is.
        const Newcomer newcomer(timeline, server);
        timeline.run_to_end();
        if (!server.client_waiting()) {
            return timeline.exit_status();
        }
    }
}

}  // namespace nimbo::gdb
