// The monitor commands that launch files and habits from OpenOCD on real boards send, with
// gdb-multiarch in batch mode: reset halt / init / run, halt, resume, and the mdw / mww words.
#include <regex>

#include "sim/core/errors.h"
#include "tests/system/gdb/gdb_fixture.h"
#include "tests/system/gdb/plain_board.h"

namespace nimbo::gdb_test {
namespace {

// The text between "<<NAME>>" and "<</NAME>>" echoed into GDB's output.
std::string between(const std::string& out, const std::string& name) {
    const std::string open = "<<" + name + ">>\n";
    const auto a = out.find(open);
    const auto b = out.find("<</" + name + ">>", a == std::string::npos ? 0 : a);
    return a == std::string::npos || b == std::string::npos
               ? "<no " + name + ">"
               : out.substr(a + open.size(), b - a - open.size());
}
std::vector<std::string> marked(const std::string& name, std::vector<std::string> commands) {
    commands.insert(commands.begin(), "echo <<" + name + ">>\\n");
    commands.push_back("echo <</" + name + ">>\\n");
    return commands;
}

TEST_F(GdbTest, OpenOcdMonitorCommands_ResetHaltRunResumeAndMemoryWords) {
    const ElfImage image = ElfImage::load_file(kPinToggle);
    const std::uint32_t reset_pc = reset_vector(image) & ~1u;
    const Point task = PlainBoard(kPinToggle).run_to("TASK_100ms");
    // Far beyond what the board runs while GDB sleeps or sends its next packet, on any engine.
    Sim sim(dir_, kPinToggle, {"--time", "100000s"});
    std::vector<std::string> commands = {"break TASK_100ms", "continue", "delete"};
    for (const auto& [name, steps] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"halt", {"monitor halt"}},
             {"reset halt",
              {"monitor reset halt", "maintenance flush register-cache", "info registers pc",
               "monitor time"}},
             {"reset init", {"stepi", "monitor reset init", "monitor time"}},
             {"words",
              {"monitor mdw 0 2", "monitor mww 0x20001000 0x12345678 2", "monitor mdw 0x20001000 3",
               "x/2xw 0x20001000", "monitor mww 0 1", "monitor mdw 0x20001001"}},
             {"resume", {"monitor resume", "shell sleep 0.3", "monitor time"}},
             {"reset run", {"monitor reset run", "break TASK_100ms", "continue", "monitor time"}},
             {"unknown", {"monitor reset later"}},
         }) {
        const auto m = marked(name, steps);
        commands.insert(commands.end(), m.begin(), m.end());
    }
    commands.push_back("kill");
    const std::string out = run_gdb(dir_, kPinToggle, sim.port(), commands);
    EXPECT_EQ(sim.wait(), kExitDebugger) << sim.err() << out;

    EXPECT_NE(between(out, "halt")
                  .find("halted at pc 0x" + std::string(8 - hex_digits(task.pc).size(), '0') +
                        hex_digits(task.pc)),
              std::string::npos)
        << out;
    // After the register cache is flushed GDB sees the core at its reset vector, at time 0.
    const std::string halt = between(out, "reset halt");
    EXPECT_TRUE(std::regex_search(halt, std::regex("pc +0x" + hex_digits(reset_pc) + " "))) << halt;
    EXPECT_NE(halt.find("simulated time 0.000000000 s, 0 cycles"), std::string::npos) << halt;
    EXPECT_NE(between(out, "reset init").find("simulated time 0.000000000 s, 0 cycles"),
              std::string::npos)
        << out;
    // mdw as OpenOCD prints it; mww changes SRAM as GDB sees it, and nothing else.
    const std::string words = between(out, "words");
    char vectors[64];
    std::snprintf(vectors, sizeof vectors, "0x00000000: %08x %08x\n", image_word(image, 0),
                  image_word(image, 4));
    EXPECT_NE(words.find(vectors), std::string::npos) << words;
    EXPECT_NE(words.find("0x20001000: 12345678 12345678 "), std::string::npos) << words;
    EXPECT_TRUE(std::regex_search(words, std::regex("0x20001000:\\s+0x12345678\\s+0x12345678")))
        << words;
    EXPECT_NE(words.find("mww: only SRAM can be written"), std::string::npos) << words;
    EXPECT_NE(words.find("mdw: the address must be word-aligned"), std::string::npos) << words;
    // resume lets the board run while GDB believes it halted; the next command stops it.
    const std::string resume = between(out, "resume");
    EXPECT_NE(resume.find("the board runs until GDB's next command"), std::string::npos) << resume;
    EXPECT_EQ(resume.find("simulated time 0.000000000 s"), std::string::npos) << resume;
    // reset run starts again from power-on and runs on (how far depends on the host: GDB's next
    // packet stops it); the breakpoint set after it is hit.
    const std::string run = between(out, "reset run");
    EXPECT_NE(run.find("power-on reset"), std::string::npos) << run;
    EXPECT_NE(run.find("Breakpoint 2, TASK_100ms"), std::string::npos) << run;
    EXPECT_NE(
        between(out, "unknown").find("unknown monitor command 'reset later'; try: monitor help"),
        std::string::npos)
        << out;
}

}  // namespace
}  // namespace nimbo::gdb_test
