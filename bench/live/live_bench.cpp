// Figures of nimbo-sim in a live session with the CAN bridge at real time:
// - latency: wall-clock time from a python-can send over socketcand until the bridge's report of
//   that frame has reached the UART terminal up to its identifier line (the bridge takes one
//   frame per controller every 100 ms, so most of it is the wait for its next slot);
// - push rate: frames a socketcand client sends per second for 2 s, rising, with the frames that
//   reached the bus and those refused (transmit queue full); the highest rate with none refused.
// A program that prints figures, not a test.
//
//   live-bench [COUNT]   (default 20 latency samples)
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_args.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using nimbo::test_support::Process;
using nimbo::test_support::word_after;
using Clock = std::chrono::steady_clock;

fs::path work_dir(const std::string& name) {
    fs::path d = fs::temp_directory_path() / ("nimbo-live-bench-" + name);
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

std::string announced(Process& sim, const std::string& what) {
    const std::string line = sim.wait_for_line(what);
    const std::string at = word_after(line, " at ");
    return at.empty() ? word_after(line, " on ") : at;
}

void latency(unsigned count) {
    const fs::path dir = work_dir("latency");
    fs::create_directories(dir / "sim");
    Process sim(NIMBO_SIM,
                {"--time", "forever", "--socketcand", "0", "--uart", "pty", BRIDGE_IMAGE},
                dir / "sim");
    const std::string address = announced(sim, "socketcand");
    const std::string uart = announced(sim, "UART0");
    Process py(
        "/usr/bin/python3",
        {LATENCY_SCRIPT, address.substr(address.rfind(':') + 1), uart, std::to_string(count)}, dir);
    py.wait(std::chrono::seconds(10 + 3 * count));
    sim.signal(SIGINT);
    sim.wait();
    std::vector<double> ms;
    int missing = 0;
    std::istringstream lines(py.out());
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("LATENCY ", 0) == 0) {
            ms.push_back(1000 * std::stod(line.substr(8)));
        } else if (line == "MISSING") {
            ++missing;
        }
    }
    std::sort(ms.begin(), ms.end());
    std::printf("python-can send -> its report on the UART terminal, real time, %zu frames:\n",
                ms.size());
    if (ms.empty()) {
        std::printf("  no report arrived:\n%s\n", py.err().c_str());
        return;
    }
    double sum = 0;
    for (double v : ms) {
        sum += v;
    }
    std::printf("  min %.1f ms, median %.1f ms, mean %.1f ms, max %.1f ms; %d missing\n",
                ms.front(), ms[ms.size() / 2], sum / static_cast<double>(ms.size()), ms.back(),
                missing);
    std::printf(
        "  (up to the report's identifier line: a wait of 0-100 ms for the bridge's next\n"
        "   slot, then 110 characters at 115200 baud, 9.5 ms)\n");
}

struct Push {
    long sent = 0;
    long refused = 0;
};

// Pushes `rate` frames a second for `seconds`, in batches every millisecond.
Push push(int fd, int rate, double seconds) {
    const std::string frame = "< send 7FF 8 11 22 33 44 55 66 77 88 >";
    const std::string refusal = "< error transmit queue full >";
    Push p;
    std::string replies;
    const auto start = Clock::now();
    for (;;) {
        const double t = std::chrono::duration<double>(Clock::now() - start).count();
        if (t >= seconds) {
            break;
        }
        std::string batch;
        while (p.sent < static_cast<long>(t * rate)) {
            batch += frame;
            ++p.sent;
        }
        if (!batch.empty()) {
            (void)::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL);
        }
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            replies.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Replies still on their way.
    for (int i = 0; i < 200; ++i) {
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            replies.append(buf, static_cast<std::size_t>(n));
        }
    }
    for (std::size_t at = replies.find(refusal); at != std::string::npos;
         at = replies.find(refusal, at + 1)) {
        ++p.refused;
    }
    return p;
}

void push_rate() {
    const fs::path dir = work_dir("push");
    fs::create_directories(dir / "sim");
    Process sim(NIMBO_SIM,
                {"--time", "forever", "--socketcand", "0", "--uart", (dir / "uart.txt").string(),
                 BRIDGE_IMAGE},
                dir / "sim");
    const std::string address = announced(sim, "socketcand");
    const int fd = nimbo::test_support::connect_loopback(
        std::stoi(address.substr(address.rfind(':') + 1)), 1000);
    const std::string open = "< open can0 >";
    (void)::send(fd, open.data(), open.size(), MSG_NOSIGNAL);
    std::printf(
        "socketcand client pushing 8-byte standard frames (the bus at 500 kbit/s carries\n"
        "about 4300 of them a second), 2 s per rate:\n");
    int best = 0;
    for (int rate : {500, 1000, 2000, 3000, 3500, 4000, 4500, 6000, 10000}) {
        const Push p = push(fd, rate, 2.0);
        std::printf("  %5d frames/s offered: %6ld sent, %6ld refused\n", rate, p.sent, p.refused);
        if (p.refused == 0) {
            best = rate;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::printf("  highest rate without a refused frame: %d frames/s\n", best);
    ::close(fd);
    sim.signal(SIGINT);
    sim.wait();
}

}  // namespace

int main(int argc, char** argv) {
    return nimbo::bench::run_bench("live-bench", [&] {
        const auto args = nimbo::bench::arguments(argc, argv, 1, "live-bench [COUNT]");
        const unsigned count =
            args.empty() ? 20 : nimbo::bench::parse_count(args[0], "latency samples", 1000);
        if (!fs::exists(BRIDGE_IMAGE)) {
            throw nimbo::InputError(std::string("build the arm preset first (") + BRIDGE_IMAGE +
                                    ")");
        }
        latency(count);
        push_rate();
    });
}
