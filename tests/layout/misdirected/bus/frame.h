// Allowed: the bus includes from the base, and the one firmware header its row names.
#pragma once

#include "Regs.h"
#include "sim/core/queue.h"
