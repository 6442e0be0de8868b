// Short soaks of the CAN bridge at full bus load.
#include <unistd.h>

#include <array>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MCP2515_Regs.h"
#include "sim/bus/can_bits.h"
#include "sim/formats/candump.h"
#include "tests/support/command.h"
#include "tests/support/firmware_image.h"
#include "tests/support/test_dir.h"
#include "tests/system/soak/soak.h"
#include "tests/system/soak/traffic.h"

namespace nimbo {

// Found by the test framework's lookup in the enumeration's namespace.
void PrintTo(CanBusLayout layout, std::ostream* os) {
    *os << (layout == CanBusLayout::kShared ? "shared" : "split");
}

namespace soak {
namespace {

// A few seconds at full load: the race of the first version shows within two.
constexpr SimTime kDuration = 5 * kSecond + 50 * kMillisecond;

class SoakTest : public ::testing::TestWithParam<CanBusLayout> {
  protected:
    void SetUp() override { ASSERT_TRUE(test_support::image_built(BRIDGE_IMAGE)); }

    // A few seconds at full load on the buses of the case.
    SoakConfig config() const {
        SoakConfig c;
        c.image = BRIDGE_IMAGE;
        c.duration = kDuration;
        c.buses = GetParam();
        return c;
    }
};

TEST_P(SoakTest, FullLoad_EveryReportIsTheFrameItsControllerHeld) {
    SoakRun run(config());
    run.run(nullptr);
    std::ostringstream out;
    run.print(out);
    EXPECT_TRUE(run.passed()) << out.str();
    for (double load : run.bus_load()) {
        EXPECT_GT(load, 0.995) << out.str();
    }
    // A report from each controller in every slot: the bus never leaves one without a frame.
    EXPECT_EQ(run.checker().reports(BridgeChecker::kCan0), run.checker().polls());
    EXPECT_EQ(run.checker().reports(BridgeChecker::kMcp2515), run.checker().polls());
}

// The order of the bridge's first version: RX0IF cleared with BIT MODIFY right after the status
// read, before READ RX BUFFER. The test clears it on the chip itself (as the old firmware did
// a few instructions later), so the chip may store the next frame into RXB0 while it is read.
TEST_P(SoakTest, Rx0ifClearedBeforeTheRead_TheRaceIsFound) {
    SoakRun run(config());
    Mcp2515& chip = *run.can().mcp2515();
    EventQueue& queue = run.board().queue();
    chip.set_spi_observer([&](const Mcp2515::SpiCycle& c) {
        run.checker().spi_cycle(c);
        if (c.mosi.size() == 2 && c.mosi[0] == MCP2515_INSTR_READ_STATUS &&
            (c.miso[1] & MCP2515_STATUS_RX0IF) != 0) {
            queue.schedule_at(queue.now(), [&chip] {
                chip.chip_select(true);
                for (std::uint8_t b : {MCP2515_INSTR_BIT_MODIFY, MCP2515_CANINTF, MCP2515_INT_RX0,
                                       std::uint8_t{0}}) {
                    chip.transfer(b);
                }
                chip.chip_select(false);
            });
        }
    });
    run.run(nullptr);
    std::ostringstream out;
    run.print(out);
    EXPECT_GT(
        run.checker().failures(Failure::kMixed) + run.checker().failures(Failure::kOtherFrame), 0u)
        << out.str();
}

INSTANTIATE_TEST_SUITE_P(Buses, SoakTest,
                         ::testing::Values(CanBusLayout::kShared, CanBusLayout::kSplit),
                         [](const auto& info) {
                             return info.param == CanBusLayout::kShared ? "Shared" : "Split";
                         });

TEST(Traffic, SeededAtTheLoadAskedWithEveryKindOfFrame) {
    std::ostringstream a;
    write_traffic(a, 7, 0.3, 2 * kSecond, true);
    std::ostringstream same;
    write_traffic(same, 7, 0.3, 2 * kSecond, true);
    std::ostringstream other;
    write_traffic(other, 8, 0.3, 2 * kSecond, true);
    EXPECT_EQ(a.str(), same.str());
    EXPECT_NE(a.str(), other.str());

    // The project's candump reader takes it, and so the bridge's --inject does.
    std::istringstream in(a.str());
    const std::vector<CandumpRecord> records = read_candump(in, "traffic");
    std::array<double, 2> busy{};
    std::set<unsigned> dlcs;
    std::set<std::pair<bool, bool>> kinds;  // extended, remote
    std::uint64_t last = 0;
    for (const CandumpRecord& r : records) {
        EXPECT_GE(r.time_us, last);
        last = r.time_us;
        busy[r.interface == "can1"] += can_frame_bit_length(r.frame) / 500e3;
        dlcs.insert(r.frame.dlc);
        kinds.insert({r.frame.extended, r.frame.remote});
    }
    EXPECT_NEAR(busy[0] / 2, 0.3, 0.003);
    EXPECT_NEAR(busy[1] / 2, 0.3, 0.003);
    EXPECT_EQ(dlcs.size(), 16u);
    EXPECT_EQ(kinds.size(), 4u);
}

// bridge-soak as a user runs it, its output captured in a folder of the test's own.
class SoakCli : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = test_support::test_dir("nimbo_soak"); }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    test_support::Result run(const std::vector<std::string>& args) {
        return test_support::run_captured(BRIDGE_SOAK, args, dir_);
    }

    std::filesystem::path dir_;
};

// Bad arguments are refused with exit status 2 and a message that names them.
TEST_F(SoakCli, BadArguments_ExitTwoNamingTheProblem) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"--load", "0"}, "bad --load '0'"},
        {{"--load", "100.5"}, "bad --load '100.5'"},
        {{"--load", "full"}, "bad --load 'full'"},
        {{"--seed", "-1"}, "bad --seed '-1'"},
        {{"--seed", "7x"}, "bad --seed '7x'"},
        {{"--bus", "both"}, "bad option '--bus both'"},
        {{"--time", "10ms"}, "--time must be longer"},
        {{"--time", "soon"}, "bad duration 'soon'"},
        {{"--frobnicate", "1"}, "bad option '--frobnicate 1'"},
        {{"--time"}, "option '--time' needs a value"},
        {{"--image", "no/such.elf"}, "no/such.elf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const test_support::Result r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(SoakCli, Generate_WritesACandumpLogToStandardOutput) {
    const test_support::Result r = run({"--generate", "--time", "5ms", "--seed", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream in(r.out);
    const std::vector<CandumpRecord> records = read_candump(in, "stdout");
    EXPECT_GT(records.size(), 15u);
    EXPECT_EQ(records.front().time_us, 0u);
    EXPECT_LT(records.back().time_us, 5000u);
}

}  // namespace
}  // namespace soak
}  // namespace nimbo
