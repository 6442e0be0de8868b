#include "sim/trace/task_monitor.h"

#include <algorithm>
#include <set>

#include "sim/core/guest_memory.h"

namespace nimbo {
namespace {

constexpr std::uint8_t kTaskRunning = 0;
constexpr std::uint8_t kTaskReady = 2;
constexpr std::uint8_t kTaskSuspended = 3;
constexpr std::uint32_t kElfExecutable = 1;  // PF_X

// Little-endian word `offset` bytes into the initial image of `address`, if a segment holds it.
std::optional<std::uint32_t> initial_word(const ElfImage& image, std::uint32_t address) {
    for (const auto& s : image.segments()) {
        if (address >= s.virtual_address && address - s.virtual_address + 4 <= s.bytes.size()) {
            const std::uint8_t* p = s.bytes.data() + (address - s.virtual_address);
            return static_cast<std::uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16)) |
                   (static_cast<std::uint32_t>(p[3]) << 24);
        }
    }
    return std::nullopt;
}

// The address after every `blx rN` (0100 0111 1mmm m000) in the image's code: where a call
// through a register comes back.
std::set<std::uint32_t> register_call_returns(const ElfImage& image) {
    std::set<std::uint32_t> returns;
    for (const auto& s : image.segments()) {
        if ((s.flags & kElfExecutable) == 0) {
            continue;
        }
        for (std::size_t i = 0; i + 1 < s.bytes.size(); i += 2) {
            const auto h = static_cast<std::uint16_t>(s.bytes[i] | (s.bytes[i + 1] << 8));
            if ((h & 0xFF87u) == 0x4780u) {
                returns.insert(s.virtual_address + static_cast<std::uint32_t>(i) + 2);
            }
        }
    }
    return returns;
}

}  // namespace

TaskMonitor::TaskMonitor(Cpu& cpu) : cpu_(cpu) {
    cpu_.add_listener(this);
    const ElfImage& image = cpu_.image();
    const ElfImage::Symbol* table = image.symbol("Tasks");
    if (table == nullptr || table->kind != ElfImage::SymbolKind::kObject) {
        return;
    }
    table_ = table->value;
    std::vector<std::uint32_t> entries;
    for (std::uint32_t i = 0; i < table->size / kTaskRecordSize; ++i) {
        const auto fn = initial_word(image, table_ + i * kTaskRecordSize);
        if (!fn || (*fn & 1u) == 0) {
            break;  // not a Thumb function: no more task records
        }
        entries.push_back(*fn & ~1u);
        names_.push_back(image.function_at(*fn & ~1u).value_or("task " + std::to_string(i)));
    }
    figures_.resize(entries.size());
    ready_since_.assign(entries.size(), 0);
    pending_.assign(entries.size(), false);
    // Until the start-up has copied the table into SRAM, every task counts as suspended: a task
    // the table presets as ready has one activation.
    states_.assign(entries.size(), kTaskSuspended);
    if (entries.empty()) {
        return;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        cpu_.add_code_hook(entries[i], [this, i] { task_entry(i); });
    }
    for (std::uint32_t address : register_call_returns(image)) {
        cpu_.add_code_hook(address, [this, address] { maybe_return(address); });
    }
    // The kernel's ActivateTask (a C function of the kernel's interface).
    if (const ElfImage::Symbol* activate = image.symbol("ActivateTask");
        activate != nullptr && activate->kind == ElfImage::SymbolKind::kFunction) {
        refused_seen_ = true;
        cpu_.add_code_hook(activate->value & ~1u, [this] { activate_called(); });
    }
}

// At ActivateTask's first instruction: the task in r0 is refused unless it is suspended.
void TaskMonitor::activate_called() {
    const std::uint32_t task = cpu_.reg(0);
    if (task >= states_.size()) {
        return;
    }
    try {
        if (cpu_.read8(table_ + task * kTaskRecordSize + kStateOffset) != kTaskSuspended) {
            ++figures_[task].refused;
        }
    } catch (const GuestFault&) {
    }
}

SimTime TaskMonitor::handler_time(SimTime now) const {
    return handler_time_ + (handler_depth_ > 0 ? now - handler_entered_ : 0);
}

void TaskMonitor::exception_entered(unsigned, SimTime time) {
    if (handler_depth_++ == 0) {
        handler_entered_ = time;
    }
}

void TaskMonitor::exception_returned(unsigned, SimTime time) {
    if (handler_depth_ == 0) {
        return;
    }
    if (--handler_depth_ == 0) {
        handler_time_ += time - handler_entered_;
    }
    observe_states();
}

void TaskMonitor::task_entry(std::size_t task) {
    observe_states();
    const SimTime now = cpu_.now();
    TaskFigures& f = figures_[task];
    ++f.runs;
    if (pending_[task]) {
        pending_[task] = false;
        const SimTime latency = now - ready_since_[task];
        ++f.started;
        f.latency_total += latency;
        f.latency_worst = std::max(f.latency_worst, latency);
    }
    open_.push_back(OpenRun{task, cpu_.reg(14) & ~1u, cpu_.reg(13), now, handler_time(now)});
    for (auto* o : observers_) {
        o->task_started(task, now);
    }
}

void TaskMonitor::maybe_return(std::uint32_t address) {
    if (open_.empty() || open_.back().return_address != address ||
        open_.back().sp != cpu_.reg(13)) {
        return;  // the same instruction reached another way, or an inner call's return
    }
    const OpenRun run = open_.back();
    open_.pop_back();
    const SimTime now = cpu_.now();
    const SimTime cpu_time = (now - run.start) - (handler_time(now) - run.handler_time_at_start);
    TaskFigures& f = figures_[run.task];
    f.total += cpu_time;
    f.longest = std::max(f.longest, cpu_time);
    for (auto* o : observers_) {
        o->task_ended(run.task, now);
    }
    observe_states();
}

void TaskMonitor::observe_states() {
    for (std::size_t i = 0; i < states_.size(); ++i) {
        std::uint8_t state = states_[i];
        try {
            state =
                cpu_.read8(table_ + static_cast<std::uint32_t>(i) * kTaskRecordSize + kStateOffset);
        } catch (const GuestFault&) {
            continue;  // a table outside SRAM and flash: nothing to read
        }
        const std::uint8_t before = states_[i];
        if ((state == kTaskReady && before != kTaskReady) ||
            (state == kTaskRunning && before == kTaskSuspended)) {
            ++figures_[i].activations;
            pending_[i] = true;
            ready_since_[i] = cpu_.now();
        }
        states_[i] = state;
    }
}

}  // namespace nimbo
