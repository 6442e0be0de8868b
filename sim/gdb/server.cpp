#include "sim/gdb/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim/core/errors.h"
#include "sim/core/hex.h"

namespace nimbo::gdb {
namespace {

// A debugger that stops reading its socket is dropped after this long, rather than stalling the
// board for ever.
constexpr int kSendTimeoutSeconds = 10;
// A second debugger's first packet is waited for at most this many times this long.
constexpr int kRefuseWaits = 10;
constexpr int kRefuseWaitMs = 50;

}  // namespace

Endpoint parse_endpoint(const std::string& text) {
    Endpoint e;
    std::string port = text;
    // Without a colon the whole text is the port and the host keeps its default.
    const auto colon = text.rfind(':');
    if (colon != std::string::npos) {
        e.host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (e.host == "localhost") {
            e.host = "127.0.0.1";
        }
        in_addr probe{};
        // Only a numeric IPv4 address passes; no name is looked up. The constructor converts the
        // same text again without checking the result.
        if (inet_pton(AF_INET, e.host.c_str(), &probe) != 1) {
            throw InputError("bad --gdb address " + quote_excerpt(e.host) +
                             " (give an IPv4 address such as 127.0.0.1)");
        }
    }
    unsigned long value = 0;
    // Five digits at most keep stoul from overflowing; 99999 gets through here and is caught by
    // the range check below.
    bool ok = !port.empty() && port.size() <= 5;
    for (char c : port) {
        ok = ok && c >= '0' && c <= '9';
    }
    if (ok) {
        value = std::stoul(port);
    }
    if (!ok || value > 65535) {
        throw InputError("bad --gdb port " + quote_excerpt(port) +
                         " (give a number from 0 to 65535)");
    }
    e.port = static_cast<std::uint16_t>(value);
    return e;
}

Server::Server(const Endpoint& where) : host_(where.host) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) {
        throw InputError(std::string("cannot open a socket for --gdb: ") + std::strerror(errno));
    }
    const int one = 1;
    // Lets a restarted simulator bind the same port while old connections still linger in
    // TIME_WAIT.
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(where.port);
    inet_pton(AF_INET, where.host.c_str(), &addr.sin_addr);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, 1) != 0) {
        // The error text is taken before close, which may change errno. The socket must be closed
        // here because the destructor does not run when a constructor throws.
        const std::string why = std::strerror(errno);
        close(listener_);
        throw InputError("cannot listen for GDB on " + where.host + ":" +
                         std::to_string(where.port) + ": " + why);
    }
    // With port 0 the system picks one, so the real number is read back from the socket.
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
}

Server::~Server() {
    if (client_ >= 0) {
        close(client_);
    }
    close(listener_);
}

bool Server::send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error instead of a SIGPIPE that would end the process. Running
        // into the send timeout also comes back as an error and counts as a lost connection.
        const ssize_t n = ::send(client_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool Server::send_packet(const std::string& body) {
    // Kept in framed form, so a `-` from the debugger can be answered by sending the same bytes
    // again.
    last_reply_ = frame(body);
    return send(last_reply_);
}

void Server::refuse_newcomers() {
    for (;;) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) {
            return;
        }
        const int extra = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (extra < 0) {
            return;
        }
        refuse(extra);
    }
}

// One debugger at a time: the newcomer's first packet gets an error reply that says why (GDB
// shows it as a failure reply), then the connection closes. Each wait is short and bounded.
void Server::refuse(int extra) {
    static const std::string busy = frame("E.another debugger is attached");
    PacketReader first;
    bool asked = false;
    for (int waits = 0; !asked && waits < kRefuseWaits; ++waits) {
        pollfd p{extra, POLLIN, 0};
        char buf[512];
        const ssize_t n = poll(&p, 1, kRefuseWaitMs) > 0 ? recv(extra, buf, sizeof buf, 0) : -1;
        if (n == 0) {
            break;  // it went already
        }
        for (ssize_t i = 0; i < n && !asked; ++i) {
            const auto event = first.feed(buf[i]);
            asked = event && event->kind == PacketEvent::Kind::kPacket;
        }
    }
    const std::string reply = (asked ? "+" : "") + busy;
    [[maybe_unused]] const ssize_t ignored =
        ::send(extra, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // Read what it sends on until it closes (briefly): a close with unread bytes would reset the
    // connection before the reply is read.
    shutdown(extra, SHUT_WR);
    for (int waits = 0; waits < kRefuseWaits; ++waits) {
        pollfd p{extra, POLLIN, 0};
        char buf[512];
        if (poll(&p, 1, kRefuseWaitMs) <= 0 || recv(extra, buf, sizeof buf, 0) <= 0) {
            break;
        }
    }
    close(extra);
}

// Reads what the client sent (waiting for it when `wait`). False when the connection closed.
bool Server::receive(bool wait) {
    for (;;) {
        pollfd p[2] = {{client_, POLLIN, 0}, {listener_, POLLIN, 0}};
        const int r = poll(p, 2, wait ? -1 : 0);
        if (r < 0 && errno == EINTR) {
            if (stop_signal() != 0) {
                return false;
            }
            continue;
        }
        if (r < 0) {
            closed_ = true;
            return false;
        }
        if ((p[1].revents & POLLIN) != 0) {
            refuse_newcomers();
        }
        if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char buf[4096];
            const ssize_t n = recv(client_, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                closed_ = true;
                return false;
            }
            pending_.append(buf, static_cast<std::size_t>(n));
            return true;
        }
        if (!wait) {
            return true;
        }
    }
}

bool Server::run(DebugTarget& target, Session& session, ResumeKind kind) {
    interrupt_ = false;
    // While the board runs, GDB sends only 0x03; anything else waits for the stop.
    auto interrupted = [this] {
        if (!receive(false)) {
            return true;
        }
        const auto at = pending_.find('\x03');
        if (at != std::string::npos) {
            pending_.erase(at, 1);
            interrupt_ = true;
        }
        if (pending_.size() > 2 * kMaxPacket) {
            // A peer that floods a running board: keep only the newest bytes.
            pending_.erase(0, pending_.size() - 2 * kMaxPacket);
        }
        return interrupt_;
    };
    const StopInfo stop = target.resume(kind, [&] { return stop_signal() != 0 || interrupted(); });
    if (closed_) {
        return false;
    }
    if (const int signal = stop_signal(); signal != 0) {
        // The run ends here: GDB hears that the program was terminated by the signal.
        send_packet("X" + hex_byte(static_cast<unsigned>(signal)));
        return false;
    }
    return send_packet(session.stop_reply(stop));
}

// The board runs while GDB believes it halted (as after OpenOCD's `resume`), until GDB's next
// packet or an interrupt, which is then served where the board is. No stop reply is sent. False
// when the connection closed or a stop signal came.
bool Server::run_on(DebugTarget& target) {
    const auto next_packet = [this] {
        if (pending_.find_first_of("$\x03") != std::string::npos) {
            return true;
        }
        return !receive(false) || stop_signal() != 0 ||
               pending_.find_first_of("$\x03") != std::string::npos;
    };
    target.resume(ResumeKind::kContinue, next_packet);
    return !closed_ && stop_signal() == 0;
}

bool Server::accept_client() {
    for (;;) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, -1) < 0) {
            if (errno != EINTR) {
                throw InputError(std::string("waiting for GDB failed: ") + std::strerror(errno));
            }
            if (stop_signal() != 0) {
                return false;
            }
            continue;
        }
        client_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client_ >= 0) {
            break;
        }
    }
    const int one = 1;
    setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval timeout{kSendTimeoutSeconds, 0};
    setsockopt(client_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    return true;
}

bool Server::answer_framing(PacketEvent::Kind kind, bool ack) {
    switch (kind) {
        case PacketEvent::Kind::kBadChecksum:
            // Without acknowledgements there is no way to ask for a repeat, so the packet is
            // dropped silently.
            return !ack || send("-");
        case PacketEvent::Kind::kOverlong:
            // Acknowledged first, because a `-` would only make the sender repeat the same
            // overlong body.
            return (!ack || send("+")) && send_packet(kErrMalformed);
        case PacketEvent::Kind::kNack:
            return last_reply_.empty() || send(last_reply_);
        case PacketEvent::Kind::kAck:
        case PacketEvent::Kind::kInterrupt:  // the board is halted already
        case PacketEvent::Kind::kPacket:
            break;
    }
    return true;
}

std::optional<Server::End> Server::deliver(const Session::Output& out) {
    // Replies go out before the end is reported, so the `OK` to a detach is sent before serving
    // stops.
    for (const auto& r : out.replies) {
        if (!send_packet(r)) {
            return End::kDisconnected;
        }
    }
    if (out.kill) {
        return End::kKilled;
    }
    if (out.detach) {
        return End::kDetached;
    }
    return std::nullopt;
}

Server::End Server::serve(DebugTarget& target) {
    if (!accept_client()) {
        return End::kStopped;
    }
    Session session(target);
    const End end = serve_client(target, session);
    // The next debugger starts afresh on its own connection.
    close(client_);
    client_ = -1;
    reader_ = PacketReader{};
    pending_.clear();
    last_reply_.clear();
    closed_ = false;
    return end;
}

Server::End Server::serve_client(DebugTarget& target, Session& session) {
    for (;;) {
        if (pending_.empty() && !receive(true)) {
            if (stop_signal() != 0) {
                return End::kStopped;
            }
            return session.exited() ? End::kExited : End::kDisconnected;
        }
        if (const auto end = serve_pending(target, session)) {
            if (*end == End::kKilled && session.extended()) {
                continue;  // extended-remote: the server stays up for a `run`
            }
            return *end;
        }
    }
}

bool Server::client_waiting() const {
    pollfd p{listener_, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// Answers what was received, event by event, up to a packet that runs the target: what came
// after that packet belongs to the run (an early 0x03), what came during it is pending after.
std::optional<Server::End> Server::serve_pending(DebugTarget& target, Session& session) {
    const std::string bytes = std::move(pending_);
    pending_.clear();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto event = reader_.feed(bytes[i]);
        if (!event) {
            continue;
        }
        const bool ack = !session.no_ack();
        if (event->kind != PacketEvent::Kind::kPacket) {
            if (!answer_framing(event->kind, ack)) {
                return End::kDisconnected;
            }
            continue;
        }
        if (ack && !send("+")) {
            return End::kDisconnected;
        }
        const Session::Output out = session.handle(event->data);
        if (const auto end = deliver(out)) {
            return end;
        }
        if (out.resume || out.run_on) {
            pending_ = bytes.substr(i + 1) + pending_;
            return run_as_asked(target, session, out);
        }
    }
    return std::nullopt;
}

// Runs the target as a handled packet asks: a resume, or running on after a monitor command.
std::optional<Server::End> Server::run_as_asked(DebugTarget& target, Session& session,
                                                const Session::Output& out) {
    const bool ran = out.resume ? run(target, session, *out.resume) : run_on(target);
    if (!ran) {
        return stop_signal() != 0 ? End::kStopped : End::kDisconnected;
    }
    return std::nullopt;
}

}  // namespace nimbo::gdb
