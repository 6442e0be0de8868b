// Bad peers of the socketcand server, from raw sockets: garbage, a huge message with no end, half
// a message and a hang-up, fifty clients at once, a client that never reads while another pushes
// frames as fast as it can. Each leaves the board running at real time and the other clients
// served; the server listens on loopback only.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/interop/live/live_fixture.h"
#include "tests/support/loopback.h"

namespace nimbo::live_test {
namespace {

// A raw TCP client of the server on loopback; every wait is bounded.
class Raw {
  public:
    explicit Raw(int port, int rcvbuf = 0) {
        if (rcvbuf > 0) {
            // The receive buffer must be set before the connection is made to shrink its window.
            fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
            timeval tv{0, 10'000};
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        } else {
            fd_ = test_support::connect_loopback(port, 10'000);
            connected_ = fd_ >= 0;
        }
    }
    ~Raw() { ::close(fd_); }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;

    bool connected() const { return connected_; }
    void send(const std::string& s) { (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
    // Reads until `needle` has arrived (true) or `limit` has passed or the server closed.
    bool expect(const std::string& needle,
                std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (got_.find(needle) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline || closed_) {
                return false;
            }
            read_once();
        }
        got_.erase(0, got_.find(needle) + needle.size());
        return true;
    }
    // Whether the server has closed the connection (reading what is left, at most `limit`).
    bool closed_by_server(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!closed_ && std::chrono::steady_clock::now() < deadline) {
            read_once();
        }
        return closed_;
    }
    const std::string& got() const { return got_; }

  private:
    void read_once() {
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
            got_.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            closed_ = true;
        }
    }
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    std::string got_;
};

// Whether the listening socket on `port` is bound to 127.0.0.1 only.
bool listens_on_loopback_only(int port) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);
    char want[16];
    std::snprintf(want, sizeof want, ":%04X", port);
    bool found = false;
    while (std::getline(tcp, line)) {
        std::istringstream w(line);
        std::string slot, local, remote, state;
        w >> slot >> local >> remote >> state;
        if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == want) {
            found = true;
            if (local.substr(0, 8) != "0100007F") {
                return false;
            }
        }
    }
    return found;
}

TEST_F(LiveTest, Socketcand_BadPeers_LeaveTheBoardRunningAndTheOthersServed) {
    start({"--time", "forever", "--socketcand", "0", "--stats", "--stats-json",
           (dir_ / "stats.json").string(), "--uart", (dir_ / "uart.txt").string()});
    const int port = std::stoi(port_of(announced("socketcand")));
    EXPECT_TRUE(listens_on_loopback_only(port));

    Raw good(port);
    ASSERT_TRUE(good.expect("< hi >"));
    good.send("< open can0 >");
    ASSERT_TRUE(good.expect("< ok >"));
    good.send("< rawmode >");
    ASSERT_TRUE(good.expect("< ok >"));

    Raw garbage(port);
    ASSERT_TRUE(garbage.expect("< hi >"));
    garbage.send(std::string("hello\0\xff\x7f", 8));
    EXPECT_TRUE(garbage.expect("< error text outside a message >"));
    garbage.send("< echo >");
    EXPECT_TRUE(garbage.expect("< echo >")) << "still served after garbage";

    Raw huge(port);
    ASSERT_TRUE(huge.expect("< hi >"));
    huge.send("<" + std::string(100'000, 'x'));
    EXPECT_TRUE(huge.expect("< error message too long >"));
    EXPECT_TRUE(huge.closed_by_server());

    {
        Raw half(port);
        ASSERT_TRUE(half.expect("< hi >"));
        half.send("< open ca");
    }  // hangs up in the middle of a message

    // A client that never reads, on a bus that a pusher fills with frames.
    Raw sleeper(port, 2048);
    sleeper.send("< open can0 >< rawmode >");
    Raw pusher(port);
    ASSERT_TRUE(pusher.expect("< hi >"));
    pusher.send("< open can0 >");
    ASSERT_TRUE(pusher.expect("< ok >"));
    std::string burst;
    for (int i = 0; i < 100; ++i) {
        burst += "< send 7FF 8 11 22 33 44 55 66 77 88 >";
    }
    const auto push_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    while (std::chrono::steady_clock::now() < push_end) {
        pusher.send(burst);
        pusher.expect("no such reply", std::chrono::milliseconds(20));  // drains its replies
    }

    // Fifty at once, each served.
    std::vector<std::unique_ptr<Raw>> crowd;
    for (int i = 0; i < 50; ++i) {
        crowd.push_back(std::make_unique<Raw>(port));
    }
    for (auto& c : crowd) {
        ASSERT_TRUE(c->connected());
        c->send("< open can0 >< echo >");
    }
    for (auto& c : crowd) {
        EXPECT_TRUE(c->expect("< hi >"));
        EXPECT_TRUE(c->expect("< ok >"));
        EXPECT_TRUE(c->expect("< echo >"));
    }

    // The first client still gets the bridge's frames, the garbage one still its echo.
    EXPECT_TRUE(good.expect("< frame 0A0 ", std::chrono::seconds(3))) << good.got().substr(0, 200);
    garbage.send("< echo >");
    EXPECT_TRUE(garbage.expect("< echo >"));

    const std::string err = stop(SIGTERM);
    // The board kept going all along: a stalled one would be far below real time (a sanitizer
    // build with the pusher flooding the bus manages about three quarters of it).
    const std::string pacing = err.substr(err.find("pacing"));
    const double ratio = std::stod(pacing.substr(pacing.find('(') + 1));
    EXPECT_GT(ratio, 0.5) << err;
    const std::string dropped = "messages dropped unread ";
    ASSERT_NE(err.find(dropped), std::string::npos) << err;
    EXPECT_GT(std::stoull(err.substr(err.find(dropped) + dropped.size())), 0u)
        << "the sleeper's queue never overflowed:\n"
        << err;
    // --stats-json holds the same live figures.
    const std::string json = test_support::slurp(dir_ / "stats.json");
    const std::string count =
        std::to_string(std::stoull(err.substr(err.find(dropped) + dropped.size())));
    EXPECT_NE(json.find("\"messages_dropped_unread\":" + count + "}"), std::string::npos) << json;
    const std::string connections = "connections ";
    const auto at = err.find(connections, err.find("socketcand "));
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_NE(json.find("\"connections\":" +
                        std::to_string(std::stoull(err.substr(at + connections.size()))) + ","),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"pacing\":{\"speed\":1,"), std::string::npos) << json;
}

}  // namespace
}  // namespace nimbo::live_test
