// The address space a board's Unicorn engine takes, checked before the engine is created: the
// engine ends the whole process with its own message when a reservation fails, so a limit on the
// process's address space (`ulimit -v`) that is too small for it is found here first.
#pragma once

#include <cstddef>

namespace nimbo {

// Unicorn 2.0.1 reserves 1 GiB for translated code when it opens an engine (its size cannot be
// chosen through the API), and a board's run takes some more beside: its own heap, the guest
// memory, the output buffers.
constexpr std::size_t kEngineTranslationBuffer = std::size_t{1} << 30;
constexpr std::size_t kEngineHeadroom = std::size_t{16} << 20;

// The address space a run needs in all, as the README gives it for `ulimit -v` (KiB).
constexpr std::size_t kRunAddressSpaceKib = 1'200'000;

// Reserves (and releases again) as much address space as the engine and the run beside it will
// take. InputError when that fails, saying what could not be reserved, the limit and how much a
// run needs.
void check_engine_address_space();

}  // namespace nimbo
