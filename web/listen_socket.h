// Listening sockets for the resident web programs: one bound here, or one systemd handed over.
#pragma once

#include <string>
#include <string_view>

namespace wickerbell {

// True when `where` reads as HOST:PORT: a port of 1 to 65535 digits-only after the last colon,
// with an IPv6 host in brackets ("[::1]:8080"). HOST may be empty (every address).
[[nodiscard]] bool IsHostAndPort(std::string_view where);

// The host and the port of HOST:PORT, the host without the brackets of an IPv6 address.
struct HostAndPort {
    std::string host;
    std::string port;
};
[[nodiscard]] HostAndPort SplitHostAndPort(const std::string& where);

// How a socket's accept waits: libmicrohttpd polls a non-blocking one, libfcgi's threads block
// in accept.
enum class SocketWaits { kBlocking, kNonBlocking };

// A listening TCP socket bound to `where` (HOST:PORT, IPv4 or IPv6, numeric or a name),
// close-on-exec. -1 after one log line with the system's error text.
[[nodiscard]] int BindTcpSocket(const std::string& where, SocketWaits waits);

// The first socket systemd handed this process (LISTEN_PID is this process and LISTEN_FDS at
// least 1), or -1 when none was handed over. Logs a line when more than one was.
[[nodiscard]] int SystemdSocket();

// True when `fd` is a socket that listens.
[[nodiscard]] bool IsListeningSocket(int fd);

}  // namespace wickerbell
