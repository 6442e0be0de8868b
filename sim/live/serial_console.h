// UART0 as a live serial console: on a pseudo-terminal (picocom, screen, minicom, python's serial
// at 115200 8N1) or as a raw TCP server, one client at a time (like QEMU's
// `-serial tcp::PORT,server`; a second client is told so and disconnected).
//
// The run waits for nobody: what UART0 sends while no client reads waits in a queue of kQueueBytes
// (for the terminal, after the terminal's own buffer); beyond that the oldest bytes are dropped and
// counted. Bytes typed by the client travel the board's receive line (UartRxLine: one character
// time each, 115200 8N1 until the firmware sets the UART up) into UART0's receive FIFO, which
// keeps what the firmware does not read until it overruns, as the chip does; a replay gives the
// line the recorded bytes again. At most kLineBytes typed bytes wait for the line; the client's
// further bytes wait in its own buffers until there is room.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "sim/core/event_queue.h"
#include "sim/core/timer.h"
#include "sim/periph/uart.h"
#include "sim/periph/uart_line.h"
#include "sim/live/io.h"
#include "sim/live/run_loop.h"

namespace nimbo::live {

class SerialConsole final : public Endpoint {
  public:
    static constexpr std::size_t kQueueBytes = std::size_t{64} * 1024;
    static constexpr std::size_t kLineBytes = 4096;

    // On a pseudo-terminal without `tcp`, else a TCP server there. InputError when neither can be
    // had.
    explicit SerialConsole(const std::optional<ListenAddress>& tcp);
    ~SerialConsole() override;

    // The UART and its receive line from now on, or none: a board's UART goes with the board.
    void attach(Uart* uart, UartRxLine* line);
    // While shut (a replay over time already sent), what the UART sends is not queued again.
    void set_live(bool live) { live_ = live; }
    // Called with the bytes the client types, as they come (to record them for replays).
    void on_typed(std::function<void(const std::string&)> cb) { on_typed_ = std::move(cb); }

    // The terminal's path or the address listened on.
    const std::string& where() const { return where_; }

    void watch(PollSet& set) override;
    void serve(const PollSet& set) override;
    std::string stats() const override;
    std::string stats_json() const override;
    bool pending() const override { return !out_.empty() && out_fd() >= 0; }

  private:
    void typed(const std::string& bytes);
    int out_fd() const;

    Uart* uart_ = nullptr;
    UartRxLine* line_ = nullptr;
    bool live_ = true;
    std::function<void(const std::string&)> on_typed_;
    std::optional<Pty> pty_;
    Fd listener_;
    Fd client_;
    std::string where_;
    ByteQueue out_;
    ObserverId tx_id_ = 0;
    std::size_t in_slot_ = 0;
    std::size_t listen_slot_ = 0;
    std::uint64_t sent_ = 0;
    std::uint64_t typed_ = 0;
    std::uint64_t clients_ = 0;
};

}  // namespace nimbo::live
