// The MI commands an IDE (VS Code's cortex-debug with an external GDB server, Eclipse) sends, with
// gdb-multiarch's MI: connect, break, continue, interrupt with mi-async, registers and memory.
#include <fcntl.h>
#include <poll.h>

#include <regex>

#include "tests/system/gdb/gdb_fixture.h"
#include "tests/system/gdb/plain_board.h"

namespace nimbo::gdb_test {
namespace {

using Clock = std::chrono::steady_clock;

// gdb-multiarch --interpreter=mi2 on `image`, driven a command at a time over pipes.
class MiGdb {
  public:
    explicit MiGdb(const std::string& image) {
        int in[2];
        int out[2];
        if (pipe(in) != 0 || pipe(out) != 0) {
            ADD_FAILURE() << "no pipes";
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(in[1]);
            close(out[0]);
            execlp("gdb-multiarch", "gdb-multiarch", "-nx", "-q", "--interpreter=mi2",
                   image.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~MiGdb() {
        close(to_);
        close(from_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    MiGdb(const MiGdb&) = delete;
    MiGdb& operator=(const MiGdb&) = delete;

    void send(const std::string& command) {
        const std::string line = command + "\n";
        ASSERT_EQ(write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    // Reads GDB's output until a line matches `pattern` (at most 20 s); that line, or "" when
    // none came. Everything read is kept in `all`.
    std::string until(const std::string& pattern) {
        const std::regex wanted(pattern);
        const auto end = Clock::now() + std::chrono::seconds(20);
        for (;;) {
            const auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                const std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                all += line + "\n";
                if (std::regex_search(line, wanted)) {
                    return line;
                }
                continue;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            pollfd p{from_, POLLIN, 0};
            char buf[4096];
            ssize_t n = 0;
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0 ||
                (n = read(from_, buf, sizeof buf)) <= 0) {
                return "";
            }
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Sends `command` and returns its result record (^done, ^running, ^connected or ^error).
    std::string ask(const std::string& command) {
        send(command);
        return until("^\\^(done|running|connected|error)");
    }

    std::string all;

  private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buffer_;
};

TEST_F(GdbTest, MiCommandsOfAnIde_ConnectBreakContinueInterruptRegistersMemory) {
    PlainBoard plain(kPinToggle);
    const Point task = plain.run_to("TASK_100ms");
    const std::uint32_t alarms = plain.address_of("Alarms");
    std::string bytes;
    for (std::uint32_t i = 0; i < 6; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", plain.cpu().read8(alarms + i));
        bytes += b;
    }

    Sim sim(dir_, kPinToggle, {"--time", "10s"});
    MiGdb gdb(kPinToggle);
    EXPECT_EQ(gdb.ask("-gdb-set mi-async on"), "^done") << gdb.all;
    EXPECT_EQ(gdb.ask("-target-select remote 127.0.0.1:" + std::to_string(sim.port())),
              "^connected")
        << gdb.all;
    EXPECT_NE(gdb.ask("-break-insert TASK_100ms").find("^done,bkpt={number=\"1\""),
              std::string::npos)
        << gdb.all;
    EXPECT_EQ(gdb.ask("-exec-continue"), "^running") << gdb.all;
    EXPECT_NE(gdb.until("^\\*stopped").find("reason=\"breakpoint-hit\""), std::string::npos)
        << gdb.all;
    EXPECT_NE(
        gdb.ask("-data-list-register-values x 15")
            .find("register-values=[{number=\"15\",value=\"0x" + hex_digits(task.pc) + "\"}]"),
        std::string::npos)
        << gdb.all;
    EXPECT_NE(
        gdb.ask("-data-read-memory-bytes &Alarms 6")
            .find("begin=\"0x" + hex_digits(alarms) + "\"," + "offset=\"0x00000000\",end=\"0x" +
                  hex_digits(alarms + 6) + "\",contents=\"" + bytes + "\""),
        std::string::npos)
        << gdb.all;
    // With mi-async the board runs while GDB takes commands; -exec-interrupt stops it.
    EXPECT_EQ(gdb.ask("-break-delete"), "^done") << gdb.all;
    EXPECT_EQ(gdb.ask("-exec-continue"), "^running") << gdb.all;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gdb.send("-exec-interrupt");
    // Its ^done and the stop it asked for (no reason, the frame where the board was), in either
    // order.
    const std::string first = gdb.until("^(\\^done|\\*stopped)");
    const std::string second = gdb.until(first[0] == '^' ? "^\\*stopped" : "^\\^done");
    const std::string& stopped = first[0] == '*' ? first : second;
    EXPECT_NE(stopped.find("frame={addr=\"0x"), std::string::npos) << gdb.all;
    EXPECT_TRUE(std::regex_search(gdb.ask("-data-list-register-values x 15"),
                                  std::regex("value=\"0x[0-9a-f]+\"")))
        << gdb.all;
    EXPECT_EQ(gdb.ask("-target-detach"), "^done") << gdb.all;
    gdb.send("-gdb-exit");
    EXPECT_EQ(sim.wait(), 0) << sim.err() << gdb.all;
}

}  // namespace
}  // namespace nimbo::gdb_test
