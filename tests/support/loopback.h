// A TCP client of a server of ours, on loopback only.
#pragma once

namespace nimbo::test_support {

// A socket connected to 127.0.0.1:`port` whose reads give up after `read_timeout_us`; -1 when
// the connection is refused.
int connect_loopback(int port, long read_timeout_us);

}  // namespace nimbo::test_support
