// The base including from above it, and a firmware header its row does not name.
#pragma once

#include "Api.h"
#include "sim/bus/frame.h"
