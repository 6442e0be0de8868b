// The tick at every instruction, as the tests can afford it: every position of the pin toggle
// program's period on both engines, a fixed subset of the bridge's, and the planted race found.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/firmware_image.h"
#include "tests/system/interleave/tick_sweep.h"

namespace nimbo::sweep {
namespace {

// The subsets: every n-th position, the same ones on every run.
constexpr std::size_t kBridgeEvery = 64;
constexpr std::size_t kPlantedEvery = 4;
constexpr unsigned kJobs = 2;

std::vector<Position> every(const std::vector<Position>& all, std::size_t n) {
    std::vector<Position> out;
    for (std::size_t i = 0; i < all.size(); i += n) {
        out.push_back(all[i]);
    }
    return out;
}

// Every failing run, one per line.
std::string failures(TickSweep& sweep, const std::vector<Position>& positions, Variant v) {
    std::string out;
    for (const std::string& r : sweep.check_all(positions, v, kJobs)) {
        if (!r.empty()) {
            out += r + "\n";
        }
    }
    return out;
}

struct Case {
    const char* name;
    Program program;
    const char* image;
    std::size_t every;
    EngineKind engine;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class TickSweepTest : public ::testing::TestWithParam<Case> {};

TEST_P(TickSweepTest, TickAtEachPosition_NothingLostOrDoubled) {
    const Case& c = GetParam();
    ASSERT_TRUE(test_support::image_built(c.image));
    if (::testing::Test::IsSkipped()) {
        return;
    }
    TickSweep sweep(c.program, c.image, c.engine);
    const std::vector<Position> tried = every(sweep.positions(), c.every);
    RecordProperty("positions", std::to_string(tried.size()) + " of " +
                                    std::to_string(sweep.positions().size()));
    EXPECT_EQ(failures(sweep, tried, Variant::kPlain), "");
    EXPECT_EQ(failures(sweep, tried, Variant::kActivating), "");
}

INSTANTIATE_TEST_SUITE_P(Images, TickSweepTest,
                         ::testing::Values(Case{"PinToggle", Program::kPinToggle, PIN_TOGGLE_IMAGE,
                                                1, EngineKind::kUnicorn},
                                           Case{"PinToggleInterpreter", Program::kPinToggle,
                                                PIN_TOGGLE_IMAGE, 1, EngineKind::kInterpreter},
                                           Case{"Bridge", Program::kBridge, BRIDGE_IMAGE,
                                                kBridgeEvery, EngineKind::kUnicorn},
                                           Case{"BridgeInterpreter", Program::kBridge, BRIDGE_IMAGE,
                                                kBridgeEvery, EngineKind::kInterpreter}),
                         [](const auto& info) { return std::string(info.param.name); });

// The pin toggle program on a kernel whose loop clears its flag after Schedule: a tick that
// activates a task while Schedule runs is wiped out, and the task never runs again.
TEST(TickSweepPlanted, FlagClearedAfterSchedule_ActivationLostIsFound) {
    ASSERT_TRUE(test_support::image_built(PIN_TOGGLE_IMAGE));
    if (::testing::Test::IsSkipped()) {
        return;
    }
    ASSERT_TRUE(std::filesystem::exists(PLANTED_IMAGE))
        << PLANTED_IMAGE << " was not built: see the warning of tests/firmware/racy_flag";
    TickSweep sweep(Program::kPinToggle, PLANTED_IMAGE);
    const std::vector<Position> tried = every(sweep.positions(), kPlantedEvery);
    EXPECT_EQ(failures(sweep, tried, Variant::kPlain), "") << "a plain tick activates nothing";
    const std::string found = failures(sweep, tried, Variant::kActivating);
    EXPECT_NE(found.find("activation at"), std::string::npos) << found;
    EXPECT_NE(found.find("never ran"), std::string::npos) << found;
}

}  // namespace
}  // namespace nimbo::sweep
