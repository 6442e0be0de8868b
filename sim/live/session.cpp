#include "sim/live/session.h"

#include <ostream>

#include "sim/core/errors.h"
#include "sim/live/serial_console.h"
#include "sim/live/slcan_port.h"
#include "sim/live/socketcand_server.h"

namespace nimbo::live {

LiveSession::LiveSession(Board& board, CanHalf& can, const LiveConfig& config,
                         std::ostream& announce)
    : loop_(board, config.pacing(), announce) {
    if (config.socketcand) {
        auto server = std::make_unique<SocketcandServer>(
            *config.socketcand, live_bus(can, can.can0_bus()), live_bus(can, can.mcp2515_bus()));
        announce << "nimbo-sim: socketcand on " << server->address()
                 << " (channel can0: CAN0's bus, can1: the MCP2515's)" << std::endl;
        endpoints_.push_back(std::move(server));
    }
    if (config.slcan) {
        auto port = std::make_unique<SlcanPort>(live_bus(can, *can.bus_of(config.slcan_bus)),
                                                config.slcan_bus);
        announce << "nimbo-sim: slcan adapter on " << config.slcan_bus << " at " << port->path()
                 << std::endl;
        endpoints_.push_back(std::move(port));
    }
    if (config.console) {
        auto console =
            std::make_unique<SerialConsole>(board, board.chip().uart0, config.console->tcp);
        announce << "nimbo-sim: UART0 on " << console->where()
                 << (config.console->tcp ? " (raw TCP)" : "") << std::endl;
        endpoints_.push_back(std::move(console));
    }
    for (auto& e : endpoints_) {
        loop_.add(*e);
    }
}

LiveSession::~LiveSession() = default;

LiveCanBus& LiveSession::live_bus(CanHalf& can, CanBus& bus) {
    for (std::size_t i = 0; i < bus_of_.size(); ++i) {
        if (bus_of_[i] == &bus) {
            return *buses_[i];
        }
    }
    CanExternalNode* node = can.external_node(bus);
    if (node == nullptr) {
        throw InputError(
            "live CAN peers send through the external node, which --no-ack-node removes");
    }
    buses_.push_back(std::make_unique<LiveCanBus>(bus, *node));
    bus_of_.push_back(&bus);
    return *buses_.back();
}

std::string LiveSession::stats() const {
    std::string s = loop_.stats();
    for (const auto& e : endpoints_) {
        s += e->stats();
    }
    return s;
}

}  // namespace nimbo::live
