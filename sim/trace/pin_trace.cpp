/*
 * Turns pin events from GPIO ports into two records: PinVcd forwards them to a waveform writer,
 * and PinEdgeLog keeps edges and per-pin counts in memory. Both subscribe in the constructor and
 * unsubscribe in the destructor, so the ports must outlive them.
 */
#include "sim/trace/pin_trace.h"

#include <sstream>

namespace nimbo {

PinVcd::PinVcd(std::ostream& out, const std::vector<GpioPort*>& ports) : ports_(ports) {
    std::vector<std::string> wires;
    std::vector<bool> initial;
    for (const GpioPort* port : ports_) {
        // Eight wires per port, even for pins that never move, keep the index 8 * i + pin valid:
        // pin 2 of the second port is wire 10.
        for (unsigned pin = 0; pin < 8; ++pin) {
            wires.push_back(std::string("P") + port->name() + std::to_string(pin));
            initial.push_back(port->level(pin));
        }
    }
    // The writer must exist before the observers below, which dereference it.
    vcd_ = std::make_unique<VcdWriter>(out, wires, initial);
    for (std::size_t i = 0; i < ports_.size(); ++i) {
        ids_.push_back(ports_[i]->add_observer(
            [this, i](const PinEvent& e) { vcd_->change(8 * i + e.pin, e.level, e.time); }));
    }
}

PinVcd::~PinVcd() {
    for (std::size_t i = 0; i < ports_.size(); ++i) {
        ports_[i]->remove_observer(ids_[i]);
    }
}

PinEdgeLog::PinEdgeLog(const std::vector<GpioPort*>& ports, Keep keep)
    : ports_(ports), keep_(keep) {
    for (std::size_t i = 0; i < ports_.size(); ++i) {
        levels_.push_back(ports_[i]->levels());
        ids_.push_back(ports_[i]->add_observer([this, i](const PinEvent& e) {
            // For levels 0x05 and pin 2 falling, the bit is 0x04 and the stored byte becomes 0x01.
            const auto bit = static_cast<std::uint8_t>(1u << e.pin);
            const bool was = (levels_[i] & bit) != 0;
            // An event that repeats the known level is not an edge and must not be counted.
            if (was == e.level) {
                return;
            }
            levels_[i] =
                static_cast<std::uint8_t>(e.level ? (levels_[i] | bit) : (levels_[i] & ~bit));
            const PinEdge edge{e.port, e.pin, e.level, e.time};
            if (keep_ == Keep::kEveryEdge) {
                edges_.push_back(edge);
            }
            // Indexing creates a zero count at a pin's first edge, so the map holds just the pins
            // that moved.
            Count& c = counts_[{e.port, e.pin}];
            if (c.edges++ == 0) {
                c.first = edge;
            }
            c.last = edge;
        }));
    }
}

PinEdgeLog::~PinEdgeLog() {
    for (std::size_t i = 0; i < ports_.size(); ++i) {
        ports_[i]->remove_observer(ids_[i]);
    }
}

std::vector<PinEdge> PinEdgeLog::of(char port, unsigned pin) const {
    std::vector<PinEdge> out;
    for (const auto& e : edges_) {
        if (e.port == port && e.pin == pin) {
            out.push_back(e);
        }
    }
    return out;
}

std::size_t PinEdgeLog::count(char port, unsigned pin) const {
    // A lookup with find() adds no entry for a pin that never moved.
    const auto it = counts_.find({port, pin});
    return it == counts_.end() ? 0 : it->second.edges;
}

std::string PinEdgeLog::summary() const {
    std::ostringstream out;
    if (counts_.empty()) {
        out << "  no pin changed its level\n";
    }
    for (const auto& [key, c] : counts_) {
        out << "  P" << key.first << key.second << ": " << c.edges
            << (c.edges == 1 ? " edge" : " edges") << ", first "
            << (c.first.level ? "rising" : "falling") << " at " << format_time(c.first.time)
            << ", last " << (c.last.level ? "rising" : "falling") << " at "
            << format_time(c.last.time) << '\n';
    }
    return out.str();
}

}  // namespace nimbo
