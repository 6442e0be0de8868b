// The JSON strings of the board's JSON outputs (the --trace timeline, --stats-json): whatever bytes
// a task name, pin name or UART line holds, the string is valid JSON that reads back to them.
#include "sim/formats/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbo {
namespace {

TEST(JsonString, EscapesQuotesBackslashesAndEveryByteOutsidePrintableAscii) {
    struct Case {
        std::string text;
        std::string json;
    };
    const std::vector<Case> cases = {
        {"", R"("")"},
        {"TASK_100ms", R"("TASK_100ms")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(C:\dir\)", R"("C:\\dir\\")"},
        {R"(\")", R"("\\\"")"},
        {"RX\r\n", R"("RX\u000d\u000a")"},
        {std::string("a\0b", 3), R"("a\u0000b")"},
        {"\x1f \x7f", R"("\u001f \u007f")"},
        {"\xff\x80", R"("\u00ff\u0080")"},
        {"~ /", R"("~ /")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json_string(c.text), c.json) << c.json;
    }
}

}  // namespace
}  // namespace nimbo
