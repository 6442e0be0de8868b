// The set-up that CAN tests share: one event queue, one bus on it, and the nodes a test puts on
// the bus. Nodes are attached in the order they are added (the order that breaks arbitration
// ties), live as long as the bus and are destroyed before it; `links` holds each one's link to
// the bus, and `frames` every frame completed on the bus.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "sim/bus/can_bus.h"
#include "sim/bus/can_node.h"
#include "sim/core/event_queue.h"
#include "sim/core/time.h"

namespace nimbo::test_support {

class CanTestBus {
  public:
    CanTestBus() {
        bus.add_frame_observer([this](const CanBusFrame& f) { frames.push_back(f); });
    }
    CanTestBus(const CanTestBus&) = delete;
    CanTestBus& operator=(const CanTestBus&) = delete;

    // A new Node(queue, args...), attached to the bus.
    template <typename Node, typename... Args>
    Node& add(Args&&... args) {
        auto node = std::make_unique<Node>(queue, std::forward<Args>(args)...);
        Node& ref = *node;
        links.push_back(&bus.attach(ref));
        nodes_.push_back(std::move(node));
        return ref;
    }

    void run_until(SimTime t) { queue.run_until(t); }
    void run_for(SimTime duration) { queue.run_until(queue.now() + duration); }

    EventQueue queue;
    CanBus bus{queue};
    std::vector<CanBusLink*> links;  // in the order the nodes were added
    std::vector<CanBusFrame> frames;

  private:
    std::vector<std::unique_ptr<CanController>> nodes_;
};

}  // namespace nimbo::test_support
