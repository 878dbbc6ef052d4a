// The recent-visitor table in Redis: the expiries it sets, servers that share one Redis, a key
// Redis lost, parallel views, failures, and that nothing in Redis or in a note identifies a
// visitor. Each test starts its own redis-server (tests/redis_support.h).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "redis_support.h"
#include "store/store_pool.h"
#include "visitor_traces.h"
#include "visitors/decide.h"
#include "visitors/redis_visitor_marks.h"
#include "visitors/redis_visitors.h"

namespace wickerbell {
namespace {

using testing::AllKeys;
using testing::RedisServer;

constexpr std::int64_t kNoon = 2'887'704'000;  // 2061-07-04 12:00 UTC
constexpr std::int64_t kDay = kNoon / kSecondsPerDay;
constexpr std::int64_t kDayEnds = (kDay + 1) * kSecondsPerDay;
constexpr std::int64_t kWindow = 1800;
constexpr const char* kChrome =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120 "
    "Safari/537.36";
constexpr const char* kPrefix = "wickerbell:";

std::shared_ptr<StorePool> Pool(const std::string& url, int timeoutMs = 2000,
                                const std::string& visitorStore = "") {
    StoreSettings settings;
    settings.Store = url;
    settings.TimeoutMs = timeoutMs;
    settings.VisitorStore = visitorStore;
    return std::make_shared<StorePool>(settings, "");
}

TableAnswer::Outcome See(RecentVisitors& table, const std::string& address, std::int64_t time,
                         const char* counter = "HOME", const char* userAgent = kChrome,
                         std::string* note = nullptr) {
    TableAnswer answer =
        table.See({ParseAddress(address).value_or(IpAddress{}), userAgent, counter}, time, kWindow);
    if (note != nullptr) *note = answer.note;
    return answer.outcome;
}

// The marks' keys (P v:HASH) on the server.
std::vector<std::string> Marks(const RedisServer& server) {
    std::vector<std::string> marks;
    for (const std::string& key : AllKeys(server)) {
        if (key.starts_with(std::string(kPrefix) + "v:")) marks.push_back(key);
    }
    return marks;
}

// Redis's own clock, in milliseconds. An expiry set between two readings of it lies between
// those readings plus its life, however long the machine took in between: no margin to guess.
std::int64_t RedisNow(const RedisServer& server) {
    const std::string time = server.Command({"TIME"});  // seconds, a line, microseconds
    const std::size_t line = time.find('\n');
    return std::stoll(time.substr(0, line)) * 1000 + std::stoll(time.substr(line + 1)) / 1000;
}

// When `key` expires, in Redis's clock (milliseconds).
std::int64_t ExpiresAt(const RedisServer& server, const std::string& key) {
    return std::stoll(server.Command({"PEXPIRETIME", key}));
}

// A view seen by `table` at `time`, with Redis's clock read before and after it.
struct Seen {
    TableAnswer::Outcome outcome;
    std::int64_t from, to;
};
Seen SeeTimed(const RedisServer& server, RecentVisitors& table, const std::string& address,
              std::int64_t time) {
    const std::int64_t from = RedisNow(server);
    const TableAnswer::Outcome outcome = See(table, address, time);
    return {outcome, from, RedisNow(server)};
}

class RedisVisitors : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::RedisServerInstalled()) FAIL() << testing::kNoRedisServer;
    }
};

// A mark lives as long as the window, and a repeat changes nothing, so reloads do not move the
// window; near the end of the day a mark lives only to the day's end. The day's key lives to
// shortly after the day ends. Asserted on the expiries Redis holds, not by waiting.
TEST_F(RedisVisitors, MarksExpireWithTheWindowAndTheKeyAfterTheDay) {
    RedisServer server;
    RedisRecentVisitors table(Pool(server.Url()));
    const Seen seen = SeeTimed(server, table, "203.0.113.1", kNoon);
    ASSERT_EQ(seen.outcome, TableAnswer::kNew);
    const std::string dayKey = VisitorDayKeyName(kPrefix, kDay);
    const std::int64_t keyLife = (kDayEnds - kNoon + kVisitorKeyGraceSeconds) * 1000;
    EXPECT_GE(ExpiresAt(server, dayKey), seen.from + keyLife);
    EXPECT_LE(ExpiresAt(server, dayKey), seen.to + keyLife);
    EXPECT_TRUE(IsVisitorKeyText(server.Command({"GET", dayKey})));

    const std::vector<std::string> marks = Marks(server);
    ASSERT_EQ(marks.size(), 1u);
    const std::int64_t first = ExpiresAt(server, marks[0]);
    EXPECT_GE(first, seen.from + kWindow * 1000);
    EXPECT_LE(first, seen.to + kWindow * 1000);
    const std::string token = server.Command({"GET", marks[0]});

    // A reload, by the table that saw it and by a fresh one (a process started per view).
    EXPECT_EQ(See(table, "203.0.113.1", kNoon + 600), TableAnswer::kRepeat);
    RedisRecentVisitors perView(Pool(server.Url()));
    EXPECT_EQ(See(perView, "203.0.113.1", kNoon + 601), TableAnswer::kRepeat);
    EXPECT_EQ(ExpiresAt(server, marks[0]), first);
    EXPECT_EQ(server.Command({"GET", marks[0]}), token);
    EXPECT_EQ(Marks(server).size(), 1u);

    // 100 seconds before the day ends, a window of 30 minutes ends with the day.
    const Seen late = SeeTimed(server, table, "203.0.113.2", kDayEnds - 100);
    ASSERT_EQ(late.outcome, TableAnswer::kNew);
    for (const std::string& mark : Marks(server)) {
        if (mark == marks[0]) continue;
        EXPECT_GE(ExpiresAt(server, mark), late.from + 100'000);
        EXPECT_LE(ExpiresAt(server, mark), late.to + 100'000);
    }
    // Just past the window a mark is gone and the visitor counts again.
    testing::AdvanceRedisClock(server, kWindow * 1000);
    EXPECT_EQ(See(table, "203.0.113.1", kNoon + kWindow), TableAnswer::kNew);
    // Tomorrow is another key, and every visitor another hash.
    ASSERT_EQ(See(table, "203.0.113.1", kDayEnds + 5), TableAnswer::kNew);
    EXPECT_EQ(server.Command({"EXISTS", VisitorDayKeyName(kPrefix, kDay + 1)}), "1");
    EXPECT_NE(server.Command({"GET", VisitorDayKeyName(kPrefix, kDay + 1)}),
              server.Command({"GET", dayKey}));
}

// Two servers, each with connections of its own: one keeps the day's key (a resident program),
// the other makes a table for each view (a program started per view).
TEST_F(RedisVisitors, ServersOnOneRedisSeeOneVisitor) {
    RedisServer server;
    RedisRecentVisitors resident(Pool(server.Url()));
    const auto perView = [&](const std::string& address, std::int64_t time,
                             const char* counter = "HOME", const char* userAgent = kChrome) {
        RedisRecentVisitors table(Pool(server.Url()));
        return See(table, address, time, counter, userAgent);
    };
    EXPECT_EQ(See(resident, "203.0.113.1", kNoon), TableAnswer::kNew);
    EXPECT_EQ(perView("203.0.113.1", kNoon + 1), TableAnswer::kRepeat);
    EXPECT_EQ(perView("203.0.113.2", kNoon + 2), TableAnswer::kNew);
    EXPECT_EQ(See(resident, "203.0.113.2", kNoon + 3), TableAnswer::kRepeat);
    EXPECT_EQ(perView("203.0.113.1", kNoon + 4, "ABOUT"), TableAnswer::kNew);
    EXPECT_EQ(See(resident, "203.0.113.1", kNoon + 5, "ABOUT"), TableAnswer::kRepeat);
    EXPECT_EQ(perView("203.0.113.1", kNoon + 6, "HOME", "Firefox/121.0"), TableAnswer::kNew);
    EXPECT_EQ(See(resident, "203.0.113.1", kNoon + 7, "HOME", "Firefox/121.0"),
              TableAnswer::kRepeat);
    EXPECT_EQ(Marks(server).size(), 4u);
    EXPECT_EQ(server.Command({"KEYS", std::string(kPrefix) + "vkey:*"}),
              VisitorDayKeyName(kPrefix, kDay));
    // The server drops the resident program's kept connection (its idle timeout, a restart):
    // the next view connects again, as a hit does, and nothing fails.
    ASSERT_NE(server.Command({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}), "0");
    std::string note;
    EXPECT_EQ(See(resident, "203.0.113.2", kNoon + 8, "HOME", kChrome, &note),
              TableAnswer::kRepeat);
    EXPECT_EQ(note, "");
}

// Redis lost the day's key (a restart without persistence, an eviction) while a resident
// program kept it: the next server makes a new one, and the resident program takes it up at
// its next view instead of hashing under a key nobody else has.
TEST_F(RedisVisitors, AKeyRedisLostIsMadeAgainAndSharedAgain) {
    RedisServer server;
    RedisRecentVisitors resident(Pool(server.Url()));
    ASSERT_EQ(See(resident, "203.0.113.1", kNoon), TableAnswer::kNew);
    const std::string before = server.Command({"GET", VisitorDayKeyName(kPrefix, kDay)});
    ASSERT_EQ(server.Command({"FLUSHALL"}), "OK");
    // Forgotten with the rest: counted once more, as after a restart of a resident program.
    RedisRecentVisitors perView(Pool(server.Url()));
    EXPECT_EQ(See(perView, "203.0.113.1", kNoon + 1), TableAnswer::kNew);
    EXPECT_EQ(See(resident, "203.0.113.1", kNoon + 2), TableAnswer::kRepeat);
    EXPECT_EQ(See(resident, "203.0.113.2", kNoon + 3), TableAnswer::kNew);
    RedisRecentVisitors another(Pool(server.Url()));
    EXPECT_EQ(See(another, "203.0.113.2", kNoon + 4), TableAnswer::kRepeat);
    EXPECT_NE(server.Command({"GET", VisitorDayKeyName(kPrefix, kDay)}), before);

    // Lost again, and the resident program is the first to notice: it makes the key itself.
    ASSERT_EQ(server.Command({"DEL", VisitorDayKeyName(kPrefix, kDay)}), "1");
    EXPECT_EQ(See(resident, "203.0.113.3", kNoon + 5), TableAnswer::kNew);
    RedisRecentVisitors last(Pool(server.Url()));
    EXPECT_EQ(See(last, "203.0.113.3", kNoon + 6), TableAnswer::kRepeat);
}

// Threads on one table, and servers each making the day's key at the same moment, agree: each
// visitor is counted exactly once.
TEST_F(RedisVisitors, ParallelViewsCountEachVisitorOnce) {
    RedisServer server;
    constexpr int kThreads = 8;
    constexpr int kVisitors = 200;
    for (const bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "one table, many threads" : "a table for each thread");
        ASSERT_EQ(server.Command({"FLUSHALL"}), "OK");
        RedisRecentVisitors one(Pool(server.Url()));
        std::atomic<int> counted = 0;
        std::atomic<int> failed = 0;
        std::vector<std::thread> threads;
        for (int thread = 0; thread < kThreads; ++thread) {
            threads.emplace_back([&] {
                std::unique_ptr<RedisRecentVisitors> own;
                if (!shared) own = std::make_unique<RedisRecentVisitors>(Pool(server.Url()));
                RecentVisitors& table = shared ? one : *own;
                for (int visitor = 0; visitor < kVisitors; ++visitor) {
                    const std::string address = "203.0." + std::to_string(visitor / 256) + "." +
                                                std::to_string(visitor % 256);
                    const TableAnswer::Outcome outcome = See(table, address, kNoon);
                    counted += outcome == TableAnswer::kNew;
                    failed += outcome == TableAnswer::kFailed;
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(counted.load(), kVisitors);
        EXPECT_EQ(failed.load(), 0);
        EXPECT_EQ(Marks(server).size(), static_cast<std::size_t>(kVisitors));
    }
}

// The store's side alone: a mark knows its own token (a retry after a lost reply is no repeat),
// and a key that is not Redis's own is answered with the one Redis holds.
TEST_F(RedisVisitors, AMarkKnowsItsOwnTryAndTheKeyRedisHolds) {
    RedisServer server;
    const std::shared_ptr<StorePool> pool = Pool(server.Url());
    const StorePool::Lease lease = pool->Borrow();
    ASSERT_NE(lease.get(), nullptr);
    CounterStore& store = *lease.get();
    const std::string key(32, 'a');
    const std::string other(32, 'b');
    const VisitorKeyReply made = FetchVisitorDayKey(store, kDay, key, 60);
    ASSERT_TRUE(made.ok) << made.failure;
    EXPECT_EQ(made.key, key);
    EXPECT_EQ(FetchVisitorDayKey(store, kDay, other, 60).key, key);  // the first one stays

    EXPECT_EQ(MarkVisitor(store, kDay, key, 42, "try", 60).outcome, VisitorMarkReply::kNew);
    EXPECT_EQ(MarkVisitor(store, kDay, key, 42, "try", 60).outcome, VisitorMarkReply::kNew);
    EXPECT_EQ(MarkVisitor(store, kDay, key, 42, "another", 60).outcome, VisitorMarkReply::kRepeat);
    const VisitorMarkReply stale = MarkVisitor(store, kDay, other, 42, "x", 60);
    EXPECT_EQ(stale.outcome, VisitorMarkReply::kOtherKey);
    EXPECT_EQ(stale.key, key);
    const VisitorMarkReply none = MarkVisitor(store, kDay + 1, key, 42, "x", 60);
    EXPECT_EQ(none.outcome, VisitorMarkReply::kOtherKey);
    EXPECT_EQ(none.key, "");
    EXPECT_EQ(server.Command({"GET", VisitorMarkName(kPrefix, 42)}), "try");
    EXPECT_EQ(VisitorMarkName(kPrefix, 0xabcdef), "wickerbell:v:0000000000abcdef");
}

// Every failure is a view judged without the table (counted), with one note naming the server
// and the cause: never a password, an address or a User-Agent.
TEST_F(RedisVisitors, FailsWithANoteThatNamesNoSecretAndNoVisitor) {
    RedisServer guarded({"--requirepass", "right-one"}, "right-one");
    RedisServer plain;
    const std::string down = std::to_string(testing::FreeLoopbackPort());
    const std::string secret = "wr0ng-s3cret";
    const std::string guardedAt = "@127.0.0.1:" + std::to_string(guarded.port());
    ASSERT_EQ(plain.Command({"HSET", VisitorDayKeyName(kPrefix, kDay), "a", "b"}), "1");
    ASSERT_EQ(plain.Command({"SET", VisitorDayKeyName(kPrefix, kDay + 1), "not a key"}), "OK");
    const struct {
        const char* what;
        std::shared_ptr<StorePool> pool;
        std::string failure;  // when the table itself is made failing
        std::int64_t time;
        std::string cause;
    } cases[] = {
        {"a server that is down", Pool("redis://:" + secret + "@127.0.0.1:" + down), "", kNoon,
         "redis 127.0.0.1:" + down + ": connect: Connection refused"},
        {"a wrong password", Pool("redis://:" + secret + guardedAt), "", kNoon, "AUTH: WRONGPASS"},
        {"no password where one is needed", Pool(guarded.Url()), "", kNoon, "NOAUTH"},
        {"a day's key of another type", Pool(plain.Url()), "", kNoon, "visitor key: WRONGTYPE"},
        {"a day's key that is not one", Pool(plain.Url()), "", kNoon + kSecondsPerDay,
         "visitor key: the day's key in Redis is not 32 hex digits"},
        {"a bad VisitorStore=", nullptr, "VisitorStore: the port is not a number from 1 to 65535",
         kNoon, "recent visitors: VisitorStore: the port"},
    };
    VisitorSettings settings;
    settings.RepeatMinutes = 30;
    const std::string address = "203.0.113.77";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RedisRecentVisitors table(c.pool, c.failure);
        for (int view = 0; view < 2; ++view) {
            const VisitorVerdict verdict =
                DecideVisit(settings, {address, "", kChrome, "HOME"}, c.time, table);
            EXPECT_TRUE(verdict.count);
            EXPECT_EQ(verdict.reason, VisitReason::kTableFailed);
            ASSERT_EQ(verdict.notes.size(), 1u);
            const std::string& note = verdict.notes[0];
            EXPECT_TRUE(note.starts_with("recent visitors: ")) << note;
            EXPECT_TRUE(note.ends_with("; view counted")) << note;
            EXPECT_NE(note.find(c.cause), std::string::npos) << note;
            for (const std::string& secretText : {secret, std::string("right-one")}) {
                EXPECT_EQ(note.find(secretText), std::string::npos) << note;
            }
            for (const std::string& trace :
                 testing::VisitorTraces(address, kChrome, "HOME", true)) {
                EXPECT_EQ(note.find(trace), std::string::npos) << note;
            }
        }
    }
    EXPECT_EQ(guarded.Command({"DBSIZE"}), "0");
    EXPECT_EQ(plain.Command({"TYPE", VisitorDayKeyName(kPrefix, kDay)}), "hash");
    EXPECT_EQ(plain.Command({"GET", VisitorDayKeyName(kPrefix, kDay + 1)}), "not a key");
}

// A view whose hit was not counted takes its mark back from Redis, and only its own: a mark a
// later view set stays. When Redis is gone by then, the note names the server and says the view
// stays marked, never the visitor.
TEST_F(RedisVisitors, ForgetsOnlyItsOwnMarkAndSaysWhenItCannot) {
    RedisServer server;
    RedisRecentVisitors table(Pool(server.Url()));
    VisitorSettings settings;
    settings.RepeatMinutes = 30;
    const auto view = [&](std::int64_t time) {
        return DecideVisit(settings, {"203.0.113.77", "", kChrome, "HOME"}, time, table);
    };
    const VisitorVerdict failed = view(kNoon);
    ASSERT_TRUE(failed.mark.set);
    ASSERT_EQ(Marks(server).size(), 1u);
    EXPECT_EQ(table.Forget(failed.mark), "");
    EXPECT_TRUE(Marks(server).empty());
    const VisitorVerdict counted = view(kNoon + 1);
    ASSERT_TRUE(counted.count);
    EXPECT_EQ(table.Forget(failed.mark), "");  // the mark is the second view's now
    EXPECT_EQ(Marks(server).size(), 1u);
    EXPECT_FALSE(view(kNoon + 2).count);

    const std::string where = "redis 127.0.0.1:" + std::to_string(server.port());
    server.Kill();
    const std::string note = table.Forget(counted.mark);
    EXPECT_TRUE(note.starts_with("recent visitors: " + where)) << note;
    EXPECT_TRUE(note.ends_with("; a view whose hit was not counted stays marked")) << note;
    for (const std::string& trace : testing::VisitorTraces("203.0.113.77", kChrome, "HOME", true)) {
        EXPECT_EQ(note.find(trace), std::string::npos) << note;
    }
}

// The site's name in each visitor's hash: where the counts live, the same for two spellings of
// one store that differ only in the password, different for anything else; never a password.
TEST(VisitorSiteName, NamesWhereTheCountsLive) {
    const auto name = [](const std::string& store, const std::string& dataPath,
                         const std::string& prefix = kPrefix) {
        StoreSettings settings;
        settings.Store = store;
        settings.KeyPrefix = prefix;
        const SiteName site = VisitorSiteName(settings, dataPath);
        EXPECT_EQ(site.failure, "") << store << dataPath;
        return site.name;
    };
    const std::string cwd = std::filesystem::current_path().string();
    EXPECT_EQ(name("", "data/counter.dat"), name("", cwd + "/data/counter.dat"));
    const struct {
        const char* what;
        std::string one;
        std::string other;
    } differ[] = {
        {"two data files", name("", "/srv/a/counter.dat"), name("", "/srv/b/counter.dat")},
        {"a relative path and the same text from /", name("", "srv/a/counter.dat"),
         name("", "/srv/a/counter.dat")},
        {"two Redis servers", name("redis://10.0.0.5:6379", ""), name("redis://10.0.0.6:6379", "")},
        {"two databases", name("redis://10.0.0.5/1", ""), name("redis://10.0.0.5/2", "")},
        {"two key prefixes", name("redis://10.0.0.5", "", "a:"),
         name("redis://10.0.0.5", "", "b:")},
        {"two users", name("redis://ann:pw@10.0.0.5", ""), name("redis://bob:pw@10.0.0.5", "")},
        {"two sockets", name("unix:///run/a.sock", ""), name("unix:///run/b.sock", "")},
        {"two primaries", name("redis-sentinel://10.0.0.1:26379/one", ""),
         name("redis-sentinel://10.0.0.1:26379/two", "")},
        {"a data file and a Redis", name("", "/redis"), name("redis://redis", "")},
    };
    for (const auto& c : differ) EXPECT_NE(c.one, c.other) << c.what;
    const std::string guarded = name("redis://:s3cret-one@10.0.0.5:6379", "");
    EXPECT_EQ(guarded, name("redis://:other-one@10.0.0.5:6379", ""));
    EXPECT_EQ(guarded.find("s3cret"), std::string::npos) << guarded;
}

// A server that accepts the connection and never answers holds a view up for the store's
// timeout, not longer: the view fails on the timeout (EAGAIN, the socket's receive timeout),
// after one connection, with no second try that would wait the timeout again. Nothing here is
// measured against a wall-clock bound but the timeout itself, which the wait must reach.
TEST_F(RedisVisitors, GivesUpOnAServerThatNeverAnswers) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    constexpr int kTimeoutMs = 100;
    RedisRecentVisitors table(
        Pool("redis://127.0.0.1:" + std::to_string(ntohs(address.sin_port)), kTimeoutMs));
    const auto start = std::chrono::steady_clock::now();
    std::string note;
    auto seen = std::async(std::launch::async, [&] {
        return See(table, "203.0.113.1", kNoon, "HOME", kChrome, &note);
    });
    // A view that never gives up would hang the test: a minute is a fault, not a slow machine.
    ASSERT_EQ(seen.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    EXPECT_EQ(seen.get(), TableAnswer::kFailed);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kTimeoutMs));
    EXPECT_NE(note.find("visitor key: no answer within 100 ms (StoreTimeoutMs)"), std::string::npos)
        << note;
    // One connection was made, and the request on it was sent once.
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    std::string sent;
    char buffer[4096];
    for (ssize_t got; (got = ::recv(accepted, buffer, sizeof buffer, 0)) > 0;) {
        sent.append(buffer, static_cast<std::size_t>(got));
    }
    EXPECT_FALSE(sent.empty());
    EXPECT_LT(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC), 0)
        << "a second connection: the view tried again";
    ::close(accepted);
    ::close(listener);
}

// After views of known visitors over two days, nothing in Redis (key names, values, or the
// serialized keys DUMP gives) holds an address or User-Agent as text, as raw bytes, in hex, or
// hashed without the day's key.
TEST_F(RedisVisitors, KeepsNoTraceOfAnyVisitor) {
    RedisServer server;
    RedisRecentVisitors resident(Pool(server.Url()));
    VisitorSettings settings;
    settings.RepeatMinutes = 30;
    const std::vector<std::pair<std::string, std::string>> visitors = {
        {"203.0.113.77", kChrome},
        {"198.51.100.213",
         "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0"},
        {"2001:db8:85a3::8a2e:370:7334", "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1) Safari/604.1"},
        {"192.0.2.201", "github-camo (876de43e)"},
        {"fd12:3456:789a:1::beef", "Googlebot/2.1 (+http://www.google.com/bot.html)"},
    };
    for (std::int64_t time : {kNoon, kNoon + 60, kNoon + 3600, kNoon + 86400}) {
        for (const auto& [address, userAgent] : visitors) {
            RedisRecentVisitors perView(Pool(server.Url()));
            for (RecentVisitors* table : {static_cast<RecentVisitors*>(&resident),
                                          static_cast<RecentVisitors*>(&perView)}) {
                const VisitorVerdict verdict =
                    DecideVisit(settings, {address, "", userAgent, "HOME"}, time, *table);
                EXPECT_TRUE(verdict.notes.empty());
            }
        }
    }
    std::string everything;
    for (const std::string& key : AllKeys(server)) {
        everything += key + "\n" + server.Command({"DUMP", key}) + "\n";
        if (server.Command({"TYPE", key}) == "string") everything += server.Command({"GET", key});
    }
    EXPECT_EQ(Marks(server).size(), 2 * visitors.size());  // two days
    for (const auto& [address, userAgent] : visitors) {
        for (const std::string& trace : testing::VisitorTraces(address, userAgent, "HOME", true)) {
            EXPECT_EQ(everything.find(trace), std::string::npos) << "a trace of " << address;
        }
    }
}

// Where the settings put the table: in the counters' Redis, in a Redis of its own
// (VisitorStore=URL), or on this machine (VisitorStore=local, or a site on the data file).
TEST_F(RedisVisitors, LivesWhereTheSettingsPutIt) {
    RedisServer counts;
    RedisServer visitors;
    EXPECT_EQ(OpenRedisVisitors(Pool("")), nullptr);
    EXPECT_EQ(OpenRedisVisitors(Pool(counts.Url(), 2000, "local")), nullptr);
    EXPECT_EQ(OpenRedisVisitors(Pool(counts.Url(), 2000, "LOCAL")), nullptr);

    const std::unique_ptr<RecentVisitors> shared = OpenRedisVisitors(Pool(counts.Url()));
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(See(*shared, "203.0.113.1", kNoon), TableAnswer::kNew);
    EXPECT_EQ(Marks(counts).size(), 1u);

    const std::unique_ptr<RecentVisitors> apart =
        OpenRedisVisitors(Pool(counts.Url(), 2000, visitors.Url()));
    ASSERT_NE(apart, nullptr);
    EXPECT_EQ(See(*apart, "203.0.113.1", kNoon), TableAnswer::kNew);
    EXPECT_EQ(See(*apart, "203.0.113.1", kNoon + 1), TableAnswer::kRepeat);
    EXPECT_EQ(Marks(counts).size(), 1u);
    EXPECT_EQ(Marks(visitors).size(), 1u);

    // A site on the data file may still share its visitors through Redis.
    const std::unique_ptr<RecentVisitors> fromFile =
        OpenRedisVisitors(Pool("", 2000, visitors.Url()));
    ASSERT_NE(fromFile, nullptr);
    EXPECT_EQ(See(*fromFile, "203.0.113.1", kNoon + 2), TableAnswer::kRepeat);

    StoreSettings bad;
    bad.VisitorStore = "http://example.org/";
    bad.visitorStoreError =
        "VisitorStore: the store is none of redis://, unix:// and "
        "redis-sentinel://";
    const std::unique_ptr<RecentVisitors> broken =
        OpenRedisVisitors(std::make_shared<StorePool>(bad, ""));
    ASSERT_NE(broken, nullptr);
    std::string note;
    EXPECT_EQ(See(*broken, "203.0.113.1", kNoon, "HOME", kChrome, &note), TableAnswer::kFailed);
    EXPECT_EQ(note, "recent visitors: " + bad.visitorStoreError);
}

}  // namespace
}  // namespace wickerbell
