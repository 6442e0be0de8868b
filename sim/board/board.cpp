#include "sim/board/board.h"

#include <algorithm>

namespace nimbo {

// Measures the SysTick handler from entry to return.
class Board::SysTickTimer final : public CpuListener {
  public:
    void exception_entered(unsigned number, SimTime time) override {
        if (number == kExcSysTick) {
            // Counted on entry, whereas total and max change on return, so statistics taken inside
            // a handler include an entry whose time is still missing.
            ++entries;
            entered = time;
            inside = true;
        }
    }
    void exception_returned(unsigned number, SimTime time) override {
        if (number == kExcSysTick && inside) {
            const SimTime d = time - entered;
            total += d;
            max = std::max(max, d);
            inside = false;
        }
    }

    std::uint64_t entries = 0;
    SimTime total = 0;
    SimTime max = 0;

  private:
    SimTime entered = 0;
    bool inside = false;
};

namespace {

// The stack the image starts on: from its initial stack pointer (the first word of the vector
// table) down to the limit its symbols give (__STACK_SIZE of our linker scripts, CMSIS's
// __StackLimit), else to the start of the section reserved for it (one that ends at the initial
// stack pointer, such as a .stack), else to the end of the image's data in SRAM below it (or
// SRAM's start). No area (size 0) when the initial stack pointer is not in SRAM.
std::pair<std::uint32_t, std::uint32_t> stack_area(const ElfImage& image, std::uint32_t top) {
    constexpr std::uint32_t kSramEnd = Cpu::kSramBase + Cpu::kSramSize;
    if (top <= Cpu::kSramBase || top > kSramEnd) {
        return {Cpu::kSramBase, 0};
    }
    const auto* size = image.symbol("__STACK_SIZE");
    const auto* limit = image.symbol("__StackLimit");
    if (size != nullptr && size->value <= top - Cpu::kSramBase) {
        return {top - size->value, size->value};
    }
    if (limit != nullptr && limit->value >= Cpu::kSramBase && limit->value < top) {
        return {limit->value, top - limit->value};
    }
    std::uint32_t bottom = Cpu::kSramBase;
    for (const ElfImage::Section& s : image.sections()) {
        const std::uint64_t end = std::uint64_t{s.address} + s.size;
        if (s.address < Cpu::kSramBase || s.size == 0 || end > top) {
            continue;
        }
        if (end == top) {
            return {s.address, s.size};
        }
        bottom = std::max(bottom, static_cast<std::uint32_t>(end));
    }
    return {bottom, top - bottom};
}

}  // namespace

Board::Board(const ElfImage& image, EngineChoice engine)
    : cpu_(queue_, image, engine),
      chip_(queue_, cpu_),
      rom_(chip_),
      systick_timer_(std::make_unique<SysTickTimer>()) {
    cpu_.set_rom_handler([this](const RomCall& call) { return rom_.call(call, cpu_); });
    cpu_.attach_systick(&chip_.systick);
    cpu_.set_register_bus(chip_);
    cpu_.set_clock_hz(chip_.sysctl.clock_hz());
    clock_listener_ = chip_.sysctl.add_clock_listener(
        [this](const ClockChange& change) { cpu_.set_clock_hz(change.new_hz); });
    cpu_.add_listener(systick_timer_.get());
    // A system reset (a watchdog's, software's): the chip's peripherals were reset, the core starts
    // again at its reset vector; time goes on.
    chip_.on_system_reset([this](std::uint32_t) { cpu_.reset(); });
    // AIRCR.SYSRESETREQ: the same system reset, at the time of the write.
    cpu_.on_system_reset_request(
        [this] { queue_.schedule_at(cpu_.now(), [this] { chip_.software_reset(); }); });
    std::tie(stack_base_, stack_size_) = stack_area(cpu_.image(), cpu_.read32(0));
}

Board::~Board() {
    // The callback captures this board and uses cpu_, so it is removed before the members are
    // destroyed.
    chip_.sysctl.remove_clock_listener(clock_listener_);
}

Cpu::Stop Board::run_until(SimTime t, bool stop_at_halt) {
    const auto start = std::chrono::steady_clock::now();
    Cpu::Stop stop;
    do {
        // After a halt the same target time is passed again, so the loop ends only on a different
        // stop reason.
        stop = cpu_.run(t);
    } while (stop == Cpu::Stop::kHalted && !stop_at_halt);
    host_seconds_ +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return stop;
}

Cpu::Stop Board::run_to(SimTime t, std::uint64_t instructions) {
    const auto start = std::chrono::steady_clock::now();
    const Cpu::Stop stop = cpu_.run_to(t, instructions);
    host_seconds_ +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return stop;
}

std::vector<GpioPort*> Board::gpio_ports() {
    return {&chip_.gpio_a, &chip_.gpio_b, &chip_.gpio_e, &chip_.gpio_f};
}

void Board::add_pin_observer(const Observers<PinEvent>::Callback& cb) {
    for (GpioPort* port : gpio_ports()) {
        port->add_observer(cb);
    }
}

BoardStats Board::stats() const {
    BoardStats s;
    s.cycles = cpu_.cycles();
    s.instructions = cpu_.instructions();
    s.idle_skipped = cpu_.idle_skipped();
    s.sim_time = cpu_.now();
    s.host_seconds = host_seconds_;
    s.systick_entries = systick_timer_->entries;
    s.systick_total = systick_timer_->total;
    s.systick_max = systick_timer_->max;
    s.stack_base = stack_base_;
    s.stack_size = stack_size_;
    // The lowest byte that no longer holds the reset fill marks the deepest the stack went.
    const auto& sram = cpu_.sram();
    const std::uint32_t begin = stack_base_ - Cpu::kSramBase;
    std::uint32_t used = 0;
    for (std::uint32_t i = 0; i < stack_size_; ++i) {
        // The scan climbs from the lowest address. In a 512-byte stack whose first changed byte is
        // at offset 400, 112 bytes were used; an untouched stack gives 0.
        if (sram[begin + i] != Cpu::kSramFill) {
            used = stack_size_ - i;
            break;
        }
    }
    s.stack_high_water = used;
    return s;
}

}  // namespace nimbo
