/*
 * Drives simulated GPIO ports through their configuration and write calls, then checks both the
 * resulting register state and the PinEvents reported to observers. Two ports share one event
 * queue, whose clock stamps the events, and the fixture records both ports into one list. A write
 * only changes the data latch; a pin shows it once it is a driven output, so tests pair
 * make_output with write and depend on which comes first. Making a pin an output is itself
 * reported, which is why some tests clear the list after set-up.
 */
#include "sim/periph/gpio.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>
#include <vector>

#include "ROM_Api.h"

namespace nimbo {

// gtest finds this by argument-dependent lookup when a comparison of events fails, so it has to
// stay in the namespace of PinEvent, outside the unnamed one below.
void PrintTo(const PinEvent& e, std::ostream* os) {
    *os << "P" << e.port << e.pin << "=" << e.level << (e.driven ? "" : " undriven") << " @"
        << e.time;
}

namespace {

class GpioTest : public ::testing::Test {
  protected:
    EventQueue queue;
    GpioPort port_f{queue, 'F', 5, GPIO_PORTF_BASE, Peripheral::kGpioF};
    GpioPort port_a{queue, 'A', 0, GPIO_PORTA_BASE, Peripheral::kGpioA};
    std::vector<PinEvent> events;

    void SetUp() override {
        for (GpioPort* p : {&port_f, &port_a}) {
            p->add_observer([this](const PinEvent& e) { events.push_back(e); });
        }
    }
};

TEST_F(GpioTest, Reset_NoPinDriven_AllRead0) {
    EXPECT_EQ(port_f.driven(), 0);
    EXPECT_EQ(port_f.levels(), 0);
    port_f.write(0xFF, 0xFF);  // latched, but no pin is an output
    EXPECT_EQ(port_f.levels(), 0);
    EXPECT_TRUE(events.empty());
}

// The expected data is (before & ~mask) | (value & mask). For before 0x02, mask 0x06 and value
// 0x06 that gives 0x06, and only pin 2 has an edge because pin 1 was already high.
struct MaskedWriteCase {
    const char* what;
    std::uint8_t before;  // data of the eight outputs before
    std::uint8_t mask;
    std::uint8_t value;
    std::uint8_t after;
    std::vector<unsigned> edges;  // pins that change, in pin order
};

TEST_F(GpioTest, Write_ChangesOnlyMaskedPins_AndReportsEachEdge) {
    const MaskedWriteCase cases[] = {
        {"one pin high", 0x00, 0x04, 0xFF, 0x04, {2}},
        {"one pin low, others high", 0xFF, 0x04, 0x00, 0xFB, {2}},
        {"value bits outside the mask ignored", 0x00, 0x02, 0xFD, 0x00, {}},
        {"two pins, one already at level", 0x02, 0x06, 0x06, 0x06, {2}},
        {"empty mask", 0x55, 0x00, 0xAA, 0x55, {}},
        {"all pins", 0x0F, 0xFF, 0xF0, 0xF0, {0, 1, 2, 3, 4, 5, 6, 7}},
    };
    for (const auto& c : cases) {
        // A new port for each row starts with an empty latch and no observers, so rows can't
        // influence each other and the fixture's list stays out of it.
        GpioPort port{queue, 'B', 1, GPIO_PORTB_BASE, Peripheral::kGpioB};
        port.make_output(0xFF);
        port.write(0xFF, c.before);
        std::vector<unsigned> edges;
        // Added after the starting data is written; otherwise the edges of the set-up would be
        // counted with those of the masked write.
        port.add_observer([&](const PinEvent& e) {
            edges.push_back(e.pin);
            EXPECT_EQ(e.level, ((c.after >> e.pin) & 1) != 0) << c.what;
        });
        port.write(c.mask, c.value);
        EXPECT_EQ(port.levels(), c.after) << c.what;
        EXPECT_EQ(edges, c.edges) << c.what;
    }
}

TEST_F(GpioTest, Edges_CarryTheTimeTheyHappened) {
    port_f.make_output(0x06);
    events.clear();
    queue.run_until(100 * kMillisecond);
    port_f.write(0x04, 0xFF);
    queue.run_until(200 * kMillisecond);
    port_f.write(0x04, 0x00);
    // A separate write at the same time is reported after the earlier one, so pin 1 follows pin 2
    // here. Pin order holds only within a single call.
    port_f.write(0x02, 0xFF);
    const std::vector<PinEvent> expected = {
        {'F', 2, true, true, 100 * kMillisecond},
        {'F', 2, false, true, 200 * kMillisecond},
        {'F', 1, true, true, 200 * kMillisecond},
    };
    EXPECT_EQ(events, expected);
}

TEST_F(GpioTest, MakeOutput_DrivesTheLatchedValue) {
    port_f.write(0x04, 0x04);  // written while an input
    port_f.make_output(0x06);
    const std::vector<PinEvent> expected = {
        {'F', 1, false, true, 0},  // starts driving 0: a change of drive only
        {'F', 2, true, true, 0},
    };
    EXPECT_EQ(events, expected);
    EXPECT_EQ(port_f.levels(), 0x04);
}

TEST_F(GpioTest, MakeAlternate_PinLeavesTheGpio_AndIsNoLongerDriven) {
    port_a.make_output(0x03);
    port_a.write(0x03, 0x03);
    events.clear();
    // Both pins were high, yet their events carry level 0: a pin that is no longer driven reads 0
    // whatever its latch holds.
    port_a.make_alternate(0x03);
    const std::vector<PinEvent> expected = {
        {'A', 0, false, false, 0},
        {'A', 1, false, false, 0},
    };
    EXPECT_EQ(events, expected);
    EXPECT_EQ(port_a.afsel(), 0x03);
    EXPECT_EQ(port_a.den(), 0x03);
    EXPECT_EQ(port_a.dir(), 0x00);
    port_a.write(0x03, 0x00);  // the data latch changes, the pins do not
    EXPECT_EQ(events.size(), 2u);
}

TEST_F(GpioTest, Pf0_IsLocked_AndCannotBeMadeADrivenOutput) {
    port_f.make_output(0x01);
    port_f.write(0x01, 0x01);
    // The make_output call has no effect on this pin, neither drive nor digital enable, and it
    // raises no error. The later write therefore reaches only the latch.
    EXPECT_EQ(port_f.driven(), 0);
    EXPECT_EQ(port_f.den(), 0);
    EXPECT_TRUE(events.empty());
    port_a.make_output(0x01);  // pin 0 of another port is free
    port_a.write(0x01, 0x01);
    EXPECT_EQ(port_a.levels(), 0x01);
}

TEST_F(GpioTest, SetFunction_WritesOnlyThatPinsPctlField) {
    GpioPort port_b{queue, 'B', 1, GPIO_PORTB_BASE, Peripheral::kGpioB};
    port_b.set_function(4, 2);
    port_b.set_function(6, 2);
    port_b.set_function(7, 2);
    // Each pin has a four-bit field at bit 4 × pin: function 2 on pins 4, 6 and 7 lands at bits
    // 16, 24 and 28.
    EXPECT_EQ(port_b.pctl(), 0x22020000u);
    port_b.set_function(6, 0xF);
    EXPECT_EQ(port_b.pctl(), 0x2F020000u);
    EXPECT_EQ(port_b.function(4), 2u);
    EXPECT_EQ(port_b.function(5), 0u);
}

TEST_F(GpioTest, RemovedObserver_HearsNothing_OthersStillDo) {
    int heard = 0;
    const ObserverId id = port_f.add_observer([&](const PinEvent&) { ++heard; });
    port_f.make_output(0x02);
    port_f.remove_observer(id);
    port_f.write(0x02, 0x02);
    // The one event heard is the start of driving in make_output. The fixture's observer also gets
    // the edge of the later write, hence two there.
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(events.size(), 2u);
}

// A device input wired to a pin: it hears the state the pin already has, then each change of
// that pin only, before any observer; the pin takes one connection.
TEST_F(GpioTest, ConnectedInput_HearsItsPinBeforeTheObservers) {
    struct Input : PinInput {
        std::vector<std::pair<bool, bool>> heard;  // level, driven
        std::size_t events_seen = 0;
        // Points at the fixture's list, so that each call can note how many events the observer
        // had recorded by then.
        const std::vector<PinEvent>* events = nullptr;
        void pin_changed(bool level, bool driven) override {
            heard.emplace_back(level, driven);
            events_seen = events->size();
        }
    } input;
    // Must be set before connect, which calls pin_changed at once with the pin's present state and
    // would dereference null.
    input.events = &events;
    port_a.make_output(0x08);
    port_a.write(0x08, 0x08);
    port_a.connect(3, input);
    EXPECT_THROW(port_a.connect(3, input), std::logic_error);
    port_a.write(0x04, 0x04);  // another pin
    port_a.write(0x08, 0x00);
    EXPECT_EQ(input.heard, (std::vector<std::pair<bool, bool>>{{true, true}, {false, true}}));
    // The last call came from the falling edge, when the observer had not yet stored that edge, so
    // the count noted is one short of the final size.
    EXPECT_EQ(input.events_seen, events.size() - 1) << "heard before the observer of the edge";
    port_a.disconnect(3);
    port_a.write(0x08, 0x08);
    EXPECT_EQ(input.heard.size(), 2u);
}

}  // namespace
}  // namespace nimbo
