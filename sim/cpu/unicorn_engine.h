// Unicorn 2.0.1 as a CPU engine of the board (engine.h), for the tests and benches that compare the
// interpreter with it (the library nimbo_unicorn_engine; nimbo-sim does not link it).
// unicorn_engine.cpp is the only code that sees unicorn.h.
#pragma once

#include <memory>

#include "sim/cpu/engine.h"

namespace nimbo {

// Throws InputError when the process lacks the address space of the engine's code buffer
// (address_space.h), EmulatorLimit when the installed library cannot be opened as a Cortex-M4.
std::unique_ptr<Engine> make_unicorn_engine(Engine::Counting counting);

}  // namespace nimbo
