/*
 * Runs one HTTP health check against HOST:PORT. ProbeHealth checks the address, Connect resolves
 * it and connects with send and receive timeouts, SendAll writes a GET of kHealthPath with
 * Connection: close, and ReadStatusLine collects bytes up to the first CRLF. The probe passes only
 * on a 200 status line of HTTP/1.1 or HTTP/1.0; every failure logs one line and returns false.
 */
#include "web/health_probe.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "platform/failure.h"
#include "platform/std_io.h"
#include "web/http_front.h"
#include "web/listen_socket.h"

namespace wickerbell {
namespace {

// A connected socket to `where`, or -1 after a log line.
int Connect(const std::string& where) {
    const auto [host, port] = SplitHostAndPort(where);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int error = ::getaddrinfo(host.empty() ? "127.0.0.1" : host.c_str(), port.c_str(),
                                        &hints, &found)) {
        LogError("probe " + where + ": " +
                 (error == EAI_SYSTEM ? ErrorText(errno) : std::string(::gai_strerror(error))));
        return -1;
    }
    // Frees the address list on every return below; only the first address found is tried.
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
    const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LogError("probe " + where + ": socket: " + ErrorText(errno));
        return -1;
    }
    // The same bound for connect, send and receive: a hung service fails the probe, not hangs it.
    const timeval bound{kProbeTimeoutSeconds, 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0 ||
        ::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
        LogError("probe " + where + ": connect: " + ErrorText(errno));
        static_cast<void>(::close(fd));  // nothing was sent; its close loses nothing
        return -1;
    }
    return fd;
}

[[nodiscard]] bool SendAll(int fd, std::string_view text) {
    while (!text.empty()) {
        // MSG_NOSIGNAL makes a closed peer fail the send with an error instead of raising SIGPIPE.
        const ssize_t sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        // A send of zero bytes is treated as a failure, so the loop cannot spin without progress.
        if (sent <= 0) return false;
        text.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

// The status line, read up to its end (or what arrived before the answer ended).
[[nodiscard]] bool ReadStatusLine(int fd, std::string& line) {
    char buffer[256];
    // Stops at the first CRLF or once 1024 bytes have arrived, so a peer that never ends a line
    // cannot grow the buffer for long.
    while (line.find("\r\n") == std::string::npos && line.size() < 1024) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        // The peer closing early still returns true with what arrived; the status check then
        // rejects a short line.
        if (got == 0) break;
        line.append(buffer, static_cast<size_t>(got));
    }
    // Without a CRLF, find gives npos and the whole text read is kept.
    line = line.substr(0, line.find("\r\n"));
    return true;
}

}  // namespace

bool ProbeHealth(const std::string& where) {
    if (!IsHostAndPort(where)) {
        LogError("probe: \"" + LogValue(where) + "\" is not HOST:PORT");
        return false;
    }
    const int fd = Connect(where);
    if (fd < 0) return false;
    const std::string request =
        std::string("GET ") + kHealthPath + " HTTP/1.1\r\nHost: probe\r\nConnection: close\r\n\r\n";
    std::string line;
    const bool sent = SendAll(fd, request);
    // errno is saved right after each step because close and logging may change it before it is
    // reported.
    const int sendError = errno;
    const bool read = sent && ReadStatusLine(fd, line);
    const int readError = errno;
    if (::close(fd) != 0) LogError("probe " + where + ": close: " + ErrorText(errno));
    if (!sent) {
        LogError("probe " + where + ": send: " + ErrorText(sendError));
        return false;
    }
    if (!read) {
        LogError("probe " + where + ": receive: " + ErrorText(readError));
        return false;
    }
    // rfind with position 0 tests for a prefix; the trailing space makes "HTTP/1.1 2000" fail.
    if (line.rfind("HTTP/1.1 200 ", 0) == 0 || line.rfind("HTTP/1.0 200 ", 0) == 0) return true;
    LogError("probe " + where + ": answered \"" + LogValue(line) + "\"");
    return false;
}

}  // namespace wickerbell
