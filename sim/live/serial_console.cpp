#include "sim/live/serial_console.h"

#include <poll.h>

#include <algorithm>
#include <cstdio>

namespace nimbo::live {

SerialConsole::SerialConsole(const std::optional<ListenAddress>& tcp) : out_(kQueueBytes) {
    if (tcp) {
        listener_ = listen_tcp(*tcp, "the serial console", where_);
    } else {
        pty_ = open_pty("the serial console");
        where_ = pty_->path;
    }
}

SerialConsole::~SerialConsole() {
    // Takes back the observer and the pending event, whose callbacks hold this object's address.
    attach(nullptr, nullptr);
}

void SerialConsole::attach(Uart* uart, UartRxLine* line) {
    if (uart_ != nullptr) {
        uart_->remove_tx_observer(tx_id_);
    }
    uart_ = line != nullptr ? uart : nullptr;  // a UART comes with its line
    line_ = uart_ != nullptr ? line : nullptr;
    if (uart_ == nullptr) {
        return;
    }
    tx_id_ = uart_->add_tx_observer([this](const UartByte& b) {
        if (live_) {
            ++sent_;
            out_.push(static_cast<char>(b.value));
        }
    });
}

int SerialConsole::out_fd() const {
    return pty_ ? pty_->master.get() : client_.get();
}

void SerialConsole::watch(PollSet& set) {
    in_slot_ = SIZE_MAX;
    if (listener_) {
        listen_slot_ = set.want(listener_.get(), POLLIN);
    }
    const int fd = out_fd();
    if (fd >= 0) {
        // Typed bytes are read only while the line has room for them.
        const std::size_t waiting = line_ != nullptr ? line_->waiting() : 0;
        const short events =
            static_cast<short>((waiting < kLineBytes ? POLLIN : 0) | (out_.empty() ? 0 : POLLOUT));
        in_slot_ = set.want(fd, events);
    }
}

void SerialConsole::serve(const PollSet& set) {
    if (listener_ && (set.revents(listen_slot_) & POLLIN) != 0) {
        while (Fd fd = accept_tcp(listener_.get())) {
            if (client_) {
                write_some(fd.get(), "nimbo-sim: the serial console has a client already\r\n");
                continue;
            }
            ++clients_;
            client_ = std::move(fd);
            in_slot_ = SIZE_MAX;
        }
    }
    const int fd = out_fd();
    if (fd < 0) {
        return;
    }
    if (in_slot_ != SIZE_MAX && (set.revents(in_slot_) & (POLLIN | POLLHUP | POLLERR)) != 0) {
        bool closed = false;
        const std::size_t waiting = line_ != nullptr ? line_->waiting() : 0;
        const std::string bytes = read_some(fd, kLineBytes - std::min(waiting, kLineBytes), closed);
        typed(bytes);
        if (closed && !pty_) {
            client_.reset();
            return;
        }
    }
    if (!out_.flush(fd) && !pty_) {
        client_.reset();
    }
}

void SerialConsole::typed(const std::string& bytes) {
    if (bytes.empty()) {
        return;
    }
    typed_ += bytes.size();
    if (on_typed_) {
        on_typed_(bytes);
    }
    if (line_ != nullptr) {
        line_->send(bytes);
    }
}

std::string SerialConsole::stats_json() const {
    const Uart::RxCounts rx = uart_ != nullptr ? uart_->rx_counts() : Uart::RxCounts{};
    return "\"serial_console\":{\"bytes_sent\":" + std::to_string(sent_) +
           ",\"bytes_dropped_unread\":" + std::to_string(out_.dropped()) +
           ",\"bytes_typed\":" + std::to_string(typed_) +
           ",\"bytes_received\":" + std::to_string(rx.received - rx.overrun - rx.ignored) +
           ",\"bytes_overrun\":" + std::to_string(rx.overrun) +
           ",\"bytes_while_off\":" + std::to_string(rx.ignored) + "}";
}

std::string SerialConsole::stats() const {
    // Without a UART the receive counts print as zeros, while the console's own counts go on from
    // board to board.
    const Uart::RxCounts rx = uart_ != nullptr ? uart_->rx_counts() : Uart::RxCounts{};
    char text[400];
    std::snprintf(
        text, sizeof text,
        "serial console    %s: bytes sent %llu (%llu dropped unread); bytes typed %llu:\n"
        "                  %llu into the receive FIFO, %llu lost to its overrun, %llu "
        "while UART0 was off\n",
        where_.c_str(), static_cast<unsigned long long>(sent_),
        static_cast<unsigned long long>(out_.dropped()), static_cast<unsigned long long>(typed_),
        static_cast<unsigned long long>(rx.received - rx.overrun - rx.ignored),
        static_cast<unsigned long long>(rx.overrun), static_cast<unsigned long long>(rx.ignored));
    return text;
}

}  // namespace nimbo::live
