#include "sim/live/socketcand_server.h"

#include <poll.h>

#include <chrono>
#include <cstdio>

namespace nimbo::live {

class SocketcandServer::Client final : public CanPeer, public SocketcandSession::Host {
  public:
    Client(SocketcandServer& server, Fd fd)
        : server_(server), fd_(std::move(fd)), session_(*this), out_(kQueueBytes) {
        // Only queued here; the first flush in serve() sends it.
        out_.push(SocketcandSession::greeting());
    }
    ~Client() override {
        if (bus_ != nullptr) {
            bus_->remove_peer(*this);
        }
    }

    // The bus of its channel on the board now there.
    void rebind() {
        // The former bus is not touched, only the pointer is replaced, so it may already be gone.
        // A name that was not recognised (-1) or a channel without a bus gives null.
        bus_ = channel_ == 0 ? server_.can0_ : channel_ == 1 ? server_.can1_ : nullptr;
        if (bus_ != nullptr) {
            bus_->add_peer(*this);
        }
    }

    int fd() const { return fd_.get(); }
    bool wants_write() const { return !out_.empty(); }
    std::uint64_t dropped() const { return out_.dropped(); }
    std::size_t slot = 0;

    // Reads, answers and writes; false when the client is gone or to be disconnected.
    bool serve(short revents) {
        using Clock = std::chrono::steady_clock;
        // Hang-up and error also lead to a read, since only the read sets `closed`.
        if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            bool closed = false;
            const std::string bytes = read_some(fd_.get(), kReadBytes, closed);
            std::vector<std::string> replies;
            // Taken before feed(), so that only a change into raw mode starts the hold; repeating
            // rawmode while in it does not.
            const bool was_raw = session_.mode() == SocketcandSession::Mode::kRaw;
            const bool keep = session_.feed(bytes, replies);
            for (std::string& r : replies) {
                out_.push(std::move(r));
            }
            if (!keep || closed) {
                out_.flush(fd_.get());  // its last replies, if it still reads
                return false;
            }
            if (!was_raw && session_.mode() == SocketcandSession::Mode::kRaw) {
                // python-can takes the `< ok >` of rawmode from one read of its own: the frames
                // that follow wait a moment, so that they do not arrive glued to it.
                const bool gone = !out_.flush(fd_.get());
                hold_until_ = Clock::now() + kRawModeHold;
                return !gone;
            }
        }
        // During the hold the client is still read, but its replies and frames stay in out_ until
        // a later turn.
        if (Clock::now() < hold_until_) {
            return true;
        }
        return out_.flush(fd_.get());
    }

    // CanPeer
    void frame(const CanBusFrame& f, bool own) override {
        // Frames marked as the client's own are not echoed to it. Outside raw mode bus traffic is
        // discarded, not kept for a later switch.
        if (own || session_.mode() != SocketcandSession::Mode::kRaw) {
            return;
        }
        if (auto m = SocketcandSession::frame_message(f)) {
            out_.push(std::move(*m));
        }
    }

    // SocketcandSession::Host
    bool open(const std::string& channel) override {
        channel_ = channel == "can0" ? 0 : channel == "can1" ? 1 : -1;
        rebind();
        return bus_ != nullptr;
    }
    bool send(const CanFrame& frame) override {
        // A missing bus and a bus that does not take the frame count alike, and the session gives
        // the same error for both.
        if (bus_ == nullptr || !bus_->send(frame, this)) {
            ++server_.frames_refused_;
            return false;
        }
        ++server_.frames_in_;
        return true;
    }

  private:
    SocketcandServer& server_;
    Fd fd_;
    SocketcandSession session_;
    MessageQueue out_;
    int channel_ = -1;  // 0 can0, 1 can1
    LiveCanBus* bus_ = nullptr;
    std::chrono::steady_clock::time_point hold_until_{};
};

SocketcandServer::SocketcandServer(const ListenAddress& address)
    : bound_(), listener_(listen_tcp(address, "socketcand", bound_)) {}

// When a board's buses go, call this before clients are served or destroyed again: they use the
// stored pointer to send and to unregister.
void SocketcandServer::attach(LiveCanBus* can0, LiveCanBus* can1) {
    can0_ = can0;
    can1_ = can1;
    for (auto& c : clients_) {
        c->rebind();
    }
}

// Defined here because the vector's unique_ptr needs the complete Client type to delete it.
SocketcandServer::~SocketcandServer() = default;

void SocketcandServer::watch(PollSet& set) {
    listener_slot_ = set.want(listener_.get(), POLLIN);
    for (auto& c : clients_) {
        // POLLOUT is asked for only with messages waiting; a socket with nothing to send is
        // usually writable and would end each poll at once.
        c->slot = set.want(c->fd(), static_cast<short>(POLLIN | (c->wants_write() ? POLLOUT : 0)));
    }
}

void SocketcandServer::accept_clients() {
    while (Fd fd = accept_tcp(listener_.get())) {
        ++connections_;
        if (clients_.size() >= kMaxClients) {
            ++refused_;
            write_some(fd.get(), "< error too many clients >");
            continue;
        }
        clients_.push_back(std::make_unique<Client>(*this, std::move(fd)));
        // The client came after watch(), so it has no slot in the current set; serve() takes
        // SIZE_MAX as no events until the next watch() assigns one.
        clients_.back()->slot = SIZE_MAX;
    }
}

void SocketcandServer::serve(const PollSet& set) {
    for (std::size_t i = 0; i < clients_.size();) {
        Client& c = *clients_[i];
        // Clients without events are served too, as frames queued by the bus and messages whose
        // hold has ended still need a flush.
        const short revents = c.slot == SIZE_MAX ? 0 : set.revents(c.slot);
        if (!c.serve(revents)) {
            // Saved before the erase, or the client's count would vanish from stats(). The index
            // stays, because the next client moves into this place.
            dropped_ += c.dropped();
            clients_.erase(clients_.begin() + static_cast<long>(i));
            continue;
        }
        ++i;
    }
    if ((set.revents(listener_slot_) & POLLIN) != 0) {
        accept_clients();
    }
}

bool SocketcandServer::pending() const {
    for (const auto& c : clients_) {
        if (c->wants_write()) {
            return true;
        }
    }
    return false;
}

std::string SocketcandServer::stats_json() const {
    std::uint64_t dropped = dropped_;
    for (const auto& c : clients_) {
        dropped += c->dropped();
    }
    return "\"socketcand\":{\"connections\":" + std::to_string(connections_) +
           ",\"connections_refused\":" + std::to_string(refused_) +
           ",\"frames_from_clients\":" + std::to_string(frames_in_) +
           ",\"frames_refused\":" + std::to_string(frames_refused_) +
           ",\"messages_dropped_unread\":" + std::to_string(dropped) + "}";
}

std::string SocketcandServer::stats() const {
    // Clients already gone plus those still connected: 5 and 2 give 7.
    std::uint64_t dropped = dropped_;
    for (const auto& c : clients_) {
        dropped += c->dropped();
    }
    char text[400];
    std::snprintf(
        text, sizeof text,
        "socketcand        %s: connections %llu (%llu refused: too many clients)\n"
        "                  frames from clients %llu (%llu refused: transmit queue full); "
        "messages dropped unread %llu\n",
        bound_.c_str(), static_cast<unsigned long long>(connections_),
        static_cast<unsigned long long>(refused_), static_cast<unsigned long long>(frames_in_),
        static_cast<unsigned long long>(frames_refused_), static_cast<unsigned long long>(dropped));
    return text;
}

}  // namespace nimbo::live
