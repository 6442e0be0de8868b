// The bus log of the CAN bridge read back by python-can's CanutilsLogReader (Debian's
// python3-can, run by /usr/bin/python3): frame for frame, with its time, interface, identifier,
// kind, length and data. Skipped when the image or python3-can is missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/board/can_half.h"
#include "sim/formats/candump.h"
#include "tests/support/firmware_image.h"
#include "tests/support/tool_installed.h"

namespace nimbo {
namespace {

namespace fs = std::filesystem;

// Builds two accounts of one simulated run and compares them line by line. While the board runs,
// CanHalf writes its log to a temporary file and an observer on each bus turns the frames it is
// given into the text the python script should print. The log and the observers are attached
// before frames are injected and before the board runs, so both accounts start at the same point.
// Board and stream are gone before python starts, which leaves a flushed and closed file to read.
// The test parameter picks the bus layout and the injected frames.
constexpr const char* kPython = "/usr/bin/python3";

// A failed popen gives an empty string, which the test then sees as zero lines against at least
// six expected.
std::string run_and_read(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    std::array<char, 4096> buf{};
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) {
        out.append(buf.data(), n);
    }
    ::pclose(p);
    return out;
}

// What python-can should make of the line the log has for `f` on `channel`: a remote frame keeps
// its length code (8 at most in the log), a data frame its bytes.
std::string expected_line(const CanBusFrame& f, const std::string& channel) {
    char head[96];
    // Finer time is cut off, not rounded. 2'000'045 us prints as 2.000045: the %06 keeps the zeros
    // after the point.
    const SimTime us = f.end / kMicrosecond;
    std::snprintf(head, sizeof head, "%llu.%06llu %s %X %d %d ",
                  static_cast<unsigned long long>(us / 1'000'000),
                  static_cast<unsigned long long>(us % 1'000'000), channel.c_str(),
                  static_cast<unsigned>(f.frame.id), f.frame.extended ? 1 : 0,
                  f.frame.remote ? 1 : 0);
    std::string line = head;
    // The injected 7FF#R3 ends in "7FF 0 1 3 -": standard, remote, length 3, no data.
    if (f.frame.remote) {
        return line + std::to_string(f.frame.dlc > 8 ? 8 : f.frame.dlc) + " -";
    }
    line += std::to_string(f.frame.data_len()) + " ";
    if (f.frame.data_len() == 0) {
        return line + "-";
    }
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned i = 0; i < f.frame.data_len(); ++i) {
        line += kHex[f.frame.data[i] >> 4];
        line += kHex[f.frame.data[i] & 0xF];
    }
    return line;
}

// name ends up in the log's file name and in the test name, where gtest takes letters, digits and
// underscores.
struct Layout {
    const char* name;
    CanHalfConfig config;
    const char* inject;  // candump log replayed from 1.25 s
};

void PrintTo(const Layout& l, std::ostream* os) {
    *os << l.name;
}

class BridgeLogInterop : public ::testing::TestWithParam<Layout> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test_support::image_built(BRIDGE_IMAGE));
        ASSERT_TRUE(test_support::tool_installed(
            std::system((std::string(kPython) + " -c 'import can' 2>/dev/null").c_str()) == 0,
            std::string("python-can for ") + kPython, "python3-can"));
        path_ = fs::temp_directory_path() /
                ("nimbo_bridge_log_" + std::to_string(::getpid()) + "_" + GetParam().name + ".log");
    }
    void TearDown() override {
        if (!path_.empty()) {
            fs::remove(path_);
        }
    }
    fs::path path_;
};

TEST_P(BridgeLogInterop, PythonCanReadsTheBusLogFrameForFrame) {
    const Layout& layout = GetParam();
    // Declared outside the block because the observers hold a reference to it for as long as the
    // board lives.
    std::vector<std::string> expected;
    {
        Board board{std::string(BRIDGE_IMAGE)};
        CanHalf& can = board.add_part<CanHalf>(layout.config);
        std::ofstream out(path_);
        can.log_frames(out);
        for (CanBus* bus : can.buses()) {
            const std::string channel = bus == &can.can0_bus() ? "can0" : "can1";
            bus->add_frame_observer([&expected, channel](const CanBusFrame& f) {
                expected.push_back(expected_line(f, channel));
            });
        }
        std::istringstream frames(layout.inject);
        can.inject(read_candump(frames, "inject"), 1250 * kMillisecond, "inject");
        board.run_until(3500 * kMillisecond);
    }
    // More than either layout injects (5 and 2), so frames sent by the bridge itself must be among
    // them.
    ASSERT_GE(expected.size(), 6u);

    const std::string got =
        run_and_read(std::string(kPython) + " " + READ_LOG_SCRIPT + " " + path_.string());
    std::istringstream lines(got);
    std::vector<std::string> read;
    for (std::string line; std::getline(lines, line);) {
        read.push_back(line);
    }
    ASSERT_EQ(read.size(), expected.size()) << got;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(read[i], expected[i]) << "frame " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Buses, BridgeLogInterop,
    ::testing::Values(
        Layout{"Shared",
               {},
               "(0.00) can0 1ABCDE01#0102\n(0.10) can0 7FF#R3\n(0.20) can1 00000005#R\n"
               "(0.30) can0 123#\n(0.40) can0 321#0123456789ABCDEF_C\n"},
        Layout{
            "Split", {.buses = CanBusLayout::kSplit}, "(0.00) can1 0B0#FF\n(0.30) can0 0D0#EE\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nimbo
