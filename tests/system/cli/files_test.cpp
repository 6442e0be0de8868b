// nimbo-sim and the user's files: every bad command line is refused with exit status 2 and its
// message before any file changes, byte for byte; a run that works writes exactly its outputs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/firmware_image.h"
#include "tests/support/process.h"
#include "tests/support/test_dir.h"

namespace nimbo {
namespace {

namespace fs = std::filesystem;

using test_support::Process;
using test_support::quote;
using test_support::Result;
using test_support::slurp;

// One frame with a three-digit standard identifier and one with an eight-digit extended
// identifier, 20 ms apart, so a run that injects this log covers both kinds.
const char kGoodLog[] =
    "(1700000000.000000) can0 123#11\n"
    "(1700000000.020000) can0 1ABCDE01#0102\n";
// The bad line comes 40 ms after the first frame: a run from a pipe meets it late.
const char kLateBadLog[] =
    "(1700000000.000000) can0 123#11\n"
    "(1700000000.020000) can0 124#22\n"
    "(1700000000.040000) can0 12#33\n";

class CliFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test_support::image_built(BRIDGE_IMAGE));
        dir_ = test_support::test_dir("nimbo_files");
        fs::create_directories(dir_ / "adir");
        fs::copy_file(BRIDGE_IMAGE, dir_ / "fw.elf");
        write("in.log", kGoodLog);
        write("late.log", kLateBadLog);
        write("keep.log", "(0000000000.000001) can0 7FF#\n");
        write("u.txt", "the serial output of yesterday\n");
        fs::create_symlink("fw.elf", dir_ / "link.elf");
        fs::create_hard_link(dir_ / "fw.elf", dir_ / "hard.elf");
    }
    void TearDown() override {
        if (!dir_.empty()) {
            fs::remove_all(dir_);
        }
    }

    void write(const std::string& name, const std::string& bytes) {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
    }

    // Every file of the folder (not the captured output), by name, byte for byte.
    std::map<std::string, std::string> files() const {
        // A map is sorted by name, so two snapshots compare equal whatever order the directory is
        // listed in.
        std::map<std::string, std::string> all;
        for (const auto& e : fs::directory_iterator(dir_)) {
            const std::string name = e.path().filename().string();
            // The shell rewrites stdout and stderr on each run, so they cannot be part of the
            // comparison. The type check follows symbolic links: link.elf is included with the
            // firmware's bytes, while adir is left out.
            if (e.is_regular_file() && name != "stdout" && name != "stderr") {
                all[name] = slurp(e.path());
            }
        }
        return all;
    }

    // nimbo-sim in the folder; `input` is a shell redirection or pipe for its standard input.
    Result run(const std::vector<std::string>& args, const std::string& input = "</dev/null") {
        // Working inside the folder lets the cases use short relative names, which the messages
        // repeat exactly. The program's own path is used after the cd, so it has to be absolute.
        std::string cmd = "cd " + quote(dir_.string()) + " && ";
        // An input that starts with "|" is a command to put in front: "|cat in.log" becomes "cat
        // in.log | nimbo-sim ...". Anything else is a redirection and is added at the end.
        if (input.rfind("|", 0) == 0) {
            cmd += input.substr(1) + " | ";
        }
        cmd += quote(NIMBO_SIM);
        for (const auto& a : args) {
            cmd += " " + quote(a);
        }
        // These two names lie in the folder on purpose: one refused case gives "stdout" as its CAN
        // log, the very file standard output goes to.
        cmd += " >stdout 2>stderr";
        if (input.rfind("|", 0) != 0) {
            cmd += " " + input;
        }
        const int raw = std::system(cmd.c_str());
        // In a pipeline the shell returns the status of the last command, which is nimbo-sim and
        // not the generator. The value is -1 if the shell itself did not exit normally.
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir_ / "stdout"),
                slurp(dir_ / "stderr")};
    }

    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string message;
        // Most cases need no input; the default lets them leave this member out, and the program
        // then sees an immediate end of file and not the terminal.
        std::string input = "</dev/null";
    };

    // Each case exits with 2 and its message (short, one line) and changes no file at all.
    void expect_refused(const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Taken anew for each case, so a case that does change a file fails alone and does not
            // make the following ones fail too.
            const auto before = files();
            const Result r = run(c.args, c.input);
            EXPECT_EQ(r.status, 2) << r.err;
            // The message must follow the program's name directly; what comes after it is left
            // open, so a case may give only the beginning.
            EXPECT_NE(r.err.find("nimbo-sim: " + c.message), std::string::npos) << r.err;
            // Bounds the whole error output, so a message cannot carry a long piece of the input
            // with it.
            EXPECT_LT(r.err.size(), 300u) << r.err;
            // A raw carriage return would let quoted input overwrite the start of the line on a
            // terminal.
            EXPECT_EQ(r.err.find('\r'), std::string::npos);
            // Comparing whole maps finds changed bytes, deleted files and new ones, including
            // temporary files left behind.
            EXPECT_EQ(files(), before) << "a refused run changed a file";
        }
    }

    // The names in the folder that look like a temporary of an output.
    std::vector<std::string> temporaries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) {
            const std::string name = e.path().filename().string();
            if (name.find(".nimbo-") != std::string::npos) {
                names.push_back(name);
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Waits (at most 20 s) until a temporary of `output` is there: the run is past opening it.
    void wait_for_temporary(const std::string& output) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            for (const std::string& name : temporaries()) {
                if (name.rfind("." + output + ".nimbo-", 0) == 0) {
                    return;
                }
            }
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no temporary of " << output;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Stays empty until SetUp has found the firmware image; TearDown relies on that.
    fs::path dir_;
};

TEST_F(CliFilesTest, BadCommandLine_ExitsTwoWithItsMessageAndTouchesNoFile) {
    expect_refused({
        // An output that is an input or another output, however it is named.
        {"UART onto the firmware",
         {"--uart", "fw.elf", "fw.elf"},
         "'fw.elf' as the firmware file and 'fw.elf' as the UART file are the same file"},
        {"CAN log onto the injected log",
         {"--inject", "in.log", "--can-log", "in.log", "fw.elf"},
         "'in.log' as the candump log and 'in.log' as the CAN log file are the same file"},
        {"UART and CAN log into one file",
         {"--uart", "u.txt", "--can-log", "u.txt", "fw.elf"},
         "'u.txt' as the UART file and 'u.txt' as the CAN log file are the same file"},
        {"VCD onto a hard link of the firmware",
         {"--vcd", "hard.elf", "fw.elf"},
         "'fw.elf' as the firmware file and 'hard.elf' as the VCD file are the same file"},
        {"UART onto a symbolic link to the firmware",
         {"--uart", "link.elf", "fw.elf"},
         "'fw.elf' as the firmware file and 'link.elf' as the UART file are the same file"},
        {"two names of one new file",
         {"--can-log", "new.log", "--vcd", "./adir/../new.log", "fw.elf"},
         "'./adir/../new.log' as the VCD file and 'new.log' as the CAN log file are the same"},
        {"CAN log onto the file standard output goes to",
         {"--can-log", "stdout", "fw.elf"},
         "standard output as the UART file and 'stdout' as the CAN log file are the same file"},
        {"CAN log onto the file standard input comes from",
         {"--inject", "-", "--can-log", "in.log", "fw.elf"},
         "standard input as the candump log and 'in.log' as the CAN log file are the same file",
         "<in.log"},
        {"UART and VCD both to standard output",
         {"--vcd", "-", "fw.elf"},
         "standard output as the UART file and standard output as the VCD file are the same"},
        // Every path is checked before any output is opened.
        {"UART into a missing folder after a good CAN log",
         {"--can-log", "keep.log", "--uart", "no/such/u.txt", "fw.elf"},
         "cannot write the UART file 'no/such/u.txt' (No such file or directory)"},
        {"VCD onto a folder",
         {"--vcd", "adir", "fw.elf"},
         "cannot write the VCD file 'adir' (Is a directory)"},
        {"missing firmware after a good UART file",
         {"--uart", "u.txt", "missing.elf"},
         "missing.elf: cannot open the firmware file (No such file or directory)"},
        {"a folder as the firmware", {"adir"}, "adir: is a directory, not a firmware file"},
        {"a folder as the injected log",
         {"--inject", "adir", "fw.elf"},
         "adir: is a directory, not a candump log"},
        // A failed write is an error, and the other outputs stay as they were.
        {"UART onto a full disk",
         {"--time", "50ms", "--uart", "/dev/full", "--can-log", "keep.log", "fw.elf"},
         "writing the UART file '/dev/full' failed: the disk is full (No space left on device)"},
        {"VCD onto a full disk",
         {"--time", "50ms", "--vcd", "/dev/full", "--uart", "u.txt", "fw.elf"},
         "writing the VCD file '/dev/full' failed: the disk is full (No space left on device)"},
        {"CAN log onto a full disk",
         {"--time", "50ms", "--inject", "in.log", "--inject-at", "10ms", "--can-log", "/dev/full",
          "fw.elf"},
         "writing the CAN log file '/dev/full' failed: the disk is full"},
        // A disk filled by one output fails the others too: each is named, not only the first.
        {"UART and VCD onto a full disk",
         {"--time", "50ms", "--uart", "/dev/full", "--vcd", "/dev/full", "fw.elf"},
         "writing the UART file '/dev/full' failed: the disk is full (No space left on device); "
         "writing the VCD file '/dev/full' failed: the disk is full"},
        // Bad values and files refused before as now, and still no file touched.
        {"unknown option",
         {"--frobnicate", "--uart", "u.txt", "fw.elf"},
         "unknown option --frobnicate"},
        {"option without its value",
         {"--uart", "u.txt", "fw.elf", "--time"},
         "option --time needs a value"},
        {"value for a flag",
         {"--stats=yes", "--uart", "u.txt", "fw.elf"},
         "option --stats takes no value"},
        {"no firmware", {"--uart", "u.txt"}, "no firmware file given"},
        {"two firmware files",
         {"--uart", "u.txt", "fw.elf", "in.log"},
         "more than one firmware file: 'fw.elf' and 'in.log'"},
        {"not an ELF file",
         {"--uart", "u.txt", "--can-log", "keep.log", "in.log"},
         "in.log: not an ELF file"},
        {"bad bus layout",
         {"--bus", "both", "--uart", "u.txt", "fw.elf"},
         "bad --bus value 'both' (expected shared or split)"},
        {"bad engine",
         {"--engine", "qemu", "--uart", "u.txt", "fw.elf"},
         "bad --engine value 'qemu' (expected interpreter)"},
        {"the tests' engine",
         {"--engine", "unicorn", "--uart", "u.txt", "fw.elf"},
         "--engine unicorn: nimbo-sim runs on its own interpreter (--engine interpreter); Unicorn "
         "is only the tests' reference engine"},
        {"bad MCP2515 wiring",
         {"--mcp2515=maybe", "--can-log", "keep.log", "fw.elf"},
         "bad --mcp2515 value 'maybe'"},
        {"bad injection time",
         {"--inject", "in.log", "--inject-at", "soon", "--uart", "u.txt", "fw.elf"},
         "bad duration 'soon'"},
        {"injection without the external node",
         {"--inject", "in.log", "--no-ack-node", "--uart", "u.txt", "fw.elf"},
         "--inject sends through the external node, which --no-ack-node removes"},
        {"a log on standard input with the debugger, which replays it",
         {"--inject", "-", "--gdb", "0", "--uart", "u.txt", "fw.elf"},
         "--inject - reads standard input once, but with --gdb going back in time replays the log",
         "|cat in.log"},
        {"missing injected log",
         {"--inject", "none.log", "--can-log", "keep.log", "fw.elf"},
         "none.log: cannot open the candump log (No such file or directory)"},
        // Durations past the largest time.
        {"time past the largest by its fraction",
         {"--time", "18446744.6s", "fw.elf"},
         "bad duration '18446744.6s': too long"},
        {"time one picosecond past the largest",
         {"--time", "18446744.073709551616s", "fw.elf"},
         "bad duration '18446744.073709551616s': too long"},
        {"time with every fractional digit 9",
         {"--time", "18446744.999999999999s", "fw.elf"},
         "bad duration '18446744.999999999999s': too long"},
        // An option that names one thing, given twice.
        {"two injected logs",
         {"--inject", "in.log", "--inject", "late.log", "fw.elf"},
         "option --inject given twice"},
        {"two run times", {"--time", "1s", "--time=2s", "fw.elf"}, "option --time given twice"},
        {"two UART files",
         {"--uart", "u.txt", "--uart", "v.txt", "fw.elf"},
         "option --uart given twice"},
        // Bad lines of an injected log: in a file before the run, from a pipe when reached.
        {"bad line late in a log file",
         {"--time", "300ms", "--inject", "late.log", "--inject-at", "10ms", "--uart", "u.txt",
          "--can-log", "keep.log", "fw.elf"},
         "late.log:3: bad identifier '12'"},
        {"bad line late in a piped log",
         {"--time", "300ms", "--inject", "-", "--inject-at", "10ms", "--uart", "u.txt", "--can-log",
          "keep.log", "fw.elf"},
         "standard input:3: bad identifier '12'",
         "|cat late.log"},
    });
}

// A hostile log gives a short message that quotes only the start of the offending text, with its
// control bytes escaped.
TEST_F(CliFilesTest, HostileLog_ShortOneLineMessage) {
    // Far above the 4096-byte line limit, so the reader has to give up early and quote only a
    // short start.
    write("long_field.log", "(1.000000) can0 123#" + std::string(10'000'000, 'A') + "\n");
    write("cr_only.log",
          "(1.000000) can0 123#11\r(1.100000) can0 124#22\r" + std::string(5000, 'x') + "\r");
    // The explicit length is needed because a string built from the literal alone would end at the
    // embedded NUL. The escape sequence after it would clear a terminal if it were printed raw.
    write("nul.log", std::string("(1.000000) can0 1\0\x1b[2J3#11\n", 28));
    expect_refused({
        {"a 10 MB field",
         {"--inject", "long_field.log", "fw.elf"},
         "long_field.log:1: line longer than 4096 bytes, starting '(1.000000) can0 "
         "123#AAAAAAAAAAAAAAAAAAAA...' (not a candump log?)"},
        {"CR-only line ends",
         {"--inject", "cr_only.log", "fw.elf"},
         "cr_only.log:1: line longer than 4096 bytes, starting '(1.000000) can0 "
         "123#11\\r(1.100000) can0 ...'"},
        {"NUL and escape bytes",
         {"--inject", "nul.log", "fw.elf"},
         "nul.log:1: bad identifier '1\\0\\x1B[2J3'"},
    });
}

TEST_F(CliFilesTest, GoodRun_ReplacesExactlyItsOutputsAndKeepsTheirMode) {
    // Grants the group read access and others none. A new file put in place of the old one would
    // normally get other permissions, so the check below shows that the mode is carried over.
    ASSERT_EQ(::chmod((dir_ / "u.txt").c_str(), 0640), 0);
    // Not const, like the second snapshot, because the outputs are erased from both further down.
    auto before = files();
    // Lets all three output options work in one run. /dev/null takes the trace, so an output that
    // is a device is accepted and adds no file to the folder.
    const Result r = run({"--time", "1.5s", "--inject", "in.log", "--uart", "u.txt", "--can-log",
                          "keep.log", "--vcd", "/dev/null", "fw.elf"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    auto after = files();
    // The banner must be the first text in the file, so the old contents were replaced and not
    // appended to.
    EXPECT_EQ(after["u.txt"].rfind("Start connection:", 0), 0u) << after["u.txt"];
    // The injected extended frame has to appear in the log of the bus, which shows that the run
    // really sent it.
    EXPECT_NE(after["keep.log"].find(" can0 1ABCDE01#0102\n"), std::string::npos);
    EXPECT_EQ(fs::status(dir_ / "u.txt").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Everything else as it was, and no temporary file left behind.
    for (const char* output : {"u.txt", "keep.log"}) {
        // The two outputs are meant to differ, so they are taken out of both snapshots; what
        // remains has to match exactly.
        before.erase(output);
        after.erase(output);
    }
    EXPECT_EQ(after, before);
    // The snapshot reads through the link and would look the same if link.elf had become a regular
    // copy, so its type needs a check of its own.
    EXPECT_TRUE(fs::is_symlink(dir_ / "link.elf"));
}

// A run that ends at an emulator limit (exit 4) keeps what it wrote until then.
TEST_F(CliFilesTest, RunEndingAtAnEmulatorLimit_WritesItsOutputs) {
    // Unlike the refusals with status 2, this run did start, so its partial results count and take
    // the place of the old ones.
    const Result r = run({"--uart", "u.txt", "--vcd", "pins.vcd", LIMIT_IMAGE});
    ASSERT_EQ(r.status, 4) << r.err;
    EXPECT_EQ(slurp(dir_ / "u.txt"), "");  // replaced: the image prints nothing
    // The trace header must be complete, so that the file can be opened although the run was cut
    // short.
    EXPECT_NE(slurp(dir_ / "pins.vcd").find("$enddefinitions $end"), std::string::npos);
}

// A generator on a pipe gives the same run as the same log in a file: the same frames at the
// same times, the same reports.
TEST_F(CliFilesTest, InjectFromStandardInput_GivesTheRunOfTheSameLogInAFile) {
    // Injection from 1.15 s puts the two frames at 1.15 s and 1.17 s, which leaves over 300 ms of
    // the run for the bridge to report them.
    const std::vector<std::string> common = {"--time", "1.5s", "--inject-at", "1.15s", "fw.elf"};
    // Builds both command lines from the same options, so the runs differ only in where the log
    // comes from and in the name of the CAN log they write.
    auto args = [&](const std::string& inject, const std::string& log) {
        std::vector<std::string> a = {"--inject", inject, "--can-log", log};
        a.insert(a.end(), common.begin(), common.end());
        return a;
    };
    const Result from_file = run(args("in.log", "file.log"));
    ASSERT_EQ(from_file.status, 0) << from_file.err;
    const Result from_pipe = run(args("-", "pipe.log"), "|cat in.log");
    ASSERT_EQ(from_pipe.status, 0) << from_pipe.err;
    // Neither run has --uart, so standard output holds the serial text and this compares the
    // reports.
    EXPECT_EQ(from_pipe.out, from_file.out);
    // Equal outputs could also mean that neither run received anything; finding the extended frame
    // in the report rules that out.
    EXPECT_NE(from_file.out.find("CANID : 0x1ABCDE01"), std::string::npos) << from_file.out;
    const std::string log = slurp(dir_ / "file.log");
    // The log lines carry timestamps, so equal bytes mean the same frames at the same simulated
    // times, however fast the pipe delivered its lines.
    EXPECT_EQ(slurp(dir_ / "pipe.log"), log);
    EXPECT_NE(log.find(" can0 123#11\n"), std::string::npos) << log;
}

// A run that was killed leaves its temporaries; the next run of the same output removes those that
// no run holds any more, and nothing else.
TEST_F(CliFilesTest, StaleTemporaries_RemovedByTheNextRunOfTheSameOutput) {
    write(".u.txt.nimbo-Ab12Cd", "left by a killed run");
    write(".u.txt.nimbo-Held01", "a run still writing it");
    write(".u.txt.nimbo-Ab12Cd7", "not a temporary: one letter too many");
    write(".v.txt.nimbo-Ab12Cd", "a temporary of another output");
    write("u.txt.nimbo-Ab12Cd", "no leading dot: a user's file");
    const int held = ::open((dir_ / ".u.txt.nimbo-Held01").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const auto before = files();
    const Result r = run({"--time", "50ms", "--uart", "u.txt", "fw.elf"});
    ::close(held);
    ASSERT_EQ(r.status, 0) << r.err;
    auto after = files();
    auto expected = before;
    expected.erase(".u.txt.nimbo-Ab12Cd");
    expected["u.txt"] = after["u.txt"];
    EXPECT_EQ(after, expected);
}

// A stop signal while an output waits for its FIFO's reader says so, names the FIFO, and changes
// no file: the temporary of an output opened before it is gone too.
TEST_F(CliFilesTest, StopSignalWhileWaitingForAFifoReader_NamesTheSignalAndTheFifo) {
    ASSERT_EQ(::mkfifo((dir_ / "pins.fifo").c_str(), 0600), 0);
    struct Case {
        int signal;
        const char* name;
        bool gdb;
    };
    for (const auto& [signal, name, gdb] :
         {Case{SIGTERM, "SIGTERM", false}, Case{SIGINT, "SIGINT", false},
          Case{SIGHUP, "SIGHUP", false}, Case{SIGTERM, "SIGTERM", true}}) {
        SCOPED_TRACE(std::string(name) + (gdb ? " with --gdb" : ""));
        const auto before = files();
        std::vector<std::string> args = {"--uart", (dir_ / "u.txt").string(), "--vcd",
                                         (dir_ / "pins.fifo").string(), (dir_ / "fw.elf").string()};
        if (gdb) {
            args.insert(args.begin(), {"--gdb", "0"});
        }
        Process sim(NIMBO_SIM, args, dir_);
        wait_for_temporary("u.txt");
        sim.signal(signal);
        EXPECT_EQ(sim.wait(), 2);
        EXPECT_EQ(sim.err(), "nimbo-sim: stopped by " + std::string(name) +
                                 " while waiting for a reader of the FIFO '" +
                                 (dir_ / "pins.fifo").string() +
                                 "' (the VCD file): no file was changed\n");
        EXPECT_EQ(files(), before);
        EXPECT_EQ(temporaries(), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace nimbo
