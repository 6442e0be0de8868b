// Errors at the boundary of the emulated board. Each carries the exit status of nimbo-sim.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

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

// User text for an error message: its start, up to `max` characters once escaped, every control
// byte and every byte above 0x7E escaped (\r, \n, \t, \0, \xNN) and a backslash doubled, so a
// message stays one short line whatever the input holds; "..." marks a cut.
std::string excerpt(std::string_view text, std::size_t max = 40);
// The same in single quotes; a cut text ends in "...' (N bytes)".
std::string quote_excerpt(std::string_view text, std::size_t max = 40);

constexpr int kExitOk = 0;
constexpr int kExitInput = 2;
constexpr int kExitHalted = 3;
constexpr int kExitLimit = 4;
constexpr int kExitDebugger = 5;  // the debugger killed the run or its connection dropped

}  // namespace nimbo
