// wickerbell-http as its clients meet it: raw HTTP bytes over loopback TCP to the built program,
// started as systemd starts it (the listening socket handed over as descriptor 3).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "http_client.h"
#include "redis_support.h"
#include "stats_rows.h"
#include "test_support.h"
#include "web_cases.h"

namespace wickerbell {
namespace {

using testing::kHead;
using testing::kHeaders;
using testing::kHome41;
using testing::kOld;
using testing::ReadFileBytes;
using testing::Record;
using testing::RunProgram;
using testing::RunResult;
using testing::TestSite;
using testing::WebCase;
using testing::WriteFileBytes;

using Clock = std::chrono::steady_clock;
using testing::ConnectTo;
using testing::SendAll;

// Whether the peer closes the connection within `withinMs`, sending nothing first.
bool ClosedSilently(int fd, int withinMs) {
    pollfd wait{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&wait, 1, withinMs) != 1) return false;  // still open
    char byte = 0;
    const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno == ECONNRESET);
}

// Everything the peer sends until it closes, or until nothing arrives for `idleMs`.
std::string ReadUntilClosed(int fd, int idleMs = 5000) {
    std::string got;
    char buffer[65536];
    pollfd wait{.fd = fd, .events = POLLIN, .revents = 0};
    while (::poll(&wait, 1, idleMs) == 1) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// One answer on a keep-alive connection: the headers, then as many bytes as they announce.
std::string ReadOneAnswer(int fd) {
    std::string got;
    char buffer[4096];
    for (;;) {
        const auto end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
            const auto length = got.find("Content-Length: ");
            if (length == std::string::npos || length > end) return got;
            if (got.size() >= end + 4 + std::stoul(got.substr(length + 16))) return got;
        }
        const ssize_t size = ::recv(fd, buffer, sizeof buffer, 0);
        if (size <= 0) return got;
        got.append(buffer, static_cast<std::size_t>(size));
    }
}

// One exchange on a fresh connection: `request` out, everything back until the server closes.
std::string Exchange(int port, std::string_view request) {
    const int fd = ConnectTo(port);
    if (fd < 0) return "(no connection)";
    const bool sent = SendAll(fd, request);
    std::string answer = ReadUntilClosed(fd);
    ::close(fd);
    return sent || !answer.empty() ? answer : "(not sent)";
}

std::string Get(std::string_view target, std::string_view method = "GET") {
    return std::string(method) + " " + std::string(target) +
           " HTTP/1.1\r\nHost: test\r\nUser-Agent: Visitor-Agent/7\r\nConnection: close\r\n\r\n";
}

struct HttpAnswer {
    int status = 0;       // 0: the server closed without an answer
    std::string cgiText;  // as wickerbell.cgi writes it (without HTTP's own headers)
    std::string body;
    std::optional<std::size_t> contentLength;
};

HttpAnswer ParseAnswer(const std::string& bytes) {
    HttpAnswer answer;
    const auto end = bytes.find("\r\n\r\n");
    if (!bytes.starts_with("HTTP/1.") || end == std::string::npos) return answer;
    answer.status = std::stoi(bytes.substr(9, 3));
    answer.body = bytes.substr(end + 4);
    const auto firstLineEnd = bytes.find("\r\n");
    if (answer.status != 200) {
        answer.cgiText = "Status: " + bytes.substr(9, firstLineEnd - 9) + "\r\n";
    }
    std::size_t at = firstLineEnd + 2;
    while (at < end) {
        const auto lineEnd = bytes.find("\r\n", at);
        const std::string line = bytes.substr(at, lineEnd - at);
        at = lineEnd + 2;
        if (line.starts_with("Content-Length: ")) {
            answer.contentLength = std::stoul(line.substr(16));
        } else if (!line.starts_with("Date: ") && !line.starts_with("Connection: ")) {
            answer.cgiText += line + "\r\n";
        }
    }
    answer.cgiText += "\r\n" + answer.body;
    return answer;
}

// wickerbell-http on a loopback port, its socket handed over as systemd does, its error log in
// http.log in the site's folder.
class HttpFront {
public:
    explicit HttpFront(const TestSite& site, std::vector<std::string> options = {},
                       bool asNobody = false, rlim_t descriptorLimit = 0)
        : log_(site.dir.File("http.log")) {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener, 128) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            ADD_FAILURE() << "no loopback socket: " << std::strerror(errno);
        }
        port_ = ntohs(address.sin_port);
        std::vector<std::string> environment = {"WICKERBELL_INI=" + site.ini, "LISTEN_FDS=1"};
        for (const char* name : {"TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) {
                environment.push_back(std::string(name) + "=" + value);
            }
        }
        options.insert(options.begin(), WICKERBELL_HTTP_BINARY);
        // Made before the fork: the child allocates nothing (tests may run threads meanwhile).
        char listenPid[32] = {};
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(listenPid);
        envp.push_back(nullptr);
        std::vector<char*> argv;
        for (auto& option : options) argv.push_back(option.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            std::snprintf(listenPid, sizeof listenPid, "LISTEN_PID=%d",
                          static_cast<int>(::getpid()));
            const int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
            // dup2 onto itself would leave close-on-exec set.
            const bool handedOver =
                listener == 3 ? ::fcntl(3, F_SETFD, 0) == 0 : ::dup2(listener, 3) == 3;
            if (log < 0 || ::dup2(log, 2) < 0 || !handedOver) ::_exit(127);
            if (asNobody && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(127);
            const rlimit descriptors{descriptorLimit, descriptorLimit};
            if (descriptorLimit != 0 && ::setrlimit(RLIMIT_NOFILE, &descriptors) != 0) ::_exit(127);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(listener);
    }
    ~HttpFront() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    HttpFront(const HttpFront&) = delete;
    HttpFront& operator=(const HttpFront&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    void Signal(int number) const { ::kill(pid_, number); }
    // SIGTERM, then the exit status (or 128 + signal).
    int Stop() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // The exit status once it ends on its own within the deadline, or -1 (it is then killed).
    int ExitWithin(std::chrono::seconds deadline) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string Log() const { return ReadFileBytes(log_); }

private:
    std::string log_;
    int port_ = 0;
    pid_t pid_ = -1;
};

class HttpFrontTable : public ::testing::TestWithParam<WebCase> {};

// The shared table through HTTP: the same status, headers and body as wickerbell.cgi gives,
// Content-Length right, and the same data file afterwards.
TEST_P(HttpFrontTable, AnswersAsTheOtherEntries) {
    const WebCase& c = GetParam();
    TestSite site;
    WriteFileBytes(site.data, kHome41);
    HttpFront front(site);
    const std::string path = std::string(c.path).empty() ? "/" : c.path;
    const std::string target = c.query.empty() ? path : path + "?" + c.query;
    const HttpAnswer answer = ParseAnswer(Exchange(front.port(), Get(target, c.method)));
    EXPECT_EQ(answer.cgiText, c.answer);
    if (std::string_view(c.method) != "HEAD") {
        EXPECT_EQ(answer.contentLength, answer.body.size());
    }
    EXPECT_EQ(ReadFileBytes(site.data), c.fileAfter);
    EXPECT_EQ(front.Stop(), 0);
    EXPECT_EQ(front.Log().find("Visitor-Agent"), std::string::npos);
    EXPECT_EQ(front.Log().find("127.0.0.1"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, HttpFrontTable, ::testing::ValuesIn(testing::SharedWebCases()));

struct HostileCase {
    const char* what;
    std::string request;
    int status;  // 0: closed without an answer
};

class HttpFrontHostile : public ::testing::TestWithParam<HostileCase> {};

const std::string kHit = "GET /?/t+home HTTP/1.1\r\nHost: test\r\nConnection: close\r\n";

// Each hostile request gets its exact status (or a closed connection), counts nothing, and the
// service answers the next ordinary request.
TEST_P(HttpFrontHostile, IsRefusedWithItsStatus) {
    const HostileCase& c = GetParam();
    TestSite site;
    WriteFileBytes(site.data, kHome41);
    HttpFront front(site, {"--threads", "1", "--timeout", "1"});
    EXPECT_EQ(ParseAnswer(Exchange(front.port(), c.request)).status, c.status) << c.what;
    EXPECT_EQ(ReadFileBytes(site.data), kHome41);
    EXPECT_EQ(ParseAnswer(Exchange(front.port(), kHit + "\r\n")).body, kHead + "42");
    EXPECT_EQ(front.Stop(), 0);
}

std::string ManyHeaders(int count) {
    std::string headers;
    for (int i = 0; i < count; ++i) headers += "X-Header-" + std::to_string(i) + ": value\r\n";
    return headers;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpFrontHostile,
    ::testing::Values(
        HostileCase{"request line beyond the connection's memory",
                    "GET /?/t+home&" + std::string(9000, 'x') + " HTTP/1.1\r\nHost: t\r\n\r\n",
                    414},
        HostileCase{"query beyond the web module's limit",
                    "GET /?/t+home&" + std::string(2100, 'x') + " HTTP/1.1\r\nHost: t\r\n\r\n",
                    414},
        HostileCase{"one long header", kHit + "X-Long: " + std::string(9000, 'y') + "\r\n\r\n",
                    431},
        HostileCase{"many headers", kHit + ManyHeaders(400) + "\r\n", 431},
        HostileCase{"PUT with a body",
                    "PUT /?/t+home HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello", 405},
        HostileCase{"POST announcing 100 MB and sending none",
                    "POST /?/t+home HTTP/1.1\r\nHost: t\r\nContent-Length: 100000000\r\n\r\n", 405},
        HostileCase{"DELETE", "DELETE /?/t+home HTTP/1.1\r\nHost: t\r\n\r\n", 405},
        HostileCase{"an invented method", "BREW /?/t+home HTTP/1.1\r\nHost: t\r\n\r\n", 405},
        HostileCase{"POST to the health check", "POST /healthz HTTP/1.1\r\nHost: t\r\n\r\n", 405},
        HostileCase{"HTTP/1.1 without Host", "GET /?/t+home HTTP/1.1\r\nConnection: close\r\n\r\n",
                    400},
        HostileCase{"an unknown HTTP version", "GET /?/t+home HTTP/2.0\r\nHost: t\r\n\r\n", 505},
        HostileCase{"a TLS hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),
                    0},
        HostileCase{"an encoded NUL in the path", "GET /%00?/t+home HTTP/1.0\r\n\r\n", 404},
        HostileCase{"a line break in the query", "GET /?/t+home%0D%0AX:%20y HTTP/1.0\r\n\r\n", 404},
        HostileCase{"bytes that are no UTF-8 in the query", "GET /?\xff\xfe\x01 HTTP/1.0\r\n\r\n",
                    404},
        HostileCase{"the reset switch, encoded twice", "GET /?%252Fr+home HTTP/1.0\r\n\r\n", 404}));

// A silent client is dropped after the timeout; a client sending one byte a second is kept and
// answered; neither holds up anyone else, even on a single thread.
TEST(HttpFront, SlowAndSilentClientsBlockNoOneElse) {
    TestSite site;
    WriteFileBytes(site.data, kHome41);
    HttpFront front(site, {"--threads", "1", "--timeout", "2"});
    const int silent = ConnectTo(front.port());
    const int slow = ConnectTo(front.port());
    ASSERT_TRUE(silent >= 0 && slow >= 0);
    ASSERT_TRUE(SendAll(slow, kHit + "X-Slow: "));
    const auto start = Clock::now();
    int answered = 0;
    for (int second = 0; second < 3; ++second) {
        for (int i = 0; i < 5; ++i) {
            answered += ParseAnswer(Exchange(front.port(), kHit + "\r\n")).status == 200;
        }
        std::this_thread::sleep_until(start + std::chrono::seconds(second + 1));
        ASSERT_TRUE(SendAll(slow, "z")) << std::strerror(errno) << front.Log();
    }
    EXPECT_EQ(answered, 15);
    // Three seconds on, past the two-second timeout: the silent one is closed with no answer,
    // the slow one still gets its answer.
    EXPECT_TRUE(ClosedSilently(silent, 100));
    EXPECT_FALSE(ClosedSilently(slow, 0));
    ASSERT_TRUE(SendAll(slow, "\r\n\r\n"));
    EXPECT_EQ(ParseAnswer(ReadUntilClosed(slow)).body, kHead + "57");
    ::close(silent);
    ::close(slow);
    EXPECT_EQ(front.Stop(), 0);
}

// A connection past the cap from one address is closed on arrival; past the cap of all
// connections it waits in the listening queue, answered once another closes. The ones within
// keep working.
TEST(HttpFront, HoldsToItsConnectionCaps) {
    for (const char* cap : {"--per-address", "--connections"}) {
        TestSite site;
        WriteFileBytes(site.data, kHome41);
        HttpFront front(site, {"--threads", "1", cap, "3"});
        int open[3];
        for (int& fd : open) fd = ConnectTo(front.port());
        // The first is surely taken before the one beyond the cap arrives.
        ASSERT_TRUE(SendAll(open[0], "GET /?/t+home HTTP/1.1\r\nHost: t\r\n\r\n"));
        EXPECT_EQ(ParseAnswer(ReadOneAnswer(open[0])).body, kHead + "42") << cap;
        const int beyond = ConnectTo(front.port());
        const bool sent = SendAll(beyond, kHit + "\r\n");
        const std::string early = ReadUntilClosed(beyond, 300);
        if (std::string_view(cap) == "--per-address") {
            EXPECT_EQ(early, "");
            ::close(beyond);
        } else {
            EXPECT_TRUE(sent);
            EXPECT_EQ(early, "") << "answered beyond the cap";
        }
        for (const int fd : open) ::close(fd);
        if (std::string_view(cap) == "--connections") {
            EXPECT_EQ(ParseAnswer(ReadUntilClosed(beyond)).body, kHead + "43");
            ::close(beyond);
        }
        // The server notices the closes in its own time.
        int status = 0;
        for (int attempt = 0; attempt < 50 && status == 0; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            status = ParseAnswer(Exchange(front.port(), kHit + "\r\n")).status;
        }
        EXPECT_EQ(status, 200) << cap;
        EXPECT_EQ(front.Stop(), 0);
    }
}

struct HealthCase {
    const char* what;
    void (*prepare)(const TestSite& site);
    bool asNobody;
    const char* answer;  // status line and body
};

class HttpFrontHealth : public ::testing::TestWithParam<HealthCase> {};

// The health check opens the data file for a hit, answers, and counts nothing.
TEST_P(HttpFrontHealth, TellsWhetherAHitCouldBeCounted) {
    const HealthCase& c = GetParam();
    TestSite site;
    WriteFileBytes(site.data, kHome41);
    ::chmod(site.data.c_str(), 0666);
    c.prepare(site);
    HttpFront front(site, {}, c.asNobody);
    const std::string answer = Exchange(front.port(), Get("/healthz"));
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")) + answer.substr(answer.find("\r\n\r\n") + 4),
              c.answer)
        << c.what;
    const HttpAnswer head = ParseAnswer(Exchange(front.port(), Get("/healthz", "HEAD")));
    EXPECT_EQ(head.status, std::string_view(c.answer).substr(9, 3) == "200" ? 200 : 503);
    EXPECT_EQ(head.body, "");
    std::error_code error;
    if (std::filesystem::is_regular_file(site.data, error)) {
        EXPECT_EQ(ReadFileBytes(site.data), kHome41);
    }
    EXPECT_EQ(front.Stop(), 0);
    if (std::string_view(c.answer).substr(9, 3) != "200") {
        // The line says why: the reason follows.
        const std::string log = front.Log();
        const auto at = log.find("health: ");
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_GT(log.find('\n', at), at + std::strlen("health: ") + 10) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpFrontHealth,
    ::testing::Values(
        HealthCase{"a data file to count in", [](const TestSite&) {}, false, "HTTP/1.1 200 OKok"},
        HealthCase{"the same as nobody", [](const TestSite&) {}, true, "HTTP/1.1 200 OKok"},
        // A new site: the first hit will create the file, so the service is ready.
        HealthCase{"no data file yet",
                   [](const TestSite& site) { std::filesystem::remove(site.data); }, false,
                   "HTTP/1.1 200 OKok"},
        HealthCase{"no data file, in a folder it may not write",
                   [](const TestSite& site) {
                       std::filesystem::remove(site.data);
                       ::chmod(site.dir.File("data").c_str(), 0755);
                   },
                   true, "HTTP/1.1 503 Service Unavailableunavailable"},
        HealthCase{"a data file it may not write",
                   [](const TestSite& site) { ::chmod(site.data.c_str(), 0444); }, true,
                   "HTTP/1.1 503 Service Unavailableunavailable"},
        HealthCase{"a FIFO in its place",
                   [](const TestSite& site) {
                       std::filesystem::remove(site.data);
                       ::mkfifo(site.data.c_str(), 0666);
                   },
                   false, "HTTP/1.1 503 Service Unavailableunavailable"},
        HealthCase{"no DataPath setting",
                   [](const TestSite& site) { WriteFileBytes(site.ini, "[Wickerbell]\n"); }, false,
                   "HTTP/1.1 503 Service Unavailableunavailable"}));

struct AccessCase {
    const char* what;
    void (*take)(const std::string& data);      // between two hits: away from the server's user
    void (*giveBack)(const std::string& data);  // and back again
    friend void PrintTo(const AccessCase& c, std::ostream* os) { *os << c.what; }
};

class HttpFrontAccess : public ::testing::TestWithParam<AccessCase> {};

// The server keeps counter.dat open between hits. A file it may no longer write after the
// first hit is left as it is and the hit refused, as a fresh run is refused; given back, it
// counts again.
TEST_P(HttpFrontAccess, AFileItMayNoLongerWriteIsLeftAlone) {
    const AccessCase& c = GetParam();
    TestSite site;
    WriteFileBytes(site.data, kHome41);
    ::chmod(site.data.c_str(), 0644);
    ASSERT_EQ(::chown(site.dir.File("data").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(site.data.c_str(), 65534, 65534), 0);
    HttpFront front(site, {"--threads", "1"}, true);
    ASSERT_EQ(ParseAnswer(Exchange(front.port(), kHit + "\r\n")).body, kHead + "42");

    c.take(site.data);
    const std::string kept = ReadFileBytes(site.data);
    const HttpAnswer refused = ParseAnswer(Exchange(front.port(), kHit + "\r\n"));
    EXPECT_EQ(ReadFileBytes(site.data), kept) << c.what;
    EXPECT_EQ(refused.body, "No usable counter.dat file!") << c.what;
    EXPECT_NE(front.Log().find(site.data + ": open: Permission denied"), std::string::npos)
        << front.Log();

    c.giveBack(site.data);
    EXPECT_EQ(ParseAnswer(Exchange(front.port(), kHit + "\r\n")).body, kHead + "43") << c.what;
    EXPECT_EQ(front.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpFrontAccess,
    ::testing::Values(
        AccessCase{"made read-only",
                   [](const std::string& data) { EXPECT_EQ(::chmod(data.c_str(), 0444), 0); },
                   [](const std::string& data) { EXPECT_EQ(::chmod(data.c_str(), 0644), 0); }},
        AccessCase{
            "given to another owner",
            [](const std::string& data) { EXPECT_EQ(::chown(data.c_str(), 0, 65534), 0); },
            [](const std::string& data) { EXPECT_EQ(::chown(data.c_str(), 65534, 65534), 0); }}));

// The server keeps history.dat mapped between hits. One it may no longer write keeps no more
// views (the hit itself still counts, and the log says why the day was not kept); given back,
// it keeps them again.
TEST(HttpFrontHistoryAccess, AFileItMayNoLongerWriteKeepsNoMoreViews) {
    TestSite site;
    const std::string history = site.dir.File("data/history.dat");
    WriteFileBytes(site.data, kHome41);
    ASSERT_EQ(::chmod(site.data.c_str(), 0644), 0);
    ASSERT_EQ(::chown(site.dir.File("data").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(site.data.c_str(), 65534, 65534), 0);
    HttpFront front(site, {"--threads", "1"}, true);
    // The first hit makes history.dat, the second finds it mapped.
    ASSERT_EQ(ParseAnswer(Exchange(front.port(), kHit + "\r\n")).body, kHead + "42");
    ASSERT_EQ(ParseAnswer(Exchange(front.port(), kHit + "\r\n")).body, kHead + "43");
    ASSERT_EQ(::chmod(history.c_str(), 0444), 0);
    const std::string kept = ReadFileBytes(history);
    EXPECT_EQ(ParseAnswer(Exchange(front.port(), kHit + "\r\n")).body, kHead + "44");
    EXPECT_EQ(ReadFileBytes(history), kept) << "a view went into a file made read-only";
    EXPECT_NE(front.Log().find(history + ": open history: Permission denied"), std::string::npos)
        << front.Log();
    ASSERT_EQ(::chmod(history.c_str(), 0644), 0);
    EXPECT_EQ(ParseAnswer(Exchange(front.port(), kHit + "\r\n")).body, kHead + "45");
    EXPECT_NE(ReadFileBytes(history), kept);
    EXPECT_EQ(front.Stop(), 0);
}

// The server catches SIGBUS (for history.dat's mapping) from its start, before any thread and
// any hit: the signal's disposition is the program's, not taken by a library at a first hit.
TEST(HttpFrontHistoryAccess, CatchesBusErrorsFromItsStart) {
    TestSite site;
    HttpFront front(site);
    ASSERT_EQ(ParseAnswer(Exchange(front.port(), Get("/healthz"))).status, 200) << front.Log();
    const std::string status = ReadFileBytes("/proc/" + std::to_string(front.pid()) + "/status");
    const std::size_t at = status.find("SigCgt:");
    ASSERT_NE(at, std::string::npos);
    const unsigned long long caught = std::stoull(status.substr(at + 7), nullptr, 16);
    EXPECT_NE(caught & (1ULL << (SIGBUS - 1)), 0U) << status.substr(at, 30);
    EXPECT_EQ(front.Stop(), 0);
}

struct ProbeCase {
    const char* what;
    const char* settings;  // "" for a site with a data folder to count in
    bool serving;          // a wickerbell-http listens at the address probed
    int status;
    const char* log;  // in the probe's standard error
};

class HttpFrontProbe : public ::testing::TestWithParam<ProbeCase> {};

// wickerbell-http --probe, a container's health check: status 0 only for a 200 from /healthz.
TEST_P(HttpFrontProbe, AnswersWithTheHealthOfTheServiceAsked) {
    const ProbeCase& c = GetParam();
    TestSite site(c.settings);
    std::string address;
    std::unique_ptr<HttpFront> front;
    if (c.serving) {
        front = std::make_unique<HttpFront>(site);
        address = "127.0.0.1:" + std::to_string(front->port());
    } else {
        // A port nothing listens on: bound here, never listened on.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof bound;
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&bound), size), 0);
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size), 0);
        address = "127.0.0.1:" + std::to_string(ntohs(bound.sin_port));
        const RunResult probe = RunProgram(WICKERBELL_HTTP_BINARY, {"--probe", address}, {});
        ::close(fd);
        EXPECT_EQ(probe.status, c.status) << c.what << ": " << probe.err;
        EXPECT_NE(probe.err.find(c.log), std::string::npos) << c.what << ": " << probe.err;
        return;
    }
    const RunResult probe = RunProgram(WICKERBELL_HTTP_BINARY, {"--probe", address}, {});
    EXPECT_EQ(probe.status, c.status) << c.what << ": " << probe.err;
    EXPECT_NE(probe.err.find(c.log), std::string::npos) << c.what << ": " << probe.err;
    if (front) {
        EXPECT_EQ(front->Stop(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HttpFrontProbe,
                         ::testing::Values(ProbeCase{"a new site, no counter yet", "", true, 0, ""},
                                           ProbeCase{"no DataPath", "[Wickerbell]\n", true, 1,
                                                     "answered \"HTTP/1.1 503"},
                                           ProbeCase{"nothing listening", "", false, 1,
                                                     "connect: Connection refused"}));

TEST(HttpFront, ProbeRefusesAnAddressThatIsNotHostAndPort) {
    const RunResult probe = RunProgram(WICKERBELL_HTTP_BINARY, {"--probe", "localhost"}, {});
    EXPECT_EQ(probe.status, 1);
    EXPECT_NE(probe.err.find("\"localhost\" is not HOST:PORT"), std::string::npos) << probe.err;
    EXPECT_EQ(RunProgram(WICKERBELL_HTTP_BINARY, {"--probe"}, {}).status, 2);
}

// A site whose counts are in Redis alone (no DataPath) is healthy while Redis answers, and
// not once Redis is gone.
TEST(HttpFront, HealthOfASiteOnRedisAsksRedis) {
    ASSERT_TRUE(testing::RedisServerInstalled()) << testing::kNoRedisServer;
    testing::RedisServer redis;
    TestSite site;
    WriteFileBytes(site.ini, "[Wickerbell]\nStore=" + redis.Url() + "\nStoreTimeoutMs=200\n");
    HttpFront front(site);
    EXPECT_EQ(ParseAnswer(Exchange(front.port(), Get("/healthz"))).status, 200) << front.Log();
    redis.Kill();
    int status = 0;
    for (int attempt = 0; attempt < 50 && status != 503; ++attempt) {
        status = ParseAnswer(Exchange(front.port(), Get("/healthz"))).status;
    }
    EXPECT_EQ(status, 503);
    EXPECT_EQ(front.Stop(), 0);
    EXPECT_NE(front.Log().find("health: "), std::string::npos) << front.Log();
    EXPECT_EQ(front.Log().find("no DataPath"), std::string::npos) << front.Log();
}

// SIGHUP: the settings are read again, and the next hits go to the data file they name.
TEST(HttpFront, ReadsTheSettingsAgainOnSighup) {
    TestSite site;
    TestSite other;
    WriteFileBytes(site.data, kHome41);
    WriteFileBytes(other.data, Record("HOME", 7, kOld));
    HttpFront front(site);
    EXPECT_EQ(ParseAnswer(Exchange(front.port(), Get("/?/t+home"))).body, kHead + "42");
    WriteFileBytes(site.ini, ReadFileBytes(other.ini));
    front.Signal(SIGHUP);
    std::string body;
    for (int attempt = 0; attempt < 100 && body != kHead + "7"; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        body = ParseAnswer(Exchange(front.port(), Get("/?/i+/t+home"))).body;
    }
    EXPECT_EQ(body, kHead + "7");
    EXPECT_EQ(ParseAnswer(Exchange(front.port(), Get("/?/t+home"))).body, kHead + "8");
    EXPECT_EQ(ReadFileBytes(site.data), Record("HOME", 42, kOld));
    EXPECT_EQ(front.Stop(), 0);
    EXPECT_NE(front.Log().find("read the settings again"), std::string::npos);
}

// A descriptor limit (ulimit -n, podman's --ulimit nofile) that leaves no room for one
// connection beside the event loops' own descriptors must stop the start with a clear reason: the
// library would otherwise retry accept() without pause and write two log lines each time. A
// limit with room serves, with fewer connections than asked if need be.
TEST(HttpFront, FitsItsConnectionsToTheDescriptorLimit) {
    struct Case {
        rlim_t limit;
        const char* threads;
        bool serves;
    };
    for (const Case& test :
         {Case{12, "4", false}, Case{24, "8", false}, Case{64, "4", true}, Case{48, "1", true}}) {
        TestSite site;
        WriteFileBytes(site.data, kHome41);
        HttpFront front(site, {"--threads", test.threads}, false, test.limit);
        const std::string at = "limit " + std::to_string(test.limit);
        if (test.serves) {
            int status = 0;
            for (int attempt = 0; attempt < 250 && status == 0; ++attempt) {
                status = ParseAnswer(Exchange(front.port(), Get("/?/t+home"))).status;
                if (status == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            EXPECT_EQ(status, 200) << at;
            EXPECT_EQ(front.Stop(), 0) << at;
        } else {
            EXPECT_EQ(front.ExitWithin(std::chrono::seconds(10)), 6) << at;
            const std::string log = front.Log();
            EXPECT_NE(log.find("descriptor limit"), std::string::npos)
                << at << ": " << log.substr(0, 300);
            EXPECT_EQ(log.find("accepting"), std::string::npos) << at;
        }
    }
}

// SIGTERM in the middle of the load (keep-alive and one-off connections): every request answered
// 200 is in the file, no other hit is, and the exit status is 0.
TEST(HttpFront, StopsCleanlyUnderLoad) {
    TestSite site;
    WriteFileBytes(site.data, Record("HOME", 0, kOld));
    HttpFront front(site, {"--threads", "2"});
    std::atomic<int> answered{0};
    std::atomic<bool> stopped{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
        clients.emplace_back([&, i] {
            const bool keepAlive = i % 2 == 0;
            while (!stopped) {
                const int fd = ConnectTo(front.port());
                if (fd < 0) return;  // the listening socket is gone
                const std::string request = "GET /?home HTTP/1.1\r\nHost: t\r\n" +
                                            std::string(keepAlive ? "" : "Connection: close\r\n") +
                                            "\r\n";
                // On keep-alive, one request at a time, each answer read by its length.
                for (int n = 0; n < (keepAlive ? 50 : 1) && !stopped; ++n) {
                    if (!SendAll(fd, request)) break;
                    const HttpAnswer answer = ParseAnswer(ReadOneAnswer(fd));
                    if (answer.status != 200 || answer.body.size() != answer.contentLength) break;
                    ++answered;
                }
                ::close(fd);
            }
        });
    }
    // Each step waits for what the last one did, never for a time: on a crowded machine the
    // load only takes longer to arrive. Two minutes without it is a fault.
    const auto waitFor = [](const std::function<bool()>& done) {
        for (int wait = 0; wait < 6000 && !done(); ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return done();
    };
    // Signals only once it answers: before it has set up its handling, SIGHUP would end it.
    EXPECT_TRUE(waitFor([&] { return answered >= 100; }));
    front.Signal(SIGHUP);  // settings read again mid-load: nothing lost either
    EXPECT_TRUE(waitFor([&] {
        return front.Log().find("read the settings again") != std::string::npos;
    })) << front.Log();
    const int atReload = answered;
    EXPECT_TRUE(waitFor([&] { return answered >= atReload + 100; }));
    EXPECT_EQ(front.Stop(), 0) << front.Log();
    stopped = true;
    for (std::thread& client : clients) client.join();
    EXPECT_GT(answered, 0);
    const std::string after = ReadFileBytes(site.data);
    ASSERT_EQ(after.size(), 64u);
    std::int32_t hits = 0;
    std::memcpy(&hits, after.data() + 50, sizeof hits);
    EXPECT_EQ(hits, answered.load());
}

// A connection from a loopback address of its own (127.0.0.N), so the per-address cap applies
// to each group of clients apart.
int ConnectFrom(const char* source, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
        return fd;
    }
    ::close(fd);
    return -1;
}

// Clients that trickle their headers, a byte every two seconds, from ten addresses (60 each,
// under the per-address cap, 600 in all: more than the service takes at once): each is closed
// once the header deadline passes, and an ordinary client from another address is answered
// soon after, not when the tricklers give up.
TEST(HttpFront, ClosesConnectionsWhoseHeadersTrickle) {
    TestSite site;
    WriteFileBytes(site.data, kHome41);
    HttpFront front(site, {"--threads", "2", "--header-timeout", "3", "--timeout", "10"});
    std::vector<int> tricklers;
    for (int address = 2; address < 12; ++address) {
        const std::string source = "127.0.0." + std::to_string(address);
        for (int i = 0; i < 60; ++i) {
            const int fd = ConnectFrom(source.c_str(), front.port());
            if (fd >= 0) tricklers.push_back(fd);
        }
    }
    ASSERT_GE(tricklers.size(), 500u);
    const auto start = Clock::now();
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        const std::string line = "GET /?/t+home HTTP/1.1\r\nHost: t\r\nX-Slow: ";
        for (std::size_t at = 0; !done; ++at) {
            for (const int fd : tricklers) {
                const char byte = at < line.size() ? line[at] : 'z';
                static_cast<void>(::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT));
            }
            for (int tick = 0; tick < 20 && !done; ++tick) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    });
    // The ordinary client asks until it is answered (at first the service is full).
    int status = 0;
    while (status != 200 && Clock::now() - start < std::chrono::seconds(20)) {
        status = ParseAnswer(Exchange(front.port(), kHit + "\r\n")).status;
        if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const auto answeredAfter = Clock::now() - start;
    EXPECT_EQ(status, 200);
    EXPECT_LT(answeredAfter, std::chrono::seconds(8)) << front.Log();
    // Every trickler was closed, none was answered: those beyond the connection cap waited in
    // the listening queue until others were closed, then had their own deadline, so all are
    // closed within two deadlines (and some slack for a loaded machine).
    const auto allClosedBy = start + std::chrono::seconds(15);
    int closed = 0;
    for (const int fd : tricklers) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(allClosedBy - Clock::now());
        closed += ClosedSilently(fd, static_cast<int>(std::max<long long>(left.count(), 0)));
    }
    done = true;
    trickle.join();
    EXPECT_EQ(closed, static_cast<int>(tricklers.size()));
    for (const int fd : tricklers) ::close(fd);
    EXPECT_EQ(ReadFileBytes(site.data), Record("HOME", 42, kOld));
    EXPECT_EQ(front.Stop(), 0);
    EXPECT_NE(front.Log().find("request headers took longer than 3 s"), std::string::npos);
    EXPECT_EQ(front.Log().find("127.0.0."), std::string::npos);
}

struct QueryShapeCase {
    const char* what;
    std::string target;
    int status;
    const char* body;  // "" where only the status is checked
};

void PrintTo(const QueryShapeCase& c, std::ostream* out) {
    *out << c.what;
}

std::string Fields(int count, std::string_view pattern) {
    std::string fields;
    for (int i = 0; i < count; ++i) fields += "&" + std::string(pattern) + std::to_string(i) + "=x";
    return fields;
}

std::string Repeated(std::string_view text, int count) {
    std::string repeated;
    for (int i = 0; i < count; ++i) repeated += text;
    return repeated;
}

class HttpFrontQueryShape : public ::testing::TestWithParam<QueryShapeCase> {};

// A query of any number of fields within the web module's limit is answered as a short one;
// past the limit it is 414. A target in absolute form is answered as its path.
TEST_P(HttpFrontQueryShape, IsAnsweredAsItsPathAndQuerySay) {
    const QueryShapeCase& c = GetParam();
    TestSite site;
    WriteFileBytes(site.data, kHome41);
    HttpFront front(site, {"--threads", "1", "--timeout", "2"});
    const HttpAnswer answer = ParseAnswer(Exchange(front.port(), Get(c.target)));
    EXPECT_EQ(answer.status, c.status) << c.what << "\n" << front.Log();
    if (*c.body != '\0') {
        EXPECT_EQ(answer.body, kHead + c.body) << c.what;
    }
    EXPECT_EQ(front.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpFrontQueryShape,
    ::testing::Values(
        QueryShapeCase{"an image with 125 tracking fields",
                       "/home.svg?count=0" + Fields(125, "utm"), 200, ""},
        QueryShapeCase{"the fragment with 250 fields (they name no counter)",
                       "/?/t+home" + Fields(250, "a"), 404, ""},
        QueryShapeCase{"1,020 fields, one byte within the limit",
                       "/home.json?count=0" + Repeated("&a", 1020), 200, ""},
        QueryShapeCase{"a query one byte past the limit",
                       "/home.json?count=0" + Repeated("&a", 1020) + "&a", 414, ""},
        QueryShapeCase{"absolute form, the fragment", "http://test/?%2Ft+home", 200, "42"},
        QueryShapeCase{"absolute form in capitals, an image", "HTTP://test:80/home.json?count=0",
                       200, ""},
        QueryShapeCase{"absolute form without a path", "http://test?/t+home", 200, "42"},
        QueryShapeCase{"absolute form, no counter named", "http://test/", 400, ""},
        QueryShapeCase{"an origin path that holds a scheme", "/http://test/?/t+home", 404, ""}));

// A settings file broken before a SIGHUP does not take the counters down: the last good reading
// keeps counting and the log says why.
TEST(HttpFront, KeepsTheLastGoodSettingsOnABadReload) {
    TestSite site;
    WriteFileBytes(site.data, kHome41);
    HttpFront front(site);
    EXPECT_EQ(ParseAnswer(Exchange(front.port(), Get("/?/t+home"))).body, kHead + "42");
    WriteFileBytes(site.ini, "[Wickerbel]\nDataPath=" + site.dir.File("data") + "\n");
    front.Signal(SIGHUP);
    std::string log;
    for (int wait = 0; wait < 200 && log.find("kept the last good") == std::string::npos; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        log = front.Log();
    }
    EXPECT_NE(log.find("kept the last good settings"), std::string::npos) << log;
    EXPECT_EQ(ParseAnswer(Exchange(front.port(), Get("/?/t+home"))).body, kHead + "43");
    EXPECT_EQ(ReadFileBytes(site.data), Record("HOME", 43, kOld));
    EXPECT_EQ(front.Stop(), 0);
}

std::size_t Occurrences(const std::string& text, std::string_view part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// A data file with a torn tail: the warning goes to the log once per settings reading, not at
// every hit; once mended and torn again, it is logged again.
TEST(HttpFront, LogsALastingWarningOncePerReading) {
    TestSite site;
    WriteFileBytes(site.data, kHome41 + "TORN");
    HttpFront front(site, {"--threads", "2"});
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(ParseAnswer(Exchange(front.port(), Get("/?/t+home"))).status, 200);
    }
    EXPECT_EQ(Occurrences(front.Log(), "torn tail"), 1u) << front.Log();
    front.Signal(SIGHUP);
    std::string log;
    for (int wait = 0; wait < 200 && log.find("read the settings again") == std::string::npos;
         ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        log = front.Log();
    }
    for (int i = 0; i < 10; ++i) Exchange(front.port(), Get("/?/t+home"));
    EXPECT_EQ(Occurrences(front.Log(), "torn tail"), 2u) << front.Log();
    // Mended (the tail cut), then torn again: one more line.
    const std::string whole = ReadFileBytes(site.data).substr(0, 64);
    WriteFileBytes(site.data, whole);
    Exchange(front.port(), Get("/?/t+home"));
    WriteFileBytes(site.data, ReadFileBytes(site.data) + "TORN");
    for (int i = 0; i < 10; ++i) Exchange(front.port(), Get("/?/t+home"));
    EXPECT_EQ(Occurrences(front.Log(), "torn tail"), 3u) << front.Log();
    EXPECT_EQ(ReadFileBytes(site.data).substr(0, 64), Record("HOME", 92, kOld));
    EXPECT_EQ(front.Stop(), 0);
}

// --listen on IPv4 and IPv6; bad options; an address in use.
TEST(HttpFront, ListensWhereToldAndRefusesBadOptions) {
    TestSite site;
    WriteFileBytes(site.data, kHome41);
    const auto usage = [&](const std::vector<std::string>& arguments) {
        return site.Run(WICKERBELL_HTTP_BINARY, arguments).status;
    };
    for (const auto& bad : std::vector<std::vector<std::string>>{{"--listen", "8080"},
                                                                 {"--listen", "::1:8080"},
                                                                 {"--listen", "127.0.0.1:70000"},
                                                                 {"--threads", "0"},
                                                                 {"--threads", "4x"},
                                                                 {"--timeout", "0"},
                                                                 {"--header-timeout", "0"},
                                                                 {"--connections"},
                                                                 {"--per-address", "-1"},
                                                                 {"--bogus"}}) {
        EXPECT_EQ(usage(bad), 2) << bad[0];
    }
    for (const auto& [host, family] :
         std::vector<std::pair<std::string, int>>{{"127.0.0.1", AF_INET}, {"[::1]", AF_INET6}}) {
        // A port free a moment ago; taken in the meantime, the start fails and the loop shows it.
        const int probe = ::socket(family, SOCK_STREAM, 0);
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        address.ss_family = static_cast<sa_family_t>(family);
        if (family == AF_INET6) {
            reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr = in6addr_loopback;
        } else {
            reinterpret_cast<sockaddr_in*>(&address)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        }
        if (::bind(probe, reinterpret_cast<sockaddr*>(&address),
                   family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)) != 0) {
            ::close(probe);
            continue;  // no IPv6 on this machine
        }
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
        const int port =
            ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
        ::listen(probe, 1);
        // In use: no socket, exit status 1.
        EXPECT_EQ(usage({"--listen", host + ":" + std::to_string(port)}), 1);
        ::close(probe);
        const std::string where = host + ":" + std::to_string(port);
        const std::string ini = "WICKERBELL_INI=" + site.ini;
        const char* const envp[] = {ini.c_str(), nullptr};
        const pid_t child = ::fork();
        if (child == 0) {
            ::execle(WICKERBELL_HTTP_BINARY, WICKERBELL_HTTP_BINARY, "--listen", where.c_str(),
                     static_cast<char*>(nullptr), envp);
            ::_exit(127);
        }
        std::string answer;
        for (int attempt = 0; attempt < 100 && answer.empty(); ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const int fd = ConnectTo(port, family);
            if (fd < 0) continue;
            if (SendAll(fd, "GET /?/i+/t+home HTTP/1.0\r\n\r\n")) answer = ReadUntilClosed(fd);
            ::close(fd);
        }
        EXPECT_EQ(ParseAnswer(answer).body, kHead + "41") << host;
        ::kill(child, SIGTERM);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << host;
    }
}

// The counter's name is the last segment of the path as sent, decoded after the split: an
// encoded slash is part of the name, never a step into another segment. Each request counts
// exactly the counter it names, or nothing.
TEST(HttpFront, AnEncodedSlashStaysInTheCountersName) {
    TestSite site;
    WriteFileBytes(site.ini, ReadFileBytes(site.ini) + "StatsPage=on\n");
    const auto records = [](int home, int ab) {
        return Record("HOME", home, kOld) + Record("A/B", ab, kOld);
    };
    WriteFileBytes(site.data, records(41, 5));
    HttpFront front(site);
    const struct {
        const char* target;
        int status;
        int home;  // the totals after the request
        int ab;
    } cases[] = {
        {"/A%2FB.json", 200, 41, 6},         {"/a%2fb.svg", 200, 41, 7},
        {"/x/A%2FB.gif", 200, 41, 8},        {"/A%252FB.json", 404, 41, 8},  // the counter "A%2FB"
        {"/home%2Fx.json", 404, 41, 8},      {"/..%2Fhome.json", 404, 41, 8},
        {"/%2E%2E%2Fhome.json", 404, 41, 8}, {"/x%2F..%2Fhome.svg", 404, 41, 8},
        {"/home.json/..", 404, 41, 8},       {"/home.json/%2E%2E", 404, 41, 8},
        {"/x/../home.json", 200, 42, 8},  // ".." is a segment of its own, not the last one
        {"/x%2Fstats", 404, 42, 8},       // not the stats page
        {"/stats%2F", 404, 42, 8},           {"http://test/A%2FB.json", 200, 42, 9},
    };
    for (const auto& c : cases) {
        const HttpAnswer answer = ParseAnswer(Exchange(front.port(), Get(c.target)));
        EXPECT_EQ(answer.status, c.status) << c.target << "\n" << answer.cgiText;
        EXPECT_EQ(ReadFileBytes(site.data), records(c.home, c.ab)) << c.target;
    }
    EXPECT_EQ(ParseAnswer(Exchange(front.port(), Get("/stats"))).status, 200);
    EXPECT_EQ(front.Stop(), 0) << front.Log();
}

// The stats page when the settings turn it on: a row per counter as the store holds it (the
// total, today's views), names escaped, ordered by the link's column, and nothing counted.
TEST(HttpFront, StatsPageShowsEveryCounterAsStoredAndCountsNothing) {
    TestSite site;
    WriteFileBytes(site.ini, ReadFileBytes(site.ini) + "StatsPage=on\n");
    WriteFileBytes(site.data, kHome41);
    for (const auto& [name, hits] : {std::pair<const char*, const char*>{"<script>", "7"},
                                     {"about & 'us'", "1234567"},
                                     {"quiet", "0"}}) {
        ASSERT_EQ(site.Run(WICKERBELL_ADMIN_BINARY, {"set", name, hits}).status, 0) << name;
    }
    HttpFront front(site);
    for (const char* target : {"/home.svg", "/home.json", "/?/t+home", "/%3Cscript%3E.svg"}) {
        ASSERT_EQ(ParseAnswer(Exchange(front.port(), Get(target))).status, 200) << target;
    }
    const std::string history = site.dir.File("data/history.dat");
    const std::string before = ReadFileBytes(site.data) + ReadFileBytes(history);

    const HttpAnswer page = ParseAnswer(Exchange(front.port(), Get("/stats?sort=name")));
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.cgiText.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
    EXPECT_EQ(page.body.find("<script"), std::string::npos);
    EXPECT_NE(page.body.find("&lt;SCRIPT&gt;"), std::string::npos);
    std::vector<testing::SeenRow> stored = testing::RowsOfStore(site);
    std::sort(stored.begin(), stored.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    ASSERT_EQ(stored.size(), 4u);
    EXPECT_EQ(testing::RowsOfStatsPage(page.body), stored);
    // HOME was counted three times today (the page's HEAD-less views), <SCRIPT> once.
    EXPECT_EQ(stored[2], (testing::SeenRow{"HOME", "44", "3"}));

    const HttpAnswer byToday = ParseAnswer(Exchange(front.port(), Get("/stats?sort=today")));
    const std::vector<testing::SeenRow> rows = testing::RowsOfStatsPage(byToday.body);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].name, "HOME");
    EXPECT_EQ(rows[1].name, "<SCRIPT>");
    const HttpAnswer head = ParseAnswer(Exchange(front.port(), Get("/stats", "HEAD")));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    const HttpAnswer bad = ParseAnswer(Exchange(front.port(), Get("/stats?sort=%3Cb%3E")));
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "Bad value for the option sort: &quot;&lt;b&gt;&quot;");
    EXPECT_EQ(ReadFileBytes(site.data) + ReadFileBytes(history), before) << "the page counted";
    EXPECT_EQ(front.Stop(), 0) << front.Log();
}

// The hits HOME holds in a data file of one record.
std::int32_t HitsOf(const std::string& dataFile) {
    const std::string bytes = ReadFileBytes(dataFile);
    std::int32_t hits = -1;
    if (bytes.size() >= 64) std::memcpy(&hits, bytes.data() + 50, sizeof hits);
    return hits;
}

// Requests whose headers come near what a connection's memory holds (one large header as a big
// cookie is, or many small ones), for every kind of answer: each gets its answer, 200 or 431,
// and the count rises by exactly the number of 200s. A hit is never counted and then left
// without an answer for want of room for its headers.
TEST(HttpFront, EveryRequestNearTheMemoryLimitIsAnsweredAndOnlyAnsweredHitsCount) {
    TestSite site;
    WriteFileBytes(site.data, kHome41);
    HttpFront front(site, {"--threads", "2"});
    const char* const targets[] = {"/home.json", "/home.svg", "/home.gif", "/home.chart.svg",
                                   "/?/t+home"};
    std::vector<std::string> extras;
    for (int size = 7000; size <= 8200; size += 10) {
        extras.push_back("Cookie: " + std::string(static_cast<std::size_t>(size), 'c') + "\r\n");
        extras.push_back("X-Big: " + std::string(static_cast<std::size_t>(size), 'b') + "\r\n");
    }
    for (int count = 100; count <= 120; ++count) extras.push_back(ManyHeaders(count));
    int answered = 0;
    int refused = 0;
    for (std::size_t i = 0; i < extras.size(); ++i) {
        for (std::size_t kind = 0; kind < std::size(targets); ++kind) {
            // The small headers go to every kind; the large ones to one kind each, in turn.
            if (i < 2 * 121 && kind != i % std::size(targets)) continue;
            const std::string request = "GET " + std::string(targets[kind]) +
                                        " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n" +
                                        extras[i] + "\r\n";
            const int status = ParseAnswer(Exchange(front.port(), request)).status;
            EXPECT_TRUE(status == 200 || status == 431)
                << targets[kind] << " with " << extras[i].size() << " bytes of headers: " << status;
            answered += status == 200;
            refused += status == 431;
        }
    }
    EXPECT_EQ(HitsOf(site.data), 41 + answered);
    EXPECT_GT(answered, 0);
    EXPECT_GT(refused, 0);
    EXPECT_EQ(front.Stop(), 0);
    EXPECT_EQ(front.Log().find("failed to create response header"), std::string::npos)
        << front.Log().substr(0, 2000);
}

// HTTP/1.1 without Host: exactly one answer, a 400, and nothing counted, for every kind.
TEST(HttpFront, AnswersHttp11WithoutHostOnceWithA400) {
    TestSite site;
    WriteFileBytes(site.data, kHome41);
    HttpFront front(site);
    for (const char* target : {"/?/t+home", "/home.json", "/home.svg", "/healthz"}) {
        const std::string bytes = Exchange(
            front.port(), "GET " + std::string(target) + " HTTP/1.1\r\nConnection: close\r\n\r\n");
        const HttpAnswer answer = ParseAnswer(bytes);
        EXPECT_EQ(answer.status, 400) << target;
        EXPECT_EQ(bytes.find("HTTP/1.", 1), std::string::npos) << target << ": " << bytes;
        EXPECT_EQ(answer.contentLength, answer.body.size()) << target;
    }
    // HTTP/1.0 needs no Host.
    EXPECT_EQ(ParseAnswer(Exchange(front.port(), "GET /?/t+home HTTP/1.0\r\n\r\n")).body,
              kHead + "42");
    EXPECT_EQ(ReadFileBytes(site.data), Record("HOME", 42, kOld));
    EXPECT_EQ(front.Stop(), 0);
}

// X-Forwarded-For on several lines is one list, its lines in order: behind a trusted proxy that
// adds a line of its own, three requests of one visitor whose client wrote three other
// addresses count once, however the list is split into lines.
TEST(HttpFront, ReadsEveryXForwardedForLineInOrder) {
    const std::vector<std::vector<std::string>> splits = {
        {"198.51.100.K", "192.0.2.10"},
        {"198.51.100.K, 192.0.2.10"},
        {"198.51.100.K,", "192.0.2.10"},
        {"198.51.100.K", "192.0.2.10", "127.0.0.1"},
        {"198.51.100.K", "", "192.0.2.10, 127.0.0.1"},
    };
    for (const std::vector<std::string>& lines : splits) {
        TestSite site;
        WriteFileBytes(site.ini,
                       ReadFileBytes(site.ini) + "TrustProxies=127.0.0.1\nRepeatMinutes=30\n");
        WriteFileBytes(site.data, kHome41);
        HttpFront front(site);
        std::string shown = lines[0];
        for (int k = 1; k <= 3; ++k) {
            std::string request = "GET /?/t+home HTTP/1.1\r\nHost: test\r\nConnection: close\r\n";
            for (std::string line : lines) {
                if (const auto at = line.find('K'); at != std::string::npos) {
                    line.replace(at, 1, std::to_string(k));
                }
                request += "X-Forwarded-For: " + line + "\r\n";
            }
            EXPECT_EQ(ParseAnswer(Exchange(front.port(), request + "\r\n")).body, kHead + "42")
                << shown << " ... request " << k;
        }
        EXPECT_EQ(ReadFileBytes(site.data), Record("HOME", 42, kOld)) << shown;
        EXPECT_EQ(front.Stop(), 0);
        EXPECT_EQ(front.Log().find("192.0.2"), std::string::npos) << front.Log();
        EXPECT_EQ(front.Log().find("198.51.100"), std::string::npos) << front.Log();
    }
}

// MetaTags=off through wickerbell-http: the fragment without the description lines, as
// tests/golden/fragment has it, with a Content-Length to match.
TEST(HttpFront, LeavesOutTheDescriptionLinesWhenTheSettingsSay) {
    TestSite site;
    WriteFileBytes(site.ini, ReadFileBytes(site.ini) + "MetaTags=off\n");
    WriteFileBytes(site.data, kHome41);
    HttpFront front(site);
    const HttpAnswer answer = ParseAnswer(Exchange(front.port(), Get("/?/d+home", "GET")));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, testing::GoldenFile("fragment/no-tags-42-since.html"));
    EXPECT_EQ(answer.contentLength, answer.body.size());
    EXPECT_EQ(ReadFileBytes(site.data), Record("HOME", 42, kOld));
    EXPECT_EQ(front.Stop(), 0);
}

// A resident program's table in its memory: RepeatBy=address holds back the views of one address
// whatever User-Agent each sends; without it, each User-Agent counts once.
TEST(HttpFront, RepeatByAddressCountsOneAddressOnce) {
    for (const bool byAddress : {false, true}) {
        TestSite site;
        WriteFileBytes(site.ini, ReadFileBytes(site.ini) + "RepeatMinutes=30\n" +
                                     (byAddress ? "RepeatBy=address\n" : ""));
        WriteFileBytes(site.data, kHome41);
        HttpFront front(site);
        for (const char* agent : {"curl/8.1", "script/1", "script/2", "script/1"}) {
            const std::string request =
                "GET /?/t+home HTTP/1.1\r\nHost: test\r\nUser-Agent: " + std::string(agent) +
                "\r\nConnection: close\r\n\r\n";
            EXPECT_EQ(ParseAnswer(Exchange(front.port(), request)).status, 200);
        }
        EXPECT_EQ(ReadFileBytes(site.data), Record("HOME", byAddress ? 42 : 44, kOld)) << byAddress;
        EXPECT_EQ(front.Stop(), 0);
        EXPECT_EQ(front.Log().find("script/"), std::string::npos) << front.Log();
    }
}

// SIGTERM with kept-alive connections held idle (one opened but never used, one halfway through
// its headers) while stats pages go to a client that has stopped reading: the idle ones are
// closed at once, the pages not yet begun are not begun, one being sent has a grace of a second
// or two, and the program exits within it, not after the connection timeout (30 s here).
TEST(HttpFront, ClosesIdleConnectionsAtOnceOnSigterm) {
    TestSite site;
    WriteFileBytes(site.ini, ReadFileBytes(site.ini) + "StatsPage=on\n");
    std::string records;
    for (int i = 0; i < 2000; ++i) {
        records += Record("PAGE" + std::to_string(i) + std::string(40, 'X'), i, kOld);
    }
    WriteFileBytes(site.data, records);
    HttpFront front(site, {"--threads", "2", "--timeout", "30", "--header-timeout", "30"});
    std::vector<int> idle;
    for (int i = 0; i < 4; ++i) {
        const int fd = ConnectTo(front.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(
            SendAll(fd, "GET /page1" + std::string(40, 'x') + ".json HTTP/1.1\r\nHost: t\r\n\r\n"));
        ASSERT_EQ(ParseAnswer(ReadOneAnswer(fd)).status, 200);
        idle.push_back(fd);
    }
    const int unused = ConnectTo(front.port());
    ASSERT_GE(unused, 0);
    idle.push_back(unused);
    const int halfway = ConnectTo(front.port());
    ASSERT_GE(halfway, 0);
    ASSERT_TRUE(SendAll(halfway, "GET /page1.json HTTP/1.1\r\nHost: t\r\n"));
    idle.push_back(halfway);
    // A page is a thousand counters, less than the kernel's buffers take; sixty asked for at once
    // and never read are more than they take. The receive window is small.
    const int stalled = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(stalled, 0);
    const int window = 4096;
    ASSERT_EQ(::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &window, sizeof window), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(front.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(stalled, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    std::string pages;
    for (int i = 0; i < 60; ++i) pages += "GET /stats HTTP/1.1\r\nHost: t\r\n\r\n";
    ASSERT_TRUE(SendAll(stalled, pages));
    char first[16];
    ASSERT_EQ(::recv(stalled, first, sizeof first, MSG_WAITALL), 16);
    ASSERT_EQ(std::string(first, 16), "HTTP/1.1 200 OK\r");
    const auto start = Clock::now();
    front.Signal(SIGTERM);
    for (const int fd : idle) {
        EXPECT_TRUE(ClosedSilently(fd, 1500)) << "an idle connection was kept at the stop";
    }
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(front.ExitWithin(std::chrono::seconds(4)), 0) << front.Log();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
    for (const int fd : idle) ::close(fd);
    ::close(stalled);
}

// An idle kept-alive connection closed by the header deadline is no slow client: the log says
// nothing of it, while a client trickling its headers is still logged as one.
TEST(HttpFront, LogsNoSlowClientForAnIdleKeptAliveConnection) {
    TestSite site;
    WriteFileBytes(site.data, kHome41);
    HttpFront front(site, {"--threads", "1", "--header-timeout", "1"});
    const int idle = ConnectTo(front.port());
    ASSERT_TRUE(SendAll(idle, "GET /home.json HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_EQ(ParseAnswer(ReadOneAnswer(idle)).status, 200);
    EXPECT_TRUE(ClosedSilently(idle, 5000));
    ::close(idle);
    const int slow = ConnectTo(front.port());
    ASSERT_TRUE(SendAll(slow, "GET /home.json HTTP/1.1\r\nHost: t\r\n"));
    bool slowClosed = false;
    for (int wait = 0; wait < 50 && !slowClosed; ++wait) {
        static_cast<void>(SendAll(slow, "X"));  // a byte now and then: a client sending slowly
        slowClosed = ClosedSilently(slow, 100);
    }
    EXPECT_TRUE(slowClosed);
    ::close(slow);
    EXPECT_EQ(front.Stop(), 0);
    // The slow one's line is the only one: the idle one made none.
    EXPECT_EQ(Occurrences(front.Log(), "took longer than 1 s"), 1u) << front.Log();
}

// libmicrohttpd's own messages go to the log with their values, never a format's bare "%u".
TEST(HttpFront, LogsTheLibrarysMessagesWithTheirValues) {
    TestSite site;
    WriteFileBytes(site.data, kHome41);
    HttpFront front(site, {"--threads", "1"});
    EXPECT_EQ(ParseAnswer(Exchange(front.port(), kHit + ManyHeaders(400) + "\r\n")).status, 431);
    EXPECT_EQ(front.Stop(), 0);
    const std::string log = front.Log();
    EXPECT_NE(log.find("HTTP response code is 431 ("), std::string::npos) << log;
    EXPECT_EQ(log.find('%'), std::string::npos) << log;
    EXPECT_EQ(log.find("127.0.0.1"), std::string::npos) << log;
}

}  // namespace
}  // namespace wickerbell
