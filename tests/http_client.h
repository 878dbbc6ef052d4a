// The client side of the tests that talk to a web program over loopback TCP.
#pragma once

#include <sys/socket.h>

#include <string_view>

namespace wickerbell::testing {

// A connection to `port` on the loopback address of `family` (AF_INET or AF_INET6); -1 when
// nothing accepts it.
int ConnectTo(int port, int family = AF_INET);

// Sends all of `bytes`; false when the peer is gone (no SIGPIPE).
bool SendAll(int fd, std::string_view bytes);

}  // namespace wickerbell::testing
