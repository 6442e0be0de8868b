// Source-level debugging with gdb-multiarch in batch mode: the images carry their debug
// information, so GDB prints the kernel's tables and the tasks' variables by name, lists the
// source, breaks at file:line and steps by line, forwards and backwards. Lines are found by their
// text in the firmware's sources, so the tests follow the code when it moves.
#include <fstream>
#include <regex>

#include "tests/system/gdb/gdb_fixture.h"

namespace nimbo::gdb_test {
namespace {

const fs::path kFirmware = FIRMWARE_DIR;
const std::string kDebugPinToggle = DEBUG_PIN_TOGGLE_IMAGE;

// "FILE:LINE" of the one line of firmware source `file` that contains `text`.
std::string where(const fs::path& file, const std::string& text) {
    std::ifstream in(kFirmware / file);
    std::string line;
    int number = 0;
    int found = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.find(text) != std::string::npos) {
            EXPECT_EQ(found, 0) << text << " is on two lines of " << file;
            found = number;
        }
    }
    EXPECT_NE(found, 0) << text << " is not in " << file;
    return file.filename().string() + ":" + std::to_string(found);
}

bool has(const std::string& text, const std::string& pattern) {
    return std::regex_search(text, std::regex(pattern));
}

TEST_F(GdbTest, PinToggle_TablesAndVariablesByName_ListAndNextByLine) {
    const fs::path app = "NimboOS_Example/NimboOS/_src/NimboOS_App.cpp";
    Sim sim(dir_, kPinToggle, {"--time", "1s"});
    const std::string out =
        run_gdb(dir_, kPinToggle, sim.port(),
                {"break " + where(app, "toggle(val, TASK_100ms_PIN);"), "continue", "p Alarms[0]",
                 "p Alarms[1].increment", "p ticks", "info locals", "list", "next", "info locals",
                 "delete", "watch ticks", "continue", "delete", "continue"});
    EXPECT_EQ(sim.wait(), 0) << sim.err() << out;
    // The first run of the 100 ms task, in the tick that reloaded its alarm; the 1000 ms alarm
    // has counted down a tenth of its period.
    EXPECT_TRUE(has(out, "Breakpoint 1, TASK_100ms \\(\\) at .*NimboOS_App\\.cpp:[0-9]+\n")) << out;
    EXPECT_NE(out.find("$1 = {increment = 100, cycle = 100, TaskID = 0 '\\000'}"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("$2 = 900\n$3 = 100\nval = 0 '\\000'\n"), std::string::npos) << out;
    EXPECT_TRUE(has(out, "\n[0-9]+\t+void TASK_100ms\\(void\\) \\{\n")) << "list: " << out;
    // next runs the toggle as one line: the task's static has flipped.
    EXPECT_TRUE(has(out, "\n[0-9]+\t +\\(void\\)TerminateTask\\(\\);\nval = 255 '\\\\377'\n"))
        << out;
    EXPECT_TRUE(has(out, "watchpoint [0-9]+: ticks\n\nOld value = 100\nNew value = 101\n")) << out;
}

struct Image {
    const char* name;
    const std::string& elf;
    const char* main_file;
};

TEST_F(GdbTest, TickHandler_BacktraceGoesThroughTheExceptionIntoTheInterruptedCode) {
    const Image images[] = {{"toggle", kPinToggle, "NimboOS_Example/main.cpp"},
                            {"bridge", kBridge, "NimboCANBp_Example/main.cpp"}};
    for (const Image& image : images) {
        const fs::path dir = dir_ / image.name;
        fs::create_directories(dir);
        Sim sim(dir, image.elf, {"--time", "100ms"});
        const std::string out = run_gdb(dir, image.elf, sim.port(),
                                        {"break OS_Timer_Interrupts", "continue", "bt", "kill"});
        sim.wait();
        EXPECT_TRUE(has(out,
                        "\n#0 +OS_Timer_Interrupts \\(\\) at .*NimboOS\\.cpp:[0-9]+\n"
                        "#1 +<signal handler called>\n"))
            << image.name << ": " << out;
        EXPECT_TRUE(has(out, "\n#[0-9]+ +0x[0-9a-f]+ in main \\(\\) at .*" +
                                 std::string(image.main_file) + ":[0-9]+\n"))
            << image.name << ": the backtrace ends in main\n"
            << out;
        EXPECT_EQ(out.find("Backtrace stopped"), std::string::npos) << image.name << ": " << out;
        EXPECT_EQ(out.find("??"), std::string::npos) << image.name << ": " << out;
    }
}

TEST_F(GdbTest, Bridge_ArgumentsLocalsAndRecordsByName_NextAndReverseNextByLine) {
    const fs::path main = "NimboCANBp_Example/main.cpp";
    Sim sim(dir_, kBridge, {"--time", "2s"});
    // The first report, at 1.1 s, is of the MCP2515's frame 0x0C0 on CAN0: its identifier's digits
    // go out from the most significant; the seventh (counter 1) is the C.
    const std::string out =
        run_gdb(dir_, kBridge, sim.port(),
                {"break " + where(main, "send_digit(u32temp);"), "continue", "p/x u32MsgID",
                 "info locals", "continue 6", "info locals", "list", "next", "reverse-next",
                 "info locals", "p TXCAN_Msg", "p RXCAN_Msg_Data", "delete", "continue"});
    EXPECT_EQ(sim.wait(), 0) << sim.err() << out;
    EXPECT_NE(out.find("$1 = 0xc0\nu32temp = 0\ncounter = 7 '\\a'\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nu32temp = 12\ncounter = 1 '\\001'\n"), std::string::npos) << out;
    EXPECT_TRUE(has(out, "\n[0-9]+\t +send_digit\\(u32temp\\);\n[0-9]+\t +\\}\n"))
        << "list: " << out;
    // next leaves the line for the loop's head; reverse-next comes back to it, with the locals
    // as they were.
    EXPECT_TRUE(has(out,
                    "\n[0-9]+\t +for \\(sint8 counter = 7; counter >= 0; --counter\\) \\{\n"
                    "(\nBreakpoint 1, [^\n]*\n)?[0-9]+\t +send_digit\\(u32temp\\);\n"
                    "u32temp = 12\ncounter = 1 '\\\\001'\n"))
        << out;
    EXPECT_TRUE(has(out,
                    "\\$2 = \\{ui32MsgID = 160, ui32MsgIDMask = 0, ui32Flags = 0, "
                    "ui32MsgLen = 6, pui8MsgData = 0x[0-9a-f]+ <TXCAN_Msg_Data> \"Native\"\\}"))
        << out;
    EXPECT_NE(out.find("$3 = \"External\""), std::string::npos) << out;
}

// The unoptimised images of the arm-debug preset: every function keeps its own frame and every
// argument and local its value.
TEST_F(GdbTest, DebugBuild_EveryFrameAndArgumentIsThere) {
    ASSERT_TRUE(test_support::image_built(kDebugPinToggle));
    Sim sim(dir_, kDebugPinToggle, {"--time", "1s"});
    const std::string out = run_gdb(dir_, kDebugPinToggle, sim.port(),
                                    {"break toggle", "continue", "bt", "next", "next", "finish",
                                     "info locals", "delete", "continue"});
    EXPECT_EQ(sim.wait(), 0) << sim.err() << out;
    EXPECT_TRUE(has(out, "toggle \\(val=@0x[0-9a-f]+: 0 '\\\\000', pin=4 '\\\\004'\\)")) << out;
    for (const char* frame :
         {"TASK_100ms", "Schedule", "OS_Running_Pass", "OS_Running", "NimboOS_StartOS", "main"}) {
        EXPECT_TRUE(has(out, "\n#[0-9] +0x[0-9a-f]+ in " + std::string(frame) + " \\(")) << frame;
    }
    EXPECT_NE(out.find("NimboOS_StartOS (Mode=OS_NORMAL_MODE)"), std::string::npos) << out;
    EXPECT_NE(out.find("val = 255 '\\377'"), std::string::npos) << out;
    EXPECT_EQ(out.find("<optimized out>"), std::string::npos) << out;
}

}  // namespace
}  // namespace nimbo::gdb_test
