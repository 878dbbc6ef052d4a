// The visitor filter as a site meets it: the built counter run as an SSI exec would run it, with
// the visitor in its environment, and the privacy promise checked on every file and log line.
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "redis_support.h"
#include "test_support.h"

namespace wickerbell {
namespace {

using testing::ReadFileBytes;
using testing::RunResult;
using testing::TestSite;

class ShmFolder {
public:
    ShmFolder() {
        std::string pattern = "/dev/shm/wickerbell-program-test-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~ShmFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A folder on a disk, not in memory: the first of $TMPDIR (or /tmp), /var/tmp and the working
// folder that is neither a tmpfs nor a ramfs. Its path is empty where there is none.
class DiskFolder {
public:
    DiskFolder() {
        const char* tmp = std::getenv("TMPDIR");
        const std::string bases[] = {tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", "/var/tmp",
                                     std::filesystem::current_path().string()};
        for (const std::string& base : bases) {
            struct statfs info {};
            if (::statfs(base.c_str(), &info) != 0 || info.f_type == TMPFS_MAGIC ||
                info.f_type == RAMFS_MAGIC) {
                continue;
            }
            std::string pattern = base + "/wickerbell-disk-test-XXXXXX";
            if (::mkdtemp(pattern.data()) != nullptr) {
                path_ = pattern;
                return;
            }
        }
    }
    ~DiskFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

constexpr const char* kChrome =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120 "
    "Safari/537.36";
constexpr const char* kFirefox = "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Firefox/121.0";

struct Visit {
    const char* what;
    const char* remoteAddr;
    const char* forwardedFor;
    const char* userAgent;
    const char* arguments;
    const char* shown;  // the count the page shows
};

RunResult RunVisit(const TestSite& site, const Visit& visit) {
    testing::RunSetup setup;
    setup.environment = {std::string("REMOTE_ADDR=") + visit.remoteAddr,
                         std::string("HTTP_X_FORWARDED_FOR=") + visit.forwardedFor,
                         std::string("HTTP_USER_AGENT=") + visit.userAgent};
    return site.Run(WICKERBELL_BINARY, testing::Words(visit.arguments), setup);
}

TEST(VisitorFilterProgram, ShowsFilteredViewsWithoutCountingThemAndKeepsNoTrace) {
    ShmFolder table;
    ASSERT_FALSE(table.path().empty());
    TestSite site("");  // replaced below, once the data folder's path is known
    testing::WriteFileBytes(site.ini, "[Wickerbell]\nDataPath=" + site.dir.File("data") +
                                          "\nGIFPath=/digits\nRepeatMinutes=30\nIgnoreBots=yes\n"
                                          "IgnoreAddresses=198.51.100.0/24\n"
                                          "TrustProxies=127.0.0.1\nVisitorTableFolder=" +
                                          table.path() + "\n");
    const Visit visits[] = {
        {"first view", "203.0.113.7", "", kChrome, "/t home", "1"},
        {"reload", "203.0.113.7", "", kChrome, "/t home", "1"},
        {"another browser", "203.0.113.7", "", kFirefox, "/t home", "2"},
        {"the first visitor on another counter", "203.0.113.7", "", kChrome, "/t about", "1"},
        {"IPv6 visitor", "2001:db8::7", "", kChrome, "/t home", "3"},
        {"the owner", "198.51.100.20", "", kChrome, "/t home", "3"},
        {"a crawler", "203.0.113.8", "", "Googlebot/2.1", "/t home", "3"},
        {"no User-Agent", "203.0.113.8", "", "", "/t home", "3"},
        {"GitHub's image proxy", "192.0.2.44", "", "github-camo (876de43e)", "/t home", "4"},
        {"behind the trusted proxy", "127.0.0.1", "203.0.113.9", kChrome, "/t home", "5"},
        {"and its reload", "127.0.0.1", "198.51.100.1, 203.0.113.9", kChrome, "/t home", "5"},
        {"the owner behind the proxy", "127.0.0.1", "198.51.100.1", kChrome, "/t home", "5"},
        {"/I stays /I", "203.0.113.10", "", kChrome, "/t /i home", "5"},
        {"and does not use up the visitor's first view", "203.0.113.10", "", kChrome, "/t home",
         "6"},
    };
    std::string logs;
    for (const Visit& visit : visits) {
        const RunResult run = RunVisit(site, visit);
        EXPECT_EQ(run.status, 0) << visit.what << ": " << run.err;
        EXPECT_TRUE(run.out.ends_with(std::string("\n") + visit.shown)) << visit.what << run.out;
        EXPECT_EQ(run.err, "") << visit.what;
        logs += run.err;
    }

    // No file the counter wrote, and no log line, holds a visitor's address or User-Agent, as
    // text or as raw bytes (the unkeyed hashes are checked on the table in visitor_tests).
    std::vector<std::string> traces;
    for (const Visit& visit : visits) {
        for (const char* text : {visit.remoteAddr, visit.userAgent}) {
            if (*text != '\0') traces.emplace_back(text);
        }
    }
    traces.push_back(std::string("\xcb\x00\x71\x07", 4));  // 203.0.113.7
    traces.push_back(std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x07", 16));
    std::size_t files = 0;
    for (const std::string& folder : {table.path(), site.dir.File("data")}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
            ++files;
            const std::string bytes = ReadFileBytes(entry.path());
            for (const std::string& trace : traces) {
                EXPECT_EQ(bytes.find(trace), std::string::npos) << entry.path() << ": " << trace;
            }
        }
    }
    EXPECT_EQ(files, 3u);  // counter.dat, history.dat (counts per day only) and the table
}

// The web entry takes the visitor from the request as the server passes it (REMOTE_ADDR,
// HTTP_USER_AGENT, HTTP_X_FORWARDED_FOR), by the same rules.
TEST(VisitorFilterProgram, TheCgiEntryFiltersByTheRequestsVisitor) {
    ShmFolder table;
    ASSERT_FALSE(table.path().empty());
    TestSite site("");
    testing::WriteFileBytes(site.ini, "[Wickerbell]\nDataPath=" + site.dir.File("data") +
                                          "\nRepeatMinutes=30\nIgnoreBots=yes\n"
                                          "TrustProxies=127.0.0.1\nVisitorTableFolder=" +
                                          table.path() + "\n");
    testing::WriteFileBytes(site.data, testing::Record("HOME", 0, "07-04-1998"));
    const Visit visits[] = {
        {"first view", "203.0.113.7", "", kChrome, "/t+home", "1"},
        {"reload", "203.0.113.7", "", kChrome, "/t+home", "1"},
        {"another browser", "203.0.113.7", "", kFirefox, "/t+home", "2"},
        {"a crawler", "203.0.113.8", "", "bingbot/2.0", "/t+home", "2"},
        {"behind the trusted proxy", "127.0.0.1", "203.0.113.9", kChrome, "/t+home", "3"},
        {"and its reload", "127.0.0.1", "203.0.113.9", kChrome, "/t+home", "3"},
        {"a HEAD counts nothing and takes no first view", "203.0.113.10", "", kChrome, "HEAD", "3"},
        {"so the GET after it counts", "203.0.113.10", "", kChrome, "/t+home", "4"},
    };
    for (const Visit& visit : visits) {
        const bool head = std::string(visit.arguments) == "HEAD";
        testing::RunSetup setup;
        setup.environment = {std::string("REMOTE_ADDR=") + visit.remoteAddr,
                             std::string("HTTP_X_FORWARDED_FOR=") + visit.forwardedFor,
                             std::string("HTTP_USER_AGENT=") + visit.userAgent,
                             std::string("REQUEST_METHOD=") + (head ? "HEAD" : "GET"),
                             "QUERY_STRING=/t+home"};
        const RunResult run = site.Run(WICKERBELL_CGI_BINARY, {}, setup);
        EXPECT_EQ(run.status, 0) << visit.what << ": " << run.err;
        if (!head) {
            EXPECT_TRUE(run.out.ends_with(std::string("\n") + visit.shown))
                << visit.what << run.out;
        }
        EXPECT_EQ(run.err, "") << visit.what;
    }
    EXPECT_EQ(ReadFileBytes(site.data), testing::Record("HOME", 4, "07-04-1998"));
}

// One view of `query` through the CGI entry by the same visitor each time.
RunResult CgiView(const TestSite& site, const char* query = "/t+home") {
    testing::RunSetup setup;
    setup.environment = {"REMOTE_ADDR=203.0.113.7", std::string("HTTP_USER_AGENT=") + kChrome,
                         "REQUEST_METHOD=GET", std::string("QUERY_STRING=") + query};
    return site.Run(WICKERBELL_CGI_BINARY, {}, setup);
}

// A site with RepeatMinutes=30 whose table is in `tableFolder` (the tmpfs file) or, with
// `visitorStore`, in that Redis; its counts stay in its own data file.
void WriteFilteringSettings(const TestSite& site, const std::string& tableFolder,
                            const std::string& visitorStore = "") {
    testing::WriteFileBytes(
        site.ini, "[Wickerbell]\nDataPath=" + site.dir.File("data") +
                      "\nRepeatMinutes=30\nVisitorTableFolder=" + tableFolder + "\n" +
                      (visitorStore.empty() ? "" : "VisitorStore=" + visitorStore + "\n"));
}

// RepeatBy=address: a script that changes its User-Agent with each view is one visitor within
// RepeatMinutes; by default (and with RepeatBy=visitor) each User-Agent is a visitor of its own.
// Another address is always another visitor. On the table file and on the table in Redis.
TEST(VisitorFilterProgram, RepeatByAddressHoldsBackAScriptThatChangesItsUserAgent) {
    ASSERT_TRUE(testing::RedisServerInstalled()) << "redis-server is not installed";
    testing::RedisServer redis;
    const char* const agents[] = {"curl/8.1", "Mozilla/5.0 Firefox/121.0", kChrome, "script/1"};
    const struct {
        const char* repeatBy;  // the setting's line, "" for none
        int counted;           // of the four User-Agents from one address
    } cases[] = {
        {"", 4}, {"RepeatBy=visitor\n", 4}, {"RepeatBy=address\n", 1}, {"RepeatBy=Address\n", 1}};
    for (const std::string& visitorStore : {std::string(), redis.Url()}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(visitorStore.empty() ? "the table file" : "Redis") + ": " +
                         (*c.repeatBy ? c.repeatBy : "(default)"));
            ShmFolder table;
            const TestSite site("");
            WriteFilteringSettings(site, table.path(), visitorStore);
            testing::WriteFileBytes(site.ini, ReadFileBytes(site.ini) + c.repeatBy);
            testing::WriteFileBytes(site.data, testing::Record("HOME", 0, "07-04-1998"));
            const auto view = [&](const char* address, const std::string& agent) {
                testing::RunSetup setup;
                setup.environment = {std::string("REMOTE_ADDR=") + address,
                                     "HTTP_USER_AGENT=" + agent, "REQUEST_METHOD=GET",
                                     "QUERY_STRING=/t+home"};
                const RunResult run = site.Run(WICKERBELL_CGI_BINARY, {}, setup);
                EXPECT_EQ(run.status, 0) << run.err;
                EXPECT_EQ(run.err, "");
            };
            for (const char* agent : agents) view("203.0.113.7", agent);
            view("203.0.113.8", agents[0]);  // another address: always counted
            EXPECT_EQ(ReadFileBytes(site.data),
                      testing::Record("HOME", c.counted + 1, "07-04-1998"));
            // Nothing the views sent is in a file.
            for (const auto& entry : std::filesystem::recursive_directory_iterator(table.path())) {
                const std::string bytes = ReadFileBytes(entry.path());
                EXPECT_EQ(bytes.find("203.0.113"), std::string::npos);
                EXPECT_EQ(bytes.find("script/1"), std::string::npos);
            }
        }
    }
}

TEST(VisitorFilterProgram, ABadRepeatBySaysSoAndTellsVisitorsApartByUserAgent) {
    ShmFolder table;
    const TestSite site("");
    WriteFilteringSettings(site, table.path());
    testing::WriteFileBytes(site.ini, ReadFileBytes(site.ini) + "RepeatBy=ip\n");
    testing::WriteFileBytes(site.data, testing::Record("HOME", 0, "07-04-1998"));
    for (const char* agent : {"curl/8.1", "script/1"}) {
        testing::RunSetup setup;
        setup.environment = {"REMOTE_ADDR=203.0.113.7", std::string("HTTP_USER_AGENT=") + agent,
                             "REQUEST_METHOD=GET", "QUERY_STRING=/t+home"};
        const RunResult run = site.Run(WICKERBELL_CGI_BINARY, {}, setup);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find("RepeatBy=\"ip\" is not used: neither visitor nor address"),
                  std::string::npos)
            << run.err;
    }
    EXPECT_EQ(ReadFileBytes(site.data), testing::Record("HOME", 2, "07-04-1998"));
}

// Two sites of one user on one server share the table (the file in VisitorTableFolder, or one
// Redis): a visitor of site A's HOME is new to site B's HOME, and each site still holds back
// its own reloads.
TEST(VisitorFilterProgram, TwoSitesOnOneServerCountTheSameVisitorOnEach) {
    ASSERT_TRUE(testing::RedisServerInstalled()) << "redis-server is not installed";
    ShmFolder table;
    ASSERT_FALSE(table.path().empty());
    testing::RedisServer redis;
    for (const std::string& visitorStore : {std::string(), redis.Url()}) {
        SCOPED_TRACE(visitorStore.empty() ? "the table file" : "the table in Redis");
        const TestSite a("");
        const TestSite b("");
        for (const TestSite* site : {&a, &b}) {
            WriteFilteringSettings(*site, table.path(), visitorStore);
            testing::WriteFileBytes(site->data, testing::Record("HOME", 0, "07-04-1998"));
        }
        for (const TestSite* site : {&a, &b, &a, &b}) {
            const RunResult run = CgiView(*site);
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_TRUE(run.out.ends_with("\n1")) << run.out;
            EXPECT_EQ(run.err, "");
        }
        for (const TestSite* site : {&a, &b}) {
            EXPECT_EQ(ReadFileBytes(site->data), testing::Record("HOME", 1, "07-04-1998"));
        }
    }
}

// A view whose hit was not counted (an unknown counter, a data file the counter cannot use)
// does not use up the visitor's first view: once the counter is there, the next view counts.
TEST(VisitorFilterProgram, AViewWhoseHitFailedDoesNotHoldBackTheNext) {
    ASSERT_TRUE(testing::RedisServerInstalled()) << "redis-server is not installed";
    testing::RedisServer redis;
    const struct {
        const char* what;
        std::string visitorStore;
        bool dataFileAFolder;  // else the data file lacks the counter
        int status;            // of the failed view
    } cases[] = {
        {"an unknown counter", "", false, 4},
        {"a data file the counter cannot use", "", true, 1},
        {"an unknown counter, the table in Redis", redis.Url(), false, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ShmFolder table;
        const TestSite site("");
        WriteFilteringSettings(site, table.path(), c.visitorStore);
        if (c.dataFileAFolder) {
            ASSERT_EQ(::mkdir(site.data.c_str(), 0700), 0);
        } else {
            testing::WriteFileBytes(site.data, testing::Record("ABOUT", 5, "07-04-1998"));
        }
        const RunResult failed = CgiView(site);
        EXPECT_EQ(failed.status, c.status) << failed.err;
        EXPECT_EQ(failed.err.find("stays marked"), std::string::npos) << failed.err;

        if (c.dataFileAFolder) {
            ASSERT_EQ(::rmdir(site.data.c_str()), 0);
        }
        testing::WriteFileBytes(site.data, testing::Record("HOME", 0, "07-04-1998"));
        for (int view = 0; view < 2; ++view) {  // counted, then a reload held back
            const RunResult run = CgiView(site);
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_TRUE(run.out.ends_with("\n1")) << run.out;
            EXPECT_EQ(run.err, "");
        }
        EXPECT_EQ(ReadFileBytes(site.data), testing::Record("HOME", 1, "07-04-1998"));
    }
}

TEST(VisitorFilterProgram, ABadSettingCountsAsWithoutItAndSaysSo) {
    ShmFolder table;
    TestSite site("");
    testing::WriteFileBytes(site.ini, "[Wickerbell]\nDataPath=" + site.dir.File("data") +
                                          "\nRepeatMinutes=half an hour\nIgnoreBots=maybe\n"
                                          "VisitorTableFolder=" +
                                          table.path() + "\n");
    for (const char* shown : {"1", "2"}) {
        const RunResult run = RunVisit(site, {"", "203.0.113.7", "", "", "/t home", shown});
        EXPECT_TRUE(run.out.ends_with(std::string("\n") + shown)) << run.out;
        EXPECT_EQ(run.err,
                  "wickerbell: settings: RepeatMinutes=\"half an hour\" is not used: not a whole "
                  "number of minutes from 0 to 1440\n"
                  "wickerbell: settings: IgnoreBots=\"maybe\" is not used: neither yes nor no\n");
    }
    EXPECT_TRUE(std::filesystem::is_empty(table.path()));
}

// lighttpd's SSI exec, and a run by hand, give no request variables: the filter cannot judge
// the view, and an absent User-Agent must not read as a crawler's.
TEST(VisitorFilterProgram, ARunWithoutRequestVariablesCountsAndSaysWhy) {
    ShmFolder table;
    TestSite site("");
    testing::WriteFileBytes(site.ini, "[Wickerbell]\nDataPath=" + site.dir.File("data") +
                                          "\nRepeatMinutes=30\nIgnoreBots=yes\n"
                                          "VisitorTableFolder=" +
                                          table.path() + "\n");
    for (const char* shown : {"1", "2"}) {
        const RunResult run = site.Run(WICKERBELL_BINARY, {"/t", "home"});
        EXPECT_TRUE(run.out.ends_with(std::string("\n") + shown)) << run.out;
        EXPECT_NE(run.err.find("no REMOTE_ADDR in the environment"), std::string::npos) << run.err;
    }
    EXPECT_TRUE(std::filesystem::is_empty(table.path()));
}

TEST(VisitorFilterProgram, ATableItCannotUseNeverCostsAView) {
    const DiskFolder disk;
    ASSERT_FALSE(disk.path().empty())
        << "$TMPDIR, /var/tmp and the working folder are all in memory: set TMPDIR to a disk";
    TestSite site("");
    testing::WriteFileBytes(site.ini, "[Wickerbell]\nDataPath=" + site.dir.File("data") +
                                          "\nRepeatMinutes=30\nVisitorTableFolder=" + disk.path() +
                                          "\n");
    for (const char* shown : {"1", "2"}) {
        const RunResult run = RunVisit(site, {"", "203.0.113.7", "", kChrome, "/t home", shown});
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(run.out.ends_with(std::string("\n") + shown)) << run.out;
        EXPECT_NE(run.err.find("not on a memory file system"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("203.0.113.7"), std::string::npos) << run.err;
    }
}

}  // namespace
}  // namespace wickerbell
