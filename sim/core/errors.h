// Errors at the boundary of the emulated board. Each carries the exit status of nimbo-sim.
#pragma once

#include <stdexcept>
#include <string>

namespace nimbo {

// Bad input from the user: an option, an ELF file, a candump log. nimbo-sim exits with 2.
class InputError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The firmware asked for something the board does not model (a ROM slot, a clock word, a register
// field). nimbo-sim exits with 4.
class EmulatorLimit : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

constexpr int kExitOk = 0;
constexpr int kExitInput = 2;
constexpr int kExitHalted = 3;
constexpr int kExitLimit = 4;
constexpr int kExitDebugger = 5;  // the debugger killed the run or its connection dropped

}  // namespace nimbo
