// The GDB remote protocol over TCP: one debugger at a time, on 127.0.0.1 unless the user names
// another address. A second client while one is attached is told so and closed at once; once the
// first one has gone, the next one is served.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "sim/gdb/packet.h"
#include "sim/gdb/session.h"
#include "sim/gdb/target.h"

namespace nimbo::gdb {

struct Endpoint {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port (see Server::port())
};

// "PORT" or "HOST:PORT" (HOST an IPv4 address or `localhost`). InputError otherwise.
Endpoint parse_endpoint(const std::string& text);

class Server {
  public:
    // Binds and listens; InputError when the address cannot be used.
    explicit Server(const Endpoint& where);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const { return port_; }
    // HOST:PORT as bound.
    std::string address() const { return host_ + ":" + std::to_string(port_); }

    enum class End {
        kDetached,      // `D`: the board runs on alone
        kKilled,        // `k` (extended-remote waits for a `run` instead)
        kDisconnected,  // the connection dropped (or a write to it failed)
        kExited,        // the program exited and GDB was told so
        kStopped,       // a stop signal came; GDB (if attached) was told the run ended by it
    };
    // `signal()` gives the stop signal that came (SIGINT, SIGTERM, SIGHUP, ...), else 0. It is
    // looked at whenever a wait is interrupted and between the pieces of a run.
    void stop_on(std::function<int()> signal) { stop_signal_ = std::move(signal); }
    // Waits for a debugger and serves it until one of the ends; then the connection is closed
    // and the next debugger may come.
    End serve(DebugTarget& target);
    // A debugger is waiting to be served.
    bool client_waiting() const;

  private:
    bool send(const std::string& bytes);
    bool send_packet(const std::string& body);
    bool receive(bool wait);
    void refuse_newcomers();
    void refuse(int extra);
    // False when a stop signal came first.
    bool accept_client();
    // Answers a framing event (not a packet); false when the connection failed.
    bool answer_framing(PacketEvent::Kind kind, bool ack);
    // Sends the replies of a handled packet; the end it asks for, if any.
    std::optional<End> deliver(const Session::Output& out);
    bool run(DebugTarget& target, Session& session, ResumeKind kind);
    End serve_client(DebugTarget& target, Session& session);
    bool run_on(DebugTarget& target);
    std::optional<End> run_as_asked(DebugTarget& target, Session& session,
                                    const Session::Output& out);
    std::optional<End> serve_pending(DebugTarget& target, Session& session);

    int listener_ = -1;
    int client_ = -1;
    std::string host_;
    std::uint16_t port_ = 0;
    PacketReader reader_;
    std::string pending_;  // bytes read but not yet fed to the reader
    std::string last_reply_;
    int stop_signal() const { return stop_signal_ ? stop_signal_() : 0; }

    bool closed_ = false;
    bool interrupt_ = false;
    std::function<int()> stop_signal_;
};

}  // namespace nimbo::gdb
