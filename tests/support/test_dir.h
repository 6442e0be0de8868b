// A scratch folder for the running test, under the system's temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace nimbo::test_support {

// `prefix`_<process id>_<test name>, emptied and created: the process id keeps two suites that
// run at once (two builds, two checkouts) out of each other's files.
inline std::filesystem::path test_dir(const std::string& prefix) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        (prefix + "_" + std::to_string(::getpid()) + "_" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace nimbo::test_support
