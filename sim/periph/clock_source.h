// The clock-source register (UARTCC, SSICC) of a UART or SSI port: which clock its bit rate is
// derived from.
#pragma once

#include <cstdint>
#include <string>

#include "sim/core/errors.h"
#include "sim/periph/sysctl.h"

namespace nimbo {

class ClockSource {
  public:
    static constexpr std::uint32_t kSystem = 0;  // the system clock
    static constexpr std::uint32_t kPiosc = 5;   // the 16 MHz precision internal oscillator

    // The ROM's ...ClockSourceSet. EmulatorLimit, naming `owner`, for any other source.
    void set(std::uint32_t source, const std::string& owner) {
        if (source != kSystem && source != kPiosc) {
            throw EmulatorLimit(owner + " clock source " + std::to_string(source) +
                                " is not modelled (0 system clock, 5 PIOSC)");
        }
        source_ = source;
    }

    std::uint32_t value() const { return source_; }

    // Frequency of the selected clock now.
    std::uint32_t hz(const SysCtl& sysctl) const {
        return source_ == kPiosc ? SysCtl::kPioscHz : sysctl.clock_hz();
    }

  private:
    std::uint32_t source_ = kSystem;
};

}  // namespace nimbo
