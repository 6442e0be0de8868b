// nimbo-sim as a user runs it: every bad input gets its message and exit status 2; a halt gives 3,
// an emulator limit 4; a normal run writes its trace and statistics.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/cli/options.h"
#include "sim/core/errors.h"
#include "tests/support/command.h"
#include "tests/support/firmware_image.h"
#include "tests/support/test_dir.h"
#include "tests/support/tool_installed.h"

#if defined(__SANITIZE_ADDRESS__)
#define NIMBO_ADDRESS_SANITIZER
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NIMBO_ADDRESS_SANITIZER
#endif
#endif

namespace nimbo {
namespace {

namespace fs = std::filesystem;

using test_support::quote;
using test_support::Result;
using test_support::slurp;

class CliTest : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = test_support::test_dir("nimbo_cli"); }
    void TearDown() override { fs::remove_all(dir_); }

    Result run(const std::vector<std::string>& args) {
        // The scratch folder goes along as the place run_captured works with; the options parser
        // tests at the end call the library directly and need neither a process nor a folder.
        return test_support::run_captured(NIMBO_SIM, args, dir_);
    }

    fs::path write(const std::string& name, const std::string& bytes) {
        const fs::path p = dir_ / name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the path is returned to a caller that hands it to another process.
        // Binary mode keeps the ELF bytes unchanged.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

    fs::path dir_;
};

TEST_F(CliTest, BadInput_GivesItsMessageAndExitStatus2) {
    // The damaged images are made from a working ELF file, so each differs from a loadable one in
    // a single respect and must get the message for just that.
    const std::string elf = slurp(HALT_IMAGE);
    // Guards the index 18 and the cut at 60 bytes below; an empty or tiny image would make them
    // meaningless.
    ASSERT_GT(elf.size(), 100u);
    std::string other_machine = elf;
    // Byte 18 is the low byte of the machine field in a little-endian ELF header. ARM is 40 there,
    // and the high byte stays 0, so the loader reads 62 and the message can name that number.
    other_machine[18] = 62;  // x86-64
    const auto text = write("notes.txt", "not firmware\n");
    const auto foreign = write("foreign.elf", other_machine);
    // An ELF32 file header takes 52 bytes, so a cut at 60 leaves it whole with 8 bytes after it:
    // the loader accepts the identification and must then notice that the file ends too early.
    const auto truncated = write("truncated.elf", elf.substr(0, 60));
    // Cutting just past the middle keeps the front of the file but loses its tail, so the damage
    // lies in the contents that the headers describe.
    const auto cut_segment = write("cut.elf", elf.substr(0, elf.size() / 2 + 40));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"missing file",
         {"/nonexistent/fw.elf"},
         "/nonexistent/fw.elf: cannot open the firmware file (No such file or directory)"},
        {"not an ELF file", {text}, "not an ELF file"},
        {"ELF for another machine", {foreign}, "machine 62, not for ARM"},
        {"truncated header", {truncated}, "truncated ELF file"},
        {"truncated segment", {cut_segment}, "truncated ELF file"},
        {"unknown option", {"--frobnicate", HALT_IMAGE}, "unknown option --frobnicate"},
        {"duration without unit", {"--time", "35", HALT_IMAGE}, "bad duration '35': no unit"},
        {"duration with unknown unit", {"--time=3.5h", HALT_IMAGE}, "unknown unit 'h'"},
        {"duration without number", {"--time", "ms", HALT_IMAGE}, "no number"},
        {"zero duration", {"--time", "0s", HALT_IMAGE}, "longer than zero"},
        {"negative duration", {"--time", "-1s", HALT_IMAGE}, "bad duration '-1s'"},
        {"two points", {"--time", "1.2.3s", HALT_IMAGE}, "more than one decimal point"},
        {"option without its value", {HALT_IMAGE, "--time"}, "option --time needs a value"},
        {"value for a flag", {"--stats=yes", HALT_IMAGE}, "option --stats takes no value"},
        {"no firmware", {"--stats"}, "no firmware file given"},
        {"two firmware files", {HALT_IMAGE, LIMIT_IMAGE}, "more than one firmware file"},
        {"unwritable VCD",
         {"--vcd", "/nonexistent/dir/t.vcd", HALT_IMAGE},
         "cannot write the VCD file '/nonexistent/dir/t.vcd'"},
        {"unwritable UART file",
         {"--uart", "/nonexistent/dir/u.txt", HALT_IMAGE},
         "cannot write the UART file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = run(c.args);
        EXPECT_EQ(r.status, 2) << r.err;
        // rfind with start position 0 can match only at the very beginning, so this is a
        // starts-with check.
        EXPECT_EQ(r.err.rfind("nimbo-sim: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // HALT_IMAGE reports "halted" and exits with 3 when it does run, so the missing word shows
        // that the bad input was caught before the firmware started.
        EXPECT_EQ(r.err.find("halted"), std::string::npos);
    }
}

// The benches read their simulated time as --time does: a bad one is refused at once with the same
// message, never taken for a number or for a time that does not end.
TEST_F(CliTest, Benches_BadDuration_ExitTwoWithTheMessageOfNimboSim) {
    for (const char* bench : {BRIDGE_BENCH, EMULATOR_BENCH}) {
        // The values cover no number, a sign, zero, no unit, and a time above the 64-bit limit of
        // 18446744.073709551615 s. The loop variable is a std::string so that it can be joined
        // with + below.
        for (const std::string duration : {"abc", "-1s", "0s", "10", "18446744.6s"}) {
            SCOPED_TRACE(std::string(bench) + " " + duration);
            const Result r = test_support::run_captured(bench, {HALT_IMAGE, duration}, dir_);
            EXPECT_EQ(r.status, 2) << r.err;
            // Starting the text at "-bench" lets one check serve both programs, whatever stands
            // before it in their names.
            EXPECT_NE(r.err.find("-bench: bad duration '" + duration + "': "), std::string::npos)
                << r.err;
            EXPECT_EQ(r.out, "");
        }
        // The duration is valid here, so the third argument alone must cause the refusal.
        const Result extra = test_support::run_captured(bench, {HALT_IMAGE, "1ms", "x"}, dir_);
        EXPECT_EQ(extra.status, 2) << extra.err;
        EXPECT_NE(extra.err.find("usage: "), std::string::npos) << extra.err;
    }
}

TEST_F(CliTest, Help_PrintsUsageAndExitsZero) {
    // No firmware is named: asking for help must work without one, and the text belongs on
    // standard output because it was requested.
    const Result r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("usage: nimbo-sim [options] FIRMWARE.elf"), std::string::npos);
    EXPECT_NE(r.out.find("--vcd FILE"), std::string::npos);
}

TEST_F(CliTest, Halt_InStopHandler_ExitsThreeNamingHandlerAndTime) {
    // The 10 ms limit ends the run soon if the halt is missed; the status would then not be 3.
    const Result r = run({"--time", "10ms", HALT_IMAGE});
    EXPECT_EQ(r.status, 3) << r.err;
    // The digits stop after the microseconds, so a halt anywhere in the first microsecond matches
    // and small changes in cycle counts do not break the test.
    EXPECT_NE(r.err.find("halted in FaultISR at 0.000000"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("write to flash at 0x00000000"), std::string::npos) << r.err;
}

// --uart-in's bytes reach UART0's receive line once the firmware turns its receiver on; the guest
// echoes them from its receive interrupt, so standard output holds them again, in order.
TEST_F(CliTest, UartIn_BytesReachTheReceiveInterruptAndComeBack) {
    const std::string text = "status\nsend 123#DEADBEEF\n\x01\xFF";
    const fs::path in = write("typed.bin", text);
    const Result r = run({"--uart-in", in.string(), "--time", "10ms", UART_ECHO_IMAGE});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, text);

    const std::pair<std::vector<std::string>, const char*> refused[] = {
        {{"--uart-in", (dir_ / "none").string(), UART_ECHO_IMAGE},
         "cannot open the UART input file"},
        {{"--uart-in", in.string(), "--uart", "pty", UART_ECHO_IMAGE},
         "--uart-in and the serial console"},
        {{"--uart-in", "-", "--inject", "-", UART_ECHO_IMAGE}, "cannot both read standard input"},
        {{"--uart-in", in.string(), "--uart", in.string(), UART_ECHO_IMAGE}, "same file"},
    };
    for (const auto& [args, expected] : refused) {
        const Result bad = run(args);
        EXPECT_EQ(bad.status, 2) << expected;
        EXPECT_NE(bad.err.find(expected), std::string::npos) << bad.err;
    }
    EXPECT_EQ(slurp(in), text) << "a refused run leaves its input as it was";
}

// A firmware that halts with characters in UART0's transmit FIFO: they still go out on the line,
// as on the chip, before the run ends.
TEST_F(CliTest, HaltWithCharactersInTheFifo_TheyGoOutBeforeTheRunEnds) {
    const Result r = run({"--time", "10ms", UART_DRAIN_IMAGE});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("halted in FaultISR"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "drained!");
}

// Under a limit on the address space (CI and cluster hosts set one): a run of the larger image,
// with the CAN half, works within 256 MiB.
TEST_F(CliTest, AddressSpaceLimit_ARunFitsIn256MiB) {
#ifdef NIMBO_ADDRESS_SANITIZER
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space";
#endif
    const std::string cmd = "ulimit -v 262144 && exec " + quote(NIMBO_SIM) + " --time 1s --uart " +
                            quote((dir_ / "u.txt").string()) + " " + quote(BRIDGE_IMAGE) + " 2>" +
                            quote((dir_ / "err").string());
    const int raw = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << slurp(dir_ / "err");
    EXPECT_FALSE(slurp(dir_ / "u.txt").empty());
}

// A paced run with a live peer is cut into pieces by simulated time, not where the wall clock is:
// two runs of the same command side by side (so each keeps time differently) give the same
// figures but the host's, idle fast-forward included.
TEST_F(CliTest, TwoPacedLiveRuns_GiveTheSameFiguresButTheHosts) {
    ASSERT_TRUE(test_support::image_built(BRIDGE_IMAGE));
    std::string both;
    for (const char* name : {"a", "b"}) {
        both += quote(NIMBO_SIM) + " --time 6s --speed 4 --socketcand 0 --uart " +
                quote((dir_ / name).string() + ".txt") + " --stats-json " +
                quote((dir_ / name).string() + ".json") + " " + quote(BRIDGE_IMAGE) + " 2>" +
                quote((dir_ / name).string() + ".err") + " & ";
    }
    ASSERT_EQ(std::system((both + "wait").c_str()), 0);
    for (const char* name : {"a", "b"}) {
        EXPECT_NE(slurp(dir_ / (std::string(name) + ".err")).find("socketcand on"),
                  std::string::npos);
    }
    EXPECT_EQ(slurp(dir_ / "a.txt"), slurp(dir_ / "b.txt"));
    const std::string compare =
        "/usr/bin/python3 -c 'import json, sys\n"
        "a, b = (json.load(open(p)) for p in sys.argv[1:])\n"
        "for d in (a, b):\n"
        "    del d[\"speed\"], d[\"peak_memory_mib\"]\n"
        "assert a == b, (a, b)\n"
        "assert a[\"idle_skipped_instructions\"] > 0' " +
        quote((dir_ / "a.json").string()) + " " + quote((dir_ / "b.json").string());
    EXPECT_NO_THROW(test_support::run_or_throw(compare));
}

TEST_F(CliTest, UnprovidedRomSlot_ExitsFourNamingGroupAndSlot) {
    const Result r = run({LIMIT_IMAGE});
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find("emulator limit"), std::string::npos) << r.err;
    // The slot number and the group are looked for separately, which leaves the wording around
    // them free.
    EXPECT_NE(r.err.find("27"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("GPIO"), std::string::npos) << r.err;
}

// --stats comes whatever ends the run, before the message that says why; the stack it measures is
// the one the image starts on.
TEST_F(CliTest, Stats_OnEveryExitStatus_OnTheImagesOwnStack) {
    struct Case {
        const char* what;
        const char* image;
        int status;
        const char* stack;
        const char* why;
    };
    const Case cases[] = {
        // A fault's frame of eight words on the 512 bytes below the initial stack pointer.
        {"a halt", HALT_IMAGE, kExitHalted, "32 of 512 bytes (0x20000000-0x20000200)", "FaultISR"},
        {"an emulator limit", LIMIT_IMAGE, kExitLimit, "0 of 512 bytes (0x20000000-0x20000200)",
         "emulator limit"},
        // Four registers and the fault's frame, on a stack from the top of SRAM down to the
        // image's data.
        {"a halt on a stack at the top of SRAM", TOP_STACK_IMAGE, kExitHalted,
         "48 of 32512 bytes (0x20000100-0x20008000)", "FaultISR"},
    };
    for (const Case& c : cases) {
        const Result r = run({"--time", "10ms", "--stats", c.image});
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
        const auto stack = r.err.find(std::string("stack high-water  ") + c.stack);
        EXPECT_NE(stack, std::string::npos) << c.what << "\n" << r.err;
        EXPECT_LT(stack, r.err.find(c.why)) << c.what << "\n" << r.err;
    }
}

TEST_F(CliTest, PinToggle_RunsForTheTimeAndWritesVcdAndStats) {
    ASSERT_TRUE(test_support::image_built(PIN_TOGGLE_IMAGE));
    const fs::path vcd = dir_ / "pins.vcd";
    const fs::path uart = dir_ / "uart.txt";
    const Result r =
        run({"--time", "250ms", "--vcd", vcd, "--uart", uart, "--stats", PIN_TOGGLE_IMAGE});
    ASSERT_EQ(r.status, 0) << r.err;
    // Serial output goes to standard output unless --uart names a file, so with the option nothing
    // may appear here.
    EXPECT_TRUE(r.out.empty());
    EXPECT_TRUE(fs::exists(uart));
    EXPECT_EQ(fs::file_size(uart), 0u);  // the pin toggle program prints nothing
    EXPECT_NE(r.err.find("simulated time    0.250000000 s"), std::string::npos) << r.err;
    // The 250th tick falls just after the end of the run, because the timer starts only once the
    // firmware has set it up; 249 are taken.
    EXPECT_NE(r.err.find("SysTick taken     249"), std::string::npos) << r.err;
    // The pin toggles about every 100 ms, so 250 ms hold the edges near 100 ms and 200 ms but not
    // the one near 300 ms.
    EXPECT_NE(r.err.find("PF2: 2 edges, first rising at 0.1000"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("PF1:"), std::string::npos) << r.err;
    unsigned used = 0;
    unsigned size = 0;
    const auto at = r.err.find("stack high-water  ");
    // Must hold before the next line adds the position to a pointer; npos would point outside the
    // string.
    ASSERT_NE(at, std::string::npos) << r.err;
    // sscanf returns the number of values it converted, so 2 means that both the used and the
    // total size were read.
    ASSERT_EQ(std::sscanf(r.err.c_str() + at, "stack high-water  %u of %u bytes", &used, &size), 2);
    EXPECT_EQ(size, 512u);
    EXPECT_GT(used, 0u);
    EXPECT_LT(used, size);

    const std::string text = slurp(vcd);
    EXPECT_NE(text.find("$timescale 1ns $end"), std::string::npos);
    // The wire's identifier is a printable character counted from '!': ';' has code 59 and '!' has
    // 33, which gives wire 26, the column the sigrok test reads for PF2.
    EXPECT_NE(text.find("$var wire 1 ; PF2 $end"), std::string::npos);
    EXPECT_NE(text.find("\n#1000"), std::string::npos);  // the first PF2 edge, at 100.00x ms
    EXPECT_GE(text.size(), 2u);
    // The trace has to close with a timestamp at the end of the run, 250 ms or 250000000 ns, so
    // that a viewer shows the last pin levels up to there and not only up to the last edge.
    EXPECT_EQ(text.substr(text.rfind('#')), "#250000000\n");
}

TEST_F(CliTest, NoFastForward_WritesTheSameTraceAndCountsWithoutSkipping) {
    ASSERT_TRUE(test_support::image_built(PIN_TOGGLE_IMAGE));
    std::vector<std::string> vcds;
    std::vector<std::string> cycles;
    // The fast run comes first, so index 0 of both vectors is the run with fast-forward and index
    // 1 the one without.
    for (bool fast : {true, false}) {
        const fs::path vcd = dir_ / (fast ? "fast.vcd" : "plain.vcd");
        std::vector<std::string> args = {"--time", "210ms", "--vcd", vcd, "--stats"};
        if (!fast) {
            args.push_back("--no-fast-forward");
        }
        args.push_back(PIN_TOGGLE_IMAGE);
        const Result r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        vcds.push_back(slurp(vcd));
        // Only the rest of this line is kept for the comparison; the line with the fast-forwarded
        // share differs between the runs by design.
        const auto at = r.err.find("cycles ");
        ASSERT_NE(at, std::string::npos) << r.err;
        cycles.push_back(r.err.substr(at, r.err.find('\n', at) - at));
        // Checks both directions at once: the plain run must report 0.0 %, the fast run must not.
        // Without this, the equal traces below would prove nothing if the option had no effect.
        EXPECT_EQ(r.err.find("(0.0 % of the instructions fast-forwarded") == std::string::npos,
                  fast)
            << r.err;
    }
    EXPECT_EQ(vcds[0], vcds[1]);
    EXPECT_EQ(cycles[0], cycles[1]);
}

TEST_F(CliTest, Vcd_ReadBySigrok_ShowsPf2SquareWave) {
    ASSERT_TRUE(test_support::image_built(PIN_TOGGLE_IMAGE));
    ASSERT_TRUE(
        test_support::tool_installed(!std::string(SIGROK_CLI).empty(), "sigrok-cli", "sigrok-cli"));
    const fs::path vcd = dir_ / "pins.vcd";
    ASSERT_EQ(run({"--time", "450ms", "--vcd", vcd, PIN_TOGGLE_IMAGE}).status, 0);
    const fs::path csv = dir_ / "pins.csv";
    const std::string cmd = quote(SIGROK_CLI) + " -I vcd:downsample=1000 -i " + quote(vcd) +
                            " -O csv:header=false >" + quote(csv) + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // One row per microsecond, one column per wire: PF2 is wire 26 (ports A, B, E, F).
    std::istringstream rows(slurp(csv));
    std::string row;
    std::vector<std::size_t> edges;
    char last = '0';
    std::size_t sample = 0;
    while (std::getline(rows, row)) {
        std::vector<std::string> cells;
        std::stringstream cs(row);
        for (std::string cell; std::getline(cs, cell, ',');) {
            cells.push_back(cell);
        }
        if (cells.size() != 32 || (cells[0] != "0" && cells[0] != "1")) {
            continue;  // metadata and channel-name lines
        }
        for (std::size_t w = 0; w < 32; ++w) {
            if (w != 26) {
                ASSERT_EQ(cells[w], "0") << "wire " << w << " at sample " << sample;
            }
        }
        if (cells[26][0] != last) {
            edges.push_back(sample);
            last = cells[26][0];
        }
        ++sample;
    }
    ASSERT_EQ(edges.size(), 4u);
    for (std::size_t k = 0; k < edges.size(); ++k) {
        EXPECT_NEAR(static_cast<double>(edges[k]), 100000.0 * (k + 1), 20.0) << k;
    }
}

TEST(CliOptions, ParseDuration_AcceptsDecimalNumbersWithUnit) {
    // SimTime is an unsigned 64-bit count of picoseconds: twelve decimals of a second are the
    // finest step, and ~SimTime{0} is the largest value.
    const std::vector<std::pair<std::string, SimTime>> cases = {
        {"3.5s", 3500 * kMillisecond},
        {"1500ms", 1500 * kMillisecond},
        {"250us", 250 * kMicrosecond},
        {"100ns", 100 * kNanosecond},
        {"0.5ms", 500 * kMicrosecond},
        {"1.000000000001s", kSecond + 1},
        {"10s", 10 * kSecond},
        {".25s", 250 * kMillisecond},
        // The largest time, in each unit.
        {"18446744.073709551615s", ~SimTime{0}},
        {"18446744073.709551615ms", ~SimTime{0}},
        {"18446744073709.551615us", ~SimTime{0}},
        {"18446744073709551.615ns", ~SimTime{0}},
    };
    for (const auto& [text, value] : cases) {
        // Compares exactly. A parser that went through double would fail at the largest times,
        // since a double cannot hold all 64 bits.
        EXPECT_EQ(cli::parse_duration(text), value) << text;
    }
    // One picosecond past the largest time, by the whole part or the fraction.
    for (const char* too_long :
         {"18446744.073709551616s", "18446744.6s", "18446744.999999999999s", "18446745s",
          "18446744073.709551616ms", "18446744073709.551616us", "18446744073709551.616ns",
          "18446744073709552ns", "99999999999999999999999s"}) {
        // The message is checked as well as the type, which EXPECT_THROW cannot do. Too long must
        // be told apart from a malformed number.
        try {
            cli::parse_duration(too_long);
            ADD_FAILURE() << too_long << " was accepted";
        } catch (const InputError& e) {
            EXPECT_NE(std::string(e.what()).find("': too long ("), std::string::npos) << e.what();
        }
    }
    // Includes a thirteenth decimal, which is finer than one picosecond, and exponent, space and
    // plus sign, which are not part of the accepted form.
    for (const char* bad : {"", "s", "1", "1.5", "0ms", "1.0000000000001s", "99999999999999999s",
                            "1e3ms", "5 ms", "+1s"}) {
        EXPECT_THROW(cli::parse_duration(bad), InputError) << bad;
    }
}

TEST(CliOptions, ParseOptions_DefaultsAndEveryOption) {
    const cli::Options d = cli::parse_options({"fw.elf"});
    EXPECT_EQ(d.firmware, "fw.elf");
    EXPECT_EQ(d.duration, 3500 * kMillisecond);
    EXPECT_FALSE(d.uart || d.vcd || d.stats);
    EXPECT_TRUE(d.fast_forward);
    EXPECT_FALSE(cli::parse_options({"--no-fast-forward", "fw.elf"}).fast_forward);
    EXPECT_EQ(d.engine, EngineKind::kInterpreter);
    EXPECT_EQ(cli::parse_options({"--engine", "interpreter", "fw.elf"}).engine,
              EngineKind::kInterpreter);
    const cli::Options o =
        cli::parse_options({"--time=1ms", "--uart", "u", "--vcd=v.vcd", "--stats", "--", "-fw"});
    EXPECT_EQ(o.duration, kMillisecond);
    EXPECT_EQ(o.uart, "u");
    EXPECT_EQ(o.vcd, "v.vcd");
    EXPECT_TRUE(o.stats);
    EXPECT_EQ(o.firmware, "-fw");
}

}  // namespace
}  // namespace nimbo
