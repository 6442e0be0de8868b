// Writes every character that a UART sends to a stream (a file, or standard output).
#pragma once

#include <cstdint>
#include <ostream>

#include "sim/periph/uart.h"

namespace nimbo {

class UartCapture {
  public:
    UartCapture(Uart& uart, std::ostream& out);
    ~UartCapture();
    UartCapture(const UartCapture&) = delete;
    UartCapture& operator=(const UartCapture&) = delete;

    std::uint64_t bytes() const { return bytes_; }

  private:
    Uart& uart_;
    std::ostream& out_;
    ObserverId id_;
    std::uint64_t bytes_ = 0;
};

}  // namespace nimbo
