#include "sim/formats/uart_capture.h"

namespace nimbo {

UartCapture::UartCapture(Uart& uart, std::ostream& out) : uart_(uart), out_(out) {
    id_ = uart_.add_tx_observer([this](const UartByte& b) {
        out_.put(static_cast<char>(b.value));
        ++bytes_;
        if (b.value == '\n') {
            out_.flush();  // a reader of the live output sees whole lines
        }
    });
}

UartCapture::~UartCapture() {
    uart_.remove_tx_observer(id_);
    out_.flush();
}

}  // namespace nimbo
