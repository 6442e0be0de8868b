// A UART's receive line from outside the board (UART0's U0RX: the bytes typed on the serial
// console, the bytes of --uart-in). Bytes wait here and go onto the line back to back, one
// character time each at the UART's programmed format and rate (115200 8N1 before it has one),
// into Uart::receive().
//
// The line belongs to the board: a new board (a replay) starts with it empty and is given the
// bytes again at the times they came.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "sim/core/event_queue.h"
#include "sim/core/timer.h"
#include "sim/periph/uart.h"

namespace nimbo {

class UartRxLine {
  public:
    UartRxLine(EventQueue& queue, Uart& uart);
    UartRxLine(const UartRxLine&) = delete;
    UartRxLine& operator=(const UartRxLine&) = delete;

    // With `wait` the bytes wait while the UART's receiver is off (UARTEN or RXE clear, or in
    // loopback) and start when it comes on, as a sender that waits for the firmware to be ready
    // would (a batch run's input); without (the default), they go onto the line at once, and
    // those that reach a receiver that is off are lost, as typed ones are on the chip.
    void set_wait_for_receiver(bool wait);
    void send(const std::string& bytes);
    // Bytes not yet on the line.
    std::size_t waiting() const { return bytes_.size(); }

  private:
    void start();
    void arrived();

    EventQueue& queue_;
    Uart& uart_;
    bool wait_ = false;
    std::deque<std::uint8_t> bytes_;  // the next one is on the line while `next_` is armed
    Timer next_{queue_, [this] { arrived(); }};
};

}  // namespace nimbo
