// A counter's views per day, kept by both stores: a table of views on either store, a clock
// across midnight and summer time through the counter's own rules, damaged history files, and
// the move of the days between the stores with the admin tool.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <sstream>
#include <thread>

#include "counter/run_counter.h"
#include "counter/site.h"
#include "platform/clock.h"
#include "platform/file_calls.h"
#include "redis_support.h"
#include "store/data_file_store.h"
#include "store/history_file.h"
#include "store/history_map.h"
#include "store/open_store.h"
#include "store/record_places.h"
#include "store/redis_store.h"
#include "test_support.h"

namespace wickerbell {

// Days as they read in a failure's message.
void PrintTo(const DayViews& day, std::ostream* out) {
    *out << day.date << ":" << day.views;
}

namespace {

using testing::ReadFileBytes;
using testing::RedisServer;
using testing::RunProgram;
using testing::RunResult;
using testing::RunSetup;
using testing::StartQuietly;
using testing::TempDir;
using testing::WriteFileBytes;

std::string FixedToday() {
    return "01-15-2061";
}

struct StoreUnderTest {
    virtual ~StoreUnderTest() = default;
    virtual CounterStore& store() = 0;
};

struct DataFileUnderTest : StoreUnderTest {
    TempDir dir;
    DataFileStore file{dir.File("counter.dat")};
    CounterStore& store() override { return file; }
};

StoreAddress AddressOf(const std::string& url) {
    StoreAddress address;
    std::string error;
    EXPECT_TRUE(ParseStoreUrl(url, address, error)) << error;
    return address;
}

struct RedisUnderTest : StoreUnderTest {
    RedisServer server;
    RedisStore redis{AddressOf(server.Url()), "wb:", 2000};
    CounterStore& store() override { return redis; }
};

// The data file's store as a resident program has it: places remembered, history.dat mapped.
struct ResidentDataFileUnderTest : DataFileUnderTest {
    int busErrorsCaught = CatchHistoryBusErrors();  // as the resident programs' main does
    RecordPlaces places;
    DataFileStore resident{dir.File("counter.dat"), &places};
    CounterStore& store() override { return resident; }
};

enum class Kind { DataFile, ResidentDataFile, Redis };

bool OnDataFile(Kind kind) {
    return kind != Kind::Redis;
}

std::string KindName(const ::testing::TestParamInfo<Kind>& param) {
    switch (param.param) {
        case Kind::DataFile:
            return "DataFile";
        case Kind::ResidentDataFile:
            return "ResidentDataFile";
        case Kind::Redis:
            return "Redis";
    }
    return "";
}

std::unique_ptr<StoreUnderTest> MakeStore(Kind kind) {
    if (kind == Kind::DataFile) return std::make_unique<DataFileUnderTest>();
    if (kind == Kind::ResidentDataFile) return std::make_unique<ResidentDataFileUnderTest>();
    if (!testing::RedisServerInstalled()) throw std::runtime_error(testing::kNoRedisServer);
    return std::make_unique<RedisUnderTest>();
}

// The date `days` after `date` ("yyyy-mm-dd"), worked out by the C library in UTC.
std::string DaysAfter(const std::string& date, int days) {
    std::tm at{};
    at.tm_year = std::stoi(date.substr(0, 4)) - 1900;
    at.tm_mon = std::stoi(date.substr(5, 2)) - 1;
    at.tm_mday = std::stoi(date.substr(8, 2)) + days;
    at.tm_hour = 12;
    const std::time_t when = ::timegm(&at);
    std::tm out{};
    ::gmtime_r(&when, &out);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &out);
    return text;
}

// One thing done to the store: a hit on a day (counted or only looked at, or a reset), or a
// change by name.
struct Step {
    enum class Do { Hit, Look, ResetHit, Reset, Rename, Delete } what;
    std::string name;
    std::string day;  // Hit, Look, ResetHit; Rename: the new name
};

Step Hit(std::string name, std::string day) {
    return {Step::Do::Hit, std::move(name), std::move(day)};
}

struct ViewCase {
    const char* what;
    std::vector<Step> steps;
    std::uint64_t lastToday;  // the views of its day that the last hit answers with
    std::string name;         // the counter read afterwards
    std::int32_t hits;        // its total
    std::vector<DayViews> history;
};

std::vector<Step> Repeat(int times, const Step& step) {
    return std::vector<Step>(static_cast<std::size_t>(times), step);
}

std::vector<Step> Join(std::vector<std::vector<Step>> parts) {
    std::vector<Step> all;
    for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

const std::vector<ViewCase>& ViewCases() {
    static const std::vector<ViewCase> cases = {
        {"the first day of a new counter",
         {Hit("home", "2061-01-15")},
         1,
         "HOME",
         1,
         {{"2061-01-15", 1}}},
        {"days side by side and the change of the day",
         Join({Repeat(3, Hit("home", "2061-01-14")), Repeat(2, Hit("home", "2061-01-15"))}),
         2,
         "HOME",
         5,
         {{"2061-01-14", 3}, {"2061-01-15", 2}}},
        {"a look adds nothing and tells the day's views",
         {Hit("home", "2061-01-15"),
          Hit("home", "2061-01-15"),
          {Step::Do::Look, "home", "2061-01-15"}},
         2,
         "HOME",
         2,
         {{"2061-01-15", 2}}},
        {"a look on a day without views",
         {Hit("home", "2061-01-14"), {Step::Do::Look, "home", "2061-01-15"}},
         0,
         "HOME",
         1,
         {{"2061-01-14", 1}}},
        {"a reset restarts the total, not the history",
         {Hit("home", "2061-01-14"),
          Hit("home", "2061-01-14"),
          {Step::Do::Reset, "home", ""},
          Hit("home", "2061-01-15")},
         1,
         "HOME",
         1,
         {{"2061-01-14", 2}, {"2061-01-15", 1}}},
        {"a counted reset adds its view to the day",
         {Hit("home", "2061-01-15"), {Step::Do::ResetHit, "home", "2061-01-15"}},
         2,
         "HOME",
         1,
         {{"2061-01-15", 2}}},
        {"a renamed counter keeps its days",
         {Hit("home", "2061-01-14"),
          Hit("other", "2061-01-14"),
          {Step::Do::Rename, "home", "START"},
          Hit("start", "2061-01-15")},
         1,
         "START",
         2,
         {{"2061-01-14", 1}, {"2061-01-15", 1}}},
        {"a new counter of an old name starts without days",
         {Hit("home", "2061-01-14"),
          Hit("other", "2061-01-14"),
          {Step::Do::Delete, "home", ""},
          Hit("home", "2061-01-15")},
         1,
         "HOME",
         1,
         {{"2061-01-15", 1}}},
        {"the 400th day is still a day",
         {Hit("home", "2061-01-15"), Hit("home", "2061-01-15"),
          Hit("home", DaysAfter("2061-01-15", 399))},
         1,
         "HOME",
         3,
         {{"2061-01-15", 2}, {DaysAfter("2061-01-15", 399), 1}}},
        {"the 401st day folds the first into its month",
         {Hit("home", "2061-01-15"), Hit("home", "2061-01-15"), Hit("home", "2061-01-31"),
          Hit("home", DaysAfter("2061-01-15", 400))},
         1,
         "HOME",
         4,
         {{"2061-01", 2}, {"2061-01-31", 1}, {DaysAfter("2061-01-15", 400), 1}}},
        {"a year and more without views folds every day",
         {Hit("home", "2061-01-15"), Hit("home", "2061-02-01"), Hit("home", "2063-06-01")},
         1,
         "HOME",
         3,
         {{"2061-01", 1}, {"2061-02", 1}, {"2063-06-01", 1}}},
        {"a clock set back a day adds to that day",
         {Hit("home", "2061-01-15"), Hit("home", "2061-01-14")},
         1,
         "HOME",
         2,
         {{"2061-01-14", 1}, {"2061-01-15", 1}}},
    };
    return cases;
}

class HistoryTable : public ::testing::TestWithParam<Kind> {};

TEST_P(HistoryTable, EveryCaseKeepsItsDays) {
    for (const ViewCase& c : ViewCases()) {
        SCOPED_TRACE(c.what);
        const auto under = MakeStore(GetParam());
        CounterStore& store = under->store();
        CounterUpdate last;
        for (const Step& step : c.steps) {
            const std::string name = NormaliseName(step.name);
            switch (step.what) {
                case Step::Do::Hit:
                case Step::Do::Look:
                case Step::Do::ResetHit:
                    last = store.Hit({.name = name,
                                      .reset = step.what == Step::Do::ResetHit,
                                      .count = step.what != Step::Do::Look,
                                      .today = FixedToday,
                                      .day = ViewDay::On(step.day)});
                    ASSERT_TRUE(last.ok) << last.failure;
                    EXPECT_TRUE(last.dayKept) << last.warning;
                    break;
                case Step::Do::Reset:
                    ASSERT_TRUE(
                        store.Set(RecordKey(name), 0, "01-15-2061", "01-15-2061", false).ok);
                    break;
                case Step::Do::Rename:
                    ASSERT_TRUE(store.Rename(RecordKey(name), RecordKey(step.day)).ok);
                    break;
                case Step::Do::Delete:
                    ASSERT_TRUE(store.Delete(RecordKey(name)).ok);
                    break;
            }
        }
        EXPECT_EQ(last.today, c.lastToday);
        std::vector<CounterRecord> records;
        ASSERT_TRUE(store.ReadAll(records).ok);
        const auto found = std::find_if(records.begin(), records.end(),
                                        [&](const auto& r) { return r.Name == RecordKey(c.name); });
        ASSERT_NE(found, records.end());
        EXPECT_EQ(found->Hits, c.hits);
        std::vector<DayViews> history;
        const StoreResult read = store.ReadHistory(RecordKey(c.name), history);
        ASSERT_TRUE(read.ok) << read.failure;
        EXPECT_EQ(history, c.history);

        // The run of days up to the last one with views, zeros included, agrees.
        const std::string lastDay = c.history.back().date;
        std::vector<DayViews> days;
        ASSERT_TRUE(store.ReadDays(RecordKey(c.name), lastDay, 400, days).ok);
        ASSERT_EQ(days.size(), 400U);
        EXPECT_EQ(days.front().date, DaysAfter(lastDay, -399));
        EXPECT_EQ(days.back().date, lastDay);
        std::map<std::string, std::uint64_t> kept;
        for (const DayViews& entry : c.history) {
            if (entry.date.size() == 10) kept[entry.date] = entry.views;
        }
        for (const DayViews& day : days) {
            EXPECT_EQ(day.views, kept.contains(day.date) ? kept[day.date] : 0) << day.date;
        }
        std::vector<CounterDays> all;
        ASSERT_TRUE(store.ReadAllDays(lastDay, 400, all).ok);
        ASSERT_EQ(all.size(), records.size());
        for (const CounterDays& counter : all) {
            if (counter.record.Name == RecordKey(c.name)) {
                EXPECT_EQ(counter.days, days);
            }
        }
    }
}

TEST_P(HistoryTable, AHitWithoutADayWritesNoHistory) {
    const auto under = MakeStore(GetParam());
    CounterStore& store = under->store();
    const CounterUpdate update = store.Hit({.name = "HOME", .today = FixedToday});
    ASSERT_TRUE(update.ok);
    EXPECT_FALSE(update.dayKept);
    EXPECT_EQ(update.record.Hits, 1);
    std::vector<DayViews> history;
    ASSERT_TRUE(store.ReadHistory(RecordKey("HOME"), history).ok);
    EXPECT_TRUE(history.empty());
    if (OnDataFile(GetParam())) {
        EXPECT_FALSE(std::filesystem::exists(
            static_cast<DataFileUnderTest*>(under.get())->dir.File("history.dat")));
    } else {
        const auto& server = static_cast<RedisUnderTest*>(under.get())->server;
        EXPECT_EQ(server.Command({"EXISTS", "wb:h:HOME"}), "0");
    }
}

TEST_P(HistoryTable, SetHistoryReplacesAndRefusesAMissingCounter) {
    const auto under = MakeStore(GetParam());
    CounterStore& store = under->store();
    ASSERT_TRUE(
        store.Hit({.name = "HOME", .today = FixedToday, .day = ViewDay::On("2061-01-15")}).ok);
    const std::vector<DayViews> moved = {{"1998-07", 40}, {"2061-01-02", 5}, {"2061-01-15", 9}};
    ASSERT_TRUE(store.SetHistory(RecordKey("HOME"), moved).ok);
    std::vector<DayViews> history;
    ASSERT_TRUE(store.ReadHistory(RecordKey("HOME"), history).ok);
    EXPECT_EQ(history, moved);
    EXPECT_FALSE(store.SetHistory(RecordKey("NOBODY"), moved).ok);
    EXPECT_FALSE(store.SetHistory(RecordKey("HOME"), {{"2061-02-30", 1}}).ok);
    // A day older than the kept window of the newest is folded into its month.
    ASSERT_TRUE(store.SetHistory(RecordKey("HOME"), {{"1998-07-04", 3}, {"2061-01-15", 1}}).ok);
    ASSERT_TRUE(store.ReadHistory(RecordKey("HOME"), history).ok);
    EXPECT_EQ(history, (std::vector<DayViews>{{"1998-07", 3}, {"2061-01-15", 1}}));
}

INSTANTIATE_TEST_SUITE_P(BothStores, HistoryTable,
                         ::testing::Values(Kind::DataFile, Kind::ResidentDataFile, Kind::Redis),
                         KindName);

// The path's status as it was before the file was cut short, for a check that misses the cut.
struct stat gStaleStatus {};
int StaleLstat(const char* path, struct stat* info) {
    if (!std::string_view(path).ends_with("history.dat")) return ::lstat(path, info);
    *info = gStaleStatus;
    return 0;
}

// SIGBUS is the program's to take: a resident store maps nothing, and leaves the signal as it
// was, until main has called CatchHistoryBusErrors. In a process of its own, where no test
// before it has called that.
TEST(ResidentHistory, LeavesBusErrorsAloneUntilTheProgramCatchesThem) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto hitsThenAsks = [] {
        // The disposition as the process had it (the sanitizers put in their own): hits keep it.
        struct sigaction before {};
        if (::sigaction(SIGBUS, nullptr, &before) != 0) std::_Exit(3);
        TempDir dir;
        RecordPlaces places;
        DataFileStore resident(dir.File("counter.dat"), &places);
        for (int hit = 0; hit < 3; ++hit) {
            if (!resident
                     .Hit({.name = "HOME", .today = FixedToday, .day = ViewDay::On("2061-01-15")})
                     .dayKept) {
                std::_Exit(2);
            }
        }
        struct sigaction now {};
        if (::sigaction(SIGBUS, nullptr, &now) != 0) std::_Exit(3);
        const bool same = (now.sa_flags & SA_SIGINFO) != 0 ? now.sa_sigaction == before.sa_sigaction
                                                           : now.sa_handler == before.sa_handler;
        std::_Exit(same ? 0 : 1);
    };
    EXPECT_EXIT(hitsThenAsks(), ::testing::ExitedWithCode(0), "");
}

// A file cut short after the check that it is long enough (by hand, between the two) must not
// end a resident program with a bus error: the hit takes the common path, which finds the
// counter's place gone and starts it anew, and the total is kept.
TEST(ResidentHistory, AFileCutShortBehindTheCheckIsNoBusError) {
    ASSERT_EQ(CatchHistoryBusErrors(), 0);
    TempDir dir;
    const std::string history = dir.File("history.dat");
    RecordPlaces places;
    DataFileStore resident(dir.File("counter.dat"), &places);
    const CounterRequest request{
        .name = "HOME", .today = FixedToday, .day = ViewDay::On("2061-01-15")};
    ASSERT_TRUE(resident.Hit(request).ok);
    ASSERT_EQ(resident.Hit(request).today, 2U);  // mapped now
    ASSERT_EQ(::lstat(history.c_str(), &gStaleStatus), 0);
    std::filesystem::resize_file(history, kHistoryPageSize);
    CurrentFileCalls().lstat = StaleLstat;
    const CounterUpdate update = resident.Hit(request);
    CurrentFileCalls() = SystemFileCalls();
    ASSERT_TRUE(update.ok) << update.failure;
    EXPECT_EQ(update.record.Hits, 3);
    EXPECT_TRUE(update.dayKept) << update.warning;
    EXPECT_EQ(update.today, 1U);
    EXPECT_EQ(std::filesystem::file_size(history), 2 * kHistoryPageSize);
}

// A resident program's store keeps history.dat mapped between hits; whatever else happens to
// the file between them (hits from other processes, the file removed, another renamed over it,
// cut short), each hit must add to the file the path names then, as a fresh run would.
TEST(ResidentHistory, EachHitAddsToTheFileThePathNamesThen) {
    ASSERT_EQ(CatchHistoryBusErrors(), 0);
    TempDir dir;
    const std::string history = dir.File("history.dat");
    RecordPlaces places;
    DataFileStore resident(dir.File("counter.dat"), &places);
    DataFileStore fresh(dir.File("counter.dat"));
    const auto hit = [](DataFileStore& store) {
        const CounterUpdate update =
            store.Hit({.name = "HOME", .today = FixedToday, .day = ViewDay::On("2061-01-15")});
        EXPECT_TRUE(update.ok) << update.failure;
        EXPECT_TRUE(update.dayKept) << update.warning;
        return update.today;
    };
    struct Between {
        const char* what;
        std::function<void()> change;
        DataFileStore* by;
        std::uint64_t today;  // the day's views the hit answers with
    };
    const std::vector<Between> steps = {
        {"the first hit makes the file", [] {}, &resident, 1},
        {"then it is mapped", [] {}, &resident, 2},
        {"a hit from another process", [] {}, &fresh, 3},
        {"seen by the mapping", [] {}, &resident, 4},
        {"the file removed by hand", [&] { std::filesystem::remove(history); }, &resident, 1},
        {"an older copy renamed over it",
         [&] {
             std::filesystem::copy_file(history, history + ".old");
             ASSERT_EQ(hit(resident), 2U);
             std::filesystem::rename(history + ".old", history);
         },
         &resident, 2},
        {"cut to its header by hand",
         [&] { std::filesystem::resize_file(history, kHistoryPageSize); }, &resident, 1},
        {"another counter's place made first",
         [&] {
             std::filesystem::remove(history);
             ASSERT_TRUE(
                 fresh.Hit({.name = "OTHER", .today = FixedToday, .day = ViewDay::On("2061-01-15")})
                     .ok);
         },
         &resident, 1},
        {"and mapped again", [] {}, &resident, 2},
    };
    for (const Between& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        EXPECT_EQ(hit(*step.by), step.today);
        std::vector<DayViews> days;
        ASSERT_TRUE(fresh.ReadHistory(RecordKey("HOME"), days).ok);
        EXPECT_EQ(days, (std::vector<DayViews>{{"2061-01-15", step.today}}));
    }
}

// ---- the counter's clock: midnight and summer time, through the counter's own rules

std::time_t gNow = 0;
std::string ClockToday() {
    return DateTextAt(gNow);
}

std::time_t Utc(int year, int month, int day, int hour, int minute, int second) {
    std::tm at{};
    at.tm_year = year - 1900;
    at.tm_mon = month - 1;
    at.tm_mday = day;
    at.tm_hour = hour;
    at.tm_min = minute;
    at.tm_sec = second;
    return ::timegm(&at);
}

class ZoneForTest {
public:
    explicit ZoneForTest(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ZoneForTest() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::optional<std::string> old_;
};

class HistoryClock : public ::testing::TestWithParam<Kind> {};

TEST_P(HistoryClock, DaysFollowTheLocalCalendarAcrossMidnightAndSummerTime) {
    ASSERT_TRUE(std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin"))
        << "tzdata is needed: apt-get install tzdata";
    const ZoneForTest zone("Europe/Berlin");
    TempDir dir;
    std::unique_ptr<RedisServer> server;
    std::string settings = "[Wickerbell]\nDataPath=" + dir.path() + "/\n";
    if (GetParam() == Kind::Redis) {
        if (!testing::RedisServerInstalled()) FAIL() << testing::kNoRedisServer;
        server = std::make_unique<RedisServer>();
        settings += "Store=" + server->Url() + "\nKeyPrefix=wb:\n";
    }
    WriteFileBytes(dir.File("Wickerbell.INI"), settings);
    Site site(SiteKind::kPerView, dir.File("Wickerbell.INI"),
              LoadSettings(dir.File("Wickerbell.INI")));
    ParsedArguments arguments;
    arguments.CounterName = "HOME";
    // Each instant in UTC, and the Berlin day it falls on (CET is UTC+1, CEST UTC+2; summer
    // time starts 2061-03-27 at 01:00 UTC and ends 2061-10-30 at 01:00 UTC).
    const std::time_t instants[] = {
        Utc(2061, 1, 10, 22, 59, 59),   // 23:59:59 CET, 01-10
        Utc(2061, 1, 10, 23, 0, 0),     // midnight CET, 01-11
        Utc(2061, 3, 26, 22, 30, 0),    // 23:30 CET, 03-26
        Utc(2061, 3, 26, 23, 30, 0),    // 00:30 CET, 03-27
        Utc(2061, 3, 27, 1, 30, 0),     // 03:30 CEST, 03-27
        Utc(2061, 3, 27, 21, 59, 59),   // 23:59:59 CEST, 03-27
        Utc(2061, 3, 27, 22, 0, 0),     // midnight CEST, 03-28
        Utc(2061, 10, 29, 21, 59, 59),  // 23:59:59 CEST, 10-29
        Utc(2061, 10, 30, 0, 30, 0),    // 02:30 CEST, 10-30
        Utc(2061, 10, 30, 1, 30, 0),    // 02:30 CET again, 10-30
        Utc(2061, 10, 30, 22, 59, 59),  // 23:59:59 CET, 10-30
        Utc(2061, 10, 30, 23, 0, 0),    // midnight CET, 10-31
    };
    for (const std::time_t instant : instants) {
        gNow = instant;
        const CounterAnswer answer =
            AnswerCounter({.arguments = arguments, .site = site, .today = ClockToday});
        ASSERT_EQ(answer.status, kExitOk) << ::testing::PrintToString(answer.logLines);
        EXPECT_TRUE(answer.dayKept) << answer.warning;
    }
    const StorePool::Lease store = site.stores.Borrow();
    ASSERT_NE(store.get(), nullptr);
    // The same moments as the system clock gives them: the store works out each day itself.
    for (const std::time_t instant : instants) {
        const CounterUpdate update = store.get()->Hit(
            {.name = "MOMENT", .today = ClockToday, .day = ViewDay::LocalAt(instant)});
        ASSERT_TRUE(update.ok) << update.failure;
        EXPECT_TRUE(update.dayKept) << update.warning;
    }
    const std::vector<DayViews> expected{{"2061-01-10", 1}, {"2061-01-11", 1}, {"2061-03-26", 1},
                                         {"2061-03-27", 3}, {"2061-03-28", 1}, {"2061-10-29", 1},
                                         {"2061-10-30", 3}, {"2061-10-31", 1}};
    for (const char* name : {"HOME", "MOMENT"}) {
        std::vector<DayViews> history;
        ASSERT_TRUE(store.get()->ReadHistory(RecordKey(name), history).ok);
        EXPECT_EQ(history, expected) << name;
    }
    std::vector<CounterRecord> records;
    ASSERT_TRUE(store.get()->ReadAll(records).ok);
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(records[0].Hits, 12);
    EXPECT_EQ(records[0].Since, "01-10-2061");
}

// The local day of a moment, stepped across a zone's days, must be the day the time zone itself
// gives, in zones whose days are 23, 24, 24.5 and 25 hours long, one whose midnight does not
// exist, one that skipped a whole day, and one whose clocks went back across midnight.
TEST(LocalDay, IsTheZonesOwnDayAtEveryMoment) {
    struct ZoneCase {
        const char* zone;
        std::time_t from;  // stepped through for three days
    };
    const ZoneCase cases[] = {
        {"UTC", Utc(2061, 2, 27, 12, 0, 0)},
        {"Europe/Berlin", Utc(2061, 3, 25, 12, 0, 0)},       // summer time begins 03-27
        {"Europe/Berlin", Utc(2061, 10, 28, 12, 0, 0)},      // and ends 10-30
        {"America/Santiago", Utc(2061, 9, 2, 12, 0, 0)},     // 24:00 becomes 01:00
        {"America/Santiago", Utc(2061, 4, 1, 12, 0, 0)},     // 24:00 comes twice
        {"Australia/Lord_Howe", Utc(2061, 4, 1, 12, 0, 0)},  // half an hour back
        {"Pacific/Apia", Utc(2011, 12, 28, 12, 0, 0)},       // 2011-12-30 never was
        {"Asia/Kolkata", Utc(2061, 6, 1, 0, 0, 0)},
        // 2001-10-28 00:01 ADT went back to 23:01 AST of the 27th: both midnights' days hold
        // moments of the other.
        {"America/Moncton", Utc(2001, 10, 28, 3, 0, 30)},
        {"America/Moncton", Utc(2001, 10, 27, 3, 59, 30)},
    };
    for (const ZoneCase& c : cases) {
        const std::string file = std::string("/usr/share/zoneinfo/") + c.zone;
        ASSERT_TRUE(std::filesystem::exists(file)) << "tzdata is needed: apt-get install tzdata";
        const ZoneForTest zone(c.zone);
        // Every 7 minutes 13 seconds, so the steps fall on and around every hour's changes.
        for (std::time_t at = c.from; at < c.from + 3 * 86400; at += 433) {
            for (const std::time_t moment : {at, at - 1}) {
                const auto day = LocalDayAt(moment);
                ASSERT_TRUE(day.has_value()) << c.zone;
                const std::string date = DateTextAt(moment);  // "mm-dd-yyyy"
                ASSERT_EQ(DayText(*day), DayOfSince(date)) << c.zone << " at " << moment;
            }
        }
    }
}

TEST(LocalDay, AChangeOfZoneCountsAtOnce) {
    const std::time_t evening = Utc(2061, 6, 1, 20, 0, 0);
    {
        const ZoneForTest zone("UTC");
        ASSERT_EQ(LocalDayAt(evening), DayNumber("2061-06-01"));
        ASSERT_EQ(LocalDayAt(evening + 3600), DayNumber("2061-06-01"));
    }
    const ZoneForTest zone("Asia/Tokyo");
    EXPECT_EQ(LocalDayAt(evening + 3600), DayNumber("2061-06-02"));
}

TEST(LocalDay, AMomentPastTheSystemsYearsIsAFailureNotADay) {
    errno = 0;
    EXPECT_EQ(LocalDayAt(std::numeric_limits<std::time_t>::max()), std::nullopt);
    EXPECT_NE(errno, 0);
    const ZoneForTest zone("UTC");
    errno = 0;
    EXPECT_EQ(LocalDayAt(Utc(1969, 12, 31, 12, 0, 0)), std::nullopt);
    EXPECT_EQ(errno, EOVERFLOW);
}

// Places written by an earlier version hold the span of their last hit's local day in bytes
// 4064 to 4096: a span that claims another day must not decide the day of a hit, and its bytes
// stay as they are; a place made anew holds zeros there.
TEST(HistoryFile, AnOldPlacesDaySpanNeverDecidesTheDay) {
    const ZoneForTest zone("UTC");
    std::uint32_t utcTag = 2166136261U;  // how that version tagged TZ=UTC: FNV-1a, low bit set
    for (const char c : std::string("UTC")) {
        utcTag = (utcTag ^ static_cast<unsigned char>(c)) * 16777619U;
    }
    utcTag |= 1U;
    const auto put = [](std::string& bytes, std::size_t at, std::uint64_t value, unsigned size) {
        for (unsigned i = 0; i < size; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
    };
    for (const Kind kind : {Kind::DataFile, Kind::ResidentDataFile}) {
        SCOPED_TRACE(kind == Kind::DataFile ? "per view" : "resident");
        const std::unique_ptr<StoreUnderTest> made = MakeStore(kind);
        auto& under = static_cast<DataFileUnderTest&>(*made);
        const auto hit = [&](std::time_t at) {
            const CounterUpdate update = under.store().Hit(
                {.name = "HOME", .today = FixedToday, .day = ViewDay::LocalAt(at)});
            ASSERT_TRUE(update.ok) << update.failure;
            EXPECT_TRUE(update.dayKept) << update.warning;
        };
        hit(Utc(2061, 1, 15, 12, 0, 0));
        const std::string path = under.dir.File("history.dat");
        std::string bytes = ReadFileBytes(path);
        ASSERT_EQ(bytes.size(), 2U * 4096);
        EXPECT_EQ(bytes.substr(4096 + 4064), std::string(32, '\0'));
        // The span of 2061-01-16 as that version kept it, but naming the day 2061-01-20.
        const std::time_t midnight = Utc(2061, 1, 16, 0, 0, 0);
        put(bytes, 4096 + 4064, static_cast<std::uint64_t>(midnight), 8);
        put(bytes, 4096 + 4072, static_cast<std::uint64_t>(midnight + 86400), 8);
        put(bytes, 4096 + 4080, utcTag, 4);
        put(bytes, 4096 + 4084, *DayNumber("2061-01-20"), 4);
        const std::string oldSpan = bytes.substr(4096 + 4064);
        WriteFileBytes(path, bytes);
        hit(midnight + 12 * 3600);
        hit(midnight + 13 * 3600);
        std::vector<DayViews> days;
        ASSERT_TRUE(under.store().ReadHistory(RecordKey("HOME"), days).ok);
        EXPECT_EQ(days, (std::vector<DayViews>{{"2061-01-15", 1}, {"2061-01-16", 2}}));
        EXPECT_EQ(ReadFileBytes(path).substr(4096 + 4064), oldSpan);
    }
}

TEST_P(HistoryClock, HistoryOffKeepsNoDay) {
    TempDir dir;
    std::unique_ptr<RedisServer> server;
    std::string settings = "[Wickerbell]\nDataPath=" + dir.path() + "/\nHistory = Off\n";
    if (GetParam() == Kind::Redis) {
        if (!testing::RedisServerInstalled()) FAIL() << testing::kNoRedisServer;
        server = std::make_unique<RedisServer>();
        settings += "Store=" + server->Url() + "\nKeyPrefix=wb:\n";
    }
    WriteFileBytes(dir.File("Wickerbell.INI"), settings);
    Site site(SiteKind::kPerView, dir.File("Wickerbell.INI"),
              LoadSettings(dir.File("Wickerbell.INI")));
    ParsedArguments arguments;
    arguments.CounterName = "HOME";
    gNow = Utc(2061, 1, 10, 12, 0, 0);
    const CounterAnswer answer =
        AnswerCounter({.arguments = arguments, .site = site, .today = ClockToday});
    ASSERT_EQ(answer.status, kExitOk);
    EXPECT_FALSE(answer.dayKept);
    EXPECT_EQ(answer.record.Hits, 1);
    if (server) {
        EXPECT_EQ(server->Command({"EXISTS", "wb:h:HOME"}), "0");
    } else {
        EXPECT_FALSE(std::filesystem::exists(dir.File("history.dat")));
    }
}

INSTANTIATE_TEST_SUITE_P(BothStores, HistoryClock, ::testing::Values(Kind::DataFile, Kind::Redis),
                         KindName);

// ---- damaged, short and oversized history files

struct DamageCase {
    const char* what;
    // Changes history.dat, which holds the places of HOME and OTHER.
    std::function<void(const std::string& path)> damage;
    bool hitKeepsDay;         // a hit on HOME still keeps its day
    const char* reported;     // what check says of history.dat
    const char* repaired;     // what repair says of it, up to its backup's name
    std::uint64_t homeViews;  // HOME's views of the day after repair and one more hit
};

std::string Admin(const std::string& data, const std::vector<std::string>& arguments, int& status) {
    std::vector<std::string> all = {"--data", data};
    all.insert(all.end(), arguments.begin(), arguments.end());
    const RunResult run = RunProgram(WICKERBELL_ADMIN_BINARY, all, RunSetup{});
    status = run.status;
    return run.out + run.err;
}

// Repair keeps every whole place that has a record, and starts anew only a file it cannot read
// at all; what it leaves out stays in the backup.
TEST(HistoryFile, DamageIsReportedRepairedAndNeverStopsAHit) {
    const std::vector<DamageCase> cases = {
        {"not a history file",
         [](const std::string& path) {
             std::string bytes = ReadFileBytes(path);
             bytes.replace(0, 10, "GIF89a....");
             WriteFileBytes(path, bytes);
         },
         true, "history.dat: not a history file", "history.dat: not a history file; ", 1},
        {"cut short inside a place",
         [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 4096 * 2 + 100), 0); },
         true, "history.dat: 8292 bytes, not a whole number of places",
         "history.dat: a place cut short at the end (100 bytes) left out; the days of 1 counter "
         "kept (1 day or month with views); ",
         3},
        {"cut short inside HOME's place",
         [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 4096 + 100), 0); }, false,
         "history.dat: 4196 bytes, not a whole number of places",
         "history.dat: a place cut short at the end (100 bytes) left out; the days of 0 counters "
         "kept (0 days and months with views); ",
         1},
        {"oversized by a torn place",
         [](const std::string& path) {
             WriteFileBytes(path, ReadFileBytes(path) + std::string(10, 'x'));
         },
         true, "history.dat: 12298 bytes, not a whole number of places",
         "history.dat: a place cut short at the end (10 bytes) left out; the days of 2 counters "
         "kept (2 days and months with views); ",
         3},
        {"oversized by places for no counter",
         [](const std::string& path) {
             WriteFileBytes(path, ReadFileBytes(path) + std::string(4096 * 2, '\1'));
         },
         true, "history.dat: 2 places hold days of counters not at their record",
         "history.dat: the days of 2 counters kept (2 days and months with views); 2 places of "
         "names no record has left out; ",
         3},
        {"a symbolic link",
         [](const std::string& path) {
             const std::string target = path + ".elsewhere";
             ASSERT_EQ(::rename(path.c_str(), target.c_str()), 0);
             ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
         },
         false, "history.dat: a symbolic link, not a file of its own",
         "history.dat: a symbolic link, not a file of its own; ", 1},
        {"only a header left",
         [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 4096), 0); }, true,
         nullptr, nullptr, 2},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string data = dir.File("counter.dat");
        const std::string history = dir.File("history.dat");
        DataFileStore store(data);
        ASSERT_TRUE(
            store.Hit({.name = "HOME", .today = FixedToday, .day = ViewDay::On("2061-01-15")}).ok);
        ASSERT_TRUE(
            store.Hit({.name = "OTHER", .today = FixedToday, .day = ViewDay::On("2061-01-15")}).ok);
        c.damage(history);
        const bool link = std::filesystem::is_symlink(history);
        const std::string damaged = ReadFileBytes(history);

        const CounterUpdate hit =
            store.Hit({.name = "HOME", .today = FixedToday, .day = ViewDay::On("2061-01-15")});
        ASSERT_TRUE(hit.ok) << hit.failure;
        EXPECT_EQ(hit.record.Hits, 2);  // counted in counter.dat either way
        EXPECT_EQ(hit.dayKept, c.hitKeepsDay) << hit.warning;
        if (!c.hitKeepsDay) {
            EXPECT_NE(hit.warning.find("the day's view was not kept"), std::string::npos)
                << hit.warning;
            EXPECT_EQ(ReadFileBytes(history), damaged);  // nothing written to it
        }

        int status = 0;
        std::string said = Admin(data, {"check"}, status);
        if (c.reported != nullptr) {
            EXPECT_EQ(status, 1) << said;
            EXPECT_NE(said.find(c.reported), std::string::npos) << said;

            said = Admin(data, {"repair"}, status);
            EXPECT_EQ(status, 0) << said;
            EXPECT_NE(said.find(std::string(c.repaired) + "backup written to " + history + ".bak"),
                      std::string::npos)
                << said;
            EXPECT_EQ(std::filesystem::is_symlink(history + ".bak"), link);
            const std::string backup = ReadFileBytes(history + ".bak");
            if (hit.dayKept) {
                EXPECT_EQ(backup.size(), damaged.size());
            } else {
                EXPECT_EQ(backup, damaged);
            }
            said = Admin(data, {"check"}, status);
        }
        EXPECT_EQ(status, 0) << said;
        EXPECT_FALSE(std::filesystem::is_symlink(history));

        // The next hit keeps its day again, on what was kept; the totals are as they were.
        const CounterUpdate after =
            store.Hit({.name = "HOME", .today = FixedToday, .day = ViewDay::On("2061-01-15")});
        ASSERT_TRUE(after.ok);
        EXPECT_TRUE(after.dayKept) << after.warning;
        EXPECT_EQ(after.today, c.homeViews);
        EXPECT_EQ(after.record.Hits, 3);
    }
}

TEST(HistoryFile, CounterDatStaysByteForByteAsWithoutHistory) {
    TempDir with, without;
    DataFileStore kept(with.File("counter.dat"));
    DataFileStore lean(without.File("counter.dat"));
    for (const char* name : {"HOME", "OTHER", "HOME", "THIRD", "HOME"}) {
        ASSERT_TRUE(
            kept.Hit({.name = name, .today = FixedToday, .day = ViewDay::On("2061-01-15")}).ok);
        ASSERT_TRUE(lean.Hit({.name = name, .today = FixedToday}).ok);
    }
    EXPECT_EQ(ReadFileBytes(with.File("counter.dat")), ReadFileBytes(without.File("counter.dat")));
    EXPECT_EQ(ReadFileBytes(with.File("counter.dat")).size(), 3U * kRecordSize);
    // A header page and one page per counter, each at its record's number.
    const std::string history = ReadFileBytes(with.File("history.dat"));
    ASSERT_EQ(history.size(), 4U * 4096);
    EXPECT_EQ(history.substr(4096 * 3, 5), "THIRD");
}

// A view of each of `names` in turn, on `day`.
void HitOnDay(DataFileStore& store, std::initializer_list<const char*> names, const char* day) {
    for (const char* name : names) {
        ASSERT_TRUE(store.Hit({.name = name, .today = FixedToday, .day = ViewDay::On(day)}).ok)
            << name;
    }
}

TEST(HistoryFile, ImportAndDeleteMoveEachCountersDaysToItsNewPlace) {
    TempDir dir;
    const std::string data = dir.File("counter.dat");
    DataFileStore store(data);
    HitOnDay(store, {"A", "B", "C", "B", "C", "C"}, "2061-01-15");
    int status = 0;
    std::string said = Admin(data, {"delete", "a"}, status);
    ASSERT_EQ(status, 0) << said;
    // Replaced wholesale in another order: the places follow the names.
    ASSERT_TRUE(store
                    .ReplaceAll({{RecordKey("C"), 3, "01-15-2061"},
                                 {RecordKey("NEW"), 0, "01-15-2061"},
                                 {RecordKey("B"), 2, "01-15-2061"}})
                    .ok);
    for (const auto& [name, views] : std::vector<std::pair<std::string, std::uint64_t>>{
             {"A", 0}, {"B", 2}, {"C", 3}, {"NEW", 0}}) {
        std::vector<DayViews> days;
        ASSERT_TRUE(store.ReadDays(RecordKey(name), "2061-01-15", 1, days).ok);
        EXPECT_EQ(days.at(0).views, views) << name;
    }
    said = Admin(data, {"check"}, status);
    EXPECT_EQ(status, 0) << said;
    EXPECT_EQ(ReadFileBytes(dir.File("history.dat")).size(), 4U * 4096);
}

// A damaged data file that holds one name twice: when the records move, the days go with the
// first of them only, so no two places of the new history file carry one name.
TEST(HistoryFile, OfANameHeldTwiceOnlyTheFirstRecordTakesTheDays) {
    TempDir dir;
    const std::string data = dir.File("counter.dat");
    DataFileStore store(data);
    HitOnDay(store, {"A", "B", "B"}, "2061-01-15");
    const std::string records = ReadFileBytes(data);
    WriteFileBytes(data, records + records.substr(kRecordSize, kRecordSize));  // B again
    int status = 0;
    const std::string said = Admin(data, {"delete", "a"}, status);
    ASSERT_EQ(status, 0) << said;
    const std::string history = ReadFileBytes(dir.File("history.dat"));
    ASSERT_EQ(history.size(), 2U * 4096);  // the header and the first B's place
    EXPECT_EQ(history.substr(4096, 2), "B ");
    std::vector<DayViews> days;
    ASSERT_TRUE(store.ReadDays(RecordKey("B"), "2061-01-15", 1, days).ok);
    EXPECT_EQ(days.at(0).views, 2U);
}

// A link, a FIFO or a folder named history.dat: hits count without their day, check reports it
// with its reason, and repair puts a file of its own in its place, the old one kept as the
// backup (a link as a link: what it points to is neither read nor written).
TEST(HistoryFile, ALinkAFifoOrAFolderInItsPlaceNeverStopsAHitAndRepairReplacesIt) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        const char* reason;
        std::filesystem::file_type backup;
    };
    const std::vector<Case> cases = {
        {"a link",
         [](const std::string& path) { ASSERT_EQ(::symlink("/etc/passwd", path.c_str()), 0); },
         "a symbolic link, not a file of its own", std::filesystem::file_type::symlink},
        {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); },
         "not a regular file", std::filesystem::file_type::fifo},
        {"a folder", [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); },
         "not a regular file", std::filesystem::file_type::directory},
    };
    const std::string passwd = ReadFileBytes("/etc/passwd");
    for (const auto& [what, make, reason, backupType] : cases) {
        SCOPED_TRACE(what);
        TempDir dir;
        make(dir.File("history.dat"));
        DataFileStore store(dir.File("counter.dat"));
        for (int hits = 1; hits <= 2; ++hits) {
            const CounterUpdate hit =
                store.Hit({.name = "HOME", .today = FixedToday, .day = ViewDay::On("2061-01-15")});
            ASSERT_TRUE(hit.ok) << hit.failure;
            EXPECT_EQ(hit.record.Hits, hits);
            EXPECT_FALSE(hit.dayKept);
            EXPECT_NE(hit.warning.find("history.dat: "), std::string::npos) << hit.warning;
        }
        const std::string data = dir.File("counter.dat");
        const std::string history = dir.File("history.dat");
        int status = 0;
        std::string said = Admin(data, {"check"}, status);
        EXPECT_EQ(status, 1) << said;
        EXPECT_EQ(said, "history.dat: " + std::string(reason) + "\n");
        said = Admin(data, {"repair"}, status);
        EXPECT_EQ(status, 0) << said;
        EXPECT_EQ(said, "history.dat: " + std::string(reason) + "; backup written to " + history +
                            ".bak, history started anew\n");
        EXPECT_EQ(std::filesystem::symlink_status(history + ".bak").type(), backupType);
        EXPECT_EQ(std::filesystem::symlink_status(history).type(),
                  std::filesystem::file_type::regular);
        said = Admin(data, {"check"}, status);
        EXPECT_EQ(status, 0) << said;
        const CounterUpdate hit =
            store.Hit({.name = "HOME", .today = FixedToday, .day = ViewDay::On("2061-01-15")});
        EXPECT_TRUE(hit.dayKept) << hit.warning;
        EXPECT_EQ(hit.today, 1U);
        EXPECT_EQ(hit.record.Hits, 3);
        EXPECT_EQ(ReadFileBytes("/etc/passwd"), passwd);
    }
}

// A rename whose run was killed after counter.dat took the new name, before the history did:
// the next hit gives the days the new name, as the place still stands at the record's number.
TEST(HistoryFile, ARenameCutShortKeepsTheDays) {
    TempDir dir;
    const std::string data = dir.File("counter.dat");
    DataFileStore store(data);
    HitOnDay(store, {"HOME", "OTHER", "HOME"}, "2061-01-14");
    std::string file = ReadFileBytes(data);
    file.replace(0, 5, "START");  // record 0, HOME, renamed in place, as rename writes it
    WriteFileBytes(data, file);
    const CounterUpdate hit =
        store.Hit({.name = "START", .today = FixedToday, .day = ViewDay::On("2061-01-15")});
    ASSERT_TRUE(hit.ok);
    EXPECT_TRUE(hit.dayKept) << hit.warning;
    std::vector<DayViews> history;
    ASSERT_TRUE(store.ReadHistory(RecordKey("START"), history).ok);
    EXPECT_EQ(history, (std::vector<DayViews>{{"2061-01-14", 2}, {"2061-01-15", 1}}));
    ASSERT_TRUE(store.ReadHistory(RecordKey("OTHER"), history).ok);
    EXPECT_EQ(history, (std::vector<DayViews>{{"2061-01-14", 1}}));
}

// A file size limit stops the page of a new counter part way: the hit counts, no torn page is
// left, and once the limit is gone the next hit keeps its day.
TEST(HistoryFile, AFileSizeLimitLeavesNoTornPage) {
    TempDir dir;
    const std::string ini = dir.File("Wickerbell.INI");
    WriteFileBytes(ini, "[Wickerbell]\nDataPath=" + dir.path() + "/\n");
    RunSetup limited;
    limited.environment = {"WICKERBELL_INI=" + ini};
    limited.fileSizeLimit = 6144;  // the header page fits, the counter's page does not
    RunResult run = RunProgram(WICKERBELL_BINARY, {"/t", "home"}, limited);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find('1'), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("File too large; the day's view was not kept"), std::string::npos)
        << run.err;
    EXPECT_EQ(ReadFileBytes(dir.File("history.dat")).size(), 4096U);
    int status = 0;
    const std::string said = Admin(dir.File("counter.dat"), {"check"}, status);
    EXPECT_EQ(status, 0) << said;
    RunSetup free;
    free.environment = limited.environment;
    run = RunProgram(WICKERBELL_BINARY, {"/t", "home"}, free);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    DataFileStore store(dir.File("counter.dat"));
    std::vector<DayViews> history;
    ASSERT_TRUE(store.ReadHistory(RecordKey("HOME"), history).ok);
    ASSERT_EQ(history.size(), 1U);
    EXPECT_EQ(history[0].views, 1U);
}

// A history file the admin tool makes as root takes the data file's owner, group and mode, so
// the web server's user goes on keeping days in it.
TEST(HistoryFile, AHistoryFileMadeAsRootIsTheDataFilesOwners) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make files of another user";
    TempDir dir;
    const std::string data = dir.File("counter.dat");
    WriteFileBytes(
        data, testing::Record("OTHER", 1, "07-04-1998") + testing::Record("HOME", 5, "07-04-1998"));
    ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(data.c_str(), 0640), 0);
    WriteFileBytes(dir.File("days.csv"), "name,date,views\nHOME,2061-01-02,3\n");
    int status = 0;
    const std::string said = Admin(data, {"import", "--history", dir.File("days.csv")}, status);
    ASSERT_EQ(status, 0) << said;
    const auto expectOwner = [&] {
        struct stat info {};
        ASSERT_EQ(::stat(dir.File("history.dat").c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 65534U);
        EXPECT_EQ(info.st_gid, 65534U);
        EXPECT_EQ(info.st_mode & 07777, 0640U);
    };
    expectOwner();
    // And when the places move after a new data file took the old one's place.
    const std::string deleted = Admin(data, {"delete", "other"}, status);
    ASSERT_EQ(status, 0) << deleted;
    expectOwner();
    EXPECT_EQ(Admin(data, {"export", "--history"}, status), "name,date,views\nHOME,2061-01-02,3\n");
}

// ---- the days moved between the stores by the admin tool

TEST(HistoryMove, FileToRedisToFileIsByteIdentical) {
    if (!testing::RedisServerInstalled()) FAIL() << testing::kNoRedisServer;
    TempDir dir;
    const std::string data = dir.File("counter.dat");
    {
        DataFileStore store(data);
        const char* days[] = {"2061-01-15", "2061-01-16", "2061-03-01"};
        int n = 0;
        for (const char* name : {"HOME", "Odd, \"name\"", "HOME", "#THIRD", "HOME"}) {
            ASSERT_TRUE(store
                            .Hit({.name = NormaliseName(name),
                                  .today = FixedToday,
                                  .day = ViewDay::On(days[n++ % 3])})
                            .ok);
        }
        ASSERT_TRUE(store.SetHistory(RecordKey("#THIRD"), {{"1998-07", 12}, {"2061-01-02", 4}}).ok);
    }
    int status = 0;
    const std::string counts = dir.File("counts.csv");
    const std::string days = dir.File("days.csv");
    WriteFileBytes(counts, Admin(data, {"export"}, status));
    ASSERT_EQ(status, 0);
    const std::string fromFile = Admin(data, {"export", "--history"}, status);
    ASSERT_EQ(status, 0) << fromFile;
    WriteFileBytes(days, fromFile);
    EXPECT_NE(fromFile.find("\"ODD, \"\"NAME\"\"\",2061-01-16,1\n"), std::string::npos) << fromFile;
    EXPECT_NE(fromFile.find("\"#THIRD\",1998-07,12\n"), std::string::npos) << fromFile;

    RedisServer server;
    const auto admin = [&](std::vector<std::string> arguments) {
        std::vector<std::string> all = {"--store", server.Url()};
        all.insert(all.end(), arguments.begin(), arguments.end());
        const RunResult run = RunProgram(WICKERBELL_ADMIN_BINARY, all, RunSetup{});
        status = run.status;
        return run.out + run.err;
    };
    std::string said = admin({"import", counts});
    ASSERT_EQ(status, 0) << said;
    said = admin({"import", "--history", days});
    ASSERT_EQ(status, 0) << said;
    const std::string fromRedis = admin({"export", "--history"});
    ASSERT_EQ(status, 0);
    EXPECT_EQ(fromRedis, fromFile);

    TempDir back;
    const std::string backData = back.File("counter.dat");
    said = Admin(backData, {"import", counts}, status);
    ASSERT_EQ(status, 0) << said;
    said = Admin(backData, {"import", "--history", days}, status);
    ASSERT_EQ(status, 0) << said;
    EXPECT_EQ(Admin(backData, {"export", "--history"}, status), fromFile);

    // A row for a counter that is not there changes nothing.
    WriteFileBytes(days, "name,date,views\nHOME,2061-01-01,9\nNOBODY,2061-01-01,1\n");
    said = Admin(backData, {"import", "--history", days}, status);
    EXPECT_EQ(status, 3) << said;
    EXPECT_EQ(Admin(backData, {"export", "--history"}, status), fromFile);
    WriteFileBytes(days, "name,date,views\nHOME,2061-13-01,9\n");
    said = Admin(backData, {"import", "--history", days}, status);
    EXPECT_EQ(status, 2) << said;
    EXPECT_NE(said.find("line 2"), std::string::npos) << said;
}

// ---- kills at random moments

// Every counter's views over all its days and months.
std::map<std::string, std::uint64_t> ViewsOfEach(DataFileStore& store,
                                                 const std::vector<CounterRecord>& records) {
    std::map<std::string, std::uint64_t> views;
    for (const CounterRecord& record : records) {
        std::vector<DayViews> history;
        EXPECT_TRUE(store.ReadHistory(record.Name, history).ok);
        std::uint64_t sum = 0;
        for (const DayViews& entry : history) sum += entry.views;
        views[std::string(DisplayName(record.Name))] = sum;
    }
    return views;
}

// Hits, imports and repairs killed with SIGKILL at random moments while two writers keep
// counting: every total is exact, the writers' counter has every view in its days, and a
// killed hit loses at most its own day's view.
TEST(HistoryKills, KilledRunsLoseAtMostTheirOwnDay) {
    TempDir dir;
    const std::string ini = dir.File("Wickerbell.INI");
    WriteFileBytes(ini, "[Wickerbell]\nDataPath=" + dir.path() + "/\n");
    const std::string data = dir.File("counter.dat");
    std::string csv = "name,hits,since\n";
    // Two imports that each change every imported counter, so each writes a new data file and
    // moves the days.
    for (int i = 0; i < 200; ++i) csv += "IMPORTED" + std::to_string(i) + ",7,07-04-1998\n";
    WriteFileBytes(dir.File("import7.csv"), csv);
    for (std::size_t at = csv.find(",7,"); at != std::string::npos; at = csv.find(",7,", at)) {
        csv[at + 1] = '8';
    }
    WriteFileBytes(dir.File("import8.csv"), csv);

    std::atomic<bool> stop = false;
    std::atomic<int> steadyHits = 0;
    std::vector<std::thread> writers;
    RunSetup setup;
    setup.environment = {"WICKERBELL_INI=" + ini};
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([&] {
            while (!stop) {
                const RunResult run = RunProgram(WICKERBELL_BINARY, {"steady"}, setup);
                steadyHits += run.status == 0;
            }
        });
    }
    std::mt19937 random(19980704);
    constexpr int kKills = 240;
    int killedHits = 0;
    int finishedHits = 0;
    for (int i = 0; i < kKills; ++i) {
        const bool admin = i % 4 == 3;
        const std::vector<std::string> arguments =
            !admin ? std::vector<std::string>{"victim" + std::to_string(i % 20)}
            : (i / 4) % 3 != 2
                ? std::vector<std::string>{"--data", data, "import",
                                           dir.File((i / 4) % 3 == 0 ? "import7.csv"
                                                                     : "import8.csv")}
                : std::vector<std::string>{"--data", data, "repair"};
        const pid_t run =
            StartQuietly(admin ? WICKERBELL_ADMIN_BINARY : WICKERBELL_BINARY, ini, arguments);
        ASSERT_GT(run, 0) << "fork failed";  // never kill(-1)
        std::this_thread::sleep_for(std::chrono::microseconds(random() % (admin ? 20000 : 3000)));
        ::kill(run, SIGKILL);
        int status = 0;
        ::waitpid(run, &status, 0);
        if (!admin) {
            ++killedHits;
            finishedHits += WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
    }
    // One import that runs to its end while the writers go on.
    int imported = 0;
    const std::string importSaid = Admin(data, {"import", dir.File("import7.csv")}, imported);
    EXPECT_EQ(imported, 0) << importSaid;
    stop = true;
    for (auto& writer : writers) writer.join();

    DataFileStore store(data);
    std::vector<CounterRecord> records;
    ASSERT_TRUE(store.ReadAll(records).ok);
    std::map<std::string, std::int32_t> totals;
    for (const CounterRecord& record : records) {
        totals[std::string(DisplayName(record.Name))] = record.Hits;
    }
    const std::map<std::string, std::uint64_t> views = ViewsOfEach(store, records);
    EXPECT_EQ(totals.at("IMPORTED199"), 7);
    EXPECT_EQ(totals.at("STEADY"), steadyHits.load());
    EXPECT_EQ(views.at("STEADY"), static_cast<std::uint64_t>(steadyHits.load()));
    std::int64_t victimTotal = 0;
    std::int64_t victimViews = 0;
    for (const auto& [name, hits] : totals) {
        if (!name.starts_with("VICTIM")) continue;
        victimTotal += hits;
        victimViews += static_cast<std::int64_t>(views.at(name));
        EXPECT_LE(views.at(name), static_cast<std::uint64_t>(hits)) << name;
    }
    EXPECT_GE(victimTotal, finishedHits);  // every hit that finished counted ...
    EXPECT_LE(victimTotal, killedHits);    // ... none twice
    // A finished hit kept its day; a killed one may have lost its day, never more.
    EXPECT_GE(victimViews, finishedHits);
    int status = 0;
    const std::string said = Admin(data, {"check"}, status);
    EXPECT_EQ(status, 0) << said;
    RecordProperty("finished_before_kill", finishedHits);
}

// ---- a change to counter.dat killed before the days followed it

// What the admin tool's exports say: each counter's total and its days, by name.
struct SiteState {
    std::map<std::string, std::string> totals;  // name: "hits"
    std::map<std::string, std::string> days;    // name: its "date,views" lines, as exported
};

SiteState ReadSite(const std::string& data) {
    SiteState site;
    int status = 0;
    const std::string counts = Admin(data, {"export"}, status);
    EXPECT_EQ(status, 0) << counts;
    std::istringstream countLines(counts);
    std::string line;
    std::getline(countLines, line);  // the header
    while (std::getline(countLines, line)) {
        const std::size_t comma = line.find(',');
        const std::size_t next = line.find(',', comma + 1);
        site.totals[line.substr(0, comma)] = line.substr(comma + 1, next - comma - 1);
    }
    const std::string days = Admin(data, {"export", "--history"}, status);
    EXPECT_EQ(status, 0) << days;
    std::istringstream dayLines(days);
    std::getline(dayLines, line);
    while (std::getline(dayLines, line)) {
        const std::size_t comma = line.find(',');
        site.days[line.substr(0, comma)] += line.substr(comma + 1) + ";";
    }
    return site;
}

// Gives counter `name` the damaged name `damaged` (same length) in counter.dat and in its place
// in history.dat, as a data file from before names were checked has it.
void DamageName(const std::string& data, const std::string& name, const std::string& damaged) {
    std::string records = ReadFileBytes(data);
    const std::string key = RecordKey(name);
    std::size_t index = 0;
    while (records.compare(index * kRecordSize, kNameSize, key) != 0) ++index;
    records.replace(index * kRecordSize, damaged.size(), damaged);
    WriteFileBytes(data, records);
    const std::string history = std::filesystem::path(data).parent_path() / "history.dat";
    std::string places = ReadFileBytes(history);
    ASSERT_EQ(places.compare(PlaceOffset(index), kNameSize, key), 0) << name;
    places.replace(PlaceOffset(index), damaged.size(), damaged);
    WriteFileBytes(history, places);
}

// delete, rename, import and repair on 3,000 counters with days, each killed with SIGKILL at a
// moment spread over its run, then one repair: every counter left has its total and its days
// exactly (a renamed one under its new name, a name the repair mended under the mended one), a
// deleted one is gone, and check finds nothing. A kill between the new counter.dat and the
// history's following it must leave nothing that repair throws away.
TEST(HistoryKills, AKilledChangeLeavesEveryCountersDaysForRepair) {
    TempDir dir;
    const std::string ini = dir.File("Wickerbell.INI");
    WriteFileBytes(ini, "[Wickerbell]\nDataPath=" + dir.path() + "/\n");
    const std::string data = dir.File("counter.dat");
    constexpr int kCounters = 3000;
    std::string counts = "name,hits,since\n";
    std::string days = "name,date,views\n";
    for (int i = 0; i < kCounters; ++i) {
        const std::string name = "PAGE" + std::to_string(i);
        counts += name + "," + std::to_string(i + 3) + ",07-04-1998\n";
        days += name + ",2061-01-" + std::to_string(10 + i % 20) + "," + std::to_string(i + 1) +
                "\n" + name + ",2060-0" + std::to_string(1 + i % 9) + "," + std::to_string(i + 2) +
                "\n";
    }
    WriteFileBytes(dir.File("counts.csv"), counts);
    WriteFileBytes(dir.File("days.csv"), days);
    int status = 0;
    std::string said = Admin(data, {"import", dir.File("counts.csv")}, status);
    ASSERT_EQ(status, 0) << said;
    said = Admin(data, {"import", "--history", dir.File("days.csv")}, status);
    ASSERT_EQ(status, 0) << said;
    SiteState expected = ReadSite(data);
    ASSERT_EQ(expected.days.size(), static_cast<std::size_t>(kCounters));

    std::mt19937 random(20610115);
    const auto someCounter = [&] {
        auto at = expected.totals.begin();
        std::advance(at, static_cast<long>(random() % expected.totals.size()));
        return at->first;
    };
    // Each command once to its end, for how long it runs; the kills then spread over that.
    std::map<int, long long> runMicroseconds;
    const std::string newHistory = dir.File("history.dat.new");
    int followsCutShort = 0;
    constexpr int kKills = 60;
    for (int round = -4; round < kKills; ++round) {
        const int kind = (round + 4) % 4;
        std::vector<std::string> command;
        std::string from, to;  // the counter the command is about, and its new name
        if (kind == 0) {
            from = someCounter();
            command = {"delete", from};
        } else if (kind == 1) {
            from = someCounter();
            to = "RENAMED" + std::to_string(round + 4);
            command = {"rename", from, to};
        } else if (kind == 2) {
            // A new count for one counter and a new counter: a new counter.dat, the days moved.
            from = someCounter();
            to = "ADDED" + std::to_string(round + 4);
            WriteFileBytes(dir.File("change.csv"), from + ",77\n" + to + ",5\n");
            command = {"import", dir.File("change.csv")};
        } else {
            // A name that repair mends, on a counter with days: a new counter.dat, the days
            // following the mended name.
            from = someCounter();
            std::string lower = from;
            for (char& c : lower) c = static_cast<char>(std::tolower(c));
            DamageName(data, from, lower);
            command = {"repair"};
        }
        std::vector<std::string> arguments = {"--data", data};
        arguments.insert(arguments.end(), command.begin(), command.end());
        const auto start = std::chrono::steady_clock::now();
        const pid_t run = StartQuietly(WICKERBELL_ADMIN_BINARY, ini, arguments);
        ASSERT_GT(run, 0) << "fork failed";  // never kill(-1)
        if (round >= 0 && kind != 1 && round % 8 >= 4) {
            // Half the kills of the commands that write a new counter.dat land once the days
            // begin to follow it (the new history file is there), so that some surely land
            // between the two, however fast this build is.
            const auto giveUp =
                start + 2 * std::chrono::microseconds(runMicroseconds.at(kind) + 1000);
            while (!std::filesystem::exists(newHistory) &&
                   std::chrono::steady_clock::now() < giveUp) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            ::kill(run, SIGKILL);
        } else if (round >= 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long long>(
                random() % static_cast<unsigned long long>(runMicroseconds.at(kind) + 1))));
            ::kill(run, SIGKILL);
        }
        int ended = 0;
        ::waitpid(run, &ended, 0);
        const bool cutShort = std::filesystem::exists(newHistory);
        followsCutShort += cutShort;
        if (round < 0) {
            ASSERT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << command[0];
            runMicroseconds[kind] = std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count();
        }

        said = Admin(data, {"repair"}, status);
        EXPECT_EQ(status, 0) << "round " << round << ": " << command[0] << ": " << said;
        if (cutShort) {
            EXPECT_NE(said.find(newHistory + ": removed"), std::string::npos) << said;
        }
        EXPECT_FALSE(std::filesystem::exists(newHistory));
        const SiteState now = ReadSite(data);
        // The command landed whole or not at all; what it did decides what every counter holds.
        if (kind == 0 && !now.totals.contains(from)) {
            expected.totals.erase(from);
            expected.days.erase(from);
        } else if (kind == 1 && now.totals.contains(to)) {
            expected.totals[to] = expected.totals.at(from);
            expected.days[to] = expected.days.at(from);
            expected.totals.erase(from);
            expected.days.erase(from);
        } else if (kind == 2 && now.totals.contains(to)) {
            expected.totals[from] = "77";
            expected.totals[to] = "5";
        }
        EXPECT_EQ(now.totals, expected.totals) << "round " << round << ": " << command[0];
        ASSERT_EQ(now.days, expected.days)
            << "round " << round << ": " << command[0] << " " << from << " " << to << ": " << said;
        said = Admin(data, {"check"}, status);
        EXPECT_EQ(status, 0) << "round " << round << ": " << said;
    }
    for (const auto& [kind, microseconds] : runMicroseconds) {
        RecordProperty("run_microseconds_" + std::to_string(kind), static_cast<int>(microseconds));
    }
    RecordProperty("follows_cut_short", followsCutShort);
    EXPECT_GT(followsCutShort, 0) << "no kill landed while the days followed a new counter.dat";
}

}  // namespace
}  // namespace wickerbell
