// wickerbell-fcgi as a web server drives it (through cgi-fcgi, libfcgi's own client), side by
// side with wickerbell.cgi: the same bytes for the same request, and every hit counted once while
// everything else works on the same file.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "stats_rows.h"
#include "test_support.h"
#include "web_cases.h"

namespace wickerbell {
namespace {

using testing::GoldenFile;
using testing::kHead;
using testing::kHeaders;
using testing::kHome41;
using testing::kNotFound;
using testing::kOld;
using testing::ReadFileBytes;
using testing::Record;
using testing::RunProgram;
using testing::RunResult;
using testing::RunSetup;
using testing::SharedWebCases;
using testing::TestSite;
using testing::WebCase;
using testing::WriteFileBytes;

constexpr const char* kCgiFcgi = "/usr/bin/cgi-fcgi";
int ConnectTo(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    return -1;
}

// wickerbell-fcgi on a unix socket in the site's folder, its error log in fcgi.log there.
class Responder {
public:
    explicit Responder(const TestSite& site, int threads = 4)
        : socket_(site.dir.File("fcgi.sock")), log_(site.dir.File("fcgi.log")) {
        const std::string listen = "unix:" + socket_;
        const std::string threadText = std::to_string(threads);
        const std::string ini = "WICKERBELL_INI=" + site.ini;
        const char* const argv[] = {WICKERBELL_FCGI_BINARY, "--listen", listen.c_str(), "--threads",
                                    threadText.c_str(),     nullptr};
        const char* const envp[] = {ini.c_str(), nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            const int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (log < 0 || ::dup2(log, 2) < 0) ::_exit(127);
            ::execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(envp));
            ::_exit(127);
        }
        for (int i = 0; i < 200; ++i) {
            const int fd = ConnectTo(socket_);
            if (fd >= 0) {
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "wickerbell-fcgi does not answer on " << socket_;
    }
    ~Responder() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    // One request; `variables` are its FastCGI parameters ("NAME=value").
    RunResult Ask(const std::vector<std::string>& variables) const {
        RunSetup setup;
        setup.environment = variables;
        return RunProgram(kCgiFcgi, {"-bind", "-connect", socket_}, setup);
    }
    void Signal(int number) const { ::kill(pid_, number); }
    pid_t pid() const { return pid_; }
    // SIGTERM, then the exit status (or 128 + signal).
    int Stop() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    const std::string& socket() const { return socket_; }
    std::string Log() const { return ReadFileBytes(log_); }

private:
    std::string socket_;
    std::string log_;
    pid_t pid_ = -1;
};

// The test command installs cgi-fcgi; a test that needs it fails without it.
#define REQUIRE_CGI_FCGI()                 \
    ASSERT_EQ(::access(kCgiFcgi, X_OK), 0) \
        << "cgi-fcgi is not installed: apt-get install libfcgi-bin (scripts/test.sh does)"

class BothEntriesTest : public ::testing::TestWithParam<WebCase> {};

// One table through both entries: exact bytes from wickerbell.cgi, and the same bytes from
// wickerbell-fcgi, with the same data file afterwards.
TEST_P(BothEntriesTest, GiveTheSameExactAnswer) {
    REQUIRE_CGI_FCGI();
    const WebCase& c = GetParam();
    TestSite site;
    const std::vector<std::string> variables = {std::string("REQUEST_METHOD=") + c.method,
                                                "QUERY_STRING=" + c.query,
                                                std::string("PATH_INFO=") + c.path};
    WriteFileBytes(site.data, kHome41);
    RunSetup setup;
    setup.environment = variables;
    const RunResult cgi = site.Run(WICKERBELL_CGI_BINARY, {}, setup);
    EXPECT_EQ(cgi.out, c.answer);
    EXPECT_EQ(ReadFileBytes(site.data), c.fileAfter);

    // The same site again: the counter and its days as they were.
    WriteFileBytes(site.data, kHome41);
    ::unlink(site.dir.File("data/history.dat").c_str());
    Responder responder(site);
    const RunResult fcgi = responder.Ask(variables);
    EXPECT_EQ(fcgi.status, 0) << fcgi.err;
    EXPECT_EQ(fcgi.out, c.answer);
    EXPECT_EQ(ReadFileBytes(site.data), c.fileAfter);
    EXPECT_EQ(responder.Stop(), 0) << responder.Log();
}

INSTANTIATE_TEST_SUITE_P(Cases, BothEntriesTest, ::testing::ValuesIn(SharedWebCases()));

// Servers hand over PATH_INFO and SCRIPT_NAME decoded, where "%2F" and "/" look alike;
// REQUEST_URI, as sent, tells them apart. Both entries read the name alike, and count exactly
// the counter the visitor's path names, or nothing.
TEST(BothEntries, TellAnEncodedSlashFromASegmentByRequestUri) {
    REQUIRE_CGI_FCGI();
    const auto records = [](int home, int ab) {
        return Record("HOME", home, kOld) + Record("A/B", ab, kOld);
    };
    const std::string cgi = "SCRIPT_NAME=/cgi-bin/wickerbell.cgi";
    const struct {
        const char* what;
        std::vector<std::string> variables;
        bool counted;  // 200 and one hit more, else a 404 and nothing
        bool onHome;   // the hit is HOME's, else A/B's
    } cases[] = {
        {"nginx's split of /A%2FB.json",
         {cgi, "PATH_INFO=/A/B.json", "REQUEST_URI=/cgi-bin/wickerbell.cgi/A%2FB.json"},
         true,
         false},
        {"nginx's split of /home%2Fx.json",
         {cgi, "PATH_INFO=/home/x.json", "REQUEST_URI=/cgi-bin/wickerbell.cgi/home%2Fx.json"},
         false,
         false},
        {"..%2F",
         {cgi, "PATH_INFO=/../home.json", "REQUEST_URI=/cgi-bin/wickerbell.cgi/..%2Fhome.json"},
         false,
         false},
        {"a FastCGI mount",
         {"SCRIPT_NAME=/counter/A/B.svg", "REQUEST_URI=/counter/A%2FB.svg?x"},
         true,
         false},
        {"a FastCGI mount of home%2Fx",
         {"SCRIPT_NAME=/counter/home/x.svg", "REQUEST_URI=/counter/home%2Fx.svg"},
         false,
         false},
        {"Apache's AllowEncodedSlashes NoDecode",
         {cgi, "PATH_INFO=/A%2FB.json", "REQUEST_URI=/cgi-bin/wickerbell.cgi/A%2FB.json"},
         true,
         false},
        {"a rewrite", {cgi, "PATH_INFO=/home.json", "REQUEST_URI=/badge"}, true, true},
        {"a rewrite from %2F",
         {cgi, "PATH_INFO=/home.json", "REQUEST_URI=/pages%2Fbadge"},
         false,
         false},
        {"no REQUEST_URI: the server's segment", {cgi, "PATH_INFO=/x/home.json"}, true, true},
    };
    for (const auto& c : cases) {
        std::vector<std::string> variables = c.variables;
        variables.push_back("REQUEST_METHOD=GET");
        const std::string after =
            records(c.counted && c.onHome ? 42 : 41, c.counted && !c.onHome ? 6 : 5);
        const std::string status = c.counted ? "Content-Type: " : "Status: 404 Not Found";
        TestSite site;
        WriteFileBytes(site.data, records(41, 5));
        RunSetup setup;
        setup.environment = variables;
        const RunResult perView = site.Run(WICKERBELL_CGI_BINARY, {}, setup);
        EXPECT_TRUE(perView.out.starts_with(status)) << c.what << "\n" << perView.out;
        EXPECT_EQ(ReadFileBytes(site.data), after) << c.what;
        WriteFileBytes(site.data, records(41, 5));
        ::unlink(site.dir.File("data/history.dat").c_str());
        Responder responder(site, 1);
        const RunResult resident = responder.Ask(variables);
        EXPECT_EQ(resident.out, perView.out) << c.what;
        EXPECT_EQ(ReadFileBytes(site.data), after) << c.what;
        EXPECT_EQ(responder.Stop(), 0) << responder.Log();
    }
}

// What only a resident program meets: requests without a method or with a parameter naming
// another settings file, a data file that fails for a while, a silent client on its only
// thread, bytes that are no FastCGI at all.
// MetaTags=off through wickerbell-fcgi: the fragment without the description lines, as
// tests/golden/fragment has it; without the line they are back.
TEST(Responder, LeavesOutTheDescriptionLinesWhenTheSettingsSay) {
    REQUIRE_CGI_FCGI();
    TestSite site;
    const std::string settings = ReadFileBytes(site.ini);
    WriteFileBytes(site.ini, settings + "MetaTags=off\n");
    WriteFileBytes(site.data, kHome41);
    Responder responder(site);
    const std::vector<std::string> variables = {"REQUEST_METHOD=GET", "QUERY_STRING=/d+home"};
    const RunResult off = responder.Ask(variables);
    EXPECT_EQ(off.out, kHeaders + "\r\n" + GoldenFile("fragment/no-tags-42-since.html"));
    EXPECT_EQ(responder.Stop(), 0) << responder.Log();

    WriteFileBytes(site.ini, settings);
    WriteFileBytes(site.data, kHome41);
    Responder again(site);
    EXPECT_EQ(again.Ask(variables).out,
              kHeaders + "\r\n" + GoldenFile("fragment/tags-42-since.html"));
    EXPECT_EQ(again.Stop(), 0) << again.Log();
}

TEST(Responder, ServesOnThroughBadRequestsAndFailures) {
    REQUIRE_CGI_FCGI();
    TestSite site;
    WriteFileBytes(site.data, kHome41);
    TestSite other;
    WriteFileBytes(other.data, Record("HOME", 7, kOld));
    Responder responder(site, 1);
    const std::string ok = kHeaders + "\r\n" + kHead;

    EXPECT_EQ(responder.Ask({"QUERY_STRING=/t+home"}).out.substr(0, 31),
              "Status: 405 Method Not Allowed\r");
    EXPECT_EQ(
        responder.Ask({"REQUEST_METHOD=GET", "QUERY_STRING=/t+home", "WICKERBELL_INI=" + other.ini})
            .out,
        ok + "42");
    // A client that connects and says nothing, and one that sends garbage, hold the only
    // thread for a moment at most.
    const int silent = ConnectTo(responder.socket());
    const int garbage = ConnectTo(responder.socket());
    ASSERT_TRUE(silent >= 0 && garbage >= 0);
    const std::string junk(5000, '\x01');
    EXPECT_EQ(::write(garbage, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    // A parameter past the bound is refused and counts nothing; the thread answers on.
    EXPECT_TRUE(responder
                    .Ask({"REQUEST_METHOD=GET", "QUERY_STRING=/t+home",
                          "HTTP_X_LONG=" + std::string(100000, 'y')})
                    .out.starts_with("Status: 431 Request Header Fields Too Large\r\n"));
    EXPECT_EQ(responder.Ask({"REQUEST_METHOD=GET", "QUERY_STRING=/t+home"}).out, ok + "43");
    ::close(silent);
    ::close(garbage);

    // The data file fails (a folder in its place): 503, then it serves again once mended.
    std::filesystem::rename(site.data, site.data + ".away");
    std::filesystem::create_directory(site.data);
    EXPECT_EQ(responder.Ask({"REQUEST_METHOD=GET", "QUERY_STRING=/t+home"}).out,
              "Status: 503 Service Unavailable\r\n" + kHeaders + "\r\nNo usable counter.dat file!");
    std::filesystem::remove(site.data);
    std::filesystem::rename(site.data + ".away", site.data);
    EXPECT_EQ(responder.Ask({"REQUEST_METHOD=GET", "QUERY_STRING=/t+home"}).out, ok + "44");
    EXPECT_EQ(ReadFileBytes(other.data), Record("HOME", 7, kOld));
    EXPECT_EQ(responder.Stop(), 0);
    const std::string log = responder.Log();
    EXPECT_NE(log.find("counter.dat"), std::string::npos) << log;
    EXPECT_EQ(log.find("yyyy"), std::string::npos) << "a request's parameter reached the log";
}

// A file replaced (renamed over, as a restore does) with the record elsewhere, and a record
// renamed in place: the remembered place is checked, never trusted.
TEST(Responder, FindsTheRecordAgainAfterTheFileChanged) {
    REQUIRE_CGI_FCGI();
    TestSite site;
    WriteFileBytes(site.data, Record("A", 0, kOld) + Record("HOME", 10, kOld));
    Responder responder(site);
    const std::vector<std::string> hit = {"REQUEST_METHOD=GET", "QUERY_STRING=/t+home"};
    EXPECT_EQ(responder.Ask(hit).out, kHeaders + "\r\n" + kHead + "11");

    const std::string replacement = site.dir.File("data/new.dat");
    // A duplicate at the old place: only the first record of a name is the counter's.
    WriteFileBytes(replacement, Record("HOME", 500, kOld) + Record("HOME", 9, kOld));
    std::filesystem::rename(replacement, site.data);
    EXPECT_EQ(responder.Ask(hit).out, kHeaders + "\r\n" + kHead + "501");
    EXPECT_EQ(ReadFileBytes(site.data), Record("HOME", 501, kOld) + Record("HOME", 9, kOld));

    WriteFileBytes(site.data, Record("HOME", 5, kOld) + Record("B", 0, kOld));  // in place
    EXPECT_EQ(responder.Ask(hit).out, kHeaders + "\r\n" + kHead + "6");
    const RunResult rename = site.Run(WICKERBELL_ADMIN_BINARY, {"rename", "home", "old home"});
    ASSERT_EQ(rename.status, 0) << rename.err;
    EXPECT_EQ(responder.Ask(hit).out, kNotFound);
    EXPECT_EQ(responder.Stop(), 0);
}

// Everything at once on one file: the responder under load (GET and HEAD), wickerbell.cgi runs
// and the owner's set, rename and repair. Every counted request is in the total, once.
TEST(Responder, LosesNoHitWithEverythingOnTheSameFile) {
    REQUIRE_CGI_FCGI();
    TestSite site;
    std::string records;
    for (int i = 0; i < 1500; ++i) records += Record("PAGE" + std::to_string(i), 0, kOld);
    WriteFileBytes(site.data, records + Record("HOME", 0, kOld) + Record("SPARE", 0, kOld));
    Responder responder(site);
    constexpr int kClients = 4;
    constexpr int kRequestsEach = 120;
    constexpr int kCgiRuns = 60;
    std::atomic<int> answered{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            for (int n = 0; n < kRequestsEach; ++n) {
                const bool head = (n + i) % 10 == 0;
                const RunResult run =
                    responder.Ask({std::string("REQUEST_METHOD=") + (head ? "HEAD" : "GET"),
                                   "QUERY_STRING=home"});
                if (run.out.starts_with(kHeaders) && !head) ++answered;
                if (!run.out.starts_with(kHeaders)) ++wrong;
            }
        });
    }
    threads.emplace_back([&] {
        RunSetup setup;
        setup.environment = {"REQUEST_METHOD=GET", "QUERY_STRING=/s+home"};
        for (int n = 0; n < kCgiRuns; ++n) {
            if (site.Run(WICKERBELL_CGI_BINARY, {}, setup).status != 0) ++wrong;
        }
    });
    threads.emplace_back([&] {
        for (int n = 0; n < 20; ++n) {
            const std::vector<std::vector<std::string>> commands = {
                {"set", "page7", std::to_string(n)},
                {"rename", "spare", "spare two"},
                {"rename", "spare two", "spare"},
                {"repair"}};
            for (const auto& command : commands) {
                if (site.Run(WICKERBELL_ADMIN_BINARY, command).status != 0) ++wrong;
            }
        }
    });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0) << responder.Log();
    const RunResult shown = site.Run(WICKERBELL_ADMIN_BINARY, {"show", "home", "--csv"});
    EXPECT_NE(shown.out.find("HOME," + std::to_string(answered + kCgiRuns)), std::string::npos)
        << shown.out << " answered " << answered;
    EXPECT_EQ(answered, kClients * kRequestsEach * 9 / 10);
    EXPECT_EQ(responder.Stop(), 0);
}

// SIGTERM in the middle of the load: the requests in flight are answered, no later one is
// taken, the exit status is 0, and the file holds exactly the hits that were answered.
TEST(Responder, StopsCleanlyUnderLoad) {
    REQUIRE_CGI_FCGI();
    TestSite site;
    WriteFileBytes(site.data, Record("HOME", 0, kOld));
    Responder responder(site);
    std::atomic<int> answered{0};
    std::atomic<bool> stopped{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
        clients.emplace_back([&] {
            while (!stopped) {
                const RunResult run = responder.Ask({"REQUEST_METHOD=GET", "QUERY_STRING=home"});
                if (run.out.starts_with(kHeaders + "\r\n" + kHead)) ++answered;
            }
        });
    }
    // Waits, for 20 s at most, until `count` requests have been answered.
    const auto answeredReach = [&](int count) {
        for (int wait = 0; wait < 400 && answered < count; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return answered >= count;
    };
    // Signals only once it answers: before it has set up its handling, SIGHUP would end it.
    EXPECT_TRUE(answeredReach(20));
    responder.Signal(SIGHUP);  // settings read again mid-load: nothing lost either
    const int beforeReload = answered;
    EXPECT_TRUE(answeredReach(beforeReload + 20)) << "answers stopped after SIGHUP";
    EXPECT_EQ(responder.Stop(), 0);
    stopped = true;
    for (std::thread& client : clients) client.join();
    EXPECT_GT(answered, 0);
    const std::string after = ReadFileBytes(site.data);
    ASSERT_EQ(after.size(), 64u);
    std::int32_t hits = 0;
    std::memcpy(&hits, after.data() + 50, sizeof hits);
    EXPECT_EQ(hits, answered.load());
}

// One FastCGI request written by hand, as a web server (or anyone who reaches the socket) could
// send it: parameters of any size, which cgi-fcgi cannot send (it passes its environment).
std::string FcgiRecord(unsigned char type, std::string_view content) {
    std::string record = {1,
                          static_cast<char>(type),
                          0,
                          1,
                          static_cast<char>(content.size() >> 8),
                          static_cast<char>(content.size() & 0xff),
                          0,
                          0};
    return record + std::string(content);
}

std::string FcgiLength(std::size_t length) {
    if (length < 128) return std::string(1, static_cast<char>(length));
    return {static_cast<char>(0x80 | (length >> 24)), static_cast<char>((length >> 16) & 0xff),
            static_cast<char>((length >> 8) & 0xff), static_cast<char>(length & 0xff)};
}

std::string FcgiRequest(const std::vector<std::pair<std::string, std::string>>& parameters) {
    std::string bytes = FcgiRecord(1, std::string("\0\1\0\0\0\0\0\0", 8));  // a responder
    std::string pairs;
    for (const auto& [name, value] : parameters) {
        pairs += FcgiLength(name.size()) + FcgiLength(value.size()) + name + value;
    }
    for (std::size_t at = 0; at < pairs.size(); at += 65535) {
        bytes += FcgiRecord(4, std::string_view(pairs).substr(at, 65535));
    }
    return bytes + FcgiRecord(4, "") + FcgiRecord(5, "");
}

// The request's answer: its standard output records joined, once the end record arrives ("" when
// the connection ends first).
std::string AskRaw(const std::string& socket, const std::string& request) {
    const int fd = ConnectTo(socket);
    if (fd < 0) return "(no connection)";
    std::size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string got;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::string out;
    std::size_t at = 0;
    while (at + 8 <= got.size()) {
        const auto type = static_cast<unsigned char>(got[at + 1]);
        const std::size_t length = std::size_t{static_cast<unsigned char>(got[at + 4])} * 256 +
                                   static_cast<unsigned char>(got[at + 5]);
        const std::size_t padding = static_cast<unsigned char>(got[at + 6]);
        if (type == 6) out += got.substr(at + 8, length);
        if (type == 3) return out;
        at += 8 + length + padding;
    }
    return "";
}

long ResidentKilobytes(pid_t pid) {
    const std::string status = ReadFileBytes("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// Parameters past the bound are refused with 431 and take no memory for good: 24 requests each
// carrying 10 MB leave the responder near the size it had, and it answers on.
TEST(Responder, RefusesOversizedParametersAndGivesTheMemoryBack) {
    TestSite site;
    WriteFileBytes(site.data, kHome41);
    Responder responder(site, 4);
    const std::string hit = FcgiRequest({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "/t+home"}});
    EXPECT_EQ(AskRaw(responder.socket(), hit), kHeaders + "\r\n" + kHead + "42");
    const long before = ResidentKilobytes(responder.pid());
    const std::string big = FcgiRequest({{"REQUEST_METHOD", "GET"},
                                         {"QUERY_STRING", "/t+home"},
                                         {"HTTP_X_BIG", std::string(10 << 20, 'b')}});
    std::vector<std::thread> clients;
    std::atomic<int> refused{0};
    for (int i = 0; i < 4; ++i) {
        clients.emplace_back([&] {
            for (int n = 0; n < 6; ++n) {
                refused += AskRaw(responder.socket(), big)
                               .starts_with("Status: 431 Request Header Fields Too Large\r\n");
            }
        });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(refused, 24) << responder.Log();
    // Just within the bound is still a request like any other.
    const std::string within = FcgiRequest({{"REQUEST_METHOD", "GET"},
                                            {"QUERY_STRING", "/t+home"},
                                            {"HTTP_X_PAD", std::string(60000, 'p')}});
    EXPECT_EQ(AskRaw(responder.socket(), within), kHeaders + "\r\n" + kHead + "43");
    const long after = ResidentKilobytes(responder.pid());
#ifndef __SANITIZE_ADDRESS__  // AddressSanitizer keeps freed memory in its quarantine on purpose
    EXPECT_LT(after, before + 8 * 1024)
        << "resident " << before << " kB before, " << after << " kB after";
#else
    static_cast<void>(before);
    static_cast<void>(after);
#endif
    EXPECT_EQ(ReadFileBytes(site.data), Record("HOME", 43, kOld));
    EXPECT_EQ(responder.Stop(), 0);
    EXPECT_EQ(responder.Log().find("bbbb"), std::string::npos);
}

// A settings file broken before a SIGHUP (a typo in the section's name, or gone) does not take
// the counters down: the last good reading keeps counting and the log says why.
TEST(Responder, KeepsTheLastGoodSettingsOnABadReload) {
    for (const char* broken : {"[Wickerbel]\nDataPath=/nowhere\n", ""}) {
        TestSite site;
        WriteFileBytes(site.data, kHome41);
        Responder responder(site);
        const std::vector<std::string> hit = {"REQUEST_METHOD=GET", "QUERY_STRING=/t+home"};
        EXPECT_EQ(responder.Ask(hit).out, kHeaders + "\r\n" + kHead + "42");
        if (*broken != '\0') {
            WriteFileBytes(site.ini, broken);
        } else {
            std::filesystem::remove(site.ini);
        }
        responder.Signal(SIGHUP);
        std::string log;
        for (int wait = 0; wait < 200 && log.find("kept the last good") == std::string::npos;
             ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            log = responder.Log();
        }
        EXPECT_NE(log.find("kept the last good settings"), std::string::npos) << log;
        EXPECT_EQ(responder.Ask(hit).out, kHeaders + "\r\n" + kHead + "43");
        EXPECT_EQ(ReadFileBytes(site.data), Record("HOME", 43, kOld));
        EXPECT_EQ(responder.Stop(), 0);
    }
}

// Bad options are refused before anything is bound, with the usage status: a listen address as
// the HTTP front reads it (a port of 1 to 65535, IPv6 in brackets) or unix:PATH.
TEST(Responder, RefusesBadOptions) {
    for (const auto& bad : std::vector<std::vector<std::string>>{{"--listen", "8080"},
                                                                 {"--listen", "::1:9000"},
                                                                 {"--listen", "127.0.0.1:70000"},
                                                                 {"--listen", "127.0.0.1:"},
                                                                 {"--listen", "unix:"},
                                                                 {"--threads", "0"},
                                                                 {"--threads", "257"},
                                                                 {"--threads"},
                                                                 {"--bogus", "1"}}) {
        const RunResult run = RunProgram(WICKERBELL_FCGI_BINARY, bad, {});
        EXPECT_EQ(run.status, 2) << bad[0] << " " << (bad.size() > 1 ? bad[1] : "");
        EXPECT_NE(run.err.find("usage: wickerbell-fcgi"), std::string::npos) << run.err;
    }
}

// The stats page from the resident responder, mounted where the web server puts it (nginx
// names the mount in SCRIPT_NAME); wickerbell.cgi, started per view, never serves it.
// /metrics as wickerbell-fcgi writes it passes promtool's check (the text format, its names and
// types), with a counter's name that needs escaping among the series; a scrape counts nothing.
TEST(Responder, MetricsPassPromtoolAndCountNothing) {
    REQUIRE_CGI_FCGI();
    TestSite site;
    WriteFileBytes(site.ini, ReadFileBytes(site.ini) + "Metrics=on\nMetricsCounters=on\n");
    WriteFileBytes(site.data, kHome41);
    ASSERT_EQ(site.Run(WICKERBELL_ADMIN_BINARY, {"set", "say \"hi\"\\", "7"}).status, 0);
    Responder responder(site);
    for (const char* query : {"QUERY_STRING=home", "QUERY_STRING=nobody"}) {
        responder.Ask({"REQUEST_METHOD=GET", query, "REMOTE_ADDR=198.51.100.1"});
    }
    const std::string before = ReadFileBytes(site.data);
    const RunResult scrape = responder.Ask({"REQUEST_METHOD=GET", "PATH_INFO=/metrics"});
    ASSERT_TRUE(
        scrape.out.starts_with("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"))
        << scrape.out;
    EXPECT_EQ(ReadFileBytes(site.data), before) << "the scrape counted";
    const std::string text = scrape.out.substr(scrape.out.find("\r\n\r\n") + 4);
    for (const char* line : {"wickerbell_hits_counted_total 1\n",
                             "wickerbell_views_not_counted_total{reason=\"unknown_counter\"} 1\n",
                             "wickerbell_answers_total{kind=\"fragment\",status=\"404\"} 1\n",
                             "wickerbell_page_hits{counter=\"SAY \\\"HI\\\"\\\\\"} 7\n",
                             "wickerbell_settings_readings_total{result=\"taken\"} 1\n",
                             "wickerbell_open_connections 1\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << " not in\n" << text;
    }
    RunSetup check;
    check.input = text;
    const RunResult promtool = RunProgram("/usr/bin/promtool", {"check", "metrics"}, check);
    EXPECT_EQ(promtool.status, 0) << "promtool (Debian's prometheus package): " << promtool.out
                                  << promtool.err;
}

TEST(Responder, ServesTheStatsPageWhenTheSettingsOfferIt) {
    REQUIRE_CGI_FCGI();
    TestSite site;
    WriteFileBytes(site.ini, ReadFileBytes(site.ini) + "StatsPage=On\n");
    WriteFileBytes(site.data, kHome41);
    ASSERT_EQ(site.Run(WICKERBELL_ADMIN_BINARY, {"set", "<script>", "7"}).status, 0);
    Responder responder(site);
    for (int i = 0; i < 2; ++i) {
        const RunResult hit = responder.Ask({"REQUEST_METHOD=GET", "PATH_INFO=/home.json"});
        ASSERT_NE(hit.out.find("\"hits\":" + std::to_string(42 + i)), std::string::npos) << hit.out;
    }
    const std::string history = site.dir.File("data/history.dat");
    const std::string before = ReadFileBytes(site.data) + ReadFileBytes(history);
    const RunResult page =
        responder.Ask({"REQUEST_METHOD=GET", "SCRIPT_NAME=/admin/stats", "QUERY_STRING=sort=name"});
    ASSERT_TRUE(page.out.starts_with("Content-Type: text/html; charset=utf-8\r\n")) << page.out;
    EXPECT_EQ(page.out.find("<script"), std::string::npos);
    std::vector<testing::SeenRow> stored = testing::RowsOfStore(site);
    std::sort(stored.begin(), stored.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    EXPECT_EQ(testing::RowsOfStatsPage(page.out), stored);
    EXPECT_EQ(stored.at(1), (testing::SeenRow{"HOME", "43", "2"}));
    EXPECT_EQ(ReadFileBytes(site.data) + ReadFileBytes(history), before) << "the page counted";

    RunSetup setup;
    setup.environment = {"REQUEST_METHOD=GET", "PATH_INFO=/stats"};
    const RunResult cgi = site.Run(WICKERBELL_CGI_BINARY, {}, setup);
    EXPECT_EQ(cgi.out, "Status: 404 Not Found\r\n" + kHeaders +
                           "\r\nwickerbell.cgi shows no stats page: wickerbell-fcgi and "
                           "wickerbell-http show it.");
    EXPECT_EQ(responder.Stop(), 0) << responder.Log();
}

// A server that hands each line of a repeated X-Forwarded-For on as a parameter of its own:
// every one is read, in order, as one list. Behind a trusted proxy that added the visitor's
// address in a line after the one the client wrote, three requests of one visitor count once.
TEST(Responder, ReadsEveryXForwardedForParameterInOrder) {
    TestSite site;
    WriteFileBytes(site.ini,
                   ReadFileBytes(site.ini) + "TrustProxies=127.0.0.1\nRepeatMinutes=30\n");
    WriteFileBytes(site.data, kHome41);
    Responder responder(site);
    for (int k = 1; k <= 3; ++k) {
        const std::string hit =
            FcgiRequest({{"REQUEST_METHOD", "GET"},
                         {"QUERY_STRING", "/t+home"},
                         {"REMOTE_ADDR", "127.0.0.1"},
                         {"HTTP_X_FORWARDED_FOR", "198.51.100." + std::to_string(k)},
                         {"HTTP_X_FORWARDED_FOR", "192.0.2.10"}});
        EXPECT_EQ(AskRaw(responder.socket(), hit), kHeaders + "\r\n" + kHead + "42") << k;
    }
    EXPECT_EQ(ReadFileBytes(site.data), Record("HOME", 42, kOld));
    EXPECT_EQ(responder.Stop(), 0);
}

}  // namespace
}  // namespace wickerbell
