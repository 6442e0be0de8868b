// The base including from above it.
#pragma once

#include "sim/bus/frame.h"
