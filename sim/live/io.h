// The descriptors of the live peers: TCP listeners on a chosen address, pseudo-terminals, and the
// bounded queues that stand between the board and a peer that reads slowly or not at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace nimbo::live {

// An owned file descriptor, closed when it goes.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();
    void reset();

  private:
    int fd_ = -1;
};

// Where a server listens: 127.0.0.1 unless the user names another address.
struct ListenAddress {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port (the one chosen is reported)
    bool operator==(const ListenAddress&) const = default;
};

// "PORT", "HOST:PORT" or "[IPV6]:PORT". InputError naming `option` otherwise.
ListenAddress parse_listen_address(std::string_view text, std::string_view option);

// A non-blocking TCP listener bound to `address`; InputError naming `what` when it cannot be.
// `bound` receives the address as bound ("127.0.0.1:29536").
Fd listen_tcp(const ListenAddress& address, std::string_view what, std::string& bound);
// The next pending connection, non-blocking, with TCP_NODELAY (each message leaves as it is
// written) and a send buffer of kSocketBuffer; an empty Fd when none waits.
constexpr int kSocketBuffer = 64 * 1024;
Fd accept_tcp(int listener);

// A pseudo-terminal in raw mode at 115200 baud 8N1. The board keeps its own descriptor of the
// terminal side open, so the master never sees a hang-up between two programs that open it and
// bytes written while nobody has it open wait in the terminal (and then in the board's queue).
struct Pty {
    Fd master;  // non-blocking
    Fd keep;    // the terminal side, held open, never read
    std::string path;
};
// InputError naming `what` when no terminal can be had.
Pty open_pty(std::string_view what);

// Writes `data` to a non-blocking descriptor (without SIGPIPE for a socket): the bytes written,
// 0 when it takes none now; -1 when the peer is gone or the write failed.
long write_some(int fd, std::string_view data);
// Reads at most `max` bytes: the bytes; an empty string when none wait; `closed` set when the peer
// is gone (end of file or an error).
std::string read_some(int fd, std::size_t max, bool& closed);

// Whole messages for one peer, each handed to the descriptor in one write when it fits; while
// more than `limit` bytes wait, the oldest message is dropped and counted.
class MessageQueue {
  public:
    explicit MessageQueue(std::size_t limit) : limit_(limit) {}
    void push(std::string message);
    // Writes what the descriptor takes now; false when the peer is gone.
    bool flush(int fd);
    bool empty() const { return messages_.empty(); }
    std::uint64_t dropped() const { return dropped_; }

  private:
    std::size_t limit_;
    std::deque<std::string> messages_;
    std::size_t bytes_ = 0;
    std::size_t offset_ = 0;  // bytes of the front message already written
    std::uint64_t dropped_ = 0;
};

// A byte stream for one peer; while more than `limit` bytes wait, the oldest are dropped and
// counted.
class ByteQueue {
  public:
    explicit ByteQueue(std::size_t limit) : limit_(limit) {}
    void push(char byte);
    bool flush(int fd);
    bool empty() const { return head_ == data_.size(); }
    std::size_t size() const { return data_.size() - head_; }
    std::uint64_t dropped() const { return dropped_; }

  private:
    std::size_t limit_;
    std::string data_;
    std::size_t head_ = 0;
    std::uint64_t dropped_ = 0;
};

}  // namespace nimbo::live
