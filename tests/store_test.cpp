// The counter stores: one table of cases run against the data file and Redis, then what only
// Redis can get wrong (many clients, a server that is down, refuses or answers an error) and
// the move from one store to the other.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <thread>

#include "redis_support.h"
#include "store/data_file_store.h"
#include "store/open_store.h"
#include "store/record_places.h"
#include "store/redis_scripts.h"
#include "store/redis_store.h"
#include "test_support.h"

namespace wickerbell {
namespace {

using testing::ReadFileBytes;
using testing::RedisServer;
using testing::TempDir;
using testing::WriteFileBytes;

// A fixed day string that FixedToday returns, so that the day a new or reset counter records does
// not depend on the clock.
constexpr const char* kToday = "11-25-2061";
// A plain function given as request.today, which a store calls when a counter is created or reset.
std::string FixedToday() {
    return kToday;
}
// The Since of counters that already exist. It differs from kToday, so a case shows whether a hit
// kept Since or set it anew.
const std::string kOld = "07-04-1998";
// A 50-byte name. The hit cases show that 50 bytes is the longest name kept whole.
const std::string kLong = std::string(50, 'L');

// Passes the name through RecordKey, so the record holds the stored form of the name, the form
// that the stores return.
CounterRecord Counter(std::string_view name, std::int32_t hits, std::string since) {
    return CounterRecord{RecordKey(name), hits, std::move(since)};
}

// A store of either kind, on a fresh data file or a fresh Redis server.
struct StoreUnderTest {
    virtual ~StoreUnderTest() = default;
    virtual CounterStore& store() = 0;
};

// dir is declared before file, so the folder exists when the store is built with a path inside it
// and outlives that store at destruction.
struct DataFileUnderTest : StoreUnderTest {
    TempDir dir;
    DataFileStore file{dir.File("counter.dat")};
    CounterStore& store() override { return file; }
};

// server is declared before redis, so the server is running and its URL known when the store is
// constructed. The store uses the default prefix and a 2000 ms timeout.
struct RedisUnderTest : StoreUnderTest {
    RedisServer server;
    RedisStore redis{Address(server.Url()), "wickerbell:", 2000};
    CounterStore& store() override { return redis; }
    // A URL that fails to parse fails the test through EXPECT but still returns the default
    // address.
    static StoreAddress Address(const std::string& url) {
        StoreAddress address;
        std::string error;
        EXPECT_TRUE(ParseStoreUrl(url, address, error)) << error;
        return address;
    }
};

enum class Kind { DataFile, Redis };

// A fresh store for each call, so no case sees another case's counters.
std::unique_ptr<StoreUnderTest> MakeStore(Kind kind) {
    if (kind == Kind::DataFile) return std::make_unique<DataFileUnderTest>();
    return std::make_unique<RedisUnderTest>();
}

// One hit: before is written with ReplaceAll, request is applied once, and the whole store must
// then equal after, in creation order. missing means the hit found no counter and was not allowed
// to make one.
struct HitCase {
    const char* what;
    std::vector<CounterRecord> before;
    CounterRequest request;
    bool missing;
    std::int32_t hits;  // shown, unless missing
    std::string since;
    std::vector<CounterRecord> after;
};

// Worked cases: a count of 41 becomes 42 and keeps Since, while a reset gives 1 (0 when not
// counted) with today's Since. The count saturates at INT_MAX. Names are cut to 50 bytes: 49 'N',
// a blank and 'X' are cut to 49 'N' and a blank, the trailing blank is dropped, and the hit lands
// on the 49-'N' counter. A new counter is always appended last.
const HitCase kHitCases[] = {
    {"a new counter counts its first hit",
     {},
     {.name = "HOME"},
     false,
     1,
     kToday,
     {Counter("HOME", 1, kToday)}},
    {"a new counter not counted starts at 0",
     {},
     {.name = "HOME", .count = false},
     false,
     0,
     kToday,
     {Counter("HOME", 0, kToday)}},
    {"a hit",
     {Counter("A", 3, kOld), Counter("HOME", 41, kOld)},
     {.name = "HOME"},
     false,
     42,
     kOld,
     {Counter("A", 3, kOld), Counter("HOME", 42, kOld)}},
    {"shown without a hit",
     {Counter("HOME", 41, kOld)},
     {.name = "HOME", .count = false},
     false,
     41,
     kOld,
     {Counter("HOME", 41, kOld)}},
    {"reset and count",
     {Counter("HOME", 41, kOld)},
     {.name = "HOME", .reset = true},
     false,
     1,
     kToday,
     {Counter("HOME", 1, kToday)}},
    {"reset without a hit",
     {Counter("HOME", 41, kOld)},
     {.name = "HOME", .reset = true, .count = false},
     false,
     0,
     kToday,
     {Counter("HOME", 0, kToday)}},
    {"not created when creating is not allowed",
     {Counter("A", 3, kOld)},
     {.name = "HOME", .create = false},
     true,
     0,
     "",
     {Counter("A", 3, kOld)}},
    {"nothing created in an empty store either",
     {},
     {.name = "HOME", .create = false},
     true,
     0,
     "",
     {}},
    {"an existing counter counts when creating is not allowed",
     {Counter("HOME", 5, kOld)},
     {.name = "HOME", .create = false},
     false,
     6,
     kOld,
     {Counter("HOME", 6, kOld)}},
    {"the count stops at the largest",
     {Counter("HOME", INT_MAX, kOld)},
     {.name = "HOME"},
     false,
     INT_MAX,
     kOld,
     {Counter("HOME", INT_MAX, kOld)}},
    {"the count reaches the largest",
     {Counter("HOME", INT_MAX - 1, kOld)},
     {.name = "HOME"},
     false,
     INT_MAX,
     kOld,
     {Counter("HOME", INT_MAX, kOld)}},
    {"a negative count from an old file grows",
     {Counter("HOME", -3, kOld)},
     {.name = "HOME"},
     false,
     -2,
     kOld,
     {Counter("HOME", -2, kOld)}},
    {"HOME is not HOMEPAGE",
     {Counter("HOMEPAGE", 9, kOld)},
     {.name = "HOME"},
     false,
     1,
     kToday,
     {Counter("HOMEPAGE", 9, kOld), Counter("HOME", 1, kToday)}},
    {"a new counter comes after the others",
     {Counter("B", 1, kOld), Counter("A", 2, kOld), Counter("C", 3, kOld)},
     {.name = "AA"},
     false,
     1,
     kToday,
     {Counter("B", 1, kOld), Counter("A", 2, kOld), Counter("C", 3, kOld),
      Counter("AA", 1, kToday)}},
    {"a 50-byte name",
     {Counter(kLong, 8, kOld)},
     {.name = kLong},
     false,
     9,
     kOld,
     {Counter(kLong, 9, kOld)}},
    {"a longer name is its first 50 bytes",
     {Counter(kLong, 8, kOld)},
     {.name = "LLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLXYZ"},
     false,
     9,
     kOld,
     {Counter(kLong, 9, kOld)}},
    {"a name cut to end in a blank is the name without it",
     {Counter(std::string(49, 'N'), 4, kOld)},
     {.name = "NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN X"},
     false,
     5,
     kOld,
     {Counter(std::string(49, 'N'), 5, kOld)}},
    {"a UTF-8 name",
     {Counter("ZÄHLER ✓", 7, kOld)},
     {.name = "ZÄHLER ✓"},
     false,
     8,
     kOld,
     {Counter("ZÄHLER ✓", 8, kOld)}},
    {"a UTF-8 name cut inside a character",
     {},
     {.name = "ÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄ"},
     false,
     1,
     kToday,
     {Counter("ÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄ", 1, kToday)}},
    {"names are bytes: NUL, quotes, control bytes",
     {Counter(std::string("A\0B", 3), 1, kOld)},
     {.name = std::string_view("A\0B\"'<&\x01", 8)},
     false,
     1,
     kToday,
     {Counter(std::string("A\0B", 3), 1, kOld),
      Counter(std::string("A\0B\"'<&\x01", 8), 1, kToday)}},
    {"a name that is a key pattern",
     {Counter("*", 2, kOld)},
     {.name = "C:*"},
     false,
     1,
     kToday,
     {Counter("*", 2, kOld), Counter("C:*", 1, kToday)}},
};

// SetUp fails rather than skips when Redis is not installed, so a missing server is never reported
// as a pass.
class EveryStore : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        if (GetParam() == Kind::Redis && !testing::RedisServerInstalled()) {
            FAIL() << testing::kNoRedisServer;
        }
    }
};

TEST_P(EveryStore, AppliesTheRulesOfAHit) {
    for (const HitCase& c : kHitCases) {
        // Each case gets its own fresh store, so one case's counters never carry into the next.
        const auto under = MakeStore(GetParam());
        CounterStore& store = under->store();
        ASSERT_TRUE(store.ReplaceAll(c.before).ok) << c.what;
        CounterRequest request = c.request;
        // The table's requests leave today unset, so it is set here on a copy of the request.
        request.today = FixedToday;

        const CounterUpdate update = store.Hit(request);

        ASSERT_TRUE(update.ok) << c.what << ": " << update.failure;
        EXPECT_EQ(update.missing, c.missing) << c.what;
        // The record is only meaningful when the counter was found or created. Its name is
        // compared with RecordKey of the request, the cut and stored form.
        if (!c.missing) {
            EXPECT_EQ(update.record.Name, RecordKey(c.request.name)) << c.what;
            EXPECT_EQ(update.record.Hits, c.hits) << c.what;
            EXPECT_EQ(update.record.Since, c.since) << c.what;
        }
        std::vector<CounterRecord> after;
        // ReadAll lists counters in creation order, which the field-by-field comparison with after
        // depends on.
        ASSERT_TRUE(store.ReadAll(after).ok) << c.what;
        ASSERT_EQ(after.size(), c.after.size()) << c.what;
        for (std::size_t i = 0; i < after.size(); ++i) {
            EXPECT_EQ(after[i].Name, c.after[i].Name) << c.what << " #" << i;
            EXPECT_EQ(after[i].Hits, c.after[i].Hits) << c.what << " #" << i;
            EXPECT_EQ(after[i].Since, c.after[i].Since) << c.what << " #" << i;
        }
    }
}

// Creation order is set by each name's first hit. Z A M A Z B M Q creates Z, A, M, B and Q in that
// order, with Z, A and M hit twice each and B and Q once each, which gives "Z2 A2 M2 B1 Q1 ".
TEST_P(EveryStore, KeepsTheCreationOrderOverManyHits) {
    const auto under = MakeStore(GetParam());
    CounterStore& store = under->store();
    const char* names[] = {"Z", "A", "M", "A", "Z", "B", "M", "Q"};
    for (const char* name : names) {
        ASSERT_TRUE(store.Hit({.name = name, .today = FixedToday}).ok);
    }
    std::vector<CounterRecord> all;
    ASSERT_TRUE(store.ReadAll(all).ok);
    std::string order;
    for (const CounterRecord& record : all) {
        order += std::string(DisplayName(record.Name)) + std::to_string(record.Hits) + " ";
    }
    EXPECT_EQ(order, "Z2 A2 M2 B1 Q1 ");
}

// ReplaceAll is all or nothing: a duplicate name fails the call with a message naming it, and the
// store keeps the single counter it held before.
TEST_P(EveryStore, RefusesTwoCountersOfOneNameAndKeepsWhatItHad) {
    const auto under = MakeStore(GetParam());
    CounterStore& store = under->store();
    ASSERT_TRUE(store.ReplaceAll({Counter("KEPT", 4, kOld)}).ok);
    const StoreResult result =
        store.ReplaceAll({Counter("A", 1, kOld), Counter("B", 1, kOld), Counter("A", 2, kOld)});
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.failure.find("share the name \"A\""), std::string::npos) << result.failure;
    std::vector<CounterRecord> all;
    ASSERT_TRUE(store.ReadAll(all).ok);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].Name, RecordKey("KEPT"));
}

// Replacing everything with an empty list leaves a store that still probes fine, and a new counter
// in it starts at 1. all is seeded with a record to show that ReadAll clears its output first.
TEST_P(EveryStore, ReplacesEverythingWithNothing) {
    const auto under = MakeStore(GetParam());
    CounterStore& store = under->store();
    ASSERT_TRUE(store.Hit({.name = "A", .today = FixedToday}).ok);
    ASSERT_TRUE(store.ReplaceAll({}).ok);
    std::vector<CounterRecord> all{Counter("X", 1, kOld)};
    ASSERT_TRUE(store.ReadAll(all).ok);
    EXPECT_TRUE(all.empty());
    EXPECT_TRUE(store.Probe().ok);
    const CounterUpdate again = store.Hit({.name = "B", .today = FixedToday});
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.record.Hits, 1);
}

// Names N0000, N0001, ...: more than one data file block and many Redis slices.
std::vector<CounterRecord> ManyCounters(std::size_t count) {
    std::vector<CounterRecord> records;
    for (std::size_t i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "N%05zu", i);
        records.push_back(Counter(name, static_cast<std::int32_t>(i), kOld));
    }
    return records;
}

// kBlockRecords + 5 counters span more than one data file block, and reversing them gives a
// creation order unlike the order of the names. Only the second counter gets a day of history, so
// every other counter must walk by with an empty history.
TEST_P(EveryStore, WalksEveryCounterInCreationOrderASliceAtATime) {
    const auto under = MakeStore(GetParam());
    CounterStore& store = under->store();
    // Reversed, so that the creation order is not the names' order.
    std::vector<CounterRecord> records = ManyCounters(kBlockRecords + 5);
    std::reverse(records.begin(), records.end());
    ASSERT_TRUE(store.ReplaceAll(records).ok);
    ASSERT_TRUE(store.SetDays(records[1].Name, {{"2061-11-20", 7}}).ok);
    // A single test serves both kinds, so no slice may be larger than the larger of the two slice
    // sizes.
    const std::size_t largestSlice = std::max(kBlockRecords, kRedisSliceCounters);

    for (const bool withHistory : {false, true}) {
        std::vector<CounterRecord> walked;
        std::size_t slices = 0, biggest = 0;
        std::vector<DayViews> daysOfSecond;
        const StoreResult result =
            store.ForEachCounter(withHistory, [&](std::span<const WalkedCounter> slice) {
                ++slices;
                biggest = std::max(biggest, slice.size());
                for (const WalkedCounter& counter : slice) {
                    // walked.size() == 1 means this counter is the second one walked, the one
                    // given history by SetDays.
                    if (walked.size() == 1) {
                        daysOfSecond = counter.history;
                    } else {
                        EXPECT_TRUE(counter.history.empty());
                    }
                    walked.push_back(counter.record);
                }
                return true;
            });
        ASSERT_TRUE(result.ok) << result.failure;
        ASSERT_EQ(walked.size(), records.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            ASSERT_EQ(walked[i].Name, records[i].Name) << "#" << i;
            ASSERT_EQ(walked[i].Hits, records[i].Hits) << "#" << i;
        }
        EXPECT_GT(slices, 1u);
        EXPECT_LE(biggest, largestSlice);
        const std::vector<DayViews> expected =
            withHistory ? std::vector<DayViews>{{"2061-11-20", 7}} : std::vector<DayViews>{};
        EXPECT_EQ(daysOfSecond, expected);
    }

    // Returning false from the callback ends the walk early, and the walk still reports ok.
    std::size_t taken = 0;
    ASSERT_TRUE(store
                    .ForEachCounter(false,
                                    [&](std::span<const WalkedCounter> slice) {
                                        taken += slice.size();
                                        return slice.empty();  // stops after the first counters
                                    })
                    .ok);
    EXPECT_GT(taken, 0u);
    EXPECT_LE(taken, largestSlice);
}

// An empty store still calls the callback once, with an empty slice, rather than not at all.
TEST_P(EveryStore, WalksAStoreWithoutCountersAsOneEmptySlice) {
    const auto under = MakeStore(GetParam());
    std::vector<std::size_t> slices;
    ASSERT_TRUE(under->store()
                    .ForEachCounter(true,
                                    [&](std::span<const WalkedCounter> slice) {
                                        slices.push_back(slice.size());
                                        return true;
                                    })
                    .ok);
    EXPECT_EQ(slices, std::vector<std::size_t>{0});
}

// The rows of an import, as a caller keeps them.
class RowsForTest final : public ImportRows {
public:
    explicit RowsForTest(std::vector<CounterRecord> records) : records_(std::move(records)) {}
    std::size_t size() const override { return records_.size(); }
    ImportRow At(std::size_t row) const override {
        // DisplayName turns the stored key back into the name a caller would type, so Import must
        // turn it into a key again.
        return {DisplayName(records_[row].Name), records_[row].Hits, records_[row].Since};
    }
    std::optional<std::size_t> Find(std::string_view storedName) const override {
        for (std::size_t i = 0; i < records_.size(); ++i) {
            if (records_[i].Name == storedName) return i;
        }
        return std::nullopt;
    }

private:
    std::vector<CounterRecord> records_;
};

// Of the three rows, NEW is added with today's Since because its Since is empty, B's count becomes
// 9 while its Since stays kOld, and A matches and is neither added nor changed: one added, one
// changed. ImportDays reports the first missing counter in missing, still returns ok and writes no
// days, not even A's. A call that names only existing counters sets the days and clears missing.
TEST_P(EveryStore, ImportsRowsAndDaysAndRefusesDaysOfAMissingCounter) {
    const auto under = MakeStore(GetParam());
    CounterStore& store = under->store();
    ASSERT_TRUE(store.ReplaceAll({Counter("A", 1, kOld), Counter("B", 2, kOld)}).ok);
    std::uint64_t added = 0, changed = 0;
    const StoreResult imported = store.Import(
        RowsForTest({Counter("NEW", 5, ""), Counter("B", 9, ""), Counter("A", 1, kOld)}), kToday,
        added, changed);
    ASSERT_TRUE(imported.ok) << imported.failure;
    EXPECT_EQ(added, 1u);
    EXPECT_EQ(changed, 1u);
    std::vector<CounterRecord> all;
    ASSERT_TRUE(store.ReadAll(all).ok);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].Name, RecordKey("B"));
    EXPECT_EQ(all[1].Hits, 9);
    EXPECT_EQ(all[1].Since, kOld);
    EXPECT_EQ(all[2].Name, RecordKey("NEW"));
    EXPECT_EQ(all[2].Since, kToday);

    std::string missing;
    ASSERT_TRUE(store
                    .ImportDays({{RecordKey("A"), {{"2061-11-20", 3}}},
                                 {RecordKey("GONE"), {{"2061-11-20", 4}}}},
                                missing)
                    .ok);
    EXPECT_EQ(missing, RecordKey("GONE"));
    std::vector<DayViews> history;
    ASSERT_TRUE(store.ReadHistory(RecordKey("A"), history).ok);
    EXPECT_TRUE(history.empty()) << "nothing is set when a counter is missing";
    ASSERT_TRUE(store.ImportDays({{RecordKey("A"), {{"2061-11-20", 3}}}}, missing).ok);
    EXPECT_EQ(missing, "");
    ASSERT_TRUE(store.ReadHistory(RecordKey("A"), history).ok);
    EXPECT_EQ(history, (std::vector<DayViews>{{"2061-11-20", 3}}));
}

// Damage that repair mends without losing a count: a torn tail of the data file, a counter
// missing from Redis's creation order.
void Damage(Kind kind, StoreUnderTest& under) {
    if (kind == Kind::DataFile) {
        const std::string path = static_cast<DataFileUnderTest&>(under).dir.File("counter.dat");
        std::string bytes = ReadFileBytes(path);
        WriteFileBytes(path, bytes + "torn");
        return;
    }
    static_cast<RedisUnderTest&>(under).server.Command({"ZREM", "wickerbell:order", "B"});
}

// damaged starts true to show that Check writes it. On a sound store Check reports one "no damage
// found" line; after Damage it reports damage and says what it found. backupText stands for the
// backup's contents and receives the records Repair would list. A second Repair says only "nothing
// to repair", and both counters keep their counts.
TEST_P(EveryStore, ChecksAndRepairsSayingWhatTheyFindAndDo) {
    const auto under = MakeStore(GetParam());
    CounterStore& store = under->store();
    ASSERT_TRUE(store.ReplaceAll({Counter("A", 1, kOld), Counter("B", 2, kOld)}).ok);
    const BackupText backupText = [](const std::vector<CounterRecord>& records) {
        return std::to_string(records.size()) + " counters\n";
    };
    std::vector<std::string> lines;
    const ReportLines say = [&](const std::string& line) { lines.push_back(line); };
    bool damaged = true;

    ASSERT_TRUE(store.Check(say, damaged).ok);
    EXPECT_FALSE(damaged);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("no damage found", 0), 0u) << lines[0];

    Damage(GetParam(), *under);
    lines.clear();
    ASSERT_TRUE(store.Check(say, damaged).ok);
    EXPECT_TRUE(damaged);
    EXPECT_FALSE(lines.empty());

    // Repair runs in a folder of its own, where Redis's backup goes.
    const TempDir folder;
    // The working folder is restored before any ASSERT below, because an ASSERT returns early and
    // would leave the process in a folder that TempDir then removes.
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());
    lines.clear();
    const StoreResult repaired = store.Repair(backupText, say, damaged);
    std::filesystem::current_path(before);
    ASSERT_TRUE(repaired.ok) << repaired.failure;
    EXPECT_FALSE(damaged);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("backup written to ", 0), 0u) << lines[0];
    if (GetParam() == Kind::Redis) {
        // What the creation order lists before the repair: B is not in it yet.
        EXPECT_EQ(ReadFileBytes(folder.File("wickerbell-redis-backup.csv")), "1 counters\n");
    }
    lines.clear();
    ASSERT_TRUE(store.Repair(backupText, say, damaged).ok);
    EXPECT_EQ(lines, std::vector<std::string>{"nothing to repair"});
    std::vector<CounterRecord> all;
    ASSERT_TRUE(store.ReadAll(all).ok);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].Hits, 2);
}

// Names the two instances DataFile and Redis in the test names.
INSTANTIATE_TEST_SUITE_P(Stores, EveryStore, ::testing::Values(Kind::DataFile, Kind::Redis),
                         [](const ::testing::TestParamInfo<Kind>& param) {
                             return param.param == Kind::DataFile ? "DataFile" : "Redis";
                         });

// A data file store given places looks first where each record was last found; a record that
// moved, in the same file or into a new file put in its place, is found by the scan all the
// same, and the place follows it.
struct PlaceCase {
    // PrintTo makes a failing case print its description instead of the raw bytes of the struct.
    const char* what;
    std::string before;  // the data file before the second hit (the first found HOME at 1)
    bool replaceFile;    // written as a new file renamed over the data file, else in place
    std::int32_t hits;   // HOME's hits after the second hit
    std::uint64_t index;
    friend void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.what; }
};

class DataFilePlaces : public ::testing::TestWithParam<PlaceCase> {};

// The first hit finds HOME at index 1 and records that place. The case then rewrites the file or
// puts a new file in its place, and the second hit must count from what the file now says (6
// becomes 7) and move the place to wherever HOME now sits.
TEST_P(DataFilePlaces, LooksWhereTheRecordWasAndFollowsItWhenItMoved) {
    const PlaceCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.File("counter.dat");
    WriteFileBytes(path, testing::Record("A", 0, kOld) + testing::Record("HOME", 5, kOld));
    RecordPlaces places;
    DataFileStore store(path, &places);
    ASSERT_EQ(store.Hit({.name = "HOME", .today = FixedToday}).record.Hits, 6);
    const RecordPlace first = places.Find(RecordKey("HOME"));
    ASSERT_TRUE(first.known);
    EXPECT_EQ(first.index, 1U);

    // rename makes the path name a different file from the one the store last read, and an empty
    // before leaves the file as it was.
    if (c.replaceFile) {
        WriteFileBytes(path + ".new", c.before);
        ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
    } else if (!c.before.empty()) {
        WriteFileBytes(path, c.before);
    }
    const CounterUpdate update = store.Hit({.name = "HOME", .today = FixedToday});
    ASSERT_TRUE(update.ok) << update.failure;
    EXPECT_EQ(update.record.Hits, c.hits);
    const RecordPlace now = places.Find(RecordKey("HOME"));
    EXPECT_TRUE(now.known);
    EXPECT_EQ(now.index, c.index);
    std::vector<CounterRecord> all;
    ASSERT_TRUE(store.ReadAll(all).ok);
    ASSERT_GT(all.size(), c.index);
    EXPECT_EQ(all[c.index].Name, RecordKey("HOME"));
    EXPECT_EQ(all[c.index].Hits, c.hits);
    // A store without places neither reads nor changes them.
    DataFileStore plain(path);
    ASSERT_TRUE(plain.Hit({.name = "A", .today = FixedToday}).ok);
    EXPECT_FALSE(places.Find(RecordKey("A")).known);
}

// HOME stays at 1, moves to 0 in a rewritten file, or to 2 in a renamed new file, with 7 hits each
// time.
INSTANTIATE_TEST_SUITE_P(
    Moves, DataFilePlaces,
    ::testing::Values(PlaceCase{"unchanged", "", false, 7, 1},
                      PlaceCase{"swapped in the same file",
                                testing::Record("HOME", 6, kOld) + testing::Record("A", 0, kOld),
                                false, 7, 0},
                      PlaceCase{"a new file in its place",
                                testing::Record("B", 0, kOld) + testing::Record("A", 0, kOld) +
                                    testing::Record("HOME", 6, kOld),
                                true, 7, 2}));

// A resident program's data file store keeps counter.dat open between hits, unlocked. Whatever
// happens to the path between two hits, the second must act on what the path names then, as
// a fresh run would, and no lock may be held between them.
struct KeptFileCase {
    const char* what;
    // Runs between the two hits, with the path of the data file.
    std::function<void(const std::string& path)> between;
    bool create;          // whether the second hit may create a counter and the file
    bool ok;              // the second hit's outcome
    std::int32_t hits;    // HOME's hits after it, when ok and not missing
    const char* failure;  // a part of its failure, when not ok
    friend void PrintTo(const KeptFileCase& c, std::ostream* os) { *os << c.what; }
};

class KeptDataFile : public ::testing::TestWithParam<KeptFileCase> {};

// The first hit counts HOME from 5 to 6 and keeps the file open. The case then changes what the
// path names, and the second hit is judged on the new state alone.
TEST_P(KeptDataFile, EachHitActsOnWhatThePathNamesThen) {
    const KeptFileCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.File("counter.dat");
    WriteFileBytes(path, testing::Record("HOME", 5, kOld));
    RecordPlaces places;
    DataFileStore store(path, &places);
    ASSERT_EQ(store.Hit({.name = "HOME", .today = FixedToday}).record.Hits, 6);
    {
        // Between hits the kept file is not locked: anyone may take its lock at once.
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        EXPECT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0) << "the kept file is still locked";
        ::close(fd);
    }
    c.between(path);
    const CounterUpdate update =
        store.Hit({.name = "HOME", .today = FixedToday, .create = c.create});
    ASSERT_EQ(update.ok, c.ok) << update.failure;
    if (!c.ok) {
        EXPECT_NE(update.failure.find(c.failure), std::string::npos) << update.failure;
        return;
    }
    // A removed file and a hit that may not create leave the counter missing, and the hit must not
    // bring the file back.
    if (!c.create && c.hits == 0) {
        EXPECT_TRUE(update.missing);
        EXPECT_FALSE(std::filesystem::exists(path));
        return;
    }
    EXPECT_EQ(update.record.Hits, c.hits);
    std::vector<CounterRecord> records;
    // A fresh store reads what the path names now, so the check does not go through the kept file.
    ASSERT_TRUE(DataFileStore(path).ReadAll(records).ok);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].Hits, c.hits);
}

// In place 40 gives 41, and a renamed file of 90 gives 91. A removed file gives 1 when creating is
// allowed. A symbolic link is refused with a message naming it, and a folder fails at open.
INSTANTIATE_TEST_SUITE_P(
    Between, KeptDataFile,
    ::testing::Values(KeptFileCase{"nothing", [](const std::string&) {}, true, true, 7, ""},
                      KeptFileCase{"written in place by another run",
                                   [](const std::string& path) {
                                       WriteFileBytes(path, testing::Record("HOME", 40, kOld));
                                   },
                                   true, true, 41, ""},
                      KeptFileCase{
                          "a new file renamed over it",
                          [](const std::string& path) {
                              WriteFileBytes(path + ".new", testing::Record("HOME", 90, kOld));
                              ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
                          },
                          true, true, 91, ""},
                      KeptFileCase{"removed, and the hit may create",
                                   [](const std::string& path) { std::filesystem::remove(path); },
                                   true, true, 1, ""},
                      KeptFileCase{"removed, and the hit may not create",
                                   [](const std::string& path) { std::filesystem::remove(path); },
                                   false, true, 0, ""},
                      KeptFileCase{"a symbolic link put in its place",
                                   [](const std::string& path) {
                                       WriteFileBytes(path + ".elsewhere",
                                                      testing::Record("HOME", 3, kOld));
                                       std::filesystem::remove(path);
                                       std::filesystem::create_symlink(path + ".elsewhere", path);
                                   },
                                   true, false, 0, "symbolic link"},
                      KeptFileCase{"a folder put in its place",
                                   [](const std::string& path) {
                                       std::filesystem::remove(path);
                                       std::filesystem::create_directory(path);
                                   },
                                   true, false, 0, "open"}));

// The rest needs a real Redis.
class Redis : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::RedisServerInstalled()) FAIL() << testing::kNoRedisServer;
    }
    // Each call opens its own connection with the given timeout and prefix, 2000 ms and
    // "wickerbell:" unless told otherwise.
    static RedisStore Open(const std::string& url, int timeoutMs = 2000,
                           const std::string& prefix = "wickerbell:") {
        return RedisStore(RedisUnderTest::Address(url), prefix, timeoutMs);
    }
};

// Sixteen threads with a store each make 500 hits apiece, alternating between two names: 8000
// hits, 4000 on each. No hit may be lost or fail, and wickerbell:seq at 2 shows that both counters
// got one creation number each while every client raced to create them.
TEST_F(Redis, CountsEveryHitFromManyClientsAtOnce) {
    RedisServer server;
    constexpr int kClients = 16;
    constexpr int kHits = 500;
    std::vector<std::thread> clients;
    // Each thread writes only its own slot, so the threads share no counter.
    std::vector<int> failures(kClients, 0);
    for (int client = 0; client < kClients; ++client) {
        clients.emplace_back([&, client] {
            RedisStore store = Open(server.Url());
            for (int hit = 0; hit < kHits; ++hit) {
                // Every client creates both counters at once at the start.
                if (!store.Hit({.name = hit % 2 == 0 ? "EVEN" : "ODD", .today = FixedToday}).ok) {
                    ++failures[static_cast<std::size_t>(client)];
                }
            }
        });
    }
    for (std::thread& client : clients) client.join();
    for (int client = 0; client < kClients; ++client)
        EXPECT_EQ(failures[static_cast<std::size_t>(client)], 0);

    RedisStore store = Open(server.Url());
    std::vector<CounterRecord> all;
    ASSERT_TRUE(store.ReadAll(all).ok);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].Hits + all[1].Hits, kClients * kHits);
    EXPECT_EQ(all[0].Hits, kClients * kHits / 2);
    EXPECT_EQ(server.Command({"GET", "wickerbell:seq"}), "2");
}

// Every operation of a store that fails, each saying why in its log text.
std::vector<std::string> FailuresOfEveryOperation(CounterStore& store) {
    std::vector<std::string> failures;
    const CounterUpdate hit = store.Hit({.name = "HOME", .today = FixedToday});
    EXPECT_FALSE(hit.ok);
    failures.push_back(hit.failure);
    std::vector<CounterRecord> all;
    for (const StoreResult& result :
         {store.ReadAll(all), store.ReplaceAll({Counter("A", 1, kOld)}), store.Probe()}) {
        EXPECT_FALSE(result.ok);
        failures.push_back(result.failure);
    }
    return failures;
}

TEST_F(Redis, ReportsAServerThatIsDown) {
    // Every operation must report the refused connection and never the URL's password. A socket
    // path that does not exist gives the system's "No such file" text.
    const int port = testing::FreeLoopbackPort();  // nothing listens there
    RedisStore store = Open("redis://:s3cret@127.0.0.1:" + std::to_string(port), 250);
    for (const std::string& failure : FailuresOfEveryOperation(store)) {
        EXPECT_NE(failure.find("connect: Connection refused"), std::string::npos) << failure;
        EXPECT_EQ(failure.find("s3cret"), std::string::npos) << failure;
    }
    RedisStore socket = Open("unix:///nonexistent/redis.sock", 250);
    EXPECT_NE(socket.Probe().failure.find("No such file"), std::string::npos);
}

// The address is zeroed, so the kernel picks a free port, which getsockname reads back. The
// backlog lets the kernel finish the connect with no accept. With a 100 ms timeout the hit must
// fail, naming the wait and the StoreTimeoutMs key.
TEST_F(Redis, GivesUpOnAServerThatNeverAnswers) {
    // A listening socket that nobody accepts from: the connect succeeds, no reply ever comes.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    RedisStore store = Open("redis://127.0.0.1:" + std::to_string(ntohs(address.sin_port)), 100);
    const CounterUpdate hit = store.Hit({.name = "HOME", .today = FixedToday});
    EXPECT_FALSE(hit.ok);
    EXPECT_NE(hit.failure.find("hit: no answer within 100 ms (StoreTimeoutMs)"), std::string::npos)
        << hit.failure;
    ::close(listener);
}

// Against a server that requires a password, a wrong one fails every operation with WRONGPASS and
// names neither password. No password fails the hit and the probe, and DBSIZE 0 shows that nothing
// was written. The right password works with and without the user "default"; both reach the same
// counter, so the count goes from 1 to 2.
TEST_F(Redis, RefusesAWrongPasswordAndChangesNothing) {
    RedisServer server({"--requirepass", "right-one"}, "right-one");
    const std::string at = "@127.0.0.1:" + std::to_string(server.port());
    RedisStore wrong = Open("redis://:wr0ng-one" + at);
    for (const std::string& failure : FailuresOfEveryOperation(wrong)) {
        EXPECT_NE(failure.find("AUTH: WRONGPASS"), std::string::npos) << failure;
        EXPECT_EQ(failure.find("wr0ng-one"), std::string::npos) << failure;
        EXPECT_EQ(failure.find("right-one"), std::string::npos) << failure;
    }
    RedisStore none = Open(server.Url());
    const CounterUpdate refused = none.Hit({.name = "HOME", .today = FixedToday});
    EXPECT_FALSE(refused.ok);
    // Redis 7 cuts an unauthenticated client off at its first long command.
    EXPECT_NE(refused.failure.find("hit: ERR Protocol error: unauthenticated"), std::string::npos)
        << refused.failure;
    const StoreResult probed = none.Probe();
    EXPECT_NE(probed.failure.find("PING: NOAUTH"), std::string::npos) << probed.failure;
    EXPECT_EQ(server.Command({"DBSIZE"}), "0");

    RedisStore right = Open("redis://:right-one" + at);
    EXPECT_EQ(right.Hit({.name = "HOME", .today = FixedToday}).record.Hits, 1);
    RedisStore named = Open("redis://default:right-one" + at);
    EXPECT_EQ(named.Hit({.name = "HOME", .today = FixedToday}).record.Hits, 2);
}

// StorePasswordFile= signs the store the settings open in, where the URL names no password (a
// Kubernetes Secret mounted as a file); a password written in the URL is used as written.
TEST_F(Redis, SignsInWithThePasswordOfStorePasswordFile) {
    RedisServer server({"--requirepass", "from a file"}, "from a file");
    const TempDir dir;
    WriteFileBytes(dir.File("password"), "from a file\n");
    const std::string passwordFile = "\nStorePasswordFile=" + dir.File("password") + "\n";
    const StoreSettings settings =
        ParseStoreSettings("[Wickerbell]\nStore=" + server.Url() + passwordFile);
    ASSERT_EQ(settings.error, "");
    const OpenedStore opened = OpenCounterStore(settings, "");
    ASSERT_TRUE(opened.store) << opened.error;
    EXPECT_TRUE(opened.store->Probe().ok) << opened.store->Probe().failure;
    EXPECT_EQ(opened.store->Hit({.name = "HOME", .today = FixedToday}).record.Hits, 1);

    const std::string wrongInUrl =
        "redis://:wr0ng@127.0.0.1:" + std::to_string(server.port()) + passwordFile;
    const OpenedStore urlFirst =
        OpenCounterStore(ParseStoreSettings("[Wickerbell]\nStore=" + wrongInUrl), "");
    ASSERT_TRUE(urlFirst.store) << urlFirst.error;
    EXPECT_NE(urlFirst.store->Probe().failure.find("AUTH: WRONGPASS"), std::string::npos);

    const OpenedStore without =
        OpenCounterStore(ParseStoreSettings("[Wickerbell]\nStore=" + server.Url() + "\n"), "");
    ASSERT_TRUE(without.store) << without.error;
    EXPECT_NE(without.store->Probe().failure.find("PING: NOAUTH"), std::string::npos);
    EXPECT_EQ(server.Command({"HGET", "wickerbell:c:HOME", "hits"}), "1");
}

// A plain string at a counter's key makes both Hit and ReplaceAll fail with WRONGTYPE. Neither
// writes anything: the string, wickerbell:seq at 1 from the first ReplaceAll, and A with 5 hits
// all remain. HSET answers 0 because the field already existed and was overwritten.
TEST_F(Redis, ReportsAnErrorReplyAndChangesNothing) {
    RedisServer server;
    RedisStore store = Open(server.Url());
    ASSERT_TRUE(store.ReplaceAll({Counter("A", 5, kOld)}).ok);
    // Another program put a plain string where a counter's hash belongs.
    ASSERT_EQ(server.Command({"SET", "wickerbell:c:HOME", "not a hash"}), "OK");

    const CounterUpdate hit = store.Hit({.name = "HOME", .today = FixedToday});
    EXPECT_FALSE(hit.ok);
    EXPECT_NE(hit.failure.find("hit: WRONGTYPE"), std::string::npos) << hit.failure;
    const StoreResult replaced =
        store.ReplaceAll({Counter("B", 1, kOld), Counter("HOME", 1, kOld)});
    EXPECT_FALSE(replaced.ok);
    EXPECT_NE(replaced.failure.find("replace: WRONGTYPE"), std::string::npos) << replaced.failure;

    EXPECT_EQ(server.Command({"GET", "wickerbell:c:HOME"}), "not a hash");
    EXPECT_EQ(server.Command({"GET", "wickerbell:seq"}), "1");
    std::vector<CounterRecord> all;
    ASSERT_TRUE(store.ReadAll(all).ok);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].Hits, 5);
    // A hash whose count is not a number is refused as well, not taken as 0.
    ASSERT_EQ(server.Command({"HSET", "wickerbell:c:A", "hits", "many"}), "0");
    const CounterUpdate bad = store.Hit({.name = "A", .today = FixedToday});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(server.Command({"HGET", "wickerbell:c:A", "hits"}), "many");
    // The connection stays usable after an error reply.
    EXPECT_TRUE(store.Hit({.name = "C", .today = FixedToday}).ok);
}

// SCRIPT LOAD returns the SHA1 of the text, so the first three checks tie each script constant's
// sha to its text. After SCRIPT FLUSH the next hit still counts 2, and EXISTS 1 shows that the
// store loaded its script again.
TEST_F(Redis, LoadsItsScriptWhenTheServerHasForgottenIt) {
    RedisServer server;
    EXPECT_EQ(server.Command({"SCRIPT", "LOAD", std::string(kHitScript.text)}), kHitScript.sha);
    EXPECT_EQ(server.Command({"SCRIPT", "LOAD", std::string(kReadAllScript.text)}),
              kReadAllScript.sha);
    EXPECT_EQ(server.Command({"SCRIPT", "LOAD", std::string(kReplaceAllScript.text)}),
              kReplaceAllScript.sha);
    RedisStore store = Open(server.Url());
    ASSERT_TRUE(store.Hit({.name = "HOME", .today = FixedToday}).ok);
    ASSERT_EQ(server.Command({"SCRIPT", "FLUSH"}), "OK");
    EXPECT_EQ(store.Hit({.name = "HOME", .today = FixedToday}).record.Hits, 2);
    EXPECT_EQ(server.Command({"SCRIPT", "EXISTS", std::string(kHitScript.sha)}), "1");
}

TEST_F(Redis, KeepsSitesApartByPrefixAndDatabase) {
    RedisServer server;
    const std::string socket = server.folder() + "/redis.sock";
    RedisServer withSocket({"--unixsocket", socket, "--unixsocketperm", "700"});
    RedisStore one = Open(server.Url());
    RedisStore two = Open(server.Url(), 2000, "site2:");
    RedisStore three = Open(server.Url() + "/3");
    ASSERT_TRUE(one.Hit({.name = "HOME", .today = FixedToday}).ok);
    EXPECT_EQ(two.Hit({.name = "HOME", .today = FixedToday}).record.Hits, 1);
    EXPECT_EQ(three.Hit({.name = "HOME", .today = FixedToday}).record.Hits, 1);
    EXPECT_EQ(one.Hit({.name = "HOME", .today = FixedToday}).record.Hits, 2);
    EXPECT_EQ(server.Command({"EXISTS", "site2:c:HOME"}), "1");
    EXPECT_EQ(server.Command({"DBSIZE"}), "6");

    RedisStore bySocket = Open("unix://" + socket);
    EXPECT_EQ(bySocket.Hit({.name = "HOME", .today = FixedToday}).record.Hits, 1);
    EXPECT_EQ(withSocket.Command({"EXISTS", "wickerbell:c:HOME"}), "1");
}

// The kill filters skip the killing connection, so the 1 is the store's connection. The next hit
// must reconnect and count on to 2.
TEST_F(Redis, ReconnectsAfterTheServerDroppedTheConnection) {
    RedisServer server;
    RedisStore store = Open(server.Url());
    ASSERT_TRUE(store.Hit({.name = "HOME", .today = FixedToday}).ok);
    ASSERT_EQ(server.Command({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}), "1");
    EXPECT_EQ(store.Hit({.name = "HOME", .today = FixedToday}).record.Hits, 2);
}

// The fourth argument asks that one replica confirm each write. With none, the hit fails, yet the
// count of 1 is already written. The probe and the read afterwards show that the store goes on
// working.
TEST_F(Redis, FailsAHitNoReplicaConfirmedButKeepsItCounted) {
    RedisServer server;  // no replica
    RedisStore store(RedisUnderTest::Address(server.Url()), "wickerbell:", 2000, 1);
    const CounterUpdate hit = store.Hit({.name = "HOME", .today = FixedToday});
    EXPECT_FALSE(hit.ok);
    EXPECT_NE(hit.failure.find("hit: only 0 of 1 replicas confirmed it within 1000 ms"),
              std::string::npos)
        << hit.failure;
    EXPECT_EQ(server.Command({"HGET", "wickerbell:c:HOME", "hits"}), "1");
    // The pipeline stays in step: the next reply is the next command's.
    EXPECT_TRUE(store.Probe().ok);
    std::vector<CounterRecord> all;
    ASSERT_TRUE(store.ReadAll(all).ok);
    EXPECT_EQ(all.size(), 1u);
}

// No Store key gives a data file store at dataPath, whose file then holds exactly one record. A
// Redis URL with KeyPrefix gives a Redis store that writes under x:. A bad URL or a bad timeout
// gives no store and an error that does not show the password.
TEST_F(Redis, OpensTheStoreTheSettingsName) {
    RedisServer server;
    TempDir dir;
    const std::string dataPath = dir.File("counter.dat");
    const OpenedStore file = OpenCounterStore(ParseStoreSettings("[Wickerbell]\n"), dataPath);
    ASSERT_NE(file.store, nullptr);
    EXPECT_FALSE(file.redis);
    ASSERT_TRUE(file.store->Hit({.name = "HOME", .today = FixedToday}).ok);
    EXPECT_EQ(ReadFileBytes(dataPath), testing::Record("HOME", 1, kToday));

    const OpenedStore redis = OpenCounterStore(
        ParseStoreSettings("[Wickerbell]\nStore=" + server.Url() + "\nKeyPrefix=x:\n"), dataPath);
    ASSERT_NE(redis.store, nullptr);
    EXPECT_TRUE(redis.redis);
    ASSERT_TRUE(redis.store->Hit({.name = "HOME", .today = FixedToday}).ok);
    EXPECT_EQ(server.Command({"HGET", "x:c:HOME", "hits"}), "1");

    for (const char* bad : {"Store=redis://:s3cret@h:0\n", "StoreTimeoutMs=0\n"}) {
        const OpenedStore refused =
            OpenCounterStore(ParseStoreSettings(std::string("[Wickerbell]\n") + bad), dataPath);
        EXPECT_EQ(refused.store, nullptr) << bad;
        EXPECT_FALSE(refused.error.empty()) << bad;
        EXPECT_EQ(refused.error.find("s3cret"), std::string::npos) << refused.error;
    }
}

// The name of the counter at place `i` of Numbered: C0000, C0001, ...
std::string NumberedName(std::size_t i) {
    const std::string number = std::to_string(i);
    return "C" + std::string(number.size() < 4 ? 4 - number.size() : 0, '0') + number;
}

// Counters named by their place, each with hits of its number.
std::vector<CounterRecord> Numbered(std::size_t count) {
    std::vector<CounterRecord> records;
    for (std::size_t i = 0; i < count; ++i) {
        records.push_back(Counter(NumberedName(i), static_cast<std::int32_t>(i), kOld));
    }
    return records;
}

// Display names each followed by a blank, so that one string compares a whole listing.
std::string Names(const std::vector<CounterRecord>& records) {
    std::string names;
    for (const CounterRecord& record : records)
        names += std::string(DisplayName(record.Name)) + " ";
    return names;
}

// How many scripts the server has run (EVALSHA and EVAL).
long long ScriptsRun(const RedisServer& server) {
    const std::string stats = server.Command({"INFO", "commandstats"});
    long long runs = 0;
    for (const std::string command : {"cmdstat_evalsha:calls=", "cmdstat_eval:calls="}) {
        const std::size_t at = stats.find(command);
        if (at != std::string::npos) runs += std::stoll(stats.substr(at + command.size()));
    }
    return runs;
}

// The most arguments of one command in the server's slow log (which, told to log every
// command, keeps the first 31 and then "... (N more arguments)").
long long MostArguments(const RedisServer& server) {
    const std::string log = server.Command({"SLOWLOG", "GET", "-1"});
    long long most = 0;
    const std::string more = "... (";
    for (std::size_t at = log.find(more); at != std::string::npos; at = log.find(more, at + 1)) {
        std::size_t digits = 0;
        const long long count = std::stoll(log.substr(at + more.size()), &digits);
        // A long argument is cut to "... (N more bytes)".
        if (log.compare(at + more.size() + digits, 16, " more arguments)") == 0) {
            most = std::max(most, 31 + count);
        }
    }
    return most;
}

// Redis runs one script at a time while every hit waits, so what goes over every counter or
// key goes a slice at a time: each of these runs several scripts on a store of a few slices,
// none of them naming more than a slice's counters, and gives what one script over all would.
TEST_F(Redis, GoesOverEveryCounterASliceAtATime) {
    RedisServer server;
    ASSERT_EQ(server.Command({"CONFIG", "SET", "slowlog-log-slower-than", "0"}), "OK");
    ASSERT_EQ(server.Command({"CONFIG", "SET", "slowlog-max-len", "100000"}), "OK");
    RedisStore store = Open(server.Url());
    const std::vector<CounterRecord> records = Numbered(4 * kRedisSliceCounters + 7);
    const long long slices = 5;
    std::uint64_t added = 0, changed = 0;

    // A key of the wrong type in the last slice: refused before any slice is set.
    const std::string lastKey = "wickerbell:c:" + NumberedName(records.size() - 1);
    ASSERT_EQ(server.Command({"SET", lastKey, "x"}), "OK");
    const StoreResult refused = store.Import(RowsForTest(records), kToday, added, changed);
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.failure.find("import: WRONGTYPE"), std::string::npos) << refused.failure;
    EXPECT_EQ(server.Command({"DBSIZE"}), "1");
    ASSERT_EQ(server.Command({"DEL", lastKey}), "1");

    long long before = ScriptsRun(server);
    ASSERT_TRUE(store.Import(RowsForTest(records), kToday, added, changed).ok);
    EXPECT_GE(ScriptsRun(server) - before, slices);
    EXPECT_EQ(added, records.size());
    EXPECT_EQ(changed, 0u);
    // EVALSHA, the script, the key count, two keys, the prefix, today, check-only: 8, then three
    // for each counter of a whole slice.
    EXPECT_EQ(MostArguments(server), 8 + 3 * static_cast<long long>(kRedisSliceCounters));

    std::vector<CounterRecord> all;
    before = ScriptsRun(server);
    ASSERT_TRUE(store.ReadAll(all).ok);
    EXPECT_GE(ScriptsRun(server) - before, slices);
    EXPECT_EQ(Names(all), Names(records));
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].Hits, records[i].Hits);

    std::vector<CounterDays> days;
    before = ScriptsRun(server);
    ASSERT_TRUE(store.ReadAllDays("2061-11-25", 3, days).ok);
    EXPECT_GE(ScriptsRun(server) - before, slices);
    ASSERT_EQ(days.size(), records.size());
    EXPECT_EQ(days.back().record.Hits, records.back().Hits);
    EXPECT_EQ(days.back().days.size(), 3u);

    // Something to mend at the far end of the order and of the keys.
    ASSERT_EQ(server.Command({"ZREM", "wickerbell:order", "C0800"}), "1");
    ASSERT_EQ(server.Command({"ZADD", "wickerbell:order", "900", "GHOST"}), "1");
    ASSERT_EQ(server.Command({"SET", "wickerbell:seq", "3"}), "OK");
    std::vector<std::string> left, mendable;
    before = ScriptsRun(server);
    ASSERT_TRUE(store.CheckKeys(true, left, mendable).ok);
    EXPECT_GE(ScriptsRun(server) - before, slices);
    EXPECT_TRUE(left.empty()) << left.front();
    EXPECT_EQ(mendable,
              (std::vector<std::string>{
                  "counter \"C0800\": missing from the creation order, so list does not show it",
                  "creation order: \"GHOST\" has no counter",
                  "key wickerbell:seq: 3 is behind the creation number 900 in use, so new "
                  "counters would share numbers"}));
    ASSERT_TRUE(store.CheckKeys(false, left, mendable).ok);
    EXPECT_TRUE(left.empty());
    EXPECT_TRUE(mendable.empty());
    ASSERT_TRUE(store.ReadAll(all).ok);
    EXPECT_EQ(Names(all), Names(records));
}

// The walk over the creation order takes up each slice where the last one ended, however the
// entries fall: at a slice's edge, without a counter, or many sharing one creation number, even
// the lowest there is (which only a hand-made order has).
TEST_F(Redis, ListsTheWholeCreationOrderAcrossSlices) {
    const std::size_t slice = kRedisSliceCounters;
    struct ShapeCase {
        const char* what;
        std::size_t counters;
        std::function<void(const RedisServer&)> shape;
        std::function<std::vector<CounterRecord>(std::vector<CounterRecord>)> expected;
    };
    // Erases from the highest index down, so each erase leaves the smaller indexes still to erase
    // in place.
    const auto without = [](std::vector<CounterRecord> records, std::vector<std::size_t> gone) {
        std::sort(gone.rbegin(), gone.rend());
        for (const std::size_t i : gone) records.erase(records.begin() + static_cast<long>(i));
        return records;
    };
    const ShapeCase cases[] = {
        {"two whole slices", 2 * slice, [](const RedisServer&) {},
         [](std::vector<CounterRecord> records) { return records; }},
        {"counters gone at the slices' edges", 2 * slice + 2,
         [&](const RedisServer& server) {
             // Deletes the counter keys on both sides of each slice edge, while their order
             // entries remain.
             for (const std::size_t i : {slice - 1, slice, 2 * slice - 1, 2 * slice + 1}) {
                 ASSERT_EQ(server.Command({"DEL", "wickerbell:c:" + NumberedName(i)}), "1");
             }
         },
         [&](std::vector<CounterRecord> records) {
             return without(records, {slice - 1, slice, 2 * slice - 1, 2 * slice + 1});
         }},
        {"a creation number shared by more than a slice", 2 * slice + 10,
         [&](const RedisServer& server) {
             // C0100 to C0349 take C0004's number: the order reads them by name after it.
             for (std::size_t i = 100; i < 100 + slice + 50; ++i) {
                 // ZADD answers 0 because the member exists and only its score changes. Members of
                 // equal score are ordered by name, so the moved counters follow C0004.
                 ASSERT_EQ(server.Command({"ZADD", "wickerbell:order", "5", NumberedName(i)}), "0");
             }
         },
         [&](std::vector<CounterRecord> records) {
             std::vector<CounterRecord> order(records.begin(), records.begin() + 5);
             order.insert(order.end(), records.begin() + 100,
                          records.begin() + static_cast<long>(100 + slice + 50));
             order.insert(order.end(), records.begin() + 5, records.begin() + 100);
             order.insert(order.end(), records.begin() + static_cast<long>(100 + slice + 50),
                          records.end());
             return order;
         }},
        {"more than a slice at the lowest number there is", 2 * slice,
         [&](const RedisServer& server) {
             for (std::size_t i = 100; i < 100 + slice + 50; ++i) {
                 // At -inf the moved counters come before every other entry, ordered among
                 // themselves by name.
                 ASSERT_EQ(server.Command({"ZADD", "wickerbell:order", "-inf", NumberedName(i)}),
                           "0");
             }
         },
         [&](std::vector<CounterRecord> records) {
             std::vector<CounterRecord> order(
                 records.begin() + 100, records.begin() + static_cast<long>(100 + slice + 50));
             order.insert(order.end(), records.begin(), records.begin() + 100);
             order.insert(order.end(), records.begin() + static_cast<long>(100 + slice + 50),
                          records.end());
             return order;
         }},
    };
    // Each shape gets its own server, and ReadAllDays must list counters in the same order as
    // ReadAll.
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(c.what);
        RedisServer server;
        RedisStore store = Open(server.Url());
        const std::vector<CounterRecord> records = Numbered(c.counters);
        std::uint64_t added = 0, changed = 0;
        ASSERT_TRUE(store.Import(RowsForTest(records), kToday, added, changed).ok);
        c.shape(server);
        const std::string expected = Names(c.expected(records));
        std::vector<CounterRecord> all;
        ASSERT_TRUE(store.ReadAll(all).ok);
        EXPECT_EQ(Names(all), expected);
        std::vector<CounterDays> days;
        ASSERT_TRUE(store.ReadAllDays("2061-11-25", 1, days).ok);
        std::vector<CounterRecord> listed;
        for (const CounterDays& counter : days) listed.push_back(counter.record);
        EXPECT_EQ(Names(listed), expected);
    }
}

// The file holds INT_MAX, a negative count, a name with a NUL, a 50-byte name, an empty name and a
// Since that is no real date. A file rebuilt from Redis must match it byte for byte. The STALE
// counter written first is dropped by ReplaceAll. After the move HOME counts on from 41 to 42, and
// NEW comes after the seven moved counters, making 8.
TEST_F(Redis, MovesADataFileToRedisAndBackByteForByte) {
    RedisServer server;
    TempDir dir;
    const std::string original = dir.File("counter.dat");
    const std::string bytes =
        testing::Record("HOME", 41, kOld) + testing::Record("ZÄHLER ✓", INT_MAX, "12-31-1999") +
        testing::Record(kLong, 0, kToday) + testing::Record(std::string("N\0L", 3), -7, kOld) +
        testing::Record("ODD DATE", 3, "99-99-9999") + testing::Record("", 1, kOld) +
        testing::Record("LAST", 2, kOld);
    WriteFileBytes(original, bytes);

    DataFileStore from(original);
    std::vector<CounterRecord> records;
    ASSERT_TRUE(from.ReadAll(records).ok);
    RedisStore redis = Open(server.Url());
    ASSERT_TRUE(redis.Hit({.name = "STALE", .today = FixedToday}).ok);  // replaced as well
    ASSERT_TRUE(redis.ReplaceAll(records).ok);
    std::vector<CounterRecord> back;
    ASSERT_TRUE(redis.ReadAll(back).ok);
    DataFileStore to(dir.File("new.dat"));
    ASSERT_TRUE(to.ReplaceAll(back).ok);

    EXPECT_EQ(ReadFileBytes(dir.File("new.dat")), bytes);
    EXPECT_EQ(server.Command({"EXISTS", "wickerbell:c:STALE"}), "0");
    // Hits on Redis after the move go on from the moved counts, new counters after the last.
    EXPECT_EQ(redis.Hit({.name = "HOME", .today = FixedToday}).record.Hits, 42);
    ASSERT_TRUE(redis.Hit({.name = "NEW", .today = FixedToday}).ok);
    ASSERT_TRUE(redis.ReadAll(back).ok);
    ASSERT_EQ(back.size(), 8u);
    EXPECT_EQ(back.back().Name, RecordKey("NEW"));
}

}  // namespace
}  // namespace wickerbell
