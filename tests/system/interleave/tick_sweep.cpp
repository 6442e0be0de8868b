#include "tests/system/interleave/tick_sweep.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <deque>
#include <exception>

#include "ROM_Api.h"
#include "sim/core/errors.h"

namespace nimbo::sweep {
namespace {

// The kernel's tables as the firmware lays them out (checked against the symbol sizes).
constexpr unsigned kTasks = 2;
// With two entries in each, Tasks must be 16 bytes and Alarms 12; table() refuses an image with
// other sizes.
constexpr unsigned kAlarms = 2;
constexpr std::uint32_t kTaskStride = 8;  // TaskPtr, Task_State
constexpr std::uint32_t kTaskState = 4;
// Increment and cycle are 16-bit and the task number is one byte at offset 4, so one byte of each
// entry is padding.
constexpr std::uint32_t kAlarmStride = 6;  // increment, cycle, TaskID
constexpr std::uint32_t kAlarmCycle = 2;
constexpr std::uint32_t kAlarmTask = 4;
// The state that lets an expiring alarm activate its task, and the one each task must be back in
// when the run ends.
constexpr std::uint8_t kSuspended = 3;

// Short enough that the first tick seen after the checkpoint is the swept one; the constructor
// relies on this when it takes natural.front() as the start of the period.
constexpr SimTime kCheckpointBefore = 500 * kMicrosecond;
// Must stay well above the 60 ms that a bridge task may take to answer its activation, or finish()
// would report tasks that are merely not done yet.
constexpr SimTime kRunAfter = 250 * kMillisecond;
// Idle-loop instructions swept on each side of the period.
constexpr std::uint64_t kMargin = 8;

// Both clocks are kept because a position can be given in either: inside a waiting ROM call time
// passes while the instruction count cannot tell one moment from another.
struct Tick {
    std::uint64_t instruction;
    SimTime time;
};

// A local symbol, also under the name a link-time optimiser gives it ("ticks.lto_priv.0").
const ElfImage::Symbol* find_symbol(const ElfImage& image, const std::string& name) {
    if (const ElfImage::Symbol* s = image.symbol(name)) {
        return s;
    }
    for (const ElfImage::Symbol& s : image.symbols()) {
        // The dot keeps a longer name such as "ticks_total" from matching "ticks". A null result
        // is no error: the caller then leaves out the checks that need the symbol.
        if (s.name.rfind(name + ".", 0) == 0) {
            return &s;
        }
    }
    return nullptr;
}

// The size check protects the fixed strides and offsets above: a table laid out otherwise would be
// read at the wrong bytes and give false failures.
std::uint32_t table(const ElfImage& image, const std::string& name, std::uint32_t size) {
    const ElfImage::Symbol* s = image.symbol(name);
    if (s == nullptr || s->size != size) {
        throw InputError("the image has no kernel table '" + name + "' of " + std::to_string(size) +
                         " bytes");
    }
    return s->value;
}

std::string at(SimTime t) {
    return " at " + format_time(t);
}

}  // namespace

struct TickSweep::Setup {
    std::unique_ptr<Board> board;
    // Refers to the part on this board and stays null for the pin toggle program, so only the
    // bridge's code may dereference it.
    CanHalf* can = nullptr;
};

// Watches one run from the checkpoint: the tick handler, the activations and the runs they lead
// to, and the output. The checks are the same for the reference run and the swept ones.
class Watch final : public CpuListener {
  public:
    // Holds order and content but no times, so a swept run that delivers the same output a little
    // later still compares equal.
    struct Output {
        std::string uart;
        std::vector<CanFrame> frames;
        std::array<unsigned, 8> edges{};  // port F, per pin
        bool operator==(const Output&) const = default;
    };

    // The board must already be at the checkpoint, because the alarm counts read here are the
    // baseline for the first tick. The observers keep `this`, so the Watch has to stay in place
    // for as long as the board runs.
    Watch(Board& board, CanHalf* can, Program program, std::optional<std::uint64_t> force_after)
        : board_(board), cpu_(board.cpu()), program_(program), force_after_(force_after) {
        const ElfImage& image = board.image();
        tasks_ = table(image, "Tasks", kTasks * kTaskStride);
        alarms_ = table(image, "Alarms", kAlarms * kAlarmStride);
        if (const ElfImage::Symbol* s = find_symbol(image, "ticks")) {
            ticks_ = s->value;
        }
        if (const ElfImage::Symbol* s = find_symbol(image, "Is_Event_Activited")) {
            events_ = s->value;
        }
        for (unsigned a = 0; a < kAlarms; ++a) {
            last_[a] = cpu_.read16(alarms_ + a * kAlarmStride);
        }
        cpu_.add_listener(this);
        board.chip().uart0.add_tx_observer(
            [this](const UartByte& b) { out_.uart += static_cast<char>(b.value); });
        if (program == Program::kPinToggle) {
            board.add_pin_observer([this](const PinEvent& e) {
                if (e.port == 'F') {
                    ++out_.edges[e.pin];
                    // An edge on pin 2 stands for a run of task 0, one on pin 1 for a run of task
                    // 1; other pins are only counted.
                    if (e.pin == 2 || e.pin == 1) {
                        ran(e.pin == 2 ? 0 : 1, e.time);
                    }
                }
            });
        } else {
            // The bridge's tasks are recognised by a ROM call: a CAN status read counts as a run
            // of task 0, a message set whose second argument is 1 as a run of task 1.
            board.rom().add_call_observer([this](const RomCall& c, const RomOutcome&) {
                if (c.group == ROM_APITABLE_CAN && c.slot == ROM_SLOT_CAN_STATUS_GET) {
                    ran(0, board_.queue().now());
                } else if (c.group == ROM_APITABLE_CAN && c.slot == ROM_SLOT_CAN_MESSAGE_SET &&
                           c.args[1] == 1) {
                    ran(1, board_.queue().now());
                }
            });
            for (CanBus* bus : can->buses()) {
                bus->add_frame_observer(
                    [this](const CanBusFrame& f) { out_.frames.push_back(f.frame); });
            }
        }
    }

    // The extra tick: after `instruction` instructions, or at `time`.
    void set_extra(const Position& p) { extra_ = p; }

    void exception_entered(unsigned number, SimTime t) override {
        if (number != kExcSysTick) {
            return;
        }
        // The first tick at or after the position counts as the extra one, since entry can come
        // later than the request. If a natural tick gets there first, the two swap labels, but the
        // number of natural ticks stays the same.
        const bool extra =
            extra_ && !extra_taken_ &&
            (extra_->time ? t >= *extra_->time : cpu_.instructions() >= extra_->instruction);
        if (extra) {
            extra_taken_ = true;
        } else {
            natural_.push_back({cpu_.instructions(), t});
        }
        for (unsigned a = 0; a < kAlarms; ++a) {
            const std::uint32_t base = alarms_ + a * kAlarmStride;
            const std::uint16_t inc = cpu_.read16(base);
            // Between ticks the counts must stand still, so any difference from the value at the
            // last return means that code outside the handler wrote the alarm.
            if (inc != last_[a]) {
                fail("alarm " + std::to_string(a) + " changed outside the tick (" +
                     std::to_string(last_[a]) + " to " + std::to_string(inc) + ")" + at(t));
            }
            entry_[a] = inc;
            const std::uint16_t cycle = cpu_.read16(base + kAlarmCycle);
            // A count of 1 runs out in this tick. The activation is noted only for a suspended
            // task; an expiry that finds the task in another state adds nothing to serve.
            if (!(inc == 0 && cycle == 0) && inc == 1) {
                const std::uint8_t task = cpu_.read8(base + kAlarmTask);
                if (task < kTasks &&
                    cpu_.read8(tasks_ + task * kTaskStride + kTaskState) == kSuspended) {
                    pending_[task].push_back(t);
                }
            }
        }
        if (ticks_) {
            ticks_at_entry_ = cpu_.read16(*ticks_);
        }
    }

    void exception_returned(unsigned number, SimTime t) override {
        if (number != kExcSysTick) {
            return;
        }
        for (unsigned a = 0; a < kAlarms; ++a) {
            const std::uint32_t base = alarms_ + a * kAlarmStride;
            const std::uint16_t inc = entry_[a];
            const std::uint16_t cycle = cpu_.read16(base + kAlarmCycle);
            const auto left = static_cast<std::uint16_t>(inc - 1);
            // A stopped alarm (0 with cycle 0) stays at 0, a count of 1 reloads the cycle and any
            // other count falls by one: 1 with cycle 100 gives 100, 100 gives 99, and 1 with cycle
            // 0 gives 0, which stops it.
            const std::uint16_t expected = inc == 0 && cycle == 0 ? 0 : left == 0 ? cycle : left;
            const std::uint16_t got = cpu_.read16(base);
            if (got != expected) {
                fail("the tick left alarm " + std::to_string(a) + " at " + std::to_string(got) +
                     " for " + std::to_string(expected) + at(t));
            }
            // Becomes the baseline that the next entry compares with.
            last_[a] = got;
        }
        // The cast keeps the comparison in 16 bits, where 65535 is followed by 0.
        if (ticks_ && cpu_.read16(*ticks_) != static_cast<std::uint16_t>(ticks_at_entry_ + 1)) {
            fail("the tick count did not rise by one" + at(t));
        }
        // Make both alarms expire exactly at the extra tick: one more than the ticks still due
        // before it.
        if (force_after_ && extra_ && !extra_taken_) {
            // For two natural ticks before the extra one, the first return leaves 1 and writes 2,
            // the second leaves 0 and writes 1, so the extra tick finds both alarms at their last
            // count. The min stops the subtraction from wrapping once enough ticks have passed.
            const std::uint64_t left =
                *force_after_ - std::min<std::uint64_t>(*force_after_, natural_.size());
            for (unsigned a = 0; a < kAlarms; ++a) {
                // last_ is set along with the memory, or the next entry would report this write as
                // a change outside the tick.
                last_[a] = static_cast<std::uint16_t>(1 + left);
                cpu_.write16(alarms_ + a * kAlarmStride, last_[a]);
            }
        }
    }

    // The end of the run: what must hold once every activation had its time to run.
    void finish(Cpu::Stop stop) {
        // Comes first because fail() keeps only the first message, and a halted processor explains
        // the checks that fail after it.
        if (stop == Cpu::Stop::kHalted && cpu_.halt()) {
            fail(cpu_.halt()->message());
        }
        if (extra_ && !extra_taken_) {
            fail("the extra tick was never taken");
        }
        for (unsigned task = 0; task < kTasks; ++task) {
            if (!pending_[task].empty()) {
                fail("task " + std::to_string(task) + "'s activation" + at(pending_[task].front()) +
                     " never ran");
            }
            const std::uint8_t state = cpu_.read8(tasks_ + task * kTaskStride + kTaskState);
            if (state != kSuspended) {
                fail("task " + std::to_string(task) + " left in state " + std::to_string(state));
            }
        }
        // Each counted event must have been consumed by the end; a lost or doubled update of the
        // counter would leave it non-zero.
        if (events_ && cpu_.read8(*events_) != 0) {
            fail("the event count is " + std::to_string(cpu_.read8(*events_)));
        }
    }

    const std::vector<Tick>& natural() const { return natural_; }
    const Output& output() const { return out_; }
    const std::string& failure() const { return failure_; }
    void fail(const std::string& what) {
        // The first failure is kept, as later ones are often its consequences.
        if (failure_.empty()) {
            failure_ = what;
        }
    }

  private:
    // A run of `task`: it serves the oldest activation not yet served.
    void ran(unsigned task, SimTime t) {
        // Each edge follows its tick by the handler and a pass of the background loop; the
        // bridge's send task also waits for the reports of the poll before it.
        const SimTime bound =
            program_ == Program::kPinToggle ? 10 * kMicrosecond : 60 * kMillisecond;
        if (pending_[task].empty()) {
            fail("task " + std::to_string(task) + " ran without an activation" + at(t));
            return;
        }
        // A late run is reported but still takes its activation off the queue, so the runs after
        // it stay paired with the right ones.
        if (t - pending_[task].front() > bound) {
            fail("task " + std::to_string(task) + " ran" + at(t) + ", activated" +
                 at(pending_[task].front()));
        }
        pending_[task].pop_front();
    }

    Board& board_;
    Cpu& cpu_;
    Program program_;
    std::optional<std::uint64_t> force_after_;  // natural ticks before the extra one
    std::uint32_t tasks_ = 0;
    std::uint32_t alarms_ = 0;
    // Empty when the image has no such symbol, which turns the check off.
    std::optional<std::uint32_t> ticks_;
    std::optional<std::uint32_t> events_;
    std::optional<Position> extra_;
    bool extra_taken_ = false;
    std::vector<Tick> natural_;
    // The counts expected at the next entry; entry_ holds what was found at the current one.
    std::array<std::uint16_t, kAlarms> last_{};
    std::array<std::uint16_t, kAlarms> entry_{};
    std::uint16_t ticks_at_entry_ = 0;
    // Times of activations not yet served, oldest first, one queue per task.
    std::array<std::deque<SimTime>, kTasks> pending_;
    Output out_;
    std::string failure_;
};

// The watch refers to the board inside setup. Being declared second, it is destroyed first.
struct TickSweep::Reference {
    std::unique_ptr<Setup> setup;
    std::unique_ptr<Watch> watch;
};

std::unique_ptr<TickSweep::Setup> TickSweep::build() const {
    auto s = std::make_unique<Setup>();
    s->board = std::make_unique<Board>(image_, EngineChoice{engine_});
    if (program_ == Program::kBridge) {
        s->can = &s->board->add_part<CanHalf>();
        // A frame on the shared bus that both controllers hold at the swept tick: the poll then
        // writes both reports before the send task runs.
        CanFrame f;
        f.id = 0x123;
        f.dlc = 3;
        f.data = {0x11, 0x22, 0x33};
        s->can->inject({CandumpRecord{0, "can0", f}}, tick_ - 50 * kMillisecond, "sweep");
    }
    s->board->run_until(tick_ - kCheckpointBefore);
    return s;
}

TickSweep::TickSweep(Program program, const std::string& image, EngineKind engine)
    : program_(program),
      image_(image),
      engine_(engine),
      // A whole second: both alarms expire, so both tasks run in the period.
      tick_(program == Program::kPinToggle ? kSecond : 2 * kSecond),
      end_(tick_ + kRunAfter) {
    checkpoint_ = build();
    ref_ = std::make_unique<Reference>();
    ref_->setup = build();
    Board& board = *ref_->setup->board;
    Cpu& cpu = board.cpu();
    ref_->watch = std::make_unique<Watch>(board, ref_->setup->can, program_, std::nullopt);

    // The ROM calls that wait, from their first wait to their return.
    struct Wait {
        std::uint64_t instruction;
        SimTime from;
        std::string name;
    };
    std::optional<Wait> open;
    std::vector<std::pair<Wait, SimTime>> waits;
    cpu.set_rom_handler([&](const RomCall& c) {
        RomOutcome out = board.rom().call(c, cpu);
        if (out.kind == RomOutcome::Kind::kWait && !open) {
            open = Wait{cpu.instructions(), board.queue().now(),
                        board.rom().operation_name(c.group, c.slot)};
        } else if (out.kind == RomOutcome::Kind::kReturn && open) {
            waits.emplace_back(*open, board.queue().now());
            open.reset();
        }
        return out;
    });

    // The period: from the swept tick's entry to the return of the Schedule call it leads to.
    const std::uint32_t schedule = board.image().address_of("Schedule");
    cpu.add_breakpoint(schedule);
    if (board.run_until(end_) != Cpu::Stop::kBreakpoint) {
        throw InputError("Schedule never ran after the tick at " + format_time(tick_));
    }
    cpu.remove_breakpoint(schedule);
    const std::uint32_t back = cpu.reg(14) & ~1u;
    cpu.add_breakpoint(back);
    if (board.run_until(end_) != Cpu::Stop::kBreakpoint) {
        throw InputError("Schedule never returned after the tick at " + format_time(tick_));
    }
    cpu.remove_breakpoint(back);
    period_end_ = cpu.instructions();
    ref_->watch->finish(board.run_until(end_));
    cpu.set_rom_handler([&board](const RomCall& c) { return board.rom().call(c, board.cpu()); });
    if (!ref_->watch->failure().empty()) {
        throw InputError("the run without an extra tick fails: " + ref_->watch->failure());
    }
    const std::vector<Tick>& natural = ref_->watch->natural();
    if (natural.empty()) {
        throw InputError("no tick after the checkpoint");
    }
    period_start_ = natural.front().instruction;

    auto natural_at = [&](std::uint64_t n) {
        for (const Tick& t : natural) {
            if (t.instruction == n) {
                return true;
            }
        }
        return false;
    };
    for (std::uint64_t n = period_start_ - kMargin; n <= period_end_ + kMargin; ++n) {
        // A tick that falls due at the same boundary as a natural one is the same SysTick.
        if (!natural_at(n)) {
            positions_.push_back(
                {n, std::nullopt,
                 "instruction " + std::to_string(n - period_start_) + " of the period"});
        }
    }
    for (const auto& [w, to] : waits) {
        if (w.instruction < period_start_ || w.instruction > period_end_) {
            continue;
        }
        const SimTime mid = w.from + (to - w.from) / 2;
        bool clash = false;
        for (const Tick& t : natural) {
            clash = clash || (t.time + kMicrosecond > mid && mid + kMicrosecond > t.time);
        }
        if (!clash) {
            positions_.push_back({w.instruction, mid, "during " + w.name + at(mid)});
            ++waits_;
        }
    }
}

// Defined here because the unique_ptr members need the full definitions of Setup and Reference to
// delete them.
TickSweep::~TickSweep() = default;

std::string TickSweep::check(const Position& p, Variant v) {
    // Even a single position goes through a child process, so the checkpoint is still there for
    // the next check.
    return check_all({p}, v, 1).front();
}

std::vector<std::string> TickSweep::check_all(const std::vector<Position>& positions, Variant v,
                                              unsigned jobs) {
    struct Child {
        std::size_t index;
        pid_t pid;
        int fd;
    };
    std::vector<std::string> results(positions.size());
    std::deque<Child> running;
    // Waits for the oldest child, not for the first to finish. The pipe is read to its end before
    // waitpid, because a child with a long message blocks on a full pipe and would not exit.
    auto collect = [&] {
        const Child c = running.front();
        running.pop_front();
        std::string& r = results[c.index];
        char buf[512];
        for (ssize_t n; (n = read(c.fd, buf, sizeof buf)) > 0;) {
            r.append(buf, static_cast<std::size_t>(n));
        }
        close(c.fd);
        int status = 0;
        waitpid(c.pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            // Replaces whatever text arrived, which may have been cut short by the crash.
            r = "the run died (wait status " + std::to_string(status) + ")";
        }
        if (!r.empty()) {
            r = positions[c.index].what + ": " + r;
        }
    };
    for (std::size_t i = 0; i < positions.size(); ++i) {
        // Zero jobs counts as one; otherwise collect() would be called with no child running.
        if (running.size() >= std::max(jobs, 1u)) {
            collect();
        }
        int fds[2];
        if (pipe(fds) != 0) {
            results[i] = "pipe() failed";
            continue;
        }
        // Empties the stdio buffers so that the child does not inherit pending output and print it
        // a second time.
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid < 0) {
            close(fds[0]);
            close(fds[1]);
            results[i] = "fork() failed";
            continue;
        }
        if (pid == 0) {
            close(fds[0]);
            const std::string r = run_here(positions[i], v);
            for (std::size_t done = 0; done < r.size();) {
                // write() may take only part of the text, hence the loop over what is left.
                const ssize_t n = write(fds[1], r.data() + done, r.size() - done);
                if (n <= 0) {
                    break;
                }
                done += static_cast<std::size_t>(n);
            }
            // Leaves without running exit handlers or static destructors, which belong to the
            // parent.
            _exit(0);
        }
        // The parent has to close its write end: while it is open, read() in collect() would not
        // see the end of the data. Closing it before the next fork also keeps it out of later
        // children.
        close(fds[1]);
        running.push_back({i, pid, fds[0]});
    }
    while (!running.empty()) {
        collect();
    }
    return results;
}

// Uses up the checkpoint board, so it has to run in a child process.
std::string TickSweep::run_here(const Position& p, Variant v) {
    try {
        Board& board = *checkpoint_->board;
        std::optional<std::uint64_t> force;
        if (v == Variant::kActivating) {
            std::uint64_t before = 0;
            for (const Tick& t : ref_->watch->natural()) {
                // Counts the natural ticks due before the position, by the clock the position is
                // given in; Watch sets the alarms so that they expire on the tick after these.
                before += (p.time ? t.time < *p.time : t.instruction < p.instruction) ? 1 : 0;
            }
            force = before;
        }
        Watch watch(board, checkpoint_->can, program_, force);
        watch.set_extra(p);
        if (p.time) {
            board.queue().schedule_at(*p.time, [&board] { board.cpu().set_pending(kExcSysTick); });
        } else {
            board.cpu().pend_at_instruction(p.instruction, kExcSysTick);
        }
        watch.finish(board.run_until(end_));
        // The extra tick must neither swallow a natural one nor bring another with it.
        if (watch.natural().size() != ref_->watch->natural().size()) {
            watch.fail(std::to_string(watch.natural().size()) + " ticks besides the extra one, " +
                       std::to_string(ref_->watch->natural().size()) + " without it");
        }
        // Not compared for kActivating, where the rewritten alarms run the tasks at other times.
        if (v == Variant::kPlain && !(watch.output() == ref_->watch->output())) {
            watch.fail("the output differs from the run without the extra tick");
        }
        return watch.failure();
    } catch (const std::exception& e) {
        // An exception cannot cross the process boundary, so it is turned into text like any other
        // failure.
        return std::string("exception: ") + e.what();
    }
}

}  // namespace nimbo::sweep
