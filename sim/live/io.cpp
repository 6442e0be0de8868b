/*
 * Opens listeners and pseudo-terminals and moves bytes through them without blocking. Setup that
 * fails throws InputError, while the transfer calls answer through their return values. write_some
 * reports a full or interrupted descriptor as 0 and other failures as -1; both queues build
 * flush() on that, so false means the peer is lost and true means all is out or the rest must wait
 * for another call. Fd owns the descriptors, so a throw or a `continue` halfway through setup
 * closes what was opened.
 */
#include "sim/live/io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/core/errors.h"

namespace nimbo::live {
namespace {

std::string errno_text() {
    return std::strerror(errno);
}

void set_nonblocking(int fd) {
    // F_SETFL replaces the whole set of status flags, so the present ones are read first and kept.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

std::string format_address(const sockaddr* sa) {
    // INET6_ADDRSTRLEN is the longer of the two address sizes, so the one buffer serves both
    // families.
    char host[INET6_ADDRSTRLEN] = {};
    std::uint16_t port = 0;
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        port = ntohs(in6->sin6_port);
        // The brackets keep the address's own colons apart from the port's, in the form
        // parse_listen_address() reads.
        return "[" + std::string(host) + "]:" + std::to_string(port);
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port);
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
    // Without this test a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

int Fd::release() {
    const int fd = fd_;
    // Once empty, this object's destructor leaves the descriptor alone; closing it is now up to
    // the caller.
    fd_ = -1;
    return fd;
}

void Fd::reset() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Makes a second reset(), such as the destructor's, do nothing: the number may belong to
        // another open file by then.
        fd_ = -1;
    }
}

ListenAddress parse_listen_address(std::string_view text, std::string_view option) {
    const auto bad = [&](const std::string& why) {
        return InputError("bad " + std::string(option) + " address " + quote_excerpt(text) + ": " +
                          why + " (give PORT or HOST:PORT)");
    };
    ListenAddress a;
    std::string_view port = text;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        // For "[::1]:80" the bracket closes at index 4 and the colon is at 5, so the host is "::1"
        // and the port starts at index 6. "[::1]" alone ends at the bracket and is refused.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            throw bad("an IPv6 address is written [ADDRESS]:PORT");
        }
        a.host = std::string(text.substr(1, close - 1));
        port = text.substr(close + 2);
    } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        // The split is at the last colon. Text without a colon skips both branches: all of it is
        // the port, and the host stays 127.0.0.1.
        a.host = std::string(text.substr(0, colon));
        port = text.substr(colon + 1);
    }
    // Reached by ":80" and "[]:80".
    if (a.host.empty()) {
        throw bad("no host before the colon");
    }
    // Digits only, so signs and spaces fail here, and at most five of them, so std::stoul below
    // cannot throw. "99999" passes this test and fails the range check.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string_view::npos) {
        throw bad("the port must be a number from 0 to 65535");
    }
    const unsigned long value = std::stoul(std::string(port));
    if (value > 65535) {
        throw bad("the port must be a number from 0 to 65535");
    }
    a.port = static_cast<std::uint16_t>(value);
    return a;
}

Fd listen_tcp(const ListenAddress& address, std::string_view what, std::string& bound) {
    const std::string where = excerpt(address.host) + ":" + std::to_string(address.port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(address.port);
    if (const int rc = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        throw InputError("cannot listen for " + std::string(what) + " on " + where + ": " +
                         ::gai_strerror(rc));
    }
    std::string error = "no address";
    Fd listener;
    // A name may resolve to several addresses, IPv4 and IPv6; the first that can be bound and
    // listened on wins. `error` holds the latest failure, which is the one reported if none works.
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        if (!fd) {
            error = errno_text();
            continue;
        }
        const int one = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.get(), 128) != 0) {
            // The text is taken before `continue` destroys `fd`, since the close may change errno.
            error = errno_text();
            continue;
        }
        listener = std::move(fd);
        break;
    }
    ::freeaddrinfo(found);
    if (!listener) {
        throw InputError("cannot listen for " + std::string(what) + " on " + where + ": " + error);
    }
    set_nonblocking(listener.get());
    // Large enough for either family. Asking the socket, rather than repeating `address`, gives
    // the real port when port 0 was requested.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    bound = format_address(reinterpret_cast<const sockaddr*>(&ss));
    return listener;
}

Fd accept_tcp(int listener) {
    // accept4 sets both flags itself, as the listener's non-blocking mode does not carry over to
    // the connection on Linux. A failure of any sort gives -1 and thus an empty Fd.
    Fd fd(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd) {
        const int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A fixed send buffer: what waits for a slow reader stays bounded in the kernel too
        // (autotuning would let it grow to megabytes).
        const int size = kSocketBuffer;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    return fd;
}

Pty open_pty(std::string_view what) {
    // Reads errno, so it must be called right after the step that failed, before another call can
    // overwrite it.
    const auto fail = [&](const char* step) {
        return InputError("cannot make a pseudo-terminal for " + std::string(what) + " (" + step +
                          "): " + errno_text());
    };
    Pty pty;
    pty.master = Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!pty.master) {
        throw fail("posix_openpt");
    }
    // Both must succeed before the terminal side can be opened below.
    if (::grantpt(pty.master.get()) != 0 || ::unlockpt(pty.master.get()) != 0) {
        throw fail("unlockpt");
    }
    const char* name = ::ptsname(pty.master.get());
    if (name == nullptr) {
        throw fail("ptsname");
    }
    // Copied at once, because ptsname() returns a static buffer that a later call overwrites.
    pty.path = name;
    pty.keep = Fd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!pty.keep) {
        throw fail("open");
    }
    // Raw: no echo of what the board writes, no line editing, no translation of CR or LF.
    termios t{};
    ::tcgetattr(pty.keep.get(), &t);
    ::cfmakeraw(&t);
    ::cfsetspeed(&t, B115200);
    ::tcsetattr(pty.keep.get(), TCSANOW, &t);
    set_nonblocking(pty.master.get());
    return pty;
}

long write_some(int fd, std::string_view data) {
    if (data.empty()) {
        return 0;
    }
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // A pseudo-terminal is no socket and takes plain write(). MSG_DONTWAIT does not apply there,
    // so the descriptor itself must be non-blocking.
    if (n < 0 && errno == ENOTSOCK) {
        n = ::write(fd, data.data(), data.size());
    }
    if (n >= 0) {
        return static_cast<long>(n);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        return 0;
    }
    return -1;
}

std::string read_some(int fd, std::size_t max, bool& closed) {
    std::string buf(max, '\0');
    // `max` must be above 0: a read of no bytes returns 0, which below counts as end of file.
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
        // Acknowledge at once rather than after the delayed-ACK timeout: a peer with Nagle's
        // algorithm on (python's sockets) holds its next small write until then, 40 ms.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return {};
    }
    // Only ever set, not cleared, so the caller must start it as false.
    closed = true;
    return {};
}

void MessageQueue::push(std::string message) {
    bytes_ += message.size();
    messages_.push_back(std::move(message));
    // Never the front one while part of it is out: the peer would get half a message.
    while (bytes_ > limit_ && messages_.size() > 1) {
        // `bytes_` counts the front message whole until its last byte is out. With a limit of 10
        // and messages of 6 (2 bytes written), 4 and a new 5, the total is 15: the 4 goes, leaving
        // 11, then the 5 too, leaving 6. A single message over the limit stays.
        const std::size_t victim = offset_ > 0 ? 1 : 0;
        bytes_ -= messages_[victim].size();
        messages_.erase(messages_.begin() + static_cast<long>(victim));
        ++dropped_;
    }
}

bool MessageQueue::flush(int fd) {
    while (!messages_.empty()) {
        const std::string& front = messages_.front();
        const long n = write_some(fd, std::string_view(front).substr(offset_));
        if (n < 0) {
            return false;
        }
        offset_ += static_cast<std::size_t>(n);
        if (offset_ < front.size()) {
            return true;  // the descriptor is full; the rest goes on the next turn
        }
        bytes_ -= front.size();
        messages_.pop_front();
        offset_ = 0;
    }
    return true;
}

void ByteQueue::push(char byte) {
    // At the limit the oldest byte makes room by moving `head_` on, so the size stays the same
    // after the push.
    if (size() >= limit_) {
        ++head_;
        ++dropped_;
    }
    data_.push_back(byte);
    // Erasing shifts what remains, so it waits until the dead bytes are both many and more than
    // half of the string. With `head_` at 4097 and 8193 bytes stored, 4096 are moved.
    if (head_ > 4096 && head_ * 2 > data_.size()) {
        data_.erase(0, head_);
        head_ = 0;
    }
}

bool ByteQueue::flush(int fd) {
    while (!empty()) {
        const long n = write_some(fd, std::string_view(data_).substr(head_));
        if (n < 0) {
            return false;
        }
        // Nothing was taken, so looping on would spin; the bytes stay queued from `head_` on.
        if (n == 0) {
            return true;
        }
        head_ += static_cast<std::size_t>(n);
    }
    data_.clear();
    head_ = 0;
    return true;
}

}  // namespace nimbo::live
