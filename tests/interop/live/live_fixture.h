// A live nimbo-sim beside the test: started with the CAN bridge image, its announced addresses
// and terminals read from its standard error, stopped with a signal; python-can peers and raw
// sockets to talk to it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/firmware_image.h"
#include "tests/support/tool_installed.h"
#include "tests/support/process.h"

namespace nimbo::live_test {

namespace fs = std::filesystem;
using test_support::Process;

inline constexpr const char* kPython = "/usr/bin/python3";

class LiveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test_support::image_built(BRIDGE_IMAGE));
        ASSERT_TRUE(test_support::tool_installed(
            std::system((std::string(kPython) + " -c 'import can, serial' 2>/dev/null").c_str()) ==
                0,
            std::string("python-can or pyserial for ") + kPython, "python3-can python3-serial"));
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // One folder per test process: two suites run at once (two builds, two checkouts) never
        // clear each other's files.
        dir_ = fs::path(::testing::TempDir()) / ("nimbo-live-" + std::to_string(::getpid())) /
               (std::string(info->test_suite_name()) + "." + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }

    // nimbo-sim with `args` and the bridge image.
    Process& start(std::vector<std::string> args) {
        args.push_back(BRIDGE_IMAGE);
        fs::create_directories(dir_ / "sim");
        sim_ = std::make_unique<Process>(NIMBO_SIM, args, dir_ / "sim");
        return *sim_;
    }
    // The address or terminal that nimbo-sim announced on its line with `what`.
    std::string announced(const std::string& what) {
        const std::string line = sim_->wait_for_line(what);
        const std::string at = test_support::word_after(line, " at ");
        return at.empty() ? test_support::word_after(line, " on ") : at;
    }
    static std::string port_of(const std::string& address) {
        return address.substr(address.rfind(':') + 1);
    }
    // Ends the run with `signal`; nimbo-sim must exit with 0 and say when it stopped.
    std::string stop(int signal) {
        sim_->signal(signal);
        EXPECT_EQ(sim_->wait(), 0) << sim_->err();
        return sim_->err();
    }
    // A python script beside the test, in the background.
    std::unique_ptr<Process> python(const std::string& script, const std::vector<std::string>& args,
                                    const std::string& name) {
        std::vector<std::string> all = {script};
        all.insert(all.end(), args.begin(), args.end());
        fs::create_directories(dir_ / name);
        return std::make_unique<Process>(kPython, all, dir_ / name);
    }

    fs::path dir_;
    std::unique_ptr<Process> sim_;
};

// The simulated time in nimbo-sim's "stopped by SIGINT at 1.234000000 s simulated", as a --time
// value.
inline std::string stop_time(const std::string& err) {
    const std::string line = err.substr(err.find("stopped by "));
    return test_support::word_after(line, " at ") + "s";
}

}  // namespace nimbo::live_test
