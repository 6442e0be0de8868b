// The bridge on a live board with real clients: python-can over socketcand and slcan, readers of
// the serial console on a terminal and over TCP, pacing to the wall clock, and signals that end a
// run with every output complete.
//
// Bounds that depend on the wall clock are generous so that the tests pass on a loaded machine:
// the board may be behind the wall clock by up to a second, and a report may reach the terminal
// up to 250 ms after the bridge's slot and its own 20 ms on the line; it is never ahead by more
// than the pacing lead of 2 ms.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "tests/interop/live/live_fixture.h"

namespace nimbo::live_test {
namespace {

using test_support::quote;
using test_support::run_captured;
using test_support::slurp;

// A report goes out in the bridge's next 100 ms slot and holds the line for about 20 ms (two
// reports when both controllers hold a frame); the rest is slack for a loaded machine.
constexpr double kReportBound = 0.100 + 0.045 + 0.250;

// One frame as the client saw it. stamp stays text so that it can be matched character for
// character with the bus log, and wall is a number because the tests calculate with it.
struct Rx {
    double wall;
    std::string stamp;  // as sent, SECS.USECS
    std::string id;
    std::string data;
};

// What one client printed, sorted by kind of line. rx keeps the order of printing; reports holds
// one latency for each identifier, a later line replacing an earlier one.
struct ClientRun {
    std::vector<Rx> rx;
    std::map<std::string, double> reports;  // identifier -> latency
    std::set<std::string> missing;
};

// The first word of a line picks what the rest means: "REPORT 123 0.18" sets reports["123"] to
// 0.18. Lines that start with another word are passed over, so the client may print other things
// too.
ClientRun parse_client(const std::string& out) {
    ClientRun r;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream w(line);
        std::string kind;
        w >> kind;
        if (kind == "RX") {
            Rx x;
            std::string ext;
            // ext is read just to step over its column. A frame without data leaves x.data empty,
            // which equals the empty text after '#' in the log.
            w >> x.wall >> x.stamp >> x.id >> ext >> x.data;
            r.rx.push_back(x);
        } else if (kind == "REPORT") {
            std::string id;
            double latency;
            w >> id >> latency;
            r.reports[id] = latency;
        } else if (kind == "MISSING") {
            std::string id;
            w >> id;
            r.missing.insert(id);
        }
    }
    return r;
}

// The candump log's lines by "ID#DATA" with their times ("1.000327").
std::multimap<std::string, std::string> log_frames(const std::string& log) {
    // A multimap, since the bridge repeats the same identifier and data: one key then has several
    // times, and count() tells how often a frame was on the bus.
    std::multimap<std::string, std::string> frames;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream w(line);
        std::string time, iface, frame;
        w >> time >> iface >> frame;
        // "(0000000001.000327)" -> "1.000327"
        std::string t = time.substr(1, time.size() - 2);
        // Strips leading zeros but leaves one digit before the point. In "0000000000.250000" the
        // first character that is not '0' is the point at 10, and the limit of 10 - 1 = 9 keeps
        // "0.250000".
        t.erase(0, std::min(t.find_first_not_of('0'), t.find('.') - 1));
        frames.insert({frame, t});
    }
    return frames;
}

// The log pads identifiers to a fixed width while the client prints them without leading zeros.
// "0A0" becomes "A0", "00000005" becomes "5", and "000" becomes "0" instead of an empty string.
std::string hex_id(const std::string& log_id) {
    const std::size_t nz = log_id.find_first_not_of('0');
    return nz == std::string::npos ? "0" : log_id.substr(nz);
}

TEST_F(LiveTest, Socketcand_PythonCan_GetsTheBridgesFramesAtSimulatedTimes_AndItsFramesReported) {
    // Port 0 lets the system choose a free port, so tests can run side by side; the port in use
    // comes from the announcement. "forever" leaves the end of the run to stop().
    start({"--time", "forever", "--socketcand", "0", "--uart", "pty", "--can-log",
           (dir_ / "bus.log").string()});
    const std::string port = port_of(announced("socketcand"));
    const std::string uart = announced("UART0");
    auto client = python(CAN_CLIENT,
                         {"socketcand", port, "can0", "--uart", uart, "--seconds", "2.2", "--send",
                          "123#010203", "1ABCDEF0x#0405"},
                         "client");
    // The client has to finish before the board is stopped, or it would lose its connection
    // halfway. The log is read after stop(), when nimbo-sim has exited and the file is complete.
    ASSERT_EQ(client->wait(std::chrono::seconds(30)), 0) << client->err();
    stop(SIGINT);

    const ClientRun run = parse_client(client->out());
    const auto logged = log_frames(slurp(dir_ / "bus.log"));
    std::set<std::string> ids;
    // Opposite extremes, so that the first delay replaces both.
    double min_delay = std::numeric_limits<double>::max(), max_delay = -min_delay;
    for (const Rx& x : run.rx) {
        ids.insert(x.id);
        // Stamped with the simulated time the frame completed, as the bus log has it.
        bool found = false;
        for (const auto& [frame, time] : logged) {
            if (hex_id(frame.substr(0, frame.find('#'))) == x.id &&
                frame.substr(frame.find('#') + 1) == x.data && time == x.stamp) {
                found = true;
            }
        }
        EXPECT_TRUE(found) << x.id << "#" << x.data << " at " << x.stamp << " is not in the log";
        // The two clocks have different zeros, so a single delay says nothing; the spread between
        // delays is what gets checked. Stamps 1.0 and 2.0 received at wall times 5001.30 and
        // 5002.35 give delays of 5000.30 and 5000.35, a spread of 0.05 s against the 0.25 s
        // allowed.
        const double delay = x.wall - std::stod(x.stamp);
        min_delay = std::min(min_delay, delay);
        max_delay = std::max(max_delay, delay);
    }
    EXPECT_TRUE(ids.count("A0") && ids.count("C0")) << client->out();
    EXPECT_EQ(ids.count("123") + ids.count("1ABCDEF0"), 0u) << "a client's own frames come back";
    // At real time the gap between wall clock and simulated time stays the same.
    EXPECT_LT(max_delay - min_delay, 0.25) << client->out();
    for (const char* id : {"123", "1ABCDEF0"}) {
        // ASSERT, because at() on the next line throws when the identifier is absent. kReportBound
        // comes to 0.395 s.
        ASSERT_TRUE(run.reports.count(id)) << id << " not reported:\n" << client->out();
        EXPECT_LT(run.reports.at(id), kReportBound) << id;
    }
    // Exactly one log entry for each frame sent: it reached the bus and was not repeated there.
    EXPECT_EQ(logged.count("123#010203"), 1u);
    EXPECT_EQ(logged.count("1ABCDEF0#0405"), 1u);
}

TEST_F(LiveTest, Socketcand_SplitBuses_EachChannelSeesOnlyItsOwnBus) {
    const fs::path uart = dir_ / "uart.txt";
    // With --bus split one server offers two channels on the same port, and each client picks its
    // channel by name.
    start({"--time", "forever", "--bus", "split", "--socketcand", "0", "--uart", uart.string()});
    const std::string port = port_of(announced("socketcand"));
    // Both clients run at the same time, so a frame that leaked from one bus to the other would
    // show up in one of the two outputs.
    auto c0 = python(CAN_CLIENT, {"socketcand", port, "can0", "--seconds", "1.6"}, "c0");
    auto c1 = python(CAN_CLIENT,
                     {"socketcand", port, "can1", "--seconds", "1.6", "--send", "456#AA"}, "c1");
    ASSERT_EQ(c0->wait(std::chrono::seconds(30)), 0) << c0->err();
    ASSERT_EQ(c1->wait(std::chrono::seconds(30)), 0) << c1->err();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the report of 0x456
    stop(SIGTERM);
    const ClientRun r0 = parse_client(c0->out());
    const ClientRun r1 = parse_client(c1->out());
    // Without these two checks a client that received nothing would pass the loops below.
    ASSERT_FALSE(r0.rx.empty());
    ASSERT_FALSE(r1.rx.empty());
    for (const Rx& x : r0.rx) {
        EXPECT_EQ(x.id, "A0") << "can0 is CAN0's bus: Native only";
    }
    for (const Rx& x : r1.rx) {
        EXPECT_EQ(x.id, "C0") << "can1 is the MCP2515's bus: External only";
    }
    const std::string text = slurp(uart);
    // The console names the controller that received a frame. 0x456 went out on can1, so it must
    // be reported for CAN1 and must not be reported for CAN0.
    EXPECT_NE(text.find("RX from CAN1\nCANID : 0x00000456"), std::string::npos) << text;
    EXPECT_EQ(text.find("RX from CAN0\nCANID : 0x00000456"), std::string::npos) << text;
}

TEST_F(LiveTest, Slcan_PythonCan_GetsTheBridgesFrames_AndItsFramesReported) {
    start({"--time", "forever", "--slcan", "pty", "--uart", "pty", "--can-log",
           (dir_ / "bus.log").string()});
    // Both terminals get their names at run time, so they are read from the announcements before
    // the client starts.
    const std::string adapter = announced("slcan");
    const std::string uart = announced("UART0");
    auto client = python(CAN_CLIENT,
                         {"slcan", adapter, "--uart", uart, "--seconds", "2.2", "--send",
                          "123#010203", "12345x#0405"},
                         "client");
    ASSERT_EQ(client->wait(std::chrono::seconds(30)), 0) << client->err();
    stop(SIGINT);
    const ClientRun run = parse_client(client->out());
    std::map<std::string, std::string> data;
    // Keeps the last data seen for each identifier, which is enough here because the payloads are
    // checked and the times are not.
    for (const Rx& x : run.rx) {
        data[x.id] = x.data;
    }
    // operator[] makes an empty entry when no such frame came, so a missing frame fails the
    // comparison without throwing.
    EXPECT_EQ(data["A0"], "4E6174697665") << client->out();
    EXPECT_EQ(data["C0"], "45787465726E616C") << client->out();
    EXPECT_EQ(data.count("123") + data.count("12345"), 0u) << "the adapter echoes its own frames";
    for (const char* id : {"123", "12345"}) {
        ASSERT_TRUE(run.reports.count(id)) << id << " not reported:\n" << client->out();
        EXPECT_LT(run.reports.at(id), kReportBound) << id;
    }
    const std::string log = slurp(dir_ / "bus.log");
    // Eight digits are how a candump log marks an extended identifier; a standard one has three.
    // 0x12345 is above 0x7FF, so it needs the extended form.
    EXPECT_NE(log.find("00012345#0405"), std::string::npos) << "an extended frame: " << log;
}

TEST_F(LiveTest, Slcan_PythonCanAtAnotherBitRate_IsNotOpened_AndTold) {
    start({"--time", "forever", "--slcan", "pty", "--can-log", (dir_ / "bus.log").string()});
    auto client = python(CAN_CLIENT,
                         {"slcan", announced("slcan"), "--bitrate", "250000", "--seconds", "1.5",
                          "--send", "123#01"},
                         "client");
    ASSERT_EQ(client->wait(std::chrono::seconds(30)), 0) << client->err();
    const std::string err = stop(SIGINT);
    const ClientRun run = parse_client(client->out());
    EXPECT_TRUE(run.rx.empty()) << "a 250 kbit/s client hears nothing of a 500 kbit/s bus\n"
                                << client->out();
    EXPECT_EQ(slurp(dir_ / "bus.log").find("123#"), std::string::npos) << "nor sends onto it";
    EXPECT_NE(err.find("slcan: open refused: the bus runs at 500 kbit/s, set it with S6 first"),
              std::string::npos)
        << err;
}

TEST_F(LiveTest, Slcan_OnTheMcp2515sSplitBus_SeesOnlyIt) {
    // The adapter carries one bus, and --slcan-bus chooses which. No console is needed, as this
    // client sends nothing.
    start({"--time", "forever", "--bus", "split", "--slcan", "pty", "--slcan-bus", "can1"});
    auto client = python(CAN_CLIENT, {"slcan", announced("slcan"), "--seconds", "1.5"}, "client");
    ASSERT_EQ(client->wait(std::chrono::seconds(30)), 0) << client->err();
    stop(SIGINT);
    const ClientRun run = parse_client(client->out());
    ASSERT_FALSE(run.rx.empty()) << client->err();
    for (const Rx& x : run.rx) {
        EXPECT_EQ(x.id, "C0");
    }
}

// --- pacing ------------------------------------------------------------------------------------

struct PaceCase {
    const char* speed;
    double factor;
};

void PrintTo(const PaceCase& c, std::ostream* os) {
    *os << "--speed " << c.speed;
}

// WithParamInterface adds a parameter to the existing fixture, which keeps LiveTest itself usable
// by the plain TEST_F cases.
class Pacing : public LiveTest, public ::testing::WithParamInterface<PaceCase> {};

TEST_P(Pacing, OverThreeWallSeconds_SimulatedTimeAdvancesSpeedTimesAsMuch) {
    // Taken before the process starts, so wall includes the start-up time and is a generous upper
    // limit for what the simulation can have covered.
    const auto t0 = std::chrono::steady_clock::now();
    start({"--time", "forever", "--speed", GetParam().speed, "--uart", (dir_ / "u").string()});
    // Sleeps to a fixed moment, not for a fixed time, so a slow start is not added to the three
    // seconds.
    std::this_thread::sleep_until(t0 + std::chrono::seconds(3));
    sim_->signal(SIGINT);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(sim_->wait(), 0) << sim_->err();
    // stop_time gives text such as "3.001000000s"; stod stops at the 's'.
    const double sim = std::stod(stop_time(sim_->err()));
    // At factor 10 and a wall time of 3.0 s the limits below are at most 30.02 and at least 20
    // simulated seconds.
    const double f = GetParam().factor;
    // Never ahead by more than the 2 ms lead (the clock starts after the process does).
    EXPECT_LE(sim, f * (wall + 0.002)) << sim_->err();
    if (sim_->err().find("cannot keep up") != std::string::npos) {
        // A host too slow for this speed (a sanitizer build on a loaded machine) may fall
        // behind, as long as it says so.
        return;
    }
    // Behind by at most a second of wall time on a loaded machine.
    EXPECT_GE(sim, f * (3.0 - 1.0)) << sim_->err();
}

INSTANTIATE_TEST_SUITE_P(Speeds, Pacing,
                         ::testing::Values(PaceCase{"1", 1.0}, PaceCase{"10", 10.0}),
                         [](const auto& info) { return std::string("Speed") + info.param.speed; });

TEST_F(LiveTest, HostThatCannotKeepUp_SaysSoOnce_WithTheRatioItAchieves) {
    // Long enough to fall a quarter of a second behind on a fast host (the pin toggle image runs
    // some 1 600 times faster than real time there), and ended in time on a loaded host with the
    // sanitizers (a few times real time).
    start({"--time", "500s", "--speed", "100000", "--stats", "--uart", (dir_ / "u").string()});
    ASSERT_EQ(sim_->wait(std::chrono::seconds(100)), 0) << sim_->err();
    const std::string err = sim_->err();
    const std::string marker = "cannot keep up with --speed 100000: simulated time runs at ";
    const std::size_t at = err.find(marker);
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(marker, at + 1), std::string::npos) << "said more than once";
    const double ratio = std::stod(err.substr(at + marker.size()));
    EXPECT_GT(ratio, 0.0);
    EXPECT_LT(ratio, 100000.0 * 0.9);
    EXPECT_NE(err.find("pacing            --speed 100000: 500.000 simulated s"), std::string::npos)
        << err;
}

// --- signals -----------------------------------------------------------------------------------

struct SignalCase {
    const char* name;
    int signal;
    std::vector<std::string> pace;  // flat out, or at real time
};

void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.name << " at --speed " << c.pace[1];
}

class Signals : public LiveTest, public ::testing::WithParamInterface<SignalCase> {};

// Makes the same run twice, once paced and ended by a signal, once as a batch run up to the
// simulated time at which the first one stopped, and compares the output files byte for byte.
TEST_P(Signals, EndTheRun_EveryOutputCompleteUpToThatMoment) {
    const fs::path live = dir_ / "live", batch = dir_ / "batch";
    fs::create_directories(live);
    fs::create_directories(batch);
    // Both runs take the same output options and differ in the directory alone, so neither
    // overwrites the other's files.
    const auto outputs = [](const fs::path& d) {
        return std::vector<std::string>{
            "--uart", (d / "uart.txt").string(), "--can-log", (d / "bus.log").string(),
            "--vcd",  (d / "pins.vcd").string(), "--stats"};
    };
    std::vector<std::string> args = {"--time", "forever"};
    args.insert(args.end(), GetParam().pace.begin(), GetParam().pace.end());
    const auto out = outputs(live);
    args.insert(args.end(), out.begin(), out.end());
    start(args);
    // About 1.3 simulated seconds at --speed 1, and up to about 26 at --speed 20.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    const std::string err = stop(GetParam().signal);
    // Printed with all its decimals, so the batch run can end at exactly the same simulated
    // moment. A rounded time could add or cut output at the end.
    const std::string at = stop_time(err);
    EXPECT_NE(err.find(std::string("stopped by ") + GetParam().name), std::string::npos) << err;
    // stop_time appends an 's' for use with --time. It is taken off again here because --stats
    // puts a space before the unit.
    EXPECT_NE(err.find("simulated time    " + at.substr(0, at.size() - 1) + " s"),
              std::string::npos)
        << "--stats up to the signal:\n"
        << err;

    // A batch run to the same simulated time writes the same bytes.
    std::vector<std::string> again = {"--time", at};
    const auto bout = outputs(batch);
    again.insert(again.end(), bout.begin(), bout.end());
    again.push_back(BRIDGE_IMAGE);
    // Runs to its end before the comparison, so the batch files are complete, as the live ones
    // have been since stop().
    const auto r = run_captured(NIMBO_SIM, again, batch);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* f : {"uart.txt", "bus.log", "pins.vcd"}) {
        const std::string got = slurp(live / f);
        // Two empty files would be equal, so emptiness is checked separately.
        EXPECT_FALSE(got.empty()) << f;
        // Comparing inside EXPECT_TRUE names the file on a mismatch without printing both
        // contents, which may be large.
        EXPECT_TRUE(got == slurp(batch / f)) << f << " differs from a batch run to " << at;
    }
    // Real readers take the outputs as they are.
    const auto read = run_captured(kPython, {READ_LOG, (live / "bus.log").string()}, live);
    EXPECT_EQ(read.status, 0) << read.err;
    const std::string log = slurp(live / "bus.log");
    // The log has one frame to a line and the script prints one line for each, so equal newline
    // counts mean that no frame was refused or skipped, the last one included.
    EXPECT_EQ(std::count(read.out.begin(), read.out.end(), '\n'),
              std::count(log.begin(), log.end(), '\n'));
    // An empty SIGROK_CLI leaves this check out; the rest of the test does not depend on it.
    if (!std::string(SIGROK_CLI).empty()) {
        const auto sr = run_captured(SIGROK_CLI,
                                     {"-I", "vcd:downsample=100000", "-i",
                                      (live / "pins.vcd").string(), "-O", "csv:header=false"},
                                     live);
        EXPECT_EQ(sr.status, 0) << sr.err;
        EXPECT_FALSE(sr.out.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, Signals,
                         ::testing::Values(SignalCase{"SIGINT", SIGINT, {"--speed", "1"}},
                                           SignalCase{"SIGTERM", SIGTERM, {"--speed", "1"}},
                                           SignalCase{"SIGINT", SIGINT, {"--speed", "20"}}),
                         [](const auto& info) {
                             // The speed is part of the name because SIGINT occurs twice and gtest
                             // needs unique names: SIGINT_Speed1, SIGTERM_Speed1 and
                             // SIGINT_Speed20.
                             return std::string(info.param.name) + "_Speed" + info.param.pace[1];
                         });

// --- the serial console --------------------------------------------------------------------------

struct ConsoleCase {
    const char* name;
    const char* uart;  // --uart value
};

void PrintTo(const ConsoleCase& c, std::ostream* os) {
    *os << "--uart " << c.uart;
}

class Console : public LiveTest, public ::testing::WithParamInterface<ConsoleCase> {};

// Reads the console until it closes (at most 20 s), types 20 bytes once it has read something,
// and writes what it read to a file.
constexpr const char* kReader = R"(
import os, socket, sys, time
kind, where, out = sys.argv[1:4]
if kind == "pty":
    fd = os.open(where, os.O_RDWR | os.O_NOCTTY)
    read, write = (lambda: os.read(fd, 65536)), (lambda b: os.write(fd, b))
else:
    s = socket.create_connection(("127.0.0.1", int(where.rsplit(":", 1)[1])), timeout=20)
    read, write = (lambda: s.recv(65536)), s.sendall
got, typed, end = b"", False, time.time() + 20
while time.time() < end:
    try:
        b = read()
    except OSError:
        break
    if not b:
        break
    got += b
    if not typed:
        write(b"typed into the UART!")
        typed = True
open(out, "wb").write(got)
)";

// The reader connects when the run is already under way, so equality with the batch output also
// covers the bytes sent before it was there.
TEST_P(Console, Reader_GetsExactlyTheBytesOfABatchRun_AndTypedBytesReachTheUart) {
    start({"--time", "forever", "--speed", "10", "--stats", "--uart", GetParam().uart});
    const std::string where = announced("UART0");
    const fs::path script = dir_ / "reader.py";
    { std::ofstream(script) << kReader; }
    auto reader =
        python(script.string(), {GetParam().name, where, (dir_ / "read.bin").string()}, "reader");
    // Gives the reader time to connect and type while the board runs, at most some 15 simulated
    // seconds at this speed.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Must come before the wait below: the end of nimbo-sim closes the console, and that makes the
    // reader leave its loop and write its file.
    const std::string err = stop(SIGINT);
    ASSERT_EQ(reader->wait(), 0) << reader->err();

    const auto batch = run_captured(
        NIMBO_SIM,
        {"--time", stop_time(err), "--uart", (dir_ / "batch.txt").string(), BRIDGE_IMAGE}, dir_);
    ASSERT_EQ(batch.status, 0) << batch.err;
    const std::string expected = slurp(dir_ / "batch.txt");
    // Guards the comparison: two nearly empty outputs would match without proving much.
    EXPECT_GT(expected.size(), 1000u);
    EXPECT_TRUE(slurp(dir_ / "read.bin") == expected) << "the reader got other bytes";
    // The reader types 20 bytes. 16 fill the receive FIFO and the other 4 are overrun, which adds
    // up because the firmware takes none of them out.
    EXPECT_NE(err.find("bytes typed 20:\n                  16 into the receive FIFO, 4 lost to "
                       "its overrun, 0 while UART0 was off"),
              std::string::npos)
        << err;
    // Nothing may have been dropped from the queue, or the reader could not have the complete
    // output.
    EXPECT_NE(err.find("(0 dropped unread)"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Kinds, Console,
                         ::testing::Values(ConsoleCase{"pty", "pty"}, ConsoleCase{"tcp", "tcp:0"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LiveTest, ConsoleNobodyReads_KeepsTheNewest64KiB_AndCountsTheRest) {
    // The TCP console is opened but no client connects, so the output stays in its queue. The high
    // speed fits 200 simulated seconds of reports into a short test.
    start({"--time", "200s", "--speed", "100000", "--stats", "--uart", "tcp:0"});
    ASSERT_EQ(sim_->wait(std::chrono::seconds(120)), 0) << sim_->err();
    const std::string err = sim_->err();
    const std::string marker = "bytes sent ";
    const std::size_t at = err.find(marker);
    ASSERT_NE(at, std::string::npos) << err;
    // The first number behind the marker is the total; the one behind the next '(' is how many
    // bytes were dropped.
    const unsigned long long sent = std::stoull(err.substr(at + marker.size()));
    const unsigned long long dropped = std::stoull(err.substr(err.find('(', at) + 1));
    // Has to hold before the subtraction, which is unsigned and would wrap for a smaller total.
    // With 100000 bytes sent, 34464 must be dropped and the newest 65536 kept.
    ASSERT_GT(sent, 65536u) << err;
    EXPECT_EQ(dropped, sent - 65536) << err;
}

// --- the README's session ------------------------------------------------------------------------

TEST_F(LiveTest, CanPeerScript_PrintsTheBridgesFrames_AndTheBridgeReportsItsFrame) {
    const fs::path uart = dir_ / "uart.txt";
    start({"--time", "forever", "--socketcand", "0", "--uart", uart.string()});
    const std::string port = port_of(announced("socketcand"));
    // The script gets just the port and chooses its own channel and frame, so the checks below
    // depend on what it prints.
    auto peer = python(CAN_PEER, {port}, "peer");
    ASSERT_EQ(peer->wait(std::chrono::seconds(30)), 0) << peer->err();
    stop(SIGINT);
    const std::string out = peer->out();
    // An exact count, so an extra or a missing line fails even when both names are found.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4) << out;
    EXPECT_NE(out.find("'Native'"), std::string::npos) << out;
    EXPECT_NE(out.find("'External'"), std::string::npos) << out;
    EXPECT_EQ(out.find("None"), std::string::npos) << "a receive timed out:\n" << out;
    // Identifier and data are matched as one piece of text across the line break, so they must
    // belong to the same report.
    EXPECT_NE(slurp(uart).find("CANID : 0x00000123\nCANData :  0x48 0x65 0x6C 0x6C 0x6F"),
              std::string::npos)
        << slurp(uart);
}

// --- options -----------------------------------------------------------------------------------

TEST_F(LiveTest, BadLiveOptions_ExitWith2_AndTouchNoFile) {
    // An existing log with known content. A run that opened its outputs before it had checked its
    // options would empty this file, and the last check in the loop would see it.
    const fs::path log = dir_ / "keep.log";
    std::ofstream(log) << "(1.000000) can0 123#11\n";
    // A port that is taken.
    Process holder(kPython,
                   {"-c",
                    "import socket,time\ns=socket.socket()\ns.bind(('127.0.0.1',0))\ns.listen()\n"
                    "print(s.getsockname()[1],flush=True)\ntime.sleep(20)"},
                   dir_);
    std::string taken;
    // Waits up to 200 x 20 ms = 4 s for the port number. While the holder has printed nothing the
    // extraction leaves taken empty and the loop goes on.
    for (int i = 0; i < 200 && taken.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::istringstream(holder.out()) >> taken;
    }
    ASSERT_FALSE(taken.empty());
    // args has at least an option and its value, since the failure text reads args[0] and args[1].
    // message is a fragment of the error, which leaves out parts that change from run to run, such
    // as the port.
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"--socketcand", taken}, "cannot listen for socketcand on 127.0.0.1:"},
        {{"--uart", "tcp:" + taken}, "cannot listen for the serial console"},
        {{"--socketcand", "70000"}, "bad --socketcand address '70000'"},
        {{"--socketcand", ":1"}, "no host before the colon"},
        {{"--socketcand", "no.such.host.invalid:1"}, "cannot listen for socketcand"},
        {{"--uart", "tcp:"}, "bad --uart tcp: address ''"},
        {{"--speed", "0"}, "bad --speed value '0'"},
        {{"--speed", "fast"}, "bad --speed value 'fast'"},
        {{"--slcan", "/dev/ttyUSB0"}, "bad --slcan value"},
        {{"--slcan-bus", "can2"}, "bad --slcan-bus value 'can2'"},
        {{"--socketcand", "0", "--no-ack-node"}, "--no-ack-node removes"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // What is added here is valid, so a refusal can come only from the case's own options.
        args.insert(args.end(), {"--can-log", log.string(), BRIDGE_IMAGE});
        const auto r = run_captured(NIMBO_SIM, args, dir_);
        EXPECT_EQ(r.status, 2) << c.args[0] << " " << c.args[1];
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Checked after each case, so a failure points to the options that caused it.
        EXPECT_EQ(slurp(log), "(1.000000) can0 123#11\n") << "the refused run touched the log";
    }
}

}  // namespace
}  // namespace nimbo::live_test
