#include "sim/periph/uart_line.h"

namespace nimbo {

UartRxLine::UartRxLine(EventQueue& queue, Uart& uart) : queue_(queue), uart_(uart) {
    uart_.on_receiver_ready([this] { start(); });
}

void UartRxLine::set_wait_for_receiver(bool wait) {
    wait_ = wait;
    start();
}

void UartRxLine::send(const std::string& bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    start();
}

void UartRxLine::start() {
    if (next_.armed() || bytes_.empty() || (wait_ && !uart_.receiving_from_line())) {
        return;
    }
    // One character time at the UART's programmed rate, or at 115200 8N1 before it has one.
    next_.arm_in(uart_.ibrd() != 0 ? uart_.char_time() : 10 * kSecond / 115200);
}

void UartRxLine::arrived() {
    const std::uint8_t b = bytes_.front();
    bytes_.pop_front();
    uart_.receive(b);
    start();
}

}  // namespace nimbo
