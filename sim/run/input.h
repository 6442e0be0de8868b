// What came into a run from outside, each with the simulated time at which it came: the
// debugger's changes of registers, memory and flash, the frames live peers put on a bus, the
// bytes typed on the serial console and the levels put on GPIO pins (a button, a scripted input). A
// replay gives the board the same inputs at the same times, so the replayed past is the past.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sim/bus/can_frame.h"
#include "sim/core/time.h"

namespace nimbo::run {

// A core register (the Cpu's numbering, kRegXpsr and the system registers included).
struct RegisterWrite {
    unsigned reg = 0;
    std::uint32_t value = 0;
};

// An FPU register, s0-s31 then fpscr (the Cpu's fpu_reg numbering).
struct FpuRegisterWrite {
    unsigned reg = 0;
    std::uint64_t value = 0;
};

// Bytes written to memory the firmware could write itself (SRAM).
struct MemoryWrite {
    std::uint32_t address = 0;
    std::vector<std::uint8_t> bytes;
};

// Flash programmed by the debugger (`load`, erases as 0xFF).
struct FlashWrite {
    std::uint32_t address = 0;
    std::vector<std::uint8_t> bytes;
};

// A frame a live peer sent through the external node of a bus.
struct PeerFrame {
    enum class Bus { kCan0, kMcp2515 };  // CAN0's bus, the MCP2515's (the same when shared)
    Bus bus = Bus::kCan0;
    CanFrame frame;
};

// Bytes onto UART0's receive line: typed on the serial console, or --uart-in's.
struct TypedBytes {
    std::string bytes;
};

// A level put on a GPIO pin from outside (GpioPort::set_input): 0 or 1, or let go (nullopt).
// Scripted before the run (--pin), or the debugger's (`monitor pin`, a change as its others are).
struct PinLevel {
    char port = 'A';   // 'A'..'F'
    unsigned pin = 0;  // 0-7
    std::optional<bool> level;
    bool by_debugger = false;
};

using Stimulus = std::variant<RegisterWrite, FpuRegisterWrite, MemoryWrite, FlashWrite, PeerFrame,
                              TypedBytes, PinLevel>;

// A debugger's change: the future recorded after it is another future and goes.
inline bool from_debugger(const Stimulus& s) {
    return std::holds_alternative<RegisterWrite>(s) ||
           std::holds_alternative<FpuRegisterWrite>(s) || std::holds_alternative<MemoryWrite>(s) ||
           std::holds_alternative<FlashWrite>(s) ||
           (std::holds_alternative<PinLevel>(s) && std::get<PinLevel>(s).by_debugger);
}

struct Input {
    SimTime time = 0;
    Stimulus what;
};

}  // namespace nimbo::run
