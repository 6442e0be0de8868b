// The text of nimbo-sim --stats.
#pragma once

#include <string>

#include "sim/board/board.h"

namespace nimbo::cli {

std::string format_stats(const BoardStats& s);

}  // namespace nimbo::cli
