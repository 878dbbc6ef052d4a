// wickerbell-http: the web module served over plain HTTP by GNU libmicrohttpd, for sites that
// run the counter as a small service of its own, reached directly or through a reverse proxy.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace wickerbell {

// Exit statuses of wickerbell-http.
enum HttpFrontStatus : int {
    kHttpStopped = 0,        // stopped by SIGTERM or SIGINT after finishing its requests
    kHttpNoSocket = 1,       // the address could not be bound, or the inherited socket is none
    kHttpBadUsage = 2,       // unknown option or bad value
    kHttpInternalError = 6,  // the HTTP daemon could not start, or an exception escaped
};

inline constexpr const char* kDefaultHttpListen = "127.0.0.1:8080";
inline constexpr int kMaxHttpThreads = 256;

// A request's line and headers, with 64 bytes for each header field (the library's record of
// it), must fit this many bytes, or the request is refused: 414 for a request line beyond it,
// 431 for headers. A request within it always has room for its answer's headers beside it.
inline constexpr std::size_t kHttpRequestMemory = 8192;

// The memory of each connection: the request and, beside it, the answer's headers. Three times
// the request's, so that a request well past the limit (a cookie of 8 KiB is held twice, as
// sent and split) still has room for its refusal. Every connection holds at most this much,
// whatever its client sends.
inline constexpr std::size_t kHttpConnectionMemory = 3 * kHttpRequestMemory;

// The path of the health check (see RunHttpFront).
inline constexpr const char* kHealthPath = "/healthz";

struct HttpFrontOptions {
    // HOST:PORT to bind ("[::1]:8080" for IPv6). Empty: the socket systemd hands over, else
    // kDefaultHttpListen.
    std::string listen;
    int threads = 4;          // event loops, each serving many connections; 1 to 256
    int timeoutSeconds = 10;  // a connection silent this long is closed; 1 to 3600
    // A request's line and headers must all have arrived this long after the connection opened
    // or its previous answer went out, however slowly they trickle in; else the connection is
    // closed. So it is also how long a kept-alive connection may wait idle. 1 to 3600.
    int headerTimeoutSeconds = 5;
    int connections = 512;           // open connections at most; more are closed on arrival
    int connectionsPerAddress = 64;  // from one client address at most; 0 for no limit
};

// Reads "--listen HOST:PORT", "--threads N", "--timeout SECONDS", "--header-timeout SECONDS",
// "--connections N" and "--per-address N" from the arguments after the program name. False with
// `error` set (one line for the user) on anything else or a value out of range.
[[nodiscard]] bool ParseHttpFrontOptions(const std::vector<std::string>& arguments,
                                         HttpFrontOptions& options, std::string& error);

// Serves until SIGTERM or SIGINT, then stops taking connections, closes the kept-alive ones that
// wait idle, lets the answers being sent finish (for at most 2 s, or the connection timeout if
// shorter) and returns kHttpStopped. Reads the settings file
// at start and again on each SIGHUP; requests already being answered keep the reading they
// started with.
//
// Every request goes to AnswerWebRequest as the web server's CGI variables would describe it:
// the method, the URL's path (percent-decoded; of a target in absolute form, "http://host/path",
// the path alone) as PATH_INFO with no SCRIPT_NAME, the query as it arrived as QUERY_STRING
// (read from the request line here: the library never splits it into fields, so a query of
// any number of fields within kMaxRequestText is answered) and, where the site keeps a visitor
// table (Site::visitorTable), the connection's peer as REMOTE_ADDR with the User-Agent and
// X-Forwarded-For headers. The answer's status, headers and body are sent as they are.
//
// The one answer of its own is GET or HEAD kHealthPath: 200 "ok" when the store answers as a hit
// needs it (CounterStore::Probe: the data file opened for writing and locked, or not there yet
// in a folder where the first hit may create it; Redis reached, signed in and the primary), 503
// otherwise (the reason goes to the log); it counts nothing.
//
// Nothing about a visitor (address, User-Agent, headers) is ever logged.
int RunHttpFront(const HttpFrontOptions& options);

}  // namespace wickerbell
