// The rule for a program or Python module a test needs: missing is a failure, never a skip, as
// for a firmware image that is not built (firmware_image.h). tools/setup installs every one.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

namespace nimbo::test_support {

// In a SetUp or a test: ASSERT_TRUE(tool_installed(found, "sigrok-cli", "sigrok-cli")).
inline ::testing::AssertionResult tool_installed(bool found, std::string_view tool,
                                                 std::string_view package) {
    if (found) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << tool << " is not installed: install the Debian package "
                                         << package << " (tools/setup)";
}

}  // namespace nimbo::test_support
