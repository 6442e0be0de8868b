// nimbo-sim --gdb as a user runs it: the simulator in the background, a debugger (gdb-multiarch in
// batch mode, or a raw socket) on loopback, every wait bounded.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/firmware_image.h"
#include "tests/support/test_dir.h"

namespace nimbo::gdb_test {

namespace fs = std::filesystem;

inline const std::string kPinToggle = PIN_TOGGLE_IMAGE;
inline const std::string kBridge = BRIDGE_IMAGE;

// nimbo-sim in the background with --gdb on a free loopback port.
class Sim {
  public:
    Sim(const fs::path& dir, const std::string& image, std::vector<std::string> args)
        : err_(dir / "sim.err") {
        args.insert(args.begin(), {NIMBO_SIM, "--gdb", "0"});
        args.push_back(image);
        pid_ = fork();
        if (pid_ == 0) {
            std::freopen("/dev/null", "r", stdin);
            std::freopen((dir / "sim.out").c_str(), "w", stdout);
            std::freopen(err_.c_str(), "w", stderr);
            std::vector<char*> argv;
            for (auto& a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        const std::regex waiting("waiting for GDB on 127\\.0\\.0\\.1:([0-9]+)");
        for (int i = 0; i < 400 && port_ == 0; ++i) {
            std::smatch m;
            const std::string text = test_support::slurp(err_);
            if (std::regex_search(text, m, waiting)) {
                port_ = std::stoi(m[1]);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
        }
    }
    ~Sim() {
        if (pid_ > 0 && status_ == kRunning) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;

    int port() const { return port_; }
    // The exit status, waiting at most `seconds`; -1 if it did not end by then (it is killed).
    int wait(double seconds = 60) {
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (status_ == kRunning) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -2;
            } else if (std::chrono::steady_clock::now() > until) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                status_ = -1;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        return status_;
    }
    std::string err() const { return test_support::slurp(err_); }

  private:
    static constexpr int kRunning = -100;
    fs::path err_;
    pid_t pid_ = -1;
    int port_ = 0;
    int status_ = kRunning;
};

// gdb-multiarch -batch on `image`, attached to `port` (`target remote`, or `target` such as
// extended-remote), running `commands` (one line each, as in a command file, so `while` loops
// work); its whole output.
inline std::string run_gdb(const fs::path& dir, const std::string& image, int port,
                           const std::vector<std::string>& commands,
                           const std::string& target = "remote") {
    const fs::path script = dir / "commands.gdb";
    {
        std::ofstream out(script);
        out << "set pagination off\n"
            << "set confirm off\n"
            << "target " << target << " 127.0.0.1:" << port << "\n";
        for (const auto& c : commands) {
            out << c << "\n";
        }
    }
    // Standard error joined to the output, in order: GDB prints monitor replies there.
    const std::string cmd = "timeout 120 gdb-multiarch -batch -nx " + test_support::quote(image) +
                            " -x " + test_support::quote(script.string()) + " </dev/null 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
            out.append(buf, n);
        }
        pclose(p);
    }
    return out;
}

// A raw protocol client on loopback; every read waits at most a few seconds.
class RawClient {
  public:
    explicit RawClient(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval t{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawClient() { close_now(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    void close_now() {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    void send_raw(const std::string& bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    static std::string framed(const std::string& body) {
        unsigned sum = 0;
        for (unsigned char c : body) {
            sum += c;
        }
        char cs[3];
        std::snprintf(cs, sizeof cs, "%02x", sum & 0xFF);
        return "$" + body + "#" + cs;
    }
    void send_packet(const std::string& body) { send_raw(framed(body)); }
    // The next `n` bytes (fewer if the connection ends or nothing comes for 5 s).
    std::string read_bytes(std::size_t n) {
        std::string out;
        while (out.size() < n) {
            char c;
            if (recv(fd_, &c, 1, 0) != 1) {
                break;
            }
            out.push_back(c);
        }
        return out;
    }
    // The next packet's body, skipping acknowledgements; "<none>" on timeout or close.
    std::string read_packet() {
        std::string body;
        char c;
        do {
            if (recv(fd_, &c, 1, 0) != 1) {
                return "<none>";
            }
        } while (c != '$');
        for (;;) {
            if (recv(fd_, &c, 1, 0) != 1) {
                return "<none>";
            }
            if (c == '#') {
                break;
            }
            body.push_back(c);
        }
        read_bytes(2);
        return body;
    }
    // Sends a packet and returns the reply body (acknowledging it).
    std::string ask(const std::string& body) {
        send_packet(body);
        const std::string r = read_packet();
        send_raw("+");
        return r;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

class GdbTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test_support::image_built(kPinToggle));
        ASSERT_TRUE(test_support::image_built(kBridge));
        dir_ = test_support::test_dir("nimbo_gdb");
    }
    void TearDown() override {
        if (!dir_.empty()) {
            fs::remove_all(dir_);
        }
    }
    fs::path dir_;
};

}  // namespace nimbo::gdb_test
