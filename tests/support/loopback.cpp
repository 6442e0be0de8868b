/*
 * Opens a TCP connection to a port on this machine and limits how long its reads may block; the
 * caller owns the returned descriptor.
 */
#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace nimbo::test_support {

int connect_loopback(int port, long read_timeout_us) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    // Splits microseconds into seconds and remainder: 1'500'000 gives 1 and 500'000. Zero means no
    // timeout.
    timeval tv{read_timeout_us / 1'000'000, read_timeout_us % 1'000'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

}  // namespace nimbo::test_support
