// What the tests that run or read the ARM images share: one rule for an image that is not built,
// and firmware symbols found by the names they have in the source.
#pragma once

#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "sim/cpu/elf_image.h"

namespace nimbo::test_support {

// A missing image is a failure, never a skip: tools/build builds every image the tests use (the
// arm, arm-lto and arm-debug presets).
// In a SetUp or a test: ASSERT_TRUE(image_built(BRIDGE_IMAGE)).
inline ::testing::AssertionResult image_built(const std::filesystem::path& path) {
    if (std::filesystem::exists(path)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << path.string() << " does not exist: build the firmware first (tools/build)";
}

// The name of `symbol` as the source writes it: "MCP2515_ReadReg" for the file-private function
// `_ZL15MCP2515_ReadRegh`, "ticks" for `_ZL5ticks`; a C name stays as it is.
inline std::string source_name(const std::string& symbol) {
    int status = 0;
    const std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), &std::free);
    if (status != 0 || !demangled) {
        return symbol;
    }
    const std::string name(demangled.get());
    return name.substr(0, name.find('('));
}

// The one symbol of `image` whose source name is `name`, file-private or not, so that a test does
// not depend on how the compiler mangles it. std::runtime_error when there is none or more than
// one (two file-private functions of that name in different modules).
inline const ElfImage::Symbol& source_symbol(const ElfImage& image, std::string_view name) {
    const ElfImage::Symbol* found = nullptr;
    for (const ElfImage::Symbol& s : image.symbols()) {
        if (source_name(s.name) != name) {
            continue;
        }
        if (found != nullptr && found->value != s.value) {
            throw std::runtime_error("the image has more than one " + std::string(name));
        }
        found = &s;
    }
    if (found == nullptr) {
        throw std::runtime_error("the image has no symbol " + std::string(name));
    }
    return *found;
}

}  // namespace nimbo::test_support
