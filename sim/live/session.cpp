#include "sim/live/session.h"

#include <ostream>

#include "sim/core/errors.h"
#include "sim/live/can_port.h"
#include "sim/live/serial_console.h"
#include "sim/live/slcan_port.h"
#include "sim/live/socketcand_server.h"

namespace nimbo::live {
namespace {

// One line in one write: a program that watches standard error never sees half of it.
void say(std::ostream& out, const std::string& text) {
    const std::string line = "nimbo-sim: " + text + "\n";
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.flush();
}

}  // namespace

// The peers' hold on one board: a live view of each bus they use. It goes with its board.
class LiveSession::Attachment final : public BoardPart {
  public:
    Attachment(Board& /*owner*/, LiveSession& session, CanHalf& can) : session_(session) {
        if (session.socketcand_ || session.slcan_) {
            can0 = bus(can, can.can0_bus());
            can1 = bus(can, can.mcp2515_bus());
            for (LiveCanBus* b : {can0, can1}) {
                const auto which =
                    b == can0 ? run::PeerFrame::Bus::kCan0 : run::PeerFrame::Bus::kMcp2515;
                b->on_accepted([this, which](const CanFrame& f) {
                    session_.record(run::PeerFrame{which, f});
                });
            }
        }
    }
    ~Attachment() override { session_.detached(this); }

    LiveCanBus* can0 = nullptr;
    LiveCanBus* can1 = nullptr;  // the same as can0 when shared

  private:
    LiveCanBus* bus(CanHalf& can, CanBus& b) {
        for (auto& [board_bus, live] : buses_) {
            if (board_bus == &b) {
                return live.get();
            }
        }
        CanExternalNode* node = can.external_node(b);
        if (node == nullptr) {
            throw InputError(
                "live CAN peers send through the external node, which --no-ack-node removes");
        }
        // Held by pointer, so that can0 stays valid when adding the second bus makes the vector
        // move its elements.
        buses_.emplace_back(&b, std::make_unique<LiveCanBus>(b, *node));
        return buses_.back().second.get();
    }

    LiveSession& session_;
    std::vector<std::pair<CanBus*, std::unique_ptr<LiveCanBus>>> buses_;
};

LiveSession::LiveSession(const LiveConfig& config, bool catch_signals, std::ostream& announce)
    : config_(config), loop_(config.pacing(), announce) {
    if (catch_signals) {
        signals_.emplace();
    }
    if (config.socketcand) {
        socketcand_ = std::make_unique<SocketcandServer>(*config.socketcand);
        say(announce, "socketcand on " + socketcand_->address() +
                          " (channel can0: CAN0's bus, can1: the MCP2515's)");
        loop_.add(*socketcand_);
    }
    if (config.slcan) {
        slcan_ = std::make_unique<SlcanPort>(config.slcan_bus, announce);
        say(announce, "slcan adapter on " + config.slcan_bus + " at " + slcan_->path());
        loop_.add(*slcan_);
    }
    if (config.console) {
        console_ = std::make_unique<SerialConsole>(config.console->tcp);
        say(announce, "UART0 on " + console_->where() + (config.console->tcp ? " (raw TCP)" : ""));
        loop_.add(*console_);
    }
}

LiveSession::~LiveSession() = default;

void LiveSession::attach(Board& board, CanHalf& can) {
    Attachment& a = board.add_part<Attachment>(*this, can);
    current_ = &a;
    for (LiveCanBus* b : {a.can0, a.can1}) {
        if (b != nullptr) {
            b->set_live(live_);
        }
    }
    if (socketcand_) {
        socketcand_->attach(a.can0, a.can1);
    }
    if (slcan_) {
        slcan_->attach(config_.slcan_bus == "can0" ? a.can0 : a.can1);
    }
    if (console_) {
        console_->attach(&board.chip().uart0, &board.chip().uart0_rx);
        console_->on_typed([this](const std::string& bytes) {
            if (current_ != nullptr) {
                record(run::TypedBytes{bytes});
            }
        });
    }
}

void LiveSession::record(run::Stimulus input) {
    if (timeline_ != nullptr) {
        timeline_->record(std::move(input));
    }
}

void LiveSession::replay(const run::Stimulus& input) {
    if (const auto* sent = std::get_if<run::PeerFrame>(&input)) {
        if (current_ != nullptr) {
            LiveCanBus* b =
                sent->bus == run::PeerFrame::Bus::kCan0 ? current_->can0 : current_->can1;
            b->resend(sent->frame);
        }
    }
}

void LiveSession::set_live(bool live) {
    // Kept for boards still to come: attach() passes it to their live buses, so a board built
    // while the way is shut starts shut.
    live_ = live;
    if (current_ != nullptr) {
        for (LiveCanBus* b : {current_->can0, current_->can1}) {
            if (b != nullptr) {
                b->set_live(live);
            }
        }
    }
    if (console_) {
        console_->set_live(live);
    }
}

void LiveSession::detached(Attachment* gone) {
    if (gone != current_) {
        return;  // a board replaced by a newer one
    }
    current_ = nullptr;
    if (socketcand_) {
        socketcand_->attach(nullptr, nullptr);
    }
    if (slcan_) {
        slcan_->attach(nullptr);
    }
    if (console_) {
        // The console removes its observer and cancels its event here, so the board's UART and
        // event queue must still exist when the part is destroyed.
        console_->attach(nullptr, nullptr);
    }
}

int LiveSession::signal() const {
    // The flag is shared by the whole program, so a session that catches no signals answers 0
    // without reading it.
    return signals_ ? StopSignals::caught() : 0;
}

std::string LiveSession::stats_json() const {
    std::string s = loop_.stats_json(false);
    for (const Endpoint* e :
         std::initializer_list<const Endpoint*>{socketcand_.get(), slcan_.get(), console_.get()}) {
        const std::string member = e != nullptr ? e->stats_json() : std::string();
        if (!member.empty()) {
            s += (s.empty() ? "" : ",") + member;
        }
    }
    return s;
}

std::string LiveSession::host_json() const {
    return loop_.stats_json(true);
}

std::string LiveSession::stats() const {
    std::string s = loop_.stats();
    // The list type is spelled out because the three pointers have different types and a bare
    // braced list could not deduce a common one.
    for (const Endpoint* e :
         std::initializer_list<const Endpoint*>{socketcand_.get(), slcan_.get(), console_.get()}) {
        if (e != nullptr) {
            s += e->stats();
        }
    }
    return s;
}

}  // namespace nimbo::live
