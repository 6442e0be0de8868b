// Allowed: the bus includes from the base.
#pragma once

#include "sim/core/queue.h"
