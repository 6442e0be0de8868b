// A pin and a level as a user names them, for the scripted inputs (--pin) and the debugger's
// `monitor pin`: PIN is PA0-PF7, or SW1 (PF4) and SW2 (PF0), the LaunchPad's buttons; LEVEL 0 or 1
// drives the pin low or high, z lets it go; a button's 0 is pressed (low), its 1 released (let go:
// its pull-up holds it).
#pragma once

#include <string_view>

#include "sim/run/input.h"

namespace nimbo::run {

// InputError saying what is wrong (the pin or the level), without the text around them.
PinLevel pin_level(std::string_view pin, std::string_view level);

}  // namespace nimbo::run
