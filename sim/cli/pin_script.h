// Scripted pin inputs for batch runs: `--pin PF4=0@1.2s,PF4=1@1.3s` and `--pins FILE` (the same
// entries, one or more a line, blank lines and `#` comments skipped).
//
// An entry is PIN=LEVEL@TIME:
// - PIN: PA0-PF7, or SW1 (PF4) and SW2 (PF0), the LaunchPad's buttons;
// - LEVEL: 0 or 1 drives the pin low or high, z lets it go (its pull, if the firmware set one,
//   then holds it); for a button, 0 is pressed (low) and 1 released (let go);
// - TIME: simulated time since reset, as --time takes it (`1.2s`, `500ms`), or 0.
#pragma once

#include <string>
#include <vector>

#include "sim/run/input.h"

namespace nimbo::cli {

// The entries of `text` (comma-separated). InputError naming the entry and what is wrong.
std::vector<run::Input> parse_pins(const std::string& text);

// The entries of the file at `path`. InputError naming the file and the line.
std::vector<run::Input> read_pins(const std::string& path);

}  // namespace nimbo::cli
