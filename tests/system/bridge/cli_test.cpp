// nimbo-sim's CAN options as a user runs them on the CAN bridge image: bad values and files give
// their message and exit status 2; good runs print the reports and write the bus log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/formats/candump.h"
#include "tests/support/command.h"
#include "tests/support/firmware_image.h"
#include "tests/support/test_dir.h"
#include "tests/system/bridge/bridge_fixture.h"

namespace nimbo::bridge_test {
namespace {

namespace fs = std::filesystem;

using test_support::quote;
using test_support::Result;
using test_support::slurp;

class CanCliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test_support::image_built(BRIDGE_IMAGE));
        dir_ = test_support::test_dir("nimbo_can_cli");
    }
    void TearDown() override {
        if (!dir_.empty()) {
            fs::remove_all(dir_);
        }
    }

    // The arguments are taken by value because the image path has to go in front of them.
    Result run(std::vector<std::string> args) {
        args.insert(args.begin(), BRIDGE_IMAGE);
        return test_support::run_captured(NIMBO_SIM, args, dir_);
    }

    // The stream is a temporary, closed at the end of its statement, so the text is in the file
    // before the simulator opens it.
    std::string write(const std::string& name, const std::string& text) {
        const fs::path p = dir_ / name;
        std::ofstream(p) << text;
        return p.string();
    }

    fs::path dir_;
};

TEST_F(CanCliTest, BadCanInput_GivesItsMessageAndExitStatus2) {
    // A valid log, so that in the cases using it only the other option can be at fault.
    const std::string good = write("good.log", "(1.000000) can0 123#11\n");
    const std::string malformed =
        write("malformed.log", "(1.000000) can0 123#11\n\n(1.100000) can0 12#22\n");
    const std::string foreign =
        write("foreign.log", "(1.000000) can0 123#11\n(1.100000) vcan0 123#22\n");
    // The two lines name different interfaces: the time order holds across the whole log, not per
    // interface.
    const std::string backwards =
        write("backwards.log", "(1.000000) can1 123#11\n(0.900000) can1 123#22\n");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"unknown bus layout",
         {"--bus", "both"},
         "bad --bus value 'both' (expected shared or split)"},
        {"bus layout without value", {"--bus"}, "option --bus needs a value"},
        {"unknown MCP2515 wiring", {"--mcp2515=maybe"}, "bad --mcp2515 value 'maybe'"},
        {"missing inject file",
         {"--inject", "/nonexistent/frames.log"},
         "/nonexistent/frames.log: cannot open the candump log"},
        {"malformed candump line", {"--inject", malformed}, malformed + ":3: bad identifier '12'"},
        {"unknown interface",
         {"--inject", foreign},
         foreign + ":2: unknown interface 'vcan0' (can0 is CAN0's bus, can1 the MCP2515's)"},
        {"timestamp going back", {"--inject", backwards}, backwards + ":2: timestamp earlier"},
        {"bad injection time", {"--inject", good, "--inject-at", "soon"}, "bad duration 'soon'"},
        {"injection without the external node",
         {"--inject", good, "--no-ack-node"},
         "--inject sends through the external node, which --no-ack-node removes"},
        {"unwritable CAN log",
         {"--can-log", "/nonexistent/dir/bus.log"},
         "cannot write the CAN log file '/nonexistent/dir/bus.log'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = run(c.args);
        EXPECT_EQ(r.status, 2) << r.err;
        // Searched for as a substring, since some messages listed above are only the beginning of
        // what is printed.
        EXPECT_NE(r.err.find("nimbo-sim: " + c.message), std::string::npos) << r.err;
        // Not even the banner appears, so the input is refused before the program prints anything.
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(CanCliTest, InjectAndCanLog_ReportTheFrameAndLogEveryFrameInSimulatedSeconds) {
    // Only the gap between the timestamps matters: the first frame goes out at 1.15 s and the
    // second 0.2 s later, at 1.35 s. The first names can1, yet on the shared bus it is logged as
    // can0 like the rest.
    const std::string frames = write("frames.log",
                                     "(1700000000.000000) can1 1ABCDE01#0102\n"
                                     "(1700000000.200000) can0 7FF#R2\n");
    const std::string log = (dir_ / "bus.log").string();
    const Result r =
        run({"--time", "1.6s", "--inject", frames, "--inject-at", "1.15s", "--can-log", log});
    ASSERT_EQ(r.status, 0) << r.err;
    // The bridge's own exchange at 1.0 s, reported before either injected frame is sent.
    const std::string both = report(0, 0xC0, kExternal) + report(1, 0xA0, kNative);
    // On the shared bus both controllers take the data frame; the remote frame reaches only the
    // MCP2515, which reports its length code with zero bytes.
    EXPECT_EQ(r.out, kBanner + both + report(0, 0x1ABCDE01, {1, 2}) +
                         report(1, 0x1ABCDE01, {1, 2}) + report(1, 0x7FF, {0, 0}));

    std::istringstream in(slurp(log));
    const auto records = read_candump(in, log);
    ASSERT_EQ(records.size(), 4u);
    const char* texts[] = {"0A0#4E6174697665", "0C0#45787465726E616C", "1ABCDE01#0102", "7FF#R2"};
    // Earliest time of each frame in microseconds: the bridge's own two at 1 s, then the injected
    // ones at 1.15 s and 1.15 + 0.2 = 1.35 s.
    const std::uint64_t after_us[] = {1'000'000, 1'000'000, 1'150'000, 1'350'000};
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        EXPECT_EQ(records[i].interface, "can0");
        EXPECT_EQ(format_candump_frame(records[i].frame, CandumpLongDlc::kPlain), texts[i]);
        // Logged at the end of the frame, less than a millisecond after it was due.
        EXPECT_GT(records[i].time_us, after_us[i]);
        EXPECT_LT(records[i].time_us, after_us[i] + 1000);
    }
}

// With separate buses neither controller hears the other, so there is nothing to report after the
// banner, while both frames still reach the log.
TEST_F(CanCliTest, SplitBuses_LogEachBusUnderItsInterfaceAndNothingIsReported) {
    const std::string log = (dir_ / "bus.log").string();
    const Result r = run({"--time", "2.5s", "--bus", "split", "--can-log", log});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kBanner);
    std::istringstream in(slurp(log));
    const auto records = read_candump(in, log);
    // A run of 2.5 s contains the whole seconds 1 and 2, with one frame per bus in each.
    ASSERT_EQ(records.size(), 4u);
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        const bool can0 = i % 2 == 0;
        EXPECT_EQ(records[i].interface, can0 ? "can0" : "can1");
        EXPECT_EQ(format_candump_frame(records[i].frame, CandumpLongDlc::kPlain),
                  can0 ? "0A0#4E6174697665" : "0C0#45787465726E616C");
        // Records come in pairs: 0 and 1 belong to second 1, 2 and 3 to second 2.
        const std::uint64_t second_us = (i / 2 + 1) * 1'000'000;
        EXPECT_GT(records[i].time_us, second_us);
        EXPECT_LT(records[i].time_us, second_us + 1000);
    }
}

// Every byte read from the chip is 0x00, so the driver's wait for it after reset never ends.
// Reaching the time limit that way is still a normal end, with status 0.
TEST_F(CanCliTest, Mcp2515SoStuckLow_RunsToTheEndWithNoOutputAndNoTick) {
    const std::string log = (dir_ / "bus.log").string();
    const Result r = run({"--time", "150ms", "--mcp2515", "so-low", "--can-log", log, "--stats"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(slurp(log), "");
    // The statistics go to standard error, which keeps standard output empty. A count of zero
    // shows that the program never got as far as starting its tick.
    EXPECT_NE(r.err.find("SysTick taken     0\n"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace nimbo::bridge_test
