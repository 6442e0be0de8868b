// The hexadecimal text every parser and message of the board shares: what it accepts, and that
// what it writes is what printf's %0Nx and %0NX wrote before it.
#include "sim/core/hex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace nimbo {
namespace {

TEST(Hex, ParsesDigitsOfEitherCaseAndNothingElse) {
    struct Case {
        const char* text;
        std::size_t max_digits;
        std::optional<std::uint64_t> value;
    };
    const std::vector<Case> cases = {
        {"0", 16, 0},
        {"09afAF", 16, 0x09afaf},
        {"FFFFFFFFFFFFFFFF", 16, ~std::uint64_t{0}},
        {"10000000000000000", 16, std::nullopt},  // 17 digits overflow
        {"123", 2, std::nullopt},
        {"12", 2, 0x12},
        {"1", 99, 1},  // the cap of 16 digits holds whatever the caller asks
        {"00000000000000001", 99, std::nullopt},
        {"", 16, std::nullopt},
        {"-1", 16, std::nullopt},
        {"+1", 16, std::nullopt},
        {"0x10", 16, std::nullopt},
        {" 1", 16, std::nullopt},
        {"1 ", 16, std::nullopt},
        // The neighbours of each digit range in ASCII.
        {"/", 16, std::nullopt},
        {":", 16, std::nullopt},
        {"@", 16, std::nullopt},
        {"G", 16, std::nullopt},
        {"`", 16, std::nullopt},
        {"g", 16, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_hex(c.text, c.max_digits), c.value) << "'" << c.text << "'";
    }
    EXPECT_EQ(parse_hex32("FFFFFFFF"), 0xFFFFFFFFu);
    EXPECT_EQ(parse_hex32("100000000", 16), std::nullopt) << "a word has at most 8 digits";
    EXPECT_EQ(parse_hex32("7FF", 3), 0x7FFu);
    EXPECT_EQ(parse_hex32("7FF", 2), std::nullopt);

    EXPECT_EQ(parse_hex_bytes(""), std::vector<std::uint8_t>{});
    EXPECT_EQ(parse_hex_bytes("00fF7a"), (std::vector<std::uint8_t>{0x00, 0xFF, 0x7A}));
    EXPECT_EQ(parse_hex_bytes("abc"), std::nullopt);
    EXPECT_EQ(parse_hex_bytes("0g"), std::nullopt);
    EXPECT_EQ(parse_hex_bytes("g0"), std::nullopt);
}

TEST(Hex, WritesWhatPrintfWrites) {
    const std::uint64_t values[] = {0,
                                    1,
                                    0x9,
                                    0xA,
                                    0xF,
                                    0x10,
                                    0xAB,
                                    0x7FF,
                                    0xEA5F,
                                    0x1FFFFFFF,
                                    0xDEADBEEF,
                                    0x123456789ABCDEF0,
                                    ~std::uint64_t{0}};
    for (const std::uint64_t v : values) {
        for (unsigned digits = 0; digits <= 18; ++digits) {
            char lower[32];
            char upper[32];
            std::snprintf(lower, sizeof lower, "%0*llx", static_cast<int>(digits),
                          static_cast<unsigned long long>(v));
            std::snprintf(upper, sizeof upper, "%0*llX", static_cast<int>(digits),
                          static_cast<unsigned long long>(v));
            EXPECT_EQ(format_hex(v, digits), lower) << digits;
            EXPECT_EQ(format_hex(v, digits, HexCase::kUpper), upper) << digits;
        }
    }
    std::string out = "at ";
    append_hex(out, 0xC, 2, HexCase::kUpper);
    EXPECT_EQ(out, "at 0C") << "appends to what is there";

    EXPECT_EQ(hex32(0x2000ABCD), "0x2000abcd");
    EXPECT_EQ(hex32(0x2000ABCD, HexCase::kUpper), "0x2000ABCD");
    EXPECT_EQ(hex32(0), "0x00000000");
    EXPECT_EQ(hex_byte(0x1A5), "a5") << "the low byte only";
    EXPECT_EQ(to_hex_le(0x12345678, 4), "78563412");
    EXPECT_EQ(to_hex_le(0x12345678, 2), "7856");
    EXPECT_EQ(to_hex(std::string_view("A\n\xff", 3)), "410aff");
}

}  // namespace
}  // namespace nimbo
