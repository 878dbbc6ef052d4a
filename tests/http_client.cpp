/*
 * Test helpers that connect a TCP socket to a loopback port and send a whole buffer over it,
 * looping over partial writes.
 */
#include "http_client.h"

#include <netinet/in.h>
#include <unistd.h>

#include <cstdint>

namespace wickerbell::testing {

// Returns a connected descriptor or -1; any family other than AF_INET is treated as IPv6.
int ConnectTo(int port, int family) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_storage address{};
    socklen_t size = 0;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&address);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<std::uint16_t>(port));
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        size = sizeof *in;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<std::uint16_t>(port));
        in6->sin6_addr = in6addr_loopback;
        size = sizeof *in6;
    }
    // On failure the socket is closed before returning -1, so the caller never holds a half-made
    // descriptor.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0) return fd;
    ::close(fd);
    return -1;
}

bool SendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a closed peer yield an error instead of raising SIGPIPE.
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

}  // namespace wickerbell::testing
