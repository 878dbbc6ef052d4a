// wickerbell-admin on either store: the same commands on a site whose settings name the data
// file and on one whose settings name Redis (a redis-server of the test's own) give the same
// status, output and counters afterwards.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "redis_support.h"
#include "test_support.h"

namespace wickerbell {
namespace {

using testing::kRunDay;
using testing::RedisServer;
using testing::RunDays;
using testing::RunResult;
using testing::TestSite;
using testing::WriteFileBytes;

enum class Kind { DataFile, Redis };

std::string KindName(const ::testing::TestParamInfo<Kind>& info) {
    return info.param == Kind::DataFile ? "DataFile" : "Redis";
}

// A site on the store of the kind, with HOME, SHOP and LAST in that order.
struct StoreSite {
    std::unique_ptr<RedisServer> redis;
    std::unique_ptr<TestSite> site;

    // `more` adds settings for Redis.
    explicit StoreSite(Kind kind, const std::string& more = "") {
        if (kind == Kind::DataFile) {
            site = std::make_unique<TestSite>();
        } else {
            redis = std::make_unique<RedisServer>();
            site = std::make_unique<TestSite>("[Wickerbell]\nStore=" + redis->Url() +
                                              "\nKeyPrefix=site:\nGIFPath=/digits\n" + more);
        }
        const std::string csv = site->dir.File("start.csv");
        WriteFileBytes(csv, "home,41,07-04-1998\nshop,7,01-02-2003\nlast,1,07-04-1998\n");
        const RunResult run = Admin({"import", csv});
        EXPECT_EQ(run.status, 0) << run.err;
    }

    // In the site's folder, where repair on Redis writes its backup; `input` on standard input.
    RunResult Admin(const std::vector<std::string>& arguments,
                    const std::string& input = "") const {
        std::vector<std::string> words{"-c", "cd \"$0\" && exec \"$@\"", site->dir.path(),
                                       WICKERBELL_ADMIN_BINARY};
        words.insert(words.end(), arguments.begin(), arguments.end());
        testing::RunSetup setup;
        setup.input = input;
        return site->Run("/bin/sh", words, setup);
    }

    // Every counter as export writes it, without the header.
    std::string Counters() const {
        const RunResult run = Admin({"export"});
        EXPECT_EQ(run.status, 0) << run.err;
        return run.out.substr(run.out.find('\n') + 1);
    }
};

class AdminOnEitherStore : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        if (GetParam() == Kind::Redis && !testing::RedisServerInstalled()) {
            FAIL() << testing::kNoRedisServer;
        }
    }
};

const std::string kStart = "HOME,41,07-04-1998\nSHOP,7,01-02-2003\nLAST,1,07-04-1998\n";

struct StoreCase {
    std::vector<std::string> arguments;
    int status;
    std::string out;       // kRunDay stands for the day of the run
    std::string error;     // a part of the error line, for a status other than 0
    std::string counters;  // export's lines afterwards
};

// Each case on a fresh site of each store.
const std::vector<StoreCase> kCases = {
    {{"set", "shop", "99"},
     0,
     "NAME  HITS  SINCE\nSHOP    99  01-02-2003\n",
     "",
     "HOME,41,07-04-1998\nSHOP,99,01-02-2003\nLAST,1,07-04-1998\n"},
    {{"set", "shop", "99", "--since", "02-29-2024"},
     0,
     "NAME  HITS  SINCE\nSHOP    99  02-29-2024\n",
     "",
     "HOME,41,07-04-1998\nSHOP,99,02-29-2024\nLAST,1,07-04-1998\n"},
    {{"set", "new page", "5"},
     0,
     "NAME      HITS  SINCE\nNEW PAGE     5  " + kRunDay + "\n",
     "",
     kStart + "NEW PAGE,5," + kRunDay + "\n"},
    {{"set", "new", "2147483647", "--since", "12-31-1999", "--json"},
     2,
     "",
     "--csv and --json",
     kStart},
    {{"set", "home", "2147483648"}, 2, "", "is not a number from 0 to 2147483647", kStart},
    {{"set", "tab\there", "1"}, 2, "", "holds control bytes", kStart},
    {{"reset", "home"},
     0,
     "NAME  HITS  SINCE\nHOME     0  " + kRunDay + "\n",
     "",
     "HOME,0," + kRunDay + "\nSHOP,7,01-02-2003\nLAST,1,07-04-1998\n"},
    {{"reset", "nobody"}, 3, "", "no counter named NOBODY", kStart},
    {{"rename", "shop", "store"},
     0,
     "NAME   HITS  SINCE\nSTORE     7  01-02-2003\n",
     "",
     "HOME,41,07-04-1998\nSTORE,7,01-02-2003\nLAST,1,07-04-1998\n"},
    {{"rename", "shop", "home"}, 3, "", "a counter named HOME exists already", kStart},
    {{"rename", "shop", "SHOP"}, 3, "", "a counter named SHOP exists already", kStart},
    {{"rename", "nobody", "x"}, 3, "", "no counter named NOBODY", kStart},
    {{"rename", "home", "line\nend"}, 2, "", "holds control bytes", kStart},
    {{"delete", "shop"},
     0,
     "deleted SHOP (7 hits)\n",
     "",
     "HOME,41,07-04-1998\nLAST,1,07-04-1998\n"},
    {{"delete", " home "},
     0,
     "deleted HOME (41 hits)\n",
     "",
     "SHOP,7,01-02-2003\nLAST,1,07-04-1998\n"},
    {{"delete", "nobody"}, 3, "", "no counter named NOBODY", kStart},
    {{"delete", ""}, 2, "", "a counter name is needed", kStart},
};

TEST_P(AdminOnEitherStore, EveryCommandGivesTheSameStatusOutputAndCounters) {
    for (const StoreCase& c : kCases) {
        const std::string words = ::testing::PrintToString(c.arguments);
        SCOPED_TRACE(words);
        const StoreSite store(GetParam());
        RunDays days;
        const RunResult run = store.Admin(c.arguments);
        days.Ended();
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.out, days.Expected(c.out, run.out));
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
        const std::string counters = store.Counters();
        EXPECT_EQ(counters, days.Expected(c.counters, counters));
    }
}

// import --history sets the views of the dates it names and keeps every other day: a move
// between stores that carries the days of the export does not lose the views counted since.
// (It once replaced a counter's days whole: today's 3 views read 0 while the total said 3.)
TEST_P(AdminOnEitherStore, ImportOfDaysKeepsTheDaysItDoesNotName) {
    const StoreSite store(GetParam());
    RunDays days;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(store.site->Run(WICKERBELL_BINARY, {"/t", "home"}).status, 0);
    }
    RunResult run = store.Admin({"import", "--history", "-"}, "name,date,views\nHOME,1998-07,40\n");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "imported 1 day or month of 1 counter\n");
    run = store.Admin({"history", "home", "--days", "1", "--csv"});
    days.Ended();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.ends_with(",3\n")) << run.out;
    run = store.Admin({"show", "home", "--csv"});
    EXPECT_EQ(run.out, "name,hits,since\nHOME,44,07-04-1998\n");
    run = store.Admin({"export", "--history"});
    EXPECT_TRUE(run.out.starts_with("name,date,views\nHOME,1998-07,40\nHOME,")) << run.out;
    EXPECT_TRUE(run.out.ends_with(",3\n")) << run.out;
}

// What import --history replaces, on either store alike: the views of each date it names (its
// rows of one date added up, 0 clearing the date); the other days and months stay; days then
// 400 days or more before the newest are folded into their months, as a hit folds them, but a
// day of the counter's own whose month the CSV gives is in that month already (a site moved
// back to a data file that kept the day while the other store folded it): counted once.
TEST_P(AdminOnEitherStore, ImportOfDaysSetsTheDatesItNamesAlikeOnBothStores) {
    const StoreSite store(GetParam());
    RunResult run = store.Admin({"import", "--history", "-"},
                                "HOME,2061-01-15,3\nHOME,2061-01-02,4\nSHOP,2061-01-15,1\n"
                                "HOME,2060-05,9\nLAST,2061-01-15,8\n");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "imported 5 days and months of 3 counters\n");
    run = store.Admin({"import", "--history", "-"}, "LAST,2061-02-10,1\n");
    ASSERT_EQ(run.status, 0) << run.err;
    run = store.Admin({"import", "--history", "-"},
                      "name,date,views\nhome,2061-01-02,6\nhome,2061-01-02,1\nhome,2061-01-15,0\n"
                      "home,2062-03-01,2\nshop,2061-01-16,2\nlast,2061-01,5\nlast,2062-03-01,1\n");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "imported 7 days and months of 3 counters\n");
    run = store.Admin({"export", "--history"});
    EXPECT_EQ(run.out,
              "name,date,views\nHOME,2060-05,9\nHOME,2061-01,7\nHOME,2062-03-01,2\n"
              "SHOP,2061-01-15,1\nSHOP,2061-01-16,2\n"
              "LAST,2061-01,5\nLAST,2061-02-10,1\nLAST,2062-03-01,1\n");
    // A counter that is not there refuses the whole file, before any day changes.
    run = store.Admin({"import", "--history", "-"}, "shop,2061-01-15,50\nnobody,2061-01-15,1\n");
    EXPECT_EQ(run.status, 3);
    EXPECT_NE(run.err.find("no counter named NOBODY"), std::string::npos) << run.err;
    EXPECT_NE(store.Admin({"export", "--history"}).out.find("SHOP,2061-01-15,1\n"),
              std::string::npos);
    // The counts come from standard input too.
    run = store.Admin({"import", "-"}, "new,5,03-04-2061\n");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "imported 1 row: 1 counter added, 0 changed\n");
    EXPECT_EQ(store.Counters(), kStart + "NEW,5,03-04-2061\n");
}

// A renamed counter keeps its place in the creation order and counts on under its new name;
// a hit on the old name starts a new counter at the end.
TEST_P(AdminOnEitherStore, ARenamedCounterKeepsItsPlaceAndCountsOn) {
    const StoreSite store(GetParam());
    ASSERT_EQ(store.Admin({"rename", "home", "start"}).status, 0);
    ASSERT_EQ(store.Admin({"set", "added", "3", "--since", "12-31-1999"}).status, 0);
    RunDays days;
    EXPECT_TRUE(store.site->Run(WICKERBELL_BINARY, {"/t", "start"}).out.ends_with(">\n42"));
    EXPECT_TRUE(store.site->Run(WICKERBELL_BINARY, {"/t", "home"}).out.ends_with(">\n1"));
    days.Ended();
    const std::string counters = store.Counters();
    EXPECT_EQ(counters, days.Expected("START,42,07-04-1998\nSHOP,7,01-02-2003\nLAST,1,07-04-1998\n"
                                      "ADDED,3,12-31-1999\nHOME,1," +
                                          kRunDay + "\n",
                                      counters));
}

// import while hits come, on either store: every hit that succeeded is counted, exactly. (An import
// into Redis once read every counter and wrote them all back, losing the hits in between.)
// Redis runs the import's script alone, so a hit waits for it: the timeout is long enough here for
// no hit to give up (one that did would fail, and count once Redis got to it).
TEST_P(AdminOnEitherStore, ImportLosesNoHitThatArrivesMeanwhile) {
    const StoreSite store(GetParam(), "StoreTimeoutMs=20000\n");
    ASSERT_EQ(store.Admin({"set", "steady", "0"}).status, 0);
    std::atomic<bool> stop = false;
    std::atomic<int> counted = 0;
    std::vector<std::thread> hits;
    for (int t = 0; t < 2; ++t) {
        hits.emplace_back([&] {
            while (!stop) counted += store.site->Run(WICKERBELL_BINARY, {"steady"}).status == 0;
        });
    }
    for (int round = 1; round <= 5; ++round) {
        std::string csv = "name,hits,since\n";
        for (int i = 0; i < 20000; ++i) {
            csv += "page" + std::to_string(i) + "," + std::to_string(round) + "\n";
        }
        WriteFileBytes(store.site->dir.File("pages.csv"), csv);
        const RunResult run = store.Admin({"import", store.site->dir.File("pages.csv")});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "imported 20000 rows: " + std::string(round == 1 ? "20000" : "0") +
                               " counters added, " + (round == 1 ? "0" : "20000") + " changed\n");
    }
    stop = true;
    for (std::thread& thread : hits) thread.join();
    EXPECT_GT(counted, 0);
    const RunResult shown = store.Admin({"show", "steady", "--csv"});
    EXPECT_EQ(shown.out.substr(0, 23), "name,hits,since\nSTEADY,");
    EXPECT_EQ(shown.out.substr(23, shown.out.find(',', 23) - 23), std::to_string(counted));
    const RunResult page = store.Admin({"show", "page19999", "--csv"});
    EXPECT_EQ(page.out.substr(16, 12), "PAGE19999,5,");
}

// A counter deleted while it is counted comes back at the end of the list with its next hit.
TEST_P(AdminOnEitherStore, ADeletedCounterStartsAgainAtTheEnd) {
    const StoreSite store(GetParam());
    ASSERT_EQ(store.Admin({"delete", "home"}).status, 0);
    RunDays days;
    const RunResult hit = store.site->Run(WICKERBELL_BINARY, {"/t", "home"});
    days.Ended();
    EXPECT_EQ(hit.status, 0) << hit.err;
    EXPECT_TRUE(hit.out.ends_with(">\n1")) << hit.out;
    const std::string counters = store.Counters();
    EXPECT_EQ(
        counters,
        days.Expected("SHOP,7,01-02-2003\nLAST,1,07-04-1998\nHOME,1," + kRunDay + "\n", counters));
}

// Name -> hits of export's lines (without the header).
std::map<std::string, std::string> HitsByName(const std::string& lines) {
    std::map<std::string, std::string> hits;
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
        const auto comma = line.find(',');
        hits[line.substr(0, comma)] = line.substr(comma + 1, line.find(',', comma + 1) - comma - 1);
    }
    return hits;
}

// One admin command of the table below, run once a round while hits go on.
struct LiveCommand {
    const char* what;
    std::function<std::vector<std::string>(int round, const TestSite& site)> words;
    std::function<bool(const std::map<std::string, std::string>& hits)> after;  // all rounds run
};

constexpr int kRounds = 6;

std::string ImportRows(const TestSite& site, int round) {
    std::string csv = "name,hits,since\n";
    for (int i = 0; i < 3000; ++i) csv += "row" + std::to_string(i) + ",1\n";
    csv += "imported," + std::to_string(round) + "\n";
    const std::string path = site.dir.File("rows.csv");
    WriteFileBytes(path, csv);
    return path;
}

const std::vector<LiveCommand> kLiveCommands = {
    {"set",
     [](int round, const TestSite&) {
         return std::vector<std::string>{"set", "home", std::to_string(round * 100)};
     },
     [](const auto& hits) { return hits.at("HOME") == std::to_string(kRounds * 100); }},
    {"reset",
     [](int, const TestSite&) {
         return std::vector<std::string>{"reset", "shop"};
     },
     [](const auto& hits) { return hits.at("SHOP") == "0"; }},
    {"rename",
     [](int round, const TestSite&) {
         return round % 2 == 1 ? std::vector<std::string>{"rename", "last", "moved"}
                               : std::vector<std::string>{"rename", "moved", "last"};
     },
     [](const auto& hits) { return hits.count("LAST") == 1 && hits.count("MOVED") == 0; }},
    {"set, then delete",
     [](int round, const TestSite&) {
         return round % 2 == 1 ? std::vector<std::string>{"set", "gone", "5"}
                               : std::vector<std::string>{"delete", "gone"};
     },
     [](const auto& hits) { return hits.count("GONE") == 0; }},
    {"import",
     [](int round, const TestSite& site) {
         return std::vector<std::string>{"import", ImportRows(site, round)};
     },
     [](const auto& hits) {
         return hits.at("IMPORTED") == std::to_string(kRounds) && hits.at("ROW2999") == "1";
     }},
    {"repair", [](int, const TestSite&) { return std::vector<std::string>{"repair"}; },
     [](const auto& hits) { return hits.count("LOW") == 1 && hits.count("low") == 0; }},
};

// Every change of the admin tool, run round after round while two threads count STEADY, on
// either store: each one lands whole, and STEADY holds exactly the hits that succeeded.
TEST_P(AdminOnEitherStore, EveryCommandUnderHitsLosesNoHit) {
    const StoreSite store(GetParam(), "StoreTimeoutMs=20000\n");
    const TestSite& site = *store.site;
    ASSERT_EQ(store.Admin({"set", "steady", "0"}).status, 0);
    // Something for repair to mend, made before any hit: a lower-case name in the data file, a
    // counter missing from Redis's creation order.
    if (GetParam() == Kind::DataFile) {
        WriteFileBytes(site.data,
                       testing::ReadFileBytes(site.data) + testing::Record("low", 3, "07-04-1998"));
    } else {
        ASSERT_EQ(store.Admin({"set", "low", "3"}).status, 0);
        ASSERT_EQ(store.redis->Command({"ZREM", "site:order", "LOW"}), "1");
    }
    std::atomic<bool> stop = false;
    std::atomic<int> counted = 0;
    std::vector<std::thread> hits;
    for (int t = 0; t < 2; ++t) {
        hits.emplace_back([&] {
            while (!stop) counted += site.Run(WICKERBELL_BINARY, {"steady"}).status == 0;
        });
    }
    for (int round = 1; round <= kRounds; ++round) {
        for (const LiveCommand& command : kLiveCommands) {
            const RunResult run = store.Admin(command.words(round, site));
            EXPECT_EQ(run.status, 0) << command.what << " in round " << round << ": " << run.err;
        }
    }
    stop = true;
    for (std::thread& thread : hits) thread.join();
    const auto after = HitsByName(store.Counters());
    EXPECT_EQ(after.at("STEADY"), std::to_string(counted.load()));
    EXPECT_GT(counted, 0);
    for (const LiveCommand& command : kLiveCommands) {
        EXPECT_TRUE(command.after(after)) << command.what;
    }
}

class AdminOnRedis : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::RedisServerInstalled()) FAIL() << testing::kNoRedisServer;
    }
};

// check finds what is damaged or foreign under the prefix; repair writes the counters as export
// does to a backup in the working folder first, mends what loses no count, and leaves the rest.
TEST_F(AdminOnRedis, CheckFindsDamagedKeysAndRepairMendsWhatItCan) {
    const StoreSite store(Kind::Redis);
    const RedisServer& redis = *store.redis;
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {"SET", "site:c:STRING", "x"},
             {"HSET", "site:c:NOHITS", "since", "01-01-2000"},
             {"HSET", "site:c:BADHITS", "hits", "-5", "since", "01-01-2000", "seq", "10"},
             {"ZADD", "site:order", "10", "BADHITS"},
             {"HSET", "site:c:BADDATE", "hits", "1", "since", "2003-01-02", "seq", "11"},
             {"ZADD", "site:order", "11", "BADDATE"},
             {"HSET", "site:c:LOST", "hits", "5", "since", "01-02-2003", "seq", "7"},
             {"ZADD", "site:order", "8", "GHOST"},
             {"SET", "site:seq", "2"},
             {"SET", "site:other", "1"},
             {"SET", "site:v:00ff00ff00ff00ff", "token"},
             {"SET", "site:vkey:20000", "0123456789abcdef0123456789abcdef"},
             {"SET", "elsewhere", "1"}}) {
        ASSERT_EQ(redis.Command(command).find("ERR"), std::string::npos);
    }
    const std::string left =
        "counter \"BADDATE\": date \"2003-01-02\" is not mm-dd-yyyy\n"
        "counter \"BADHITS\": hits \"-5\" is not a count from 0 to 2147483647\n";
    const std::string lost =
        "counter \"LOST\": missing from the creation order, so list does not show it\n";
    const std::string leftToo =
        "counter \"NOHITS\": no hits field\n"
        "counter \"STRING\": its key holds a string, not a hash\n";
    const std::string ghost = "creation order: \"GHOST\" has no counter\n";
    const std::string other = "key site:other: not one of the counters' keys\n";
    const std::string behind =
        "key site:seq: 2 is behind the creation number 11 in use, so new counters would share "
        "numbers\n";
    RunResult run = store.Admin({"check"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, left + lost + leftToo + ghost + other + behind);

    const std::string exported = store.Admin({"export"}).out;
    const TestSite& site = *store.site;
    run = store.Admin({"repair"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, "backup written to wickerbell-redis-backup.csv\nmended: " + lost +
                           "mended: " + ghost + "mended: " + behind +
                           "left for a person to decide:\n" + left + leftToo + other);
    EXPECT_EQ(testing::ReadFileBytes(site.dir.File("wickerbell-redis-backup.csv")), exported);
    run = store.Admin({"check"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, left + leftToo + other);
    EXPECT_EQ(store.Counters(), kStart +
                                    "LOST,5,01-02-2003\nBADHITS,-5,01-01-2000\n"
                                    "BADDATE,1,2003-01-02\n");
    // A new counter takes the next number, after every other one.
    ASSERT_EQ(store.Admin({"set", "new", "1", "--since", "12-31-1999"}).status, 0);
    EXPECT_TRUE(store.Counters().ends_with("BADDATE,1,2003-01-02\nNEW,1,12-31-1999\n"));
    // Nothing left to mend: no second backup.
    run = store.Admin({"repair"});
    EXPECT_EQ(run.out.substr(0, 18), "nothing to repair\n");
    EXPECT_FALSE(std::filesystem::exists(site.dir.File("wickerbell-redis-backup.csv.1")));
    EXPECT_EQ(redis.Command({"GET", "elsewhere"}), "1");
}

// A Redis held by SIGSTOP (continued when it goes out of scope): the kernel still takes
// connections, but no command is answered.
class Stopped {
public:
    explicit Stopped(pid_t pid) : pid_(pid) { EXPECT_EQ(::kill(pid_, SIGSTOP), 0); }
    ~Stopped() { EXPECT_EQ(::kill(pid_, SIGCONT), 0); }
    Stopped(const Stopped&) = delete;
    Stopped& operator=(const Stopped&) = delete;

private:
    pid_t pid_;
};

// Every command on a Redis that stops answering gives up after the store's timeout, with the
// status of a store that cannot be used and a line that names the server, the step and the
// timeout. (The walks over every counter once waited 30 s for their one script.)
TEST_F(AdminOnRedis, GivesUpOnARedisThatStopsAnswering) {
    const StoreSite store(Kind::Redis, "StoreTimeoutMs=300\n");
    const std::string csv = store.site->dir.File("more.csv");
    WriteFileBytes(csv, "home,50\nnew,1\n");
    const std::string where = "redis 127.0.0.1:" + std::to_string(store.redis->port()) + ": ";
    const Stopped stopped(store.redis->pid());
    const std::vector<std::vector<std::string>> commands = {{"list"},
                                                            {"show", "home"},
                                                            {"export"},
                                                            {"import", csv},
                                                            {"check"},
                                                            {"repair"},
                                                            {"set", "home", "5"},
                                                            {"delete", "shop"},
                                                            {"history", "home"},
                                                            {"export", "--history"}};
    for (const std::vector<std::string>& command : commands) {
        SCOPED_TRACE(::testing::PrintToString(command));
        const RunResult run = store.Admin(command);
        EXPECT_EQ(run.status, 4) << run.err;
        EXPECT_NE(run.err.find(where), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(": no answer within 300 ms (StoreTimeoutMs)"), std::string::npos)
            << run.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, AdminOnEitherStore, ::testing::Values(Kind::DataFile, Kind::Redis),
                         KindName);

}  // namespace
}  // namespace wickerbell
