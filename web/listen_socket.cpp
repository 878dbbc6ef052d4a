/*
 * Finds the socket the server listens on: either it binds a TCP socket from a "HOST:PORT" text,
 * which IsHostAndPort checks and SplitHostAndPort splits, or it takes the one systemd's socket
 * activation hands over, which IsListeningSocket can then confirm. Failures are logged and come
 * back as -1.
 */
#include "web/listen_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/failure.h"
#include "platform/std_io.h"

namespace wickerbell {

namespace {

// Descriptors that systemd passes are numbered from this one upward.
constexpr int kSystemdFirstSocket = 3;  // SD_LISTEN_FDS_START

void LogSystemFailure(const std::string& what) {
    LogError(what + ": " + ErrorText(errno));
}

// The whole text must be consumed, so "12a" stops at 'a' and fails; empty text fails too.
bool ReadDecimal(std::string_view text, long long& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

bool IsHostAndPort(std::string_view where) {
    // The last colon splits the text, so "[::1]:8080" gives host "[::1]" and port "8080"; an empty
    // host passes.
    const auto colon = where.rfind(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view host = where.substr(0, colon);
    const std::string_view port = where.substr(colon + 1);
    long long number = 0;
    // The digit check comes first because from_chars would accept a leading minus sign.
    if (port.find_first_not_of("0123456789") != std::string_view::npos ||
        !ReadDecimal(port, number) || number < 1 || number > 65535) {
        return false;
    }
    // An IPv6 address has colons of its own: only in brackets is its end unambiguous.
    if (host.find(':') != std::string_view::npos) {
        return host.size() > 2 && host.front() == '[' && host.back() == ']';
    }
    return true;
}

// It does no checking of its own. Brackets are stripped, "[::1]" becoming "::1", so getaddrinfo
// reads a bare IPv6 address.
HostAndPort SplitHostAndPort(const std::string& where) {
    const auto colon = where.rfind(':');
    HostAndPort split{where.substr(0, colon), where.substr(colon + 1)};
    std::string& host = split.host;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return split;
}

int BindTcpSocket(const std::string& where, SocketWaits waits) {
    const auto [host, port] = SplitHostAndPort(where);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int error =
            ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found)) {
        LogError(where + ": " +
                 (error == EAI_SYSTEM ? ErrorText(errno) : std::string(::gai_strerror(error))));
        return -1;
    }
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
    // Only the first address found is tried. SOCK_CLOEXEC keeps the socket out of programs this
    // process may exec.
    const int type = found->ai_socktype | SOCK_CLOEXEC |
                     (waits == SocketWaits::kNonBlocking ? SOCK_NONBLOCK : 0);
    const int fd = ::socket(found->ai_family, type, 0);
    if (fd < 0) {
        LogSystemFailure(where + ": socket");
        return -1;
    }
    const int on = 1;
    // SO_REUSEADDR lets a restart bind while old connections still linger on the port.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        LogSystemFailure(where + ": bind");
        static_cast<void>(::close(fd));  // never used; its close loses nothing
        return -1;
    }
    return fd;
}

// systemd's socket activation is two environment variables; reading them here spares the
// program a dependency on libsystemd for a few lines.
int SystemdSocket() {
    const char* pid = std::getenv("LISTEN_PID");
    const char* count = std::getenv("LISTEN_FDS");
    long long listenPid = 0;
    long long sockets = 0;
    // LISTEN_PID must name this process, so variables inherited from a parent that were meant for
    // it are ignored.
    if (pid == nullptr || count == nullptr || !ReadDecimal(pid, listenPid) ||
        listenPid != ::getpid() || !ReadDecimal(count, sockets) || sockets < 1) {
        return -1;
    }
    if (sockets != 1) {
        LogError("LISTEN_FDS is \"" + LogValue(count) + "\"; only the first socket is served");
    }
    return kSystemdFirstSocket;
}

bool IsListeningSocket(int fd) {
    int listening = 0;
    socklen_t size = sizeof listening;
    // The fd >= 0 test comes first, so the -1 that the other functions return is refused without a
    // system call.
    return fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 &&
           listening != 0;
}

}  // namespace wickerbell
