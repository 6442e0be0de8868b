// The pin toggle program on the host: its main, and the pin writes of its two tasks tick by tick,
// with the program's own tables and the real kernel. One pass of the background loop follows each
// tick, as on the chip, where the loop makes many passes in a millisecond.
#include <cstdint>
#include <vector>

#include "NimboOS_App.h"
#include "ROM_Api.h"
#include "tests/fakes/kernel_probe.h"
#include "tests/fakes/rom_fake.h"

int pin_toggle_main();  // the program's main, renamed for the test

namespace {

using nimbo::fake::rom;
using nimbo::fake::RomCall;
namespace probe = nimbo::kernel_probe;

constexpr std::uint8_t PF1 = 0x02;
constexpr std::uint8_t PF2 = 0x04;

struct PinWrite {
    unsigned tick;
    std::uint8_t mask;
    std::uint8_t value;
    bool operator==(const PinWrite&) const = default;
};
std::ostream& operator<<(std::ostream& os, const PinWrite& w) {
    return os << "{t=" << w.tick << " mask 0x" << std::hex << int{w.mask} << " value 0x"
              << int{w.value} << std::dec << "}";
}

class PinToggle : public nimbo::fake::RomFakeTest {
  protected:
    void SetUp() override {
        RomFakeTest::SetUp();
        probe::write(probe::power_on());
    }
};

TEST_F(PinToggle, Main_SetsClockAndPinsStartsTheTickAndEntersTheLoop) {
    // When the tick has been started, a stand-in made ready in task 1's place shows that main went
    // on into the background loop: its first pass runs it, and it ends the loop so main returns.
    void (*const task1)() = Tasks[Task_1000ms_ID].TaskPtr;
    static bool loop_ran = false;
    rom().on_call = [](const RomCall& c) {
        if (c.name == "ROM_SysTickEnable") {
            Tasks[Task_1000ms_ID].TaskPtr = [] {
                loop_ran = true;
                probe::stop_loop();
                TerminateTask();
            };
            Tasks[Task_1000ms_ID].Task_State = TASK_READY;
        }
    };
    pin_toggle_main();
    Tasks[Task_1000ms_ID].TaskPtr = task1;
    EXPECT_TRUE(loop_ran);
    EXPECT_EQ(rom().calls(), (std::vector<RomCall>{
                                 {"ROM_SysCtlClockSet", {0xC1000540u}},
                                 {"ROM_SysCtlPeripheralEnable", {0xF0000805u}},
                                 {"ROM_GPIOPinTypeGPIOOutput", {0x40025000u, 0x06u}},
                                 {"ROM_SysCtlClockGet", {}},
                                 {"ROM_SysTickPeriodSet", {80000u}},
                                 {"ROM_SysTickIntEnable", {}},
                                 {"ROM_SysTickEnable", {}},
                             }));
}

// The program's first 4 seconds. The tasks keep their levels in function-local statics, so this is
// the one test that runs them: from power-on each first write is high.
TEST_F(PinToggle, Tasks_FromPowerOn_ToggleSquareWavesOnTheirOwnPins) {
    unsigned now = 0;
    std::vector<PinWrite> writes;
    rom().on_call = [&](const RomCall& c) {
        if (c.name == "ROM_GPIOPinWrite") {
            ASSERT_EQ(c.args.at(0), GPIO_PORTF_BASE);
            writes.push_back({now, static_cast<std::uint8_t>(c.args.at(1)),
                              static_cast<std::uint8_t>(c.args.at(2))});
        }
    };
    for (now = 1; now <= 4000; ++now) {
        OS_Timer_Interrupts();
        probe::run_pass();
        // Each task has ended by the next tick, so no activation is ever refused.
        ASSERT_EQ(Tasks[Task_100ms_ID].Task_State, TASK_SUSPENDED) << now;
        ASSERT_EQ(Tasks[Task_1000ms_ID].Task_State, TASK_SUSPENDED) << now;
    }

    // The first second in full, and the seconds' edges after it: at t = 1000k PF2 changes first.
    const std::vector<PinWrite> first_second = {
        {100, PF2, 0xFF}, {200, PF2, 0x00},  {300, PF2, 0xFF},  {400, PF2, 0x00},
        {500, PF2, 0xFF}, {600, PF2, 0x00},  {700, PF2, 0xFF},  {800, PF2, 0x00},
        {900, PF2, 0xFF}, {1000, PF2, 0x00}, {1000, PF1, 0xFF},
    };
    ASSERT_GE(writes.size(), first_second.size());
    EXPECT_EQ(std::vector<PinWrite>(writes.begin(), writes.begin() + first_second.size()),
              first_second);
    std::vector<PinWrite> second_edges;
    for (const auto& w : writes) {
        if (w.tick % 1000 == 0 && w.tick > 1000) {
            second_edges.push_back(w);
        }
    }
    EXPECT_EQ(second_edges, (std::vector<PinWrite>{{2000, PF2, 0x00},
                                                   {2000, PF1, 0x00},
                                                   {3000, PF2, 0x00},
                                                   {3000, PF1, 0xFF},
                                                   {4000, PF2, 0x00},
                                                   {4000, PF1, 0x00}}));

    // Over the whole run: PF2 on every 100th tick and PF1 on every 1000th, alternating from high.
    std::uint8_t level[256] = {};
    unsigned count[256] = {};
    for (const auto& w : writes) {
        ASSERT_TRUE(w.mask == PF1 || w.mask == PF2) << w;
        ASSERT_EQ(w.tick % (w.mask == PF2 ? 100 : 1000), 0u) << w;
        level[w.mask] = static_cast<std::uint8_t>(~level[w.mask]);
        ASSERT_EQ(w.value, level[w.mask]) << w;
        ++count[w.mask];
    }
    EXPECT_EQ(count[PF2], 40u);
    EXPECT_EQ(count[PF1], 4u);
}

}  // namespace
