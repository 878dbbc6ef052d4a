#include "web/http_front.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "cgi/request.h"
#include "platform/failure.h"
#include "platform/process.h"
#include "platform/std_io.h"
#include "platform/text.h"
#include "web/answer.h"
#include "web/listen_socket.h"
#include "web/metrics.h"
#include "web/resident.h"

namespace wickerbell {

namespace {

// How long a stop waits for the answers being sent: they take milliseconds, unless their
// client has stopped reading, and a service manager's grace (podman's 10 s) must not run out.
constexpr std::chrono::seconds kStopGrace{2};

// Requests between their first call of the handler and their last byte sent. At a stop, the
// daemon is shut only once these are done, and no request starts after that: a hit is never
// counted without its answer going out.
class InFlight {
public:
    [[nodiscard]] bool Enter() {
        const std::lock_guard lock(mutex_);
        if (closed_) return false;
        ++count_;
        return true;
    }
    void Leave() {
        const std::lock_guard lock(mutex_);
        if (--count_ == 0) done_.notify_all();
    }
    // Answers from now on close their connection, so keep-alive clients go away.
    void BeginStop() { stopping_ = true; }
    bool Stopping() const { return stopping_; }
    void WaitThenClose(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        if (!done_.wait_for(lock, limit, [this] { return count_ == 0; })) {
            LogError(std::to_string(count_) + " answers still being sent at the stop were cut");
        }
        closed_ = true;
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    long count_ = 0;
    bool closed_ = false;
    std::atomic<bool> stopping_{false};
};

// One per connection, from its accept to its close. MHD hands its handler the target with the
// query already taken apart and decoded; the query must reach the web module as it arrived.
struct ConnectionState {
    std::string target;        // the current request's target, as it arrived
    bool headersSeen = false;  // the handler has been called for the current request
    bool inFlight = false;     // the current request is counted in InFlight
    int fd = -1;               // the connection's socket, for HeaderDeadlines
    // When the current request's headers must have arrived, in steady-clock nanoseconds; 0 while
    // a request is answered; kClosedByWatch once HeaderDeadlines shut the socket down. Atomic,
    // so that a request sets it without taking a lock.
    std::atomic<std::int64_t> headersDue{0};
    // The current request's line has arrived: it is no longer an idle connection.
    std::atomic<bool> begun{false};
};

inline constexpr std::int64_t kClosedByWatch = -1;

// MHD closes a connection only after it has been silent for the whole timeout, so a client that
// trickles a byte of its headers now and then would hold its connection for ever. Every open
// connection is listed here; a watch thread shuts down the socket of each one whose headers are
// overdue, and MHD then sees the connection end and closes it. A connection leaves the list in
// MHD's close notice, which comes before MHD closes the socket, so the watch never shuts down a
// descriptor that meanwhile belongs to another connection.
class HeaderDeadlines {
public:
    explicit HeaderDeadlines(std::chrono::seconds limit) : limit_(limit) {}

    void Add(ConnectionState& state) {
        Restart(state);
        const std::lock_guard lock(mutex_);
        open_.insert(&state);
    }
    void Remove(ConnectionState& state) {
        const std::lock_guard lock(mutex_);
        open_.erase(&state);
    }
    // The current request's headers are in: no deadline until its answer is sent. False when
    // the watch has shut the connection down first: the request must then count nothing, as its
    // answer could not go out.
    [[nodiscard]] static bool Met(ConnectionState& state) {
        std::int64_t due = state.headersDue.load();
        while (due != kClosedByWatch && !state.headersDue.compare_exchange_weak(due, 0)) {
        }
        return due != kClosedByWatch;
    }
    // The answer is sent: the next request on the connection has its own time.
    void Restart(ConnectionState& state) const {
        state.begun.store(false, std::memory_order_relaxed);
        std::int64_t due = state.headersDue.load();
        const std::int64_t next = Now() + std::chrono::nanoseconds(limit_).count();
        while (due != kClosedByWatch && !state.headersDue.compare_exchange_weak(due, next)) {
        }
    }

    // At a stop: shuts down every connection that waits for a next request that has not begun,
    // so that clients holding kept-alive connections see them end now rather than at their
    // deadline. Requests under way are left to finish.
    void CloseIdle() {
        const std::lock_guard lock(mutex_);
        const std::int64_t now = Now();
        int failedError = 0;
        for (ConnectionState* state : open_) {
            std::int64_t due = state->headersDue.load();
            if (due <= 0 || !IsIdle(*state, due, now)) continue;
            if (!state->headersDue.compare_exchange_strong(due, kClosedByWatch)) continue;
            if (::shutdown(state->fd, SHUT_RDWR) != 0 && errno != ENOTCONN) failedError = errno;
        }
        if (failedError != 0) {
            LogError("closing an idle connection at the stop: " + ErrorText(failedError));
        }
    }

    // Watches until Stop(), looking a few times a second.
    void Watch() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            woken_.wait_for(lock, std::chrono::milliseconds(250));
            CloseOverdue();
        }
    }
    void Stop() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        woken_.notify_all();
    }

private:
    static std::int64_t Now() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    // Whether the connection has had no byte of a next request since its wait began (its
    // opening or its previous answer, `due` less the limit): a kept-alive connection at rest, not
    // a client sending slowly. The kernel keeps when data last arrived; where it cannot say (not
    // TCP), the connection counts as sending.
    bool IsIdle(const ConnectionState& state, std::int64_t due, std::int64_t now) const {
        if (state.begun.load(std::memory_order_relaxed)) return false;
        tcp_info info{};
        socklen_t size = sizeof info;
        if (::getsockopt(state.fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
        const std::int64_t waitedMs =
            (now - (due - std::chrono::nanoseconds(limit_).count())) / 1'000'000;
        // The kernel's clock ticks in a few milliseconds: a margin keeps the last byte of the
        // previous request from reading as one of the next.
        constexpr std::int64_t kTickMarginMs = 20;
        return static_cast<std::int64_t>(info.tcpi_last_data_recv) + kTickMarginMs >= waitedMs;
    }

    // Under the mutex. One log line for the lot: nothing about the clients. A kept-alive
    // connection that waited idle for its next request is closed without a word: that is its
    // normal end, not a slow client.
    void CloseOverdue() {
        const std::int64_t now = Now();
        int closed = 0;
        int failedError = 0;
        for (ConnectionState* state : open_) {
            std::int64_t due = state->headersDue.load();
            if (due <= 0 || due > now) continue;
            const bool idle = IsIdle(*state, due, now);
            // Taken only if the headers did not arrive meanwhile (Met sets 0).
            if (!state->headersDue.compare_exchange_strong(due, kClosedByWatch)) continue;
            if (::shutdown(state->fd, SHUT_RDWR) == 0) {
                closed += idle ? 0 : 1;
            } else if (errno != ENOTCONN) {  // ENOTCONN: the client went first
                failedError = errno;
            }
        }
        if (closed > 0) {
            LogError("closed " + std::to_string(closed) +
                     " connections whose request headers took longer than " +
                     std::to_string(limit_.count()) + " s");
        }
        if (failedError != 0) {
            LogError("shutting down a slow connection: " + ErrorText(failedError));
        }
    }

    const std::chrono::seconds limit_;
    std::mutex mutex_;
    std::condition_variable woken_;
    std::unordered_set<ConnectionState*> open_;
    bool stopping_ = false;
};

struct Front {
    explicit Front(std::chrono::seconds headerLimit) : deadlines(headerLimit) {}
    ResidentSettings settings;
    InFlight inFlight;
    HeaderDeadlines deadlines;
};

void LeaveIfInFlight(Front& front, ConnectionState& state) {
    if (!state.inFlight) return;
    state.inFlight = false;
    front.inFlight.Leave();
}

void NotifyConnection(void* cls, MHD_Connection* connection, void** socketContext,
                      MHD_ConnectionNotificationCode code) {
    Front& front = *static_cast<Front*>(cls);
    front.settings.metrics().CountConnection(code == MHD_CONNECTION_NOTIFY_STARTED ? 1 : -1);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        auto* state = new (std::nothrow) ConnectionState;
        *socketContext = state;
        if (state == nullptr || info == nullptr) return;  // the handler refuses its requests
        state->fd = info->connect_fd;
        try {
            front.deadlines.Add(*state);
        } catch (const std::bad_alloc&) {
            state->fd = -1;  // unwatched: the idle timeout still applies
        }
        return;
    }
    auto* state = static_cast<ConnectionState*>(*socketContext);
    if (state == nullptr) return;
    front.deadlines.Remove(*state);
    LeaveIfInFlight(front, *state);
    delete state;
    *socketContext = nullptr;
}

// Called with each request's raw target before MHD parses it; what it returns is the request's
// state in the handler and the completion callback.
void* RememberTarget(void*, const char* target, MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    auto* state = info != nullptr ? static_cast<ConnectionState*>(info->socket_context) : nullptr;
    if (state == nullptr) return nullptr;
    try {
        state->target.assign(target);  // bounded: the request line fits kHttpConnectionMemory
        state->headersSeen = false;
        state->begun.store(true, std::memory_order_relaxed);
    } catch (const std::bad_alloc&) {
        return nullptr;  // the handler then refuses the request
    }
    // MHD would next split the query into one record per field in the connection's small
    // memory, run out at about 120 fields and leave the request unanswered. The query is ours
    // (copied just above), so it is cut from MHD's copy of the line, which MHD hands here
    // unchanged and splits only after this returns.
    if (char* question = std::strchr(const_cast<char*>(target), '?'); question != nullptr) {
        if (question[1] != '\0') question[1] = '\0';
    }
    return state;
}

void CompleteRequest(void* cls, MHD_Connection*, void** requestState, MHD_RequestTerminationCode) {
    auto* state = static_cast<ConnectionState*>(*requestState);
    if (state == nullptr) return;
    Front& front = *static_cast<Front*>(cls);
    LeaveIfInFlight(front, *state);
    if (state->fd >= 0) front.deadlines.Restart(*state);
}

// Decodes %HH in the path in place, as a web server decodes PATH_INFO. Hand-written because
// MHD's own decoder turns %00 into a NUL that would cut the C string the handler receives (and
// "/%00x" would become the fragment's "/"): an encoded NUL stays encoded here.
size_t DecodePath(void*, MHD_Connection*, char* text) {
    char* out = text;
    for (const char* in = text; *in != '\0'; ++in) {
        const int high = in[0] == '%' ? HexDigitValue(in[1]) : -1;
        const int low = high >= 0 ? HexDigitValue(in[2]) : -1;
        if (low >= 0 && (high | low) != 0) {
            *out++ = static_cast<char>(high * 16 + low);
            in += 2;
        } else {
            *out++ = *in;
        }
    }
    *out = '\0';
    return static_cast<size_t>(out - text);
}

// Whether `token` reads as an IP address, alone or with a port ("192.0.2.1:80").
bool IsAddressText(const std::string& token) {
    unsigned char address[sizeof(in6_addr)];
    if (::inet_pton(AF_INET6, token.c_str(), address) == 1) return true;
    const std::string host = token.substr(0, token.find(':'));
    return ::inet_pton(AF_INET, host.c_str(), address) == 1;
}

// A text value of one of MHD's messages, as it may go to the log. MHD formats no client address
// into its messages, but its text values include request bytes (the URL of a failed send):
// each is bounded, and anything in it that reads as an IP address is taken out, since the only
// addresses a request brings are the visitor's and its proxies'.
std::string LibraryTextValue(std::string_view value) {
    std::string text = LogValue(value);
    const auto inAddress = [](char c) { return HexDigitValue(c) >= 0 || c == ':' || c == '.'; };
    std::size_t at = 0;
    while (at < text.size()) {
        if (!inAddress(text[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && inAddress(text[end])) ++end;
        std::size_t tokenEnd = end;
        // A sentence's full stop or colon after an address is no part of it.
        while (tokenEnd > at && (text[tokenEnd - 1] == '.' || text[tokenEnd - 1] == ':'))
            --tokenEnd;
        if (tokenEnd > at && IsAddressText(text.substr(at, tokenEnd - at))) {
            constexpr std::string_view kRemoved = "(address)";
            text.replace(at, tokenEnd - at, kRemoved);
            end = end - (tokenEnd - at) + kRemoved.size();
        }
        at = end;
    }
    return text;
}

// One conversion of a message's format ("%u", "%lu", "%s") with its argument; false for one this
// does not know, whose argument's type is then unknown too.
bool FormatOneValue(std::string_view spec, va_list& arguments, std::string& out) {
    const char conversion = spec.back();
    const std::string_view body = spec.substr(1, spec.size() - 2);  // flags, width, length
    const auto lengthStart = body.find_first_not_of("-+ #0123456789.");
    const std::string_view length =
        lengthStart == std::string_view::npos ? std::string_view() : body.substr(lengthStart);
    if (conversion == 's' && length.empty()) {
        const char* value = va_arg(arguments, const char*);
        out += value != nullptr ? LibraryTextValue(value) : "(none)";
        return true;
    }
    const std::string format(spec);
    const bool isLong = length == "l" || length == "z" || length == "t" || length == "j";
    const bool isLongLong = length == "ll";
    if (!isLong && !isLongLong && !length.empty() && length != "h" && length != "hh") return false;
    char number[64];
    int written = -1;
    if (conversion == 'd' || conversion == 'i') {
        written =
            isLongLong
                ? std::snprintf(number, sizeof number, format.c_str(), va_arg(arguments, long long))
            : isLong ? std::snprintf(number, sizeof number, format.c_str(), va_arg(arguments, long))
                     : std::snprintf(number, sizeof number, format.c_str(), va_arg(arguments, int));
    } else if (conversion == 'u' || conversion == 'x' || conversion == 'X' || conversion == 'o') {
        written = isLongLong ? std::snprintf(number, sizeof number, format.c_str(),
                                             va_arg(arguments, unsigned long long))
                  : isLong   ? std::snprintf(number, sizeof number, format.c_str(),
                                             va_arg(arguments, unsigned long))
                             : std::snprintf(number, sizeof number, format.c_str(),
                                             va_arg(arguments, unsigned));
    } else if (conversion == 'c' && length.empty()) {
        out += LibraryTextValue(std::string(1, static_cast<char>(va_arg(arguments, int))));
        return true;
    } else {
        return false;  // %p and the like: nothing of MHD's messages the log needs
    }
    if (written < 0) return false;
    out.append(number, std::min(static_cast<std::size_t>(written), sizeof number - 1));
    return true;
}

// MHD's message with its values. Hand-written rather than vsnprintf so that each text value goes
// through LibraryTextValue on its own; a conversion it does not know ends the formatting, and
// the rest of the format is logged as it stands.
std::string FormatLibraryMessage(const char* format, va_list arguments) {
    std::string out;
    va_list values;
    va_copy(values, arguments);
    const std::string_view text(format);
    std::size_t at = 0;
    while (at < text.size()) {
        const auto percent = text.find('%', at);
        out.append(text.substr(at, percent - at));
        if (percent == std::string_view::npos) break;
        if (text.substr(percent).starts_with("%%")) {
            out += '%';
            at = percent + 2;
            continue;
        }
        const auto end = text.find_first_of("diouxXcsp", percent + 1);
        const std::string_view spec =
            text.substr(percent, end == std::string_view::npos ? 0 : end - percent + 1);
        const bool known =
            end != std::string_view::npos &&
            spec.substr(1, spec.size() - 2).find_first_not_of("-+ #0123456789.hljzt") ==
                std::string_view::npos;
        if (!known || !FormatOneValue(spec, values, out)) {
            out.append(text.substr(percent));
            break;
        }
        at = end + 1;
    }
    va_end(values);
    return out;
}

void LogLibraryMessage(void*, const char* format, va_list arguments) {
    std::string text = FormatLibraryMessage(format, arguments);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    LogError("libmicrohttpd: " + text);
}

std::string PeerAddress(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info == nullptr || info->client_addr == nullptr) return "";
    const sockaddr* address = info->client_addr;
    const socklen_t size = address->sa_family == AF_INET6
                               ? sizeof(sockaddr_in6)
                               : static_cast<socklen_t>(sizeof(sockaddr_in));
    char host[NI_MAXHOST];
    if (::getnameinfo(address, size, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return "";
    return host;
}

// The path of a target in absolute form ("http://host/path", which HTTP/1.1 servers must take),
// else `path` as it is.
std::string_view OriginPath(std::string_view path) {
    const auto schemeEnd = path.find("://");
    if (schemeEnd == std::string_view::npos || schemeEnd == 0) return path;
    const std::string_view scheme = path.substr(0, schemeEnd);
    if (!std::all_of(scheme.begin(), scheme.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); })) {
        return path;
    }
    const auto pathStart = path.find('/', schemeEnd + 3);
    return pathStart == std::string_view::npos ? "/" : path.substr(pathStart);
}

// MHD_KeyValueIterator over the request's headers in the order they came: X-Forwarded-For's
// lines into one list.
MHD_Result CollectForwardedFor(void* list, MHD_ValueKind, const char* name, const char* value) {
    if (value != nullptr && ::strcasecmp(name, "X-Forwarded-For") == 0) {
        AppendHeaderLine(*static_cast<std::string*>(list), value);
    }
    return MHD_YES;
}

WebRequest RequestOf(MHD_Connection* connection, const ConnectionState& state, const char* path,
                     const char* method, const Site& site) {
    WebRequest request;
    request.method = method;
    request.path = OriginPath(path);
    // As sent, as a web server's REQUEST_URI: the web module splits it before decoding, so that
    // "%2F" stays inside the counter's name (LastPathSegment).
    request.requestUri = OriginPath(state.target);
    const auto question = state.target.find('?');
    if (question != std::string::npos) request.query = state.target.substr(question + 1);
    // Only the visitor table's users read the visitor; formatting the address alone costs a
    // tenth of a hit's own work.
    if (site.visitorTable == nullptr) return request;
    request.remoteAddress = PeerAddress(connection);
    const char* agent =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_USER_AGENT);
    if (agent != nullptr) request.userAgent = agent;
    // Believed by the visitor filter only when the connection comes from TrustProxies. Every
    // line of it, in order: a proxy may add a line of its own rather than extend the last, and
    // its entry must stay the right-most, past any the client wrote.
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &CollectForwardedFor,
                              &request.forwardedFor);
    return request;
}

WebResponse HealthAnswer(int status, std::string_view body, bool head) {
    WebResponse response;
    response.status = status;
    response.kind = AnswerKind::kHealth;
    response.headers = {{"Content-Type", "text/plain"}, {"Cache-Control", "no-store"}};
    if (!head) response.body = body;
    return response;
}

// Asks the store as a hit would use it (the data file opened for writing and locked, or a
// missing one whose folder lets a first hit create it; Redis connected, signed in, the primary):
// a store the service may read but not write would be reported healthy while every hit fails.
WebResponse CheckHealth(const WebContext& context, bool head) {
    const Site& site = *context.site;
    if (const std::string why = site.Unusable(); !why.empty()) {
        LogError("health: " + why);
        return HealthAnswer(503, "unavailable", head);
    }
    StorePool& stores = context.site->stores;
    const StorePool::Lease store = stores.Borrow();
    if (store.get() == nullptr) {
        LogError("health: no store");
        return HealthAnswer(503, "unavailable", head);
    }
    const StoreResult probe = store.get()->Probe();
    LogStoreResult(probe, "health: ");
    if (!probe.ok) {
        WebResponse response = HealthAnswer(503, "unavailable", head);
        response.exitStatus = kExitDataFileFailed;  // a store failure, for the metrics
        return response;
    }
    return HealthAnswer(200, "ok", head);
}

WebResponse Refusal(int status, std::string_view body, std::string logLine) {
    WebResponse response;
    response.status = status;
    response.exitStatus = kExitRefused;
    response.headers = {{"Content-Type", "text/plain"}, {"Cache-Control", "no-store"}};
    response.body = body;
    response.logLines.push_back(std::move(logLine));
    return response;
}

// What each field of a request (a header, a cookie) costs in the connection's memory besides its
// bytes: the library's record of it, seven words rounded up to its 16-byte alignment.
constexpr std::size_t kLibraryBytesPerField = 64;

// The connection's memory the request holds until its answer is sent: its line and headers as
// they arrived, the library's record of each field, and its copy of the cookies to split them.
std::size_t RequestMemory(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
    if (info == nullptr) return SIZE_MAX;  // never while a request is answered: refused
    const int fields = MHD_get_connection_values(
        connection,
        static_cast<MHD_ValueKind>(MHD_HEADER_KIND | MHD_COOKIE_KIND | MHD_GET_ARGUMENT_KIND),
        nullptr, nullptr);
    const char* cookies =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_COOKIE);
    return info->header_size +
           kLibraryBytesPerField * static_cast<std::size_t>(std::max(fields, 0)) +
           (cookies != nullptr ? std::strlen(cookies) + 1 : 0);
}

// The answer to a request this front refuses before the web module sees it, counting nothing:
// one too big to leave room for its answer's headers in the connection's memory (431, so that a
// hit is never counted and then left unanswered for want of that room), an HTTP/1.1 request
// without Host, or a target with a blank in it (400).
std::optional<WebResponse> RefusalOf(MHD_Connection* connection, const ConnectionState& state,
                                     std::string_view version) {
    if (const std::size_t memory = RequestMemory(connection); memory > kHttpRequestMemory) {
        const std::string logLine = "refused a request of " + std::to_string(memory) +
                                    " bytes of line, headers and their records (at most " +
                                    std::to_string(kHttpRequestMemory) + ")";
        // A target the web module would find too long is refused as it would refuse it.
        if (state.target.size() > kMaxRequestText) {
            WebResponse response = Refusal(414, kTooLongMessage, logLine);
            response.headers = {
                {"Content-Type", "text/html"},
                {"Cache-Control", "no-store, no-cache, must-revalidate, max-age=0"}};
            return response;
        }
        return Refusal(431, "Request header fields too large\n", logLine);
    }
    if (version != MHD_HTTP_VERSION_1_0 &&
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST) == nullptr) {
        return Refusal(400, "Bad request: no Host header\n",
                       "refused an HTTP/1.1 request without Host");
    }
    if (state.target.find_first_of(" \t") != std::string::npos) {
        return Refusal(400, "Bad request: a blank in the target\n",
                       "refused a request whose target holds a blank");
    }
    return std::nullopt;
}

[[nodiscard]] bool Send(MHD_Connection* connection, const WebResponse& answer, bool closing) {
    MHD_Response* response = MHD_create_response_from_buffer(
        answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return false;
    bool added = true;
    for (const WebHeader& header : answer.headers) {
        added = added && MHD_add_response_header(response, header.name.c_str(),
                                                 header.value.c_str()) == MHD_YES;
    }
    if (closing) {
        added = added &&
                MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close") == MHD_YES;
    }
    const bool queued =
        added &&
        MHD_queue_response(connection, static_cast<unsigned>(answer.status), response) == MHD_YES;
    MHD_destroy_response(response);
    return queued;
}

MHD_Result AnswerRequest(void* cls, MHD_Connection* connection, const char* path,
                         const char* method, const char* version, const char*, size_t* uploadSize,
                         void** requestState) {
    Front& front = *static_cast<Front*>(cls);
    auto* state = static_cast<ConnectionState*>(*requestState);
    if (state == nullptr) return MHD_NO;  // out of memory for the connection's state
    if (state->inFlight) {
        *uploadSize = 0;  // a body after the answer was queued: never kept
        return MHD_YES;
    }
    // An answer queued at the first call, before MHD knows the request has no body, closes
    // the connection after it; so GET and HEAD are answered at the next call, keeping the
    // connection alive. Other methods are refused at once, and their body is never read.
    const std::string_view verb(method);
    if (!state->headersSeen && !HeaderDeadlines::Met(*state)) return MHD_NO;  // being closed
    if (!state->headersSeen && (verb == "GET" || verb == "HEAD")) {
        state->headersSeen = true;
        return MHD_YES;
    }
    if (*uploadSize != 0) {
        *uploadSize = 0;  // a body sent with GET: read and dropped
        return MHD_YES;
    }
    if (!front.inFlight.Enter()) return MHD_NO;  // stopped: this request is not taken
    state->inFlight = true;
    try {
        const std::shared_ptr<const ResidentReading> reading = front.settings.Current();
        WebMetrics* const metrics = reading->context.metrics;
        if (const std::optional<WebResponse> refusal = RefusalOf(connection, *state, version)) {
            for (const std::string& line : refusal->logLines) LogError(line);
            if (metrics != nullptr) metrics->CountAnswer(*refusal);
            if (Send(connection, *refusal, true)) return MHD_YES;
            LogError("cannot queue a refusal");
            return MHD_NO;
        }
        const WebRequest request =
            RequestOf(connection, *state, path, method, *reading->context.site);
        const bool head = request.method == "HEAD";
        const bool health = request.path == kHealthPath && (head || request.method == "GET");
        const WebResponse answer = health ? CheckHealth(reading->context, head)
                                          : AnswerWebRequest(request, reading->context);
        // The web module counts its own answers.
        if (health && metrics != nullptr) metrics->CountAnswer(answer);
        for (const std::string& line : answer.logLines) LogError(line);
        if (Send(connection, answer, front.inFlight.Stopping())) return MHD_YES;
        LogError(std::string("cannot queue an answer") +
                 (answer.exitStatus == kExitOk ? " (the hit itself was counted)" : ""));
    } catch (const std::exception& failure) {
        LogError(std::string("a request failed: ") + failure.what());
    } catch (...) {
        LogError("a request failed: an unknown exception");
    }
    return MHD_NO;
}

[[nodiscard]] bool ReadNumber(const std::string& text, int low, int high, int& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value >= low &&
           value <= high;
}

int ListenSocket(const HttpFrontOptions& options) {
    if (!options.listen.empty()) return BindTcpSocket(options.listen, SocketWaits::kNonBlocking);
    const int inherited = SystemdSocket();
    if (inherited < 0) return BindTcpSocket(kDefaultHttpListen, SocketWaits::kNonBlocking);
    if (IsListeningSocket(inherited)) return inherited;
    LogError("the socket systemd handed over (descriptor 3) is no listening socket");
    return -1;
}

// Descriptors held beside the connections: the standard three, the listening socket, each event
// loop's wake-up descriptors (and the pool's own; a pair where they are a pipe), and a few for
// the data files, the settings and a store connection while hits are counted.
int DescriptorsBesideConnections(const HttpFrontOptions& options) {
    constexpr int kFilesAndStore = 16;
    return 4 + 2 * (options.threads + 1) + kFilesAndStore;
}

// Lowers the connection cap to what the descriptor limit (ulimit -n) leaves room for. False when
// it leaves room for none: the library would then retry accept() without pause, logging each
// failure, and fill the disk with its log.
bool FitConnectionsToDescriptorLimit(HttpFrontOptions& options) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        LogError("reading the descriptor limit: " + ErrorText(errno));
        return false;
    }
    if (limit.rlim_cur == RLIM_INFINITY) return true;
    const auto beside = static_cast<rlim_t>(DescriptorsBesideConnections(options));
    const std::string limitText = "the descriptor limit (ulimit -n) is " +
                                  std::to_string(limit.rlim_cur) + " and " +
                                  std::to_string(beside) + " are needed beside the connections";
    if (limit.rlim_cur <= beside) {
        LogError(limitText + ": room for no connection; raise it or give fewer --threads");
        return false;
    }
    const rlim_t room = limit.rlim_cur - beside;
    if (room < static_cast<rlim_t>(options.connections)) {
        options.connections = static_cast<int>(room);
        LogError(limitText + ": serving at most " + std::to_string(room) + " connections");
    }
    return true;
}

MHD_Daemon* StartDaemon(const HttpFrontOptions& options, int listenFd, Front& front) {
    // poll, not epoll: with epoll, MHD_quiesce_daemon at the stop and a worker thread both take
    // the listening socket out of the worker's epoll set, and the loser of that race aborts the
    // process ("Failed to remove listen FD from epoll set"). With poll a worker rebuilds its set
    // on every turn, and the quiesce only wakes it.
    const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ITC |
                           MHD_USE_ERROR_LOG | MHD_USE_TURBO;
    const auto number = [](int value) { return static_cast<intptr_t>(value); };
    std::vector<MHD_OptionItem> items = {
        // First, so that no message of the start goes to MHD's own logger.
        {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&LogLibraryMessage), nullptr},
        {MHD_OPTION_LISTEN_SOCKET, number(listenFd), nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, number(kHttpConnectionMemory), nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, number(options.connections), nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, number(options.connectionsPerAddress), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, number(options.timeoutSeconds), nullptr},
        // Not strict: MHD's own refusal of HTTP/1.1 without Host sends its 400 twice over, so
        // RefusalOf makes that refusal (and that of a blank in the target) instead.
        {MHD_OPTION_STRICT_FOR_CLIENT, 0, nullptr},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&NotifyConnection), &front},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&CompleteRequest), &front},
        {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&RememberTarget), &front},
        {MHD_OPTION_UNESCAPE_CALLBACK, reinterpret_cast<intptr_t>(&DecodePath), nullptr}};
    // A pool of one is no pool: MHD runs its one thread and warns about the option.
    if (options.threads > 1) {
        items.push_back({MHD_OPTION_THREAD_POOL_SIZE, number(options.threads), nullptr});
    }
    items.push_back({MHD_OPTION_END, 0, nullptr});
    return MHD_start_daemon(flags, 0, nullptr, nullptr, &AnswerRequest, &front, MHD_OPTION_ARRAY,
                            items.data(), MHD_OPTION_END);
}

}  // namespace

bool ParseHttpFrontOptions(const std::vector<std::string>& arguments, HttpFrontOptions& options,
                           std::string& error) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if (option != "--listen" && option != "--threads" && option != "--timeout" &&
            option != "--header-timeout" && option != "--connections" &&
            option != "--per-address") {
            error = "unknown option \"" + LogValue(option) + "\"";
            return false;
        }
        if (i + 1 == arguments.size()) {
            error = option + " needs a value";
            return false;
        }
        const std::string& value = arguments[++i];
        bool valid = true;
        if (option == "--listen") {
            valid = IsHostAndPort(value);
            options.listen = value;
        } else if (option == "--threads") {
            valid = ReadNumber(value, 1, kMaxHttpThreads, options.threads);
        } else if (option == "--timeout") {
            valid = ReadNumber(value, 1, 3600, options.timeoutSeconds);
        } else if (option == "--header-timeout") {
            valid = ReadNumber(value, 1, 3600, options.headerTimeoutSeconds);
        } else if (option == "--connections") {
            valid = ReadNumber(value, 1, 65536, options.connections);
        } else {
            valid = ReadNumber(value, 0, 65536, options.connectionsPerAddress);
        }
        if (!valid) {
            error = option + " does not take \"" + LogValue(value) + "\"";
            return false;
        }
    }
    return true;
}

int RunHttpFront(const HttpFrontOptions& options) {
    // A client that closed its end must cost a failed write, not the process.
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
        LogError("ignoring SIGPIPE: " + ErrorText(errno));
    }
    // Blocked (again: main did so first) before MHD starts its threads, so they inherit the
    // mask and only sigwait below takes the signals: no work ever happens in a signal handler.
    const sigset_t signals = ResidentSignals();
    if (const int error = BlockResidentSignals()) {
        LogError("blocking signals: " + ErrorText(error));
        return kHttpInternalError;
    }
    HttpFrontOptions fitted = options;
    if (!FitConnectionsToDescriptorLimit(fitted)) return kHttpInternalError;
    const int listenFd = ListenSocket(options);
    if (listenFd < 0) return kHttpNoSocket;
    Front front(std::chrono::seconds(options.headerTimeoutSeconds));
    front.settings.Load();
    MHD_Daemon* daemon = StartDaemon(fitted, listenFd, front);
    if (daemon == nullptr) {
        const int error = errno;  // MHD's own reason went to the log through its logger
        LogError("cannot start the HTTP daemon" + (error != 0 ? ": " + ErrorText(error) : ""));
        return kHttpInternalError;
    }
    // Connections that come before it starts are listed already and watched from its first look.
    std::thread watch(&HeaderDeadlines::Watch, &front.deadlines);
    try {
        while (!WaitForSignal(signals, front.settings)) {
        }
    } catch (const std::exception& failure) {
        // Never unwind past the running daemon and the watch thread: stop as at a SIGTERM.
        LogError(std::string("stopping: ") + failure.what());
    }
    if (MHD_quiesce_daemon(daemon) == MHD_INVALID_SOCKET) {
        LogError("the HTTP daemon was no longer listening at the stop");
    }
    front.inFlight.BeginStop();  // answers from now on close their connections
    front.deadlines.CloseIdle();
    front.inFlight.WaitThenClose(
        std::min(std::chrono::seconds(options.timeoutSeconds), kStopGrace));
    MHD_stop_daemon(daemon);
    front.deadlines.Stop();
    watch.join();
    if (::close(listenFd) != 0) {
        LogError("closing the listening socket: " + ErrorText(errno));
    }
    return kHttpStopped;
}

}  // namespace wickerbell
