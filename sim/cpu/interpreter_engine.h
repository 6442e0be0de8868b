// Our own interpreter of the instruction set (sim/isa) as the board's CPU engine (engine.h).
#pragma once

#include <memory>

#include "sim/cpu/engine.h"

namespace nimbo {

std::unique_ptr<Engine> make_interpreter_engine(ItRules it_rules);

}  // namespace nimbo
