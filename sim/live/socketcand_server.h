// A socketcand server on a TCP address (127.0.0.1 unless the user names another): channel `can0`
// is CAN0's bus, `can1` the MCP2515's (the same bus when shared). See socketcand_session.h for the
// protocol.
//
// Every message goes to the client in a write of its own (python-can 4.1 parses each TCP read on
// its own), and after the `< ok >` of rawmode nothing follows for kRawModeHold (python-can takes
// that reply from one read and fails when a frame comes glued to it). A client that does not read
// never holds the board up: at most kQueueBytes wait for it, the oldest messages are dropped and
// counted. At most kMaxClients are served at once; one more is told so and disconnected. Each turn
// reads at most kReadBytes from each client.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/live/can_port.h"
#include "sim/live/io.h"
#include "sim/live/run_loop.h"
#include "sim/live/socketcand_session.h"

namespace nimbo::live {

class SocketcandServer final : public Endpoint {
  public:
    static constexpr std::size_t kMaxClients = 100;
    static constexpr std::size_t kQueueBytes = std::size_t{64} * 1024;
    static constexpr std::size_t kReadBytes = 4096;
    static constexpr std::chrono::milliseconds kRawModeHold{100};

    // InputError when it cannot listen.
    explicit SocketcandServer(const ListenAddress& address);
    ~SocketcandServer() override;

    // The buses of the channels from now on (the same object when shared), or none (a channel
    // then cannot be opened and frames sent are refused): a board's buses go with the board.
    void attach(LiveCanBus* can0, LiveCanBus* can1);

    const std::string& address() const { return bound_; }

    void watch(PollSet& set) override;
    void serve(const PollSet& set) override;
    std::string stats() const override;
    std::string stats_json() const override;
    bool pending() const override;

  private:
    class Client;
    void accept_clients();

    std::string bound_;  // before listener_: the constructor fills it while binding
    Fd listener_;
    LiveCanBus* can0_ = nullptr;
    LiveCanBus* can1_ = nullptr;
    std::vector<std::unique_ptr<Client>> clients_;
    std::size_t listener_slot_ = 0;
    std::uint64_t connections_ = 0;
    std::uint64_t refused_ = 0;         // over kMaxClients
    std::uint64_t frames_in_ = 0;       // frames clients put on a bus
    std::uint64_t frames_refused_ = 0;  // refused: the transmit queue was full
    std::uint64_t dropped_ = 0;         // messages dropped for clients that did not read
};

}  // namespace nimbo::live
