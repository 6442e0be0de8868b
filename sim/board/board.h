// The emulated EK-TM4C123GXL: the Cortex-M4 core, the on-chip peripherals and the ROM, on one
// event queue, running an unchanged firmware image.
//
// Wiring:
// - the Cpu hands every ROM stub hit to RomApi, which acts on the Tm4c123 peripherals;
// - SysTick (and any other model) raises exceptions on the Cpu through ExceptionSink;
// - a change of the system clock (ROM_SysCtlClockSet) reaches the Cpu, which converts its cycles
//   to time at the new frequency from then on;
// - a watchdog's reset (its second timeout with RESEN) resets the chip's peripherals and the
//   core, which starts again from its reset vector while time goes on; the devices beside the
//   microcontroller (the MCP2515, the bus) are not reset;
// - pin changes of the GPIO ports reach the observers added with add_pin_observer(); a device
//   input that acts on a pin (the MCP2515's chip select) is a connection of that pin
//   (GpioPort::connect), never an observer, so removing an observer changes nothing else.
//
// More hardware joins through add_part(): the CAN half (CAN0 controller, the MCP2515 on SSI2 with
// its chip select on PA3, the CAN bus) is built as parts that take the Board in their constructor
// and attach themselves to chip() and rom(); the board keeps them alive as long as itself.
//
// Statistics are gathered off the fast path: exception entries and returns (a CpuListener), and
// the stack high-water mark by scanning the stack area for the fill pattern after a run.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/core/event_queue.h"
#include "sim/core/time.h"
#include "sim/cpu/cpu.h"
#include "sim/cpu/elf_image.h"
#include "sim/periph/gpio.h"
#include "sim/periph/tm4c123.h"
#include "sim/rom/rom_api.h"

namespace nimbo {

// Something added to the board (a device, a bus, a trace) that lives as long as the board.
class BoardPart {
  public:
    virtual ~BoardPart() = default;
};

struct BoardStats {
    std::uint64_t cycles = 0;
    std::uint64_t instructions = 0;
    std::uint64_t idle_skipped = 0;  // instructions counted by idle fast-forward, not run
    SimTime sim_time = 0;
    double host_seconds = 0;            // wall-clock time spent in run_until()
    std::uint64_t systick_entries = 0;  // SysTick exceptions taken
    SimTime systick_total = 0;          // time spent in the SysTick handler, entry to return
    SimTime systick_max = 0;            // longest single SysTick handler run
    std::uint32_t stack_size = 0;       // the stack area [stack_base, stack_base + size)
    std::uint32_t stack_base = 0;
    std::uint32_t stack_high_water = 0;  // bytes of it ever used, from its top down
    double sim_per_host() const {
        return host_seconds > 0 ? to_seconds(sim_time) / host_seconds : 0;
    }
};

class Board {
  public:
    // `engine`: the CPU engine and how it counts instructions (Cpu).
    explicit Board(const ElfImage& image, EngineChoice engine = {});
    // Reads and checks the ELF file (InputError names what is wrong).
    explicit Board(const std::string& elf_path, EngineChoice engine = {})
        : Board(ElfImage::load_file(elf_path), engine) {}
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    EventQueue& queue() { return queue_; }
    Cpu& cpu() { return cpu_; }
    Tm4c123& chip() { return chip_; }
    RomApi& rom() { return rom_; }
    const ElfImage& image() const { return cpu_.image(); }

    // Runs until virtual time `t`, a halt or another stop of the Cpu. With stop_at_halt (the
    // default) a halt ends the run; otherwise time keeps passing with the core in its stop
    // handler, as on the chip.
    Cpu::Stop run_until(SimTime t, bool stop_at_halt = true);
    Cpu::Stop run_for(SimTime duration, bool stop_at_halt = true) {
        return run_until(now() + duration, stop_at_halt);
    }
    // As run_until(t), also stopping once `instructions` instructions have run since reset.
    Cpu::Stop run_to(SimTime t, std::uint64_t instructions);
    SimTime now() const { return cpu_.now(); }

    // Every GPIO port the board models, in port order (A, B, E, F).
    std::vector<GpioPort*> gpio_ports();
    // `cb` hears every pin change of every port.
    void add_pin_observer(const Observers<PinEvent>::Callback& cb);

    BoardStats stats() const;

    template <typename Part, typename... Args>
    Part& add_part(Args&&... args) {
        auto part = std::make_unique<Part>(*this, std::forward<Args>(args)...);
        Part& ref = *part;
        parts_.push_back(std::move(part));
        return ref;
    }

  private:
    class SysTickTimer;

    EventQueue queue_;
    Cpu cpu_;
    Tm4c123 chip_;
    RomApi rom_;
    std::unique_ptr<SysTickTimer> systick_timer_;
    ObserverId clock_listener_ = 0;
    double host_seconds_ = 0;
    std::uint32_t stack_base_ = 0;
    std::uint32_t stack_size_ = 0;
    std::vector<std::unique_ptr<BoardPart>> parts_;
};

}  // namespace nimbo
