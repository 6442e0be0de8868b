// The bounded queues on real descriptors: a socket pair whose reader does not read.
#include "sim/live/io.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace nimbo::live {
namespace {

// A connected pair with both ends non-blocking, so a full writer or an empty reader returns at
// once instead of hanging the test. The small send buffer makes the writer fill up early, which
// pushes the backlog into the queue under test.
struct SocketPair {
    Fd writer, reader;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        writer = Fd(fds[0]);
        reader = Fd(fds[1]);
        const int small = 4096;
        ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    // Reads until nothing is waiting at this moment; more may arrive after a later flush.
    std::string drain() {
        bool closed = false;
        std::string all;
        for (std::string got; !(got = read_some(reader.get(), 65536, closed)).empty();) {
            all += got;
        }
        return all;
    }
};

TEST(MessageQueue, ReaderThatDoesNotRead_OldestMessagesDropped_NeverHalfOfOne) {
    SocketPair p;
    MessageQueue q(1000);
    std::string expected_tail;
    for (int i = 0; i < 5000; ++i) {
        std::string m = "< frame " + std::to_string(i) + " >";
        q.push(m);
        // A full socket is no failure: flush still returns true and the rest stays queued.
        ASSERT_TRUE(q.flush(p.writer.get()));
        if (i >= 4990) {
            expected_tail += m;
        }
    }
    EXPECT_GT(q.dropped(), 0u);
    std::string got = p.drain();
    // Each drain makes room in the socket for what the next flush writes.
    while (!q.empty()) {
        ASSERT_TRUE(q.flush(p.writer.get()));
        got += p.drain();
    }
    // Whole messages only, in order, ending with the newest.
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < got.size(); ++count) {
        ASSERT_EQ(got.compare(pos, 8, "< frame "), 0) << "at byte " << pos;
        // Jumps past the closing " >". A torn message would leave `pos` at something other than "<
        // frame ".
        pos = got.find(" >", pos) + 2;
    }
    // Each pushed message was either received or counted as dropped.
    EXPECT_EQ(count + q.dropped(), 5000u);
    EXPECT_EQ(got.substr(got.size() - expected_tail.size()), expected_tail);
}

TEST(ByteQueue, KeepsTheNewestBytesUpToItsLimit) {
    SocketPair p;
    p.reader.reset();  // nobody at all: every write fails
    ByteQueue q(10);
    for (char c : std::string("0123456789abcdef")) {
        q.push(c);
    }
    // Sixteen bytes into a limit of ten lose the oldest six, "012345".
    EXPECT_EQ(q.size(), 10u);
    EXPECT_EQ(q.dropped(), 6u);
    EXPECT_FALSE(q.flush(p.writer.get())) << "the peer is gone";

    SocketPair open;
    ByteQueue r(10);
    for (char c : std::string("0123456789abcdef")) {
        r.push(c);
    }
    ASSERT_TRUE(r.flush(open.writer.get()));
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(open.drain(), "6789abcdef");
}

}  // namespace
}  // namespace nimbo::live
