// The task monitor's latency and refused activations on the pin toggle image, whose 100 ms and
// 1000 ms tasks the tick activates: each activation starts its task within a tick, and an alarm
// that fires while its task is still ready is a refused activation.
#include <gtest/gtest.h>

#include "sim/board/board.h"
#include "sim/trace/task_monitor.h"
#include "tests/support/firmware_image.h"

namespace nimbo {
namespace {

constexpr std::uint8_t kTaskReady = 2;

class TaskFiguresTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(test_support::image_built(PIN_TOGGLE_IMAGE)); }
};

TEST_F(TaskFiguresTest, EveryActivationStarts_WithItsLatency_AndNoneIsRefused) {
    Board board(PIN_TOGGLE_IMAGE);
    TaskMonitor tasks(board.cpu());
    board.run_for(1050 * kMillisecond);
    ASSERT_TRUE(tasks.refused_seen());
    ASSERT_EQ(tasks.task_names().size(), 2u);
    for (const TaskFigures& f : tasks.figures()) {
        EXPECT_GT(f.activations, 0u);
        EXPECT_EQ(f.started, f.activations) << "each activation started a run";
        EXPECT_GT(f.latency_worst, 0u);
        EXPECT_LE(f.latency_total / f.started, f.latency_worst);
        EXPECT_LT(f.latency_worst, kMillisecond) << "well inside one tick";
        EXPECT_EQ(f.refused, 0u);
    }
}

TEST_F(TaskFiguresTest, AnAlarmWhileItsTaskIsStillReady_IsARefusedActivation) {
    Board board(PIN_TOGGLE_IMAGE);
    TaskMonitor tasks(board.cpu());
    board.run_for(150 * kMillisecond);
    // Task 0 (the 100 ms task) left ready without the scheduler's flag: nothing starts it until
    // the 1000 ms task's activation, and the alarms at 200 to 900 ms are each refused.
    const std::uint32_t state = board.image().address_of("Tasks") + TaskMonitor::kStateOffset;
    board.cpu().write8(state, kTaskReady);
    board.run_for(800 * kMillisecond);
    EXPECT_EQ(tasks.figures()[0].refused, 8u);
    EXPECT_EQ(tasks.figures()[1].refused, 0u);
}

}  // namespace
}  // namespace nimbo
