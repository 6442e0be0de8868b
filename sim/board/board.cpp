#include "sim/board/board.h"

#include <algorithm>

namespace nimbo {

// Measures the SysTick handler from entry to return.
class Board::SysTickTimer final : public CpuListener {
  public:
    void exception_entered(unsigned number, SimTime time) override {
        if (number == kExcSysTick) {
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

// The start-up's stack: the symbols of the linker script when the image has them, else the
// 512 bytes at the bottom of SRAM.
std::pair<std::uint32_t, std::uint32_t> stack_area(const ElfImage& image) {
    const auto* top = image.symbol("__STACK_TOP");
    const auto* size = image.symbol("__STACK_SIZE");
    if (top != nullptr && size != nullptr && size->value <= top->value &&
        top->value - size->value >= Cpu::kSramBase &&
        top->value <= Cpu::kSramBase + Cpu::kSramSize) {
        return {top->value - size->value, size->value};
    }
    return {Cpu::kSramBase, 0x200};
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
    std::tie(stack_base_, stack_size_) = stack_area(cpu_.image());
}

Board::~Board() {
    chip_.sysctl.remove_clock_listener(clock_listener_);
}

Cpu::Stop Board::run_until(SimTime t, bool stop_at_halt) {
    const auto start = std::chrono::steady_clock::now();
    Cpu::Stop stop;
    do {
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
        if (sram[begin + i] != Cpu::kSramFill) {
            used = stack_size_ - i;
            break;
        }
    }
    s.stack_high_water = used;
    return s;
}

}  // namespace nimbo
