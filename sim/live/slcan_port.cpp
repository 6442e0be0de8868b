#include "sim/live/slcan_port.h"

#include <poll.h>

#include <cstdio>
#include <ostream>

#include "sim/formats/json.h"

namespace nimbo::live {

SlcanPort::SlcanPort(std::string name, std::ostream& notices)
    : name_(std::move(name)),
      notices_(notices),
      pty_(open_pty("--slcan")),
      session_(*this),
      out_(kQueueBytes) {}

SlcanPort::~SlcanPort() {
    attach(nullptr);
}

void SlcanPort::attach(LiveCanBus* bus) {
    // Leaving the old bus first means that attaching the same bus again still registers this port
    // once.
    if (bus_ != nullptr) {
        bus_->remove_peer(*this);
    }
    bus_ = bus;
    if (bus_ != nullptr) {
        bus_->add_peer(*this);
    }
}

void SlcanPort::watch(PollSet& set) {
    slot_ = set.want(pty_.master.get(), static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)));
}

void SlcanPort::serve(const PollSet& set) {
    if ((set.revents(slot_) & POLLIN) != 0) {
        bool closed = false;
        const std::string bytes = read_some(pty_.master.get(), kReadBytes, closed);
        std::string replies;
        session_.feed(bytes, replies);
        if (!replies.empty()) {
            out_.push(std::move(replies));
        }
        if (session_.take_refused_open() && !told_rate_) {
            told_rate_ = true;
            notices_ << "nimbo-sim: slcan: open refused: the bus runs at 500 kbit/s, set it with "
                        "S6 first (python-can: bitrate=500000)\n"
                     << std::flush;
        }
    }
    const std::uint64_t before = out_.dropped();
    out_.flush(pty_.master.get());
    if (out_.dropped() != before) {
        session_.dropped();
    }
}

void SlcanPort::frame(const CanBusFrame& f, bool own) {
    // The port's own frames are not echoed, and while the session is not open nothing is queued,
    // so an unused terminal does not fill out_.
    if (own || !session_.open()) {
        return;
    }
    // The drop count before and after shows whether this push forced lines out; the session must
    // hear of it for its next F reply.
    const std::uint64_t before = out_.dropped();
    out_.push(session_.frame_line(f));
    if (out_.dropped() != before) {
        session_.dropped();
    }
}

bool SlcanPort::send(const CanFrame& frame) {
    // Having no bus and being turned down by the bus both count as refused.
    if (bus_ == nullptr || !bus_->send(frame, this)) {
        ++frames_refused_;
        return false;
    }
    ++frames_in_;
    return true;
}

std::string SlcanPort::stats_json() const {
    return "\"slcan\":{\"name\":" + json_string(name_) +
           ",\"frames_from_terminal\":" + std::to_string(frames_in_) +
           ",\"frames_refused\":" + std::to_string(frames_refused_) +
           ",\"lines_dropped_unread\":" + std::to_string(out_.dropped()) + "}";
}

std::string SlcanPort::stats() const {
    char text[300];
    std::snprintf(text, sizeof text,
                  "slcan             %s on %s: frames from the terminal %llu (%llu refused: "
                  "transmit queue full);\n"
                  "                  lines dropped unread %llu\n",
                  name_.c_str(), pty_.path.c_str(), static_cast<unsigned long long>(frames_in_),
                  static_cast<unsigned long long>(frames_refused_),
                  static_cast<unsigned long long>(out_.dropped()));
    return text;
}

}  // namespace nimbo::live
