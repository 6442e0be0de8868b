// Our candump logs read back by other people's readers: python-can's CanutilsLogReader (Debian's
// python3-can, run by /usr/bin/python3: a python3 earlier on PATH may lack it) and can-utils'
// log2asc. Each test is skipped when its tool is missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/formats/candump.h"
#include "tests/support/can_frames.h"
#include "tests/support/tool_installed.h"

namespace nimbo {
namespace {

using test_support::can_frame;

struct Entry {
    SimTime time;
    CanFrame frame;
};

// Every kind of frame the bus carries, at simulated times that need all 6 decimals.
const std::vector<Entry>& entries() {
    static const std::vector<Entry> e = {
        {kSecond + 125 * kMicrosecond,
         can_frame(0x0A0, false, false, 6, {0x4E, 0x61, 0x74, 0x69, 0x76, 0x65})},
        {2 * kSecond, can_frame(0x1F334455, true, false, 1, {0x11})},
        {2 * kSecond + 500 * kMillisecond, can_frame(0x123, false, true, 0)},
        {2 * kSecond + 500 * kMillisecond + 1 * kMicrosecond, can_frame(0x00000005, true, true, 3)},
        {3 * kSecond, can_frame(0x7FF, false, false, 0)},
        // Length code 12: written as a plain 8-byte frame so these readers take it.
        {4 * kSecond, can_frame(0x0C0, false, false, 12, {1, 2, 3, 4, 5, 6, 7, 8})},
        {3600 * kSecond + 999'999 * kMicrosecond,
         can_frame(0x000, false, false, 8, {0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0})},
    };
    return e;
}

class CandumpInterop : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = std::filesystem::temp_directory_path() /
                ("nimbo_candump_interop_" + std::to_string(::getpid()) + ".log");
        std::ofstream out(path_);
        CandumpWriter writer(out);
        for (const Entry& e : entries()) {
            writer.write(e.frame, e.time);
        }
    }
    void TearDown() override { std::filesystem::remove(path_); }

    static bool runs(const std::string& command) {
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    }
    // Standard output of `command`; fails the test on a non-zero exit.
    static std::string output_of(const std::string& command) {
        std::string out;
        FILE* p = ::popen(command.c_str(), "r");
        if (p == nullptr) {
            ADD_FAILURE() << "cannot run " << command;
            return out;
        }
        std::array<char, 512> buf;
        while (std::fgets(buf.data(), buf.size(), p) != nullptr) {
            out += buf.data();
        }
        EXPECT_EQ(::pclose(p), 0) << command;
        return out;
    }

    std::filesystem::path path_;
};

TEST_F(CandumpInterop, PythonCanReader_ReadsEveryFrameBack) {
    ASSERT_TRUE(test_support::tool_installed(runs("/usr/bin/python3 -c 'import can'"),
                                             "python-can for /usr/bin/python3", "python3-can"));
    const std::string script =
        "import sys, can\n"
        "for m in can.CanutilsLogReader(sys.argv[1]):\n"
        "    print('%.6f %s %X %d %d %d %s' % (m.timestamp, m.channel, m.arbitration_id,\n"
        "          m.is_extended_id, m.is_remote_frame, m.dlc, bytes(m.data).hex().upper()))\n";
    const std::string got = output_of("/usr/bin/python3 -c \"" + script + "\" " + path_.string());
    const std::string want =
        "1.000125 can0 A0 0 0 6 4E6174697665\n"
        "2.000000 can0 1F334455 1 0 1 11\n"
        "2.500000 can0 123 0 1 0 \n"
        "2.500001 can0 5 1 1 3 \n"
        "3.000000 can0 7FF 0 0 0 \n"
        "4.000000 can0 C0 0 0 8 0102030405060708\n"
        "3600.999999 can0 0 0 0 8 FF00FF00FF00FF00\n";
    EXPECT_EQ(got, want);
}

TEST_F(CandumpInterop, CanUtilsLog2Asc_ConvertsEveryFrame) {
    ASSERT_TRUE(test_support::tool_installed(runs("command -v log2asc"), "log2asc", "can-utils"));
    const std::string asc = output_of("log2asc -I " + path_.string() + " can0");
    // Frame lines: time (from the first frame), channel, identifier ('x' marks extended), Rx,
    // d(ata) or r(emote), length, bytes.
    std::vector<std::string> frames;
    std::istringstream in(asc);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(" Rx ") != std::string::npos) {
            std::istringstream words(line);
            std::string w;
            std::string joined;
            while (words >> w) {
                joined += (joined.empty() ? "" : " ") + w;
            }
            frames.push_back(joined);
        }
    }
    const std::vector<std::string> want = {
        "0.000000 1 A0 Rx d 6 4E 61 74 69 76 65",
        "0.999875 1 1F334455x Rx d 1 11",
        "1.499875 1 123 Rx r 0",
        "1.499876 1 5x Rx r 3",
        "1.999875 1 7FF Rx d 0",
        "2.999875 1 C0 Rx d 8 01 02 03 04 05 06 07 08",
        "3599.999874 1 0 Rx d 8 FF 00 FF 00 FF 00 FF 00",
    };
    EXPECT_EQ(frames, want);
}

}  // namespace
}  // namespace nimbo
