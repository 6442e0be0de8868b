#include "sim/board/can_half.h"

#include <algorithm>

#include <stdexcept>
#include <string>

#include "sim/core/errors.h"

namespace nimbo {

CanHalf::CanHalf(Board& board, CanHalfConfig config) : board_(board), config_(config) {
    buses_.push_back(std::make_unique<CanBus>(board_.queue()));
    if (config_.buses == CanBusLayout::kSplit) {
        buses_.push_back(std::make_unique<CanBus>(board_.queue()));
    }
    can0_bus().attach(can0());

    if (config_.mcp2515 != Mcp2515Wiring::kAbsent) {
        mcp2515_ = std::make_unique<Mcp2515>(board_.queue(), kMcp2515OscHz);
        if (config_.mcp2515 == Mcp2515Wiring::kSoStuckHigh) {
            mcp2515_->set_so_fault(Mcp2515::SoFault::kStuckHigh);
        } else if (config_.mcp2515 == Mcp2515Wiring::kSoStuckLow) {
            mcp2515_->set_so_fault(Mcp2515::SoFault::kStuckLow);
        }
        chip_select_ =
            std::make_unique<SpiChipSelect>(board_.chip().gpio_a, kChipSelectPin, *mcp2515_);
        board_.chip().ssi2.attach(*chip_select_);
        mcp2515_bus().attach(*mcp2515_);
    }

    for (const auto& bus : buses_) {
        if (config_.ack_node) {
            nodes_.push_back(
                std::make_unique<CanExternalNode>(board_.queue(), kExternalNodeBitRate));
            bus->attach(*nodes_.back());
        } else {
            nodes_.push_back(nullptr);
        }
    }
}

CanHalf::~CanHalf() {
    can0().detach();  // the chip outlives the bus
    if (chip_select_) {
        board_.chip().ssi2.detach(*chip_select_);
    }
}

std::vector<CanBus*> CanHalf::buses() {
    std::vector<CanBus*> list;
    for (const auto& bus : buses_) {
        list.push_back(bus.get());
    }
    return list;
}

std::size_t CanHalf::index_of(const CanBus& bus) const {
    for (std::size_t i = 0; i < buses_.size(); ++i) {
        if (buses_[i].get() == &bus) {
            return i;
        }
    }
    throw std::invalid_argument("the CAN bus is not one of this board's");
}

CanExternalNode* CanHalf::external_node(const CanBus& bus) {
    return nodes_[index_of(bus)].get();
}

CanBus* CanHalf::bus_of(std::string_view interface) {
    if (interface == "can0") {
        return &can0_bus();
    }
    if (interface == "can1") {
        return &mcp2515_bus();
    }
    return nullptr;
}

CanExternalNode& CanHalf::injection_node(const TimedFrame& f) {
    CanBus* bus = bus_of(f.interface);
    if (bus == nullptr) {
        throw InputError(f.origin + ": unknown interface " + quote_excerpt(f.interface) +
                         " (can0 is CAN0's bus, can1 the MCP2515's)");
    }
    CanExternalNode* node = external_node(*bus);
    if (node == nullptr) {
        throw InputError(f.origin + ": no external node on the bus of " + f.interface +
                         " to send the frame (it was removed)");
    }
    return *node;
}

void CanHalf::inject(std::unique_ptr<TimedFrameSource> source) {
    // The node is looked up frame by frame, so one source may mix can0 and can1. Feeds stay in
    // feeds_ after their last frame, which keeps injected() a running total.
    feeds_.push_back(std::make_unique<FrameFeed>(
        board_.queue(), std::move(source),
        [this](const TimedFrame& f) -> CanExternalNode& { return injection_node(f); }));
}

void CanHalf::inject(const std::vector<CandumpRecord>& records, SimTime first_at,
                     std::string_view name) {
    // The check drains this replay, so a second one is built for the feed. A bad record throws
    // before any feed exists.
    CandumpRecordReplay check(records, std::string(name), first_at);
    check_injection(check);
    inject(std::make_unique<CandumpRecordReplay>(records, std::string(name), first_at));
}

std::size_t CanHalf::injected() const {
    std::size_t n = 0;
    for (const auto& feed : feeds_) {
        n += feed->fed();
    }
    return n;
}

std::size_t CanHalf::injected_late() const {
    std::size_t n = 0;
    for (const auto& feed : feeds_) {
        n += feed->late();
    }
    return n;
}

SimTime CanHalf::injected_most_behind() const {
    SimTime most = 0;
    for (const auto& feed : feeds_) {
        most = std::max(most, feed->most_behind());
    }
    return most;
}

void CanHalf::check_injection(TimedFrameSource& source) {
    while (const std::optional<TimedFrame> f = source.next()) {
        (void)injection_node(*f);
    }
}

void CanHalf::log_frames(std::ostream& out, CandumpLongDlc long_dlc) {
    for (std::size_t i = 0; i < buses_.size(); ++i) {
        writers_.push_back(
            std::make_unique<CandumpWriter>(out, i == 0 ? "can0" : "can1", long_dlc));
        // The plain pointer stays valid when writers_ grows, because the vector holds the writers
        // through unique_ptr. A second call adds more writers beside the first.
        CandumpWriter* writer = writers_.back().get();
        buses_[i]->add_frame_observer([writer](const CanBusFrame& f) { writer->write(f); });
    }
}

}  // namespace nimbo
