// wickerbell-fcgi: the web module as a resident FastCGI responder (libfcgi).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace wickerbell {

// Exit statuses of wickerbell-fcgi.
enum ResponderStatus : int {
    kResponderStopped = 0,   // stopped by SIGTERM or SIGINT after finishing its requests
    kResponderNoSocket = 1,  // no socket to listen on: bind failed, or none was inherited
    kResponderBadUsage = 2,  // unknown option or bad value
    kResponderInternalError = 6,
};

struct ResponderOptions {
    // Where to listen: "" for the inherited socket (systemd's LISTEN_FDS, else descriptor 0),
    // "unix:PATH" or "HOST:PORT" to bind one.
    std::string listen;
    int threads = 4;  // requests answered at once, 1 to kMaxResponderThreads
};

inline constexpr int kMaxResponderThreads = 256;

// A request's FastCGI parameters (names and values together) beyond this many bytes are answered
// 431 and the connection is closed: a web server hands on the request line and headers, and
// 64 KiB is more than nginx, Apache httpd or lighttpd send by default.
inline constexpr std::size_t kMaxResponderParameterBytes = 64 * 1024;

// Reads "--listen WHERE", "--threads N" and "--help" from the arguments after the program name.
// False with `error` set (one line for the user) on anything else.
[[nodiscard]] bool ParseResponderOptions(const std::vector<std::string>& arguments,
                                         ResponderOptions& options, std::string& error);

// Serves until SIGTERM or SIGINT, then finishes the requests in flight and returns
// kResponderStopped. Reads the settings file at start and again on each SIGHUP (keeping the last
// good reading, see ResidentSettings). Each thread accepts its own requests; a request's
// parameters never choose a file. libfcgi reads a request's parameters whole before handing it
// over; memory they took is given back to the system as soon as the request ends, so a burst of
// oversized requests leaves none behind.
int RunResponder(const ResponderOptions& options);

}  // namespace wickerbell
