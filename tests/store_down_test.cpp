// A Redis that stops answering while wickerbell-http serves pages: redis-server is stopped
// (SIGSTOP) under 64 keep-alive connections until the server has taken it as down and answered
// a few hundred pages more, then continued. Once the store is taken as down, the pages must not
// wait for it: they are answered at once (a 503, or, when only the visitor table's Redis
// stopped, the count) until Redis answers again, and then counting resumes. No answer of 200 is
// lost, the error log has a line per down period instead of one per page, and the latency of
// the answers is printed for docs/reliability.md. Each phase ends on an event (answers counted,
// a log line), never after a fixed time: on a crowded machine the phases only take longer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "redis_support.h"
#include "store/store_breaker.h"
#include "test_support.h"

namespace wickerbell {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing::ConnectTo;
using testing::ReadFileBytes;
using testing::RedisServer;
using testing::SendAll;
using testing::TestSite;

constexpr int kTimeoutMs = 400;  // StoreTimeoutMs of the sites here
constexpr int kConnections = 64;
constexpr long kAnswersPerPhase = 300;  // answers each phase waits for
constexpr int kPhaseSeconds = 120;      // a phase longer than this is a fault, not a slow machine

double Ms(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// Waits up to `seconds` for `done`.
bool WaitFor(const std::function<bool()>& done, int seconds) {
    const Clock::time_point until = Clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

// One answer on a keep-alive connection: its status, 0 when the connection ended first (or
// stayed silent for 20 s). `closing` says whether the server closes the connection after it.
int ReadStatus(int fd, bool& closing) {
    std::string got;
    char buffer[4096];
    for (;;) {
        const std::size_t end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
            const std::size_t length = got.find("Content-Length: ");
            const std::size_t body = length == std::string::npos || length > end
                                         ? 0
                                         : std::stoul(got.substr(length + 16));
            if (got.size() >= end + 4 + body) {
                closing = got.find("Connection: close") < end;
                return got.starts_with("HTTP/1.") ? std::stoi(got.substr(9, 3)) : 0;
            }
        }
        pollfd wait{.fd = fd, .events = POLLIN, .revents = 0};
        if (::poll(&wait, 1, 20000) != 1) return 0;
        const ssize_t size = ::recv(fd, buffer, sizeof buffer, 0);
        if (size <= 0) return 0;
        got.append(buffer, static_cast<std::size_t>(size));
    }
}

// wickerbell-http on a free loopback port for `site`, its error log in http.log there;
// stopped by its pid.
class HttpServer {
public:
    explicit HttpServer(const TestSite& site) : log_(site.dir.File("http.log")) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = testing::FreeLoopbackPort();
            pid_ = testing::StartProcess(
                {"env", "WICKERBELL_INI=" + site.ini, WICKERBELL_HTTP_BINARY, "--listen",
                 "127.0.0.1:" + std::to_string(port_), "--per-address", "0"},
                log_);
            if (WaitFor([&] { return Answers() || Exited(); }, 10) && !Exited()) return;
            Stop();  // the port was taken meanwhile: another one
        }
        ADD_FAILURE() << "wickerbell-http did not start: " << ReadFileBytes(log_);
    }
    ~HttpServer() { Stop(); }
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const { return port_; }
    std::string Log() const { return ReadFileBytes(log_); }

private:
    bool Answers() const {
        const int fd = ConnectTo(port_);
        if (fd < 0) return false;
        bool closing = false;
        const bool answered =
            SendAll(fd, "GET /?/i+home HTTP/1.0\r\n\r\n") && ReadStatus(fd, closing) != 0;
        ::close(fd);
        return answered;
    }
    bool Exited() {
        int status = 0;
        if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        pid_ = -1;
        return true;
    }
    void Stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    std::string log_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// A redis-server stopped by SIGSTOP, continued at Continue() or at the latest at the end of the
// scope (a stopped server would never end on the SIGTERM that stops it).
class Stopped {
public:
    explicit Stopped(pid_t pid) : pid_(pid) { EXPECT_EQ(::kill(pid_, SIGSTOP), 0); }
    ~Stopped() { Continue(); }
    Stopped(const Stopped&) = delete;
    Stopped& operator=(const Stopped&) = delete;
    void Continue() {
        if (pid_ > 0) {
            EXPECT_EQ(::kill(pid_, SIGCONT), 0);
        }
        pid_ = -1;
    }

private:
    pid_t pid_;
};

struct Answer {
    Clock::time_point start, end;
    int status = 0;
};

// kConnections keep-alive connections asking for the counter HOME as fast as it answers, each
// view from a visitor address of its own (X-Forwarded-For, from a trusted proxy).
class Load {
public:
    explicit Load(int port) : answers_(kConnections) {
        for (std::vector<Answer>& answers : answers_) {
            clients_.emplace_back([this, port, &answers] { Client(port, answers); });
        }
    }
    ~Load() { Stop(); }
    Load(const Load&) = delete;
    Load& operator=(const Load&) = delete;

    long counted() const { return counted_; }
    long answered() const { return answered_; }
    Clock::time_point lastCountedStart() const {
        return Clock::time_point(Clock::duration(lastCountedStart_.load()));
    }
    std::vector<Answer> Stop() {
        stop_ = true;
        for (std::thread& client : clients_) {
            if (client.joinable()) client.join();
        }
        std::vector<Answer> all;
        for (const std::vector<Answer>& some : answers_)
            all.insert(all.end(), some.begin(), some.end());
        return all;
    }

private:
    void Client(int port, std::vector<Answer>& answers) {
        int fd = -1;
        while (!stop_) {
            if (fd < 0 && (fd = ConnectTo(port)) < 0) break;
            const unsigned n = next_++;
            const std::string request =
                "GET /?home HTTP/1.1\r\nHost: t\r\nUser-Agent: Load/1\r\n"
                "X-Forwarded-For: 10." +
                std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) + "." +
                std::to_string(n & 255) + "\r\n\r\n";
            Answer answer;
            answer.start = Clock::now();
            bool closing = true;
            answer.status = SendAll(fd, request) ? ReadStatus(fd, closing) : 0;
            answer.end = Clock::now();
            answers.push_back(answer);
            ++answered_;
            if (answer.status == 200) {
                ++counted_;
                std::int64_t seen = lastCountedStart_.load();
                const std::int64_t start = answer.start.time_since_epoch().count();
                while (seen < start && !lastCountedStart_.compare_exchange_weak(seen, start)) {
                }
            }
            if (closing || answer.status == 0) {
                ::close(fd);
                fd = -1;
            }
        }
        if (fd >= 0) ::close(fd);
    }

    std::atomic<bool> stop_{false};
    std::atomic<unsigned> next_{0};
    std::atomic<long> counted_{0};
    std::atomic<long> answered_{0};
    std::atomic<std::int64_t> lastCountedStart_{0};
    std::vector<std::vector<Answer>> answers_;  // one list for each connection
    std::vector<std::thread> clients_;
};

// The answers that started in [from, to).
std::vector<Answer> StartedIn(const std::vector<Answer>& all, Clock::time_point from,
                              Clock::time_point to) {
    std::vector<Answer> some;
    for (const Answer& answer : all) {
        if (answer.start >= from && answer.start < to) some.push_back(answer);
    }
    return some;
}

// The answers that took `bound` or longer.
long Slower(const std::vector<Answer>& answers, Clock::duration bound) {
    return std::count_if(answers.begin(), answers.end(),
                         [&](const Answer& a) { return a.end - a.start >= bound; });
}

void PrintLatencies(const char* setup, const char* when, const std::vector<Answer>& answers) {
    std::vector<double> ms;
    long ok = 0, unavailable = 0;
    for (const Answer& answer : answers) {
        ms.push_back(Ms(answer.end - answer.start));
        ok += answer.status == 200;
        unavailable += answer.status == 503;
    }
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double share) {
        return ms.empty()
                   ? 0.0
                   : ms[std::min(ms.size() - 1,
                                 static_cast<std::size_t>(share * static_cast<double>(ms.size())))];
    };
    std::printf(
        "%s, %s: %zu answers (%ld of 200, %ld of 503); ms p50 %.2f, p95 %.2f, p99 %.2f, "
        "max %.1f\n",
        setup, when, ms.size(), ok, unavailable, at(0.5), at(0.95), at(0.99),
        ms.empty() ? 0.0 : ms.back());
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

struct StopCase {
    const char* name;
    const char* what;
    bool filter;      // RepeatMinutes: each view looks up its visitor in Redis first
    bool tableApart;  // VisitorStore= a second Redis, and that one is stopped
    int statusWhileStopped;
};

class StoreDown : public ::testing::TestWithParam<StopCase> {};

TEST_P(StoreDown, PagesAreAnsweredAtOnceAndCountingResumes) {
    const StopCase& c = GetParam();
    ASSERT_TRUE(testing::RedisServerInstalled())
        << "redis-server is not installed: apt-get install redis-server (scripts/test.sh does)";
    RedisServer counts;
    std::unique_ptr<RedisServer> table;
    std::string settings = "[Wickerbell]\nStore=" + counts.Url() +
                           "\nStoreTimeoutMs=" + std::to_string(kTimeoutMs) +
                           "\nGIFPath=/digits\nTrustProxies=127.0.0.1\n";
    if (c.filter) settings += "RepeatMinutes=60\n";
    if (c.tableApart) {
        table = std::make_unique<RedisServer>();
        settings += "VisitorStore=" + table->Url() + "\n";
    }
    const TestSite site(settings);
    // The web creates no counter: one run by hand does (with its first hit).
    ASSERT_EQ(site.Run(WICKERBELL_BINARY, {"/t", "home"}).status, 0);
    HttpServer server(site);
    const pid_t stopping = c.tableApart ? table->pid() : counts.pid();

    Load load(server.port());
    const Clock::time_point began = Clock::now();
    ASSERT_TRUE(WaitFor([&] { return load.counted() >= kAnswersPerPhase; }, kPhaseSeconds))
        << server.Log();
    Clock::time_point stopped, tripped, continued;
    {
        Stopped redis(stopping);
        stopped = Clock::now();
        // The first operations wait for the timeout; then the store is taken as down, and the
        // log says so with the first page failed at once.
        ASSERT_TRUE(
            WaitFor([&] { return server.Log().find("taken as down:") != std::string::npos; },
                    kPhaseSeconds))
            << server.Log();
        tripped = Clock::now();
        const long before = load.answered();
        ASSERT_TRUE(
            WaitFor([&] { return load.answered() >= before + kAnswersPerPhase; }, kPhaseSeconds));
        redis.Continue();
        continued = Clock::now();
    }
    // Counting resumes (the breaker's schedule of tries is store_breaker_test's), and goes on.
    EXPECT_TRUE(WaitFor([&] { return load.lastCountedStart() > continued; }, kPhaseSeconds));
    const long resumedAt = load.counted();
    EXPECT_TRUE(
        WaitFor([&] { return load.counted() >= resumedAt + kAnswersPerPhase; }, kPhaseSeconds));
    const std::vector<Answer> all = load.Stop();
    const Clock::time_point ended = Clock::now();

    long counted = 0;
    Clock::time_point resumed = ended;
    for (const Answer& answer : all) {
        EXPECT_TRUE(answer.status == 200 || answer.status == 503) << answer.status;
        if (answer.status != 200) continue;
        ++counted;
        if (answer.start >= continued) resumed = std::min(resumed, answer.end);
    }

    // Once the store is taken as down, the pages no longer wait for it. An answer that waited
    // took the store's timeout at least; those are the breaker's tries (one each kStoreRetryMs
    // of the stop), and as many as were that slow before the stop, when the machine alone made
    // them so: beyond that, at most one in twenty.
    std::vector<Answer> beforeStop;  // those done before the stop: the machine's own pace
    std::copy_if(all.begin(), all.end(), std::back_inserter(beforeStop),
                 [&](const Answer& a) { return a.end < stopped; });
    const std::vector<Answer> whileDown = StartedIn(all, tripped, continued);
    ASSERT_FALSE(beforeStop.empty());
    const auto timeout = milliseconds(kTimeoutMs);
    const double slowBefore =
        static_cast<double>(Slower(beforeStop, timeout)) / static_cast<double>(beforeStop.size());
    const long tries = 1 + static_cast<long>(Ms(continued - tripped) / kStoreRetryMs);
    EXPECT_LE(
        static_cast<double>(Slower(whileDown, timeout)),
        static_cast<double>(tries) + (slowBefore + 0.05) * static_cast<double>(whileDown.size()))
        << whileDown.size() << " answers while down, " << tries << " tries";
    // Answered before Redis went on: the store's failure, or the count without the table.
    EXPECT_EQ(std::count_if(whileDown.begin(), whileDown.end(),
                            [&](const Answer& a) {
                                return a.end < continued && a.status != c.statusWhileStopped;
                            }),
              0);

    // Every 200 is a stored hit. A try that timed out may be stored too: Redis runs what it
    // had read once it goes on, so each slow 503 may have added its two tries at most.
    const long slow = std::count_if(all.begin(), all.end(), [](const Answer& a) {
        return a.status == 503 && a.end - a.start >= milliseconds(kTimeoutMs);
    });
    const long stored = std::stol(counts.Command({"HGET", "wickerbell:c:HOME", "hits"}));
    EXPECT_GE(stored, 1 + counted);
    EXPECT_LE(stored, 1 + counted + 2 * slow);

    // One line when the store went down and one when it was taken as down; the one when it
    // answers again comes with the next hit counted, so only for the counters' Redis.
    const std::string log = server.Log();
    EXPECT_EQ(Occurrences(log, "taken as down:"), 1u) << log;
    EXPECT_EQ(Occurrences(log, "answers again after"), c.tableApart ? 0u : 1u) << log;
    EXPECT_LE(Occurrences(log, "\n"), 3u) << log;

    PrintLatencies(c.what, "before the stop", StartedIn(all, began, stopped));
    PrintLatencies(c.what, "while stopped", StartedIn(all, stopped, continued));
    PrintLatencies(c.what, "after it", StartedIn(all, continued, ended));
    std::printf(
        "%s: %ld answers of 200, %ld hits stored (the first by hand), %.0f ms from the "
        "continue to the first answer counted\n",
        c.what, counted, stored, Ms(resumed - continued));
}

std::string CaseName(const ::testing::TestParamInfo<StopCase>& param) {
    return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Stops, StoreDown,
    ::testing::Values(StopCase{"Counters", "the counters' Redis", false, false, 503},
                      StopCase{"CountersAndTable", "the counters' Redis, also the visitor table's",
                               true, false, 503},
                      StopCase{"TableApart", "the visitor table's own Redis", true, true, 200}),
    CaseName);

}  // namespace
}  // namespace wickerbell
