// wickerbell-admin prune on both stores: which counters are idle, told by their kept days against
// a fixed today far from any real one; what is written before anything is removed; a counter
// viewed meanwhile stays; and the command line as a user meets it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "admin/commands.h"
#include "datafile/record.h"
#include "redis_support.h"
#include "store/data_file_store.h"
#include "store/redis_store.h"
#include "store/store_settings.h"
#include "test_support.h"

namespace wickerbell {
namespace {

using testing::ReadFileBytes;
using testing::RedisServer;
using testing::RunResult;
using testing::RunSetup;
using testing::TestSite;
using testing::WriteFileBytes;

enum class Kind { DataFile, Redis };

std::string KindName(const ::testing::TestParamInfo<Kind>& info) {
    return info.param == Kind::DataFile ? "DataFile" : "Redis";
}

// Today, for every case: 06-15-2061. The last 30 days are 2061-05-17 to 2061-06-15.
constexpr const char* kToday = "06-15-2061";

// The counters and their kept days, as import and import --history read them.
const std::string kCounts =
    "fresh,5,01-01-2060\n"           // viewed today
    "window start,6,01-01-2060\n"    // last viewed on the first day of the last 30
    "day before,7,01-01-2060\n"      // last viewed the day before them
    "old big,900,01-01-2059\n"       // many hits, long ago
    "old small,3,01-01-2059\n"       // few hits, long ago
    "no days,1,01-01-2059\n"         // no days kept: never idle
    "old month,40,01-01-2058\n"      // only a month folded long ago
    "month overlaps,8,01-01-2058\n"  // a month whose last day is in the last 30
    "after today,9,01-01-2060\n";    // a day after today (a clock set back)
const std::string kDays =
    "name,date,views\n"
    "fresh,2061-01-02,4\nfresh,2061-06-15,1\n"
    "window start,2061-05-17,6\n"
    "day before,2061-05-16,7\n"
    "old big,2060-01-10,900\n"
    "old small,2060-12-01,3\n"
    "old month,2059-03,40\n"
    "month overlaps,2061-05,8\n"
    "after today,2061-07-01,9\n";

// A site on the store of the kind holding kCounts and kDays, set up by the built admin tool.
struct PruneSite {
    std::unique_ptr<RedisServer> redis;
    std::unique_ptr<TestSite> site;
    std::unique_ptr<RedisStore> store;

    explicit PruneSite(Kind kind) {
        if (kind == Kind::DataFile) {
            site = std::make_unique<TestSite>();
        } else {
            redis = std::make_unique<RedisServer>();
            site = std::make_unique<TestSite>("[Wickerbell]\nStore=" + redis->Url() +
                                              "\nKeyPrefix=site:\n");
            StoreAddress address;
            std::string error;
            EXPECT_TRUE(ParseStoreUrl(redis->Url(), address, error)) << error;
            store = std::make_unique<RedisStore>(address, "site:", 2000);
        }
        EXPECT_EQ(Admin({"import", "-"}, kCounts).status, 0);
        EXPECT_EQ(Admin({"import", "--history", "-"}, kDays).status, 0);
    }

    RunResult Admin(const std::vector<std::string>& arguments,
                    const std::string& input = "") const {
        std::vector<std::string> words{"-c", "cd \"$0\" && exec \"$@\"", site->dir.path(),
                                       WICKERBELL_ADMIN_BINARY};
        words.insert(words.end(), arguments.begin(), arguments.end());
        RunSetup setup;
        setup.input = input;
        return site->Run("/bin/sh", words, setup);
    }

    // Where prune writes its files: beside the data file, or (Redis) the working folder.
    std::string ExportFolder() const { return store ? site->dir.path() : site->dir.File("data"); }

    // prune in this process, on `today`, in the site's folder; its standard output.
    int Prune(const PruneOptions& options, std::string& out, const char* today = kToday) const {
        const std::string outPath = site->dir.File("prune.out");
        const int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        AdminOutput output(fd);
        AdminContext context;
        context.dataPath = store ? "redis" : site->data;
        context.today = today;
        context.output = &output;
        context.store = store.get();
        context.prune = options;
        const std::filesystem::path before = std::filesystem::current_path();
        std::filesystem::current_path(site->dir.path());
        int status = PruneCounters(context);
        std::filesystem::current_path(before);
        if (!output.Flush()) status = kAdminOutputFailed;
        ::close(fd);
        out = ReadFileBytes(outPath);
        return status;
    }

    // The names export lists, in order.
    std::vector<std::string> Names() const {
        const RunResult run = Admin({"export"});
        EXPECT_EQ(run.status, 0) << run.err;
        std::vector<std::string> names;
        std::istringstream lines(run.out);
        std::string line;
        std::getline(lines, line);  // the header
        while (std::getline(lines, line)) names.push_back(line.substr(0, line.find(',')));
        return names;
    }

    // The files in the export folder whose names start with "pruned-".
    std::vector<std::string> ExportFiles() const {
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(ExportFolder())) {
            const std::string name = entry.path().filename();
            if (name.starts_with("pruned-")) files.push_back(name);
        }
        std::sort(files.begin(), files.end());
        return files;
    }
};

const std::vector<std::string> kAll = {"FRESH",     "WINDOW START",   "DAY BEFORE",
                                       "OLD BIG",   "OLD SMALL",      "NO DAYS",
                                       "OLD MONTH", "MONTH OVERLAPS", "AFTER TODAY"};

std::vector<std::string> Without(std::vector<std::string> names,
                                 const std::set<std::string>& removed) {
    std::erase_if(names, [&](const std::string& name) { return removed.contains(name); });
    return names;
}

struct PruneCase {
    const char* what;
    PruneOptions options;
    std::set<std::string> removed;
};

const PruneCase kCases[] = {
    {"idle for 30 days",
     {30, std::nullopt, false},
     {"DAY BEFORE", "OLD BIG", "OLD SMALL", "OLD MONTH"}},
    {"idle for 30 days, fewer than 100 hits",
     {30, 100, false},
     {"DAY BEFORE", "OLD SMALL", "OLD MONTH"}},
    {"fewer than 7 hits: the limit itself stays", {30, 7, false}, {"OLD SMALL"}},
    {"idle for 31 days: the day before is in them",
     {31, std::nullopt, false},
     {"OLD BIG", "OLD SMALL", "OLD MONTH"}},
    {"idle for 1 day: only today counts",
     {1, std::nullopt, false},
     {"WINDOW START", "DAY BEFORE", "OLD BIG", "OLD SMALL", "OLD MONTH", "MONTH OVERLAPS"}},
    {"idle for 400 days", {400, std::nullopt, false}, {"OLD BIG", "OLD MONTH"}},
};

class PruneOnEitherStore : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        if (GetParam() == Kind::Redis && !testing::RedisServerInstalled()) {
            FAIL() << testing::kNoRedisServer;
        }
    }
};

TEST_P(PruneOnEitherStore, RemovesTheIdleCountersAndWritesThemFirst) {
    for (const PruneCase& c : kCases) {
        SCOPED_TRACE(c.what);
        const PruneSite site(GetParam());
        std::string out;
        ASSERT_EQ(site.Prune(c.options, out), kAdminOk) << out;
        EXPECT_EQ(site.Names(), Without(kAll, c.removed)) << out;
        for (const std::string& name : c.removed) {
            EXPECT_NE(out.find("removed " + name + " ("), std::string::npos) << out;
        }
        // What went is in the two files, in the forms import and import --history read.
        const std::vector<std::string> files = site.ExportFiles();
        ASSERT_EQ(files, (std::vector<std::string>{"pruned-2061-06-15-days.csv",
                                                   "pruned-2061-06-15.csv"}));
        const std::string counts = ReadFileBytes(site.ExportFolder() + "/" + files[1]);
        const std::string days = ReadFileBytes(site.ExportFolder() + "/" + files[0]);
        EXPECT_TRUE(counts.starts_with("name,hits,since\n")) << counts;
        EXPECT_TRUE(days.starts_with("name,date,views\n")) << days;
        EXPECT_EQ(static_cast<std::size_t>(std::count(counts.begin(), counts.end(), '\n')),
                  c.removed.size() + 1)
            << counts;
        if (c.removed.contains("OLD BIG")) {
            EXPECT_NE(counts.find("OLD BIG,900,01-01-2059\n"), std::string::npos) << counts;
            EXPECT_NE(days.find("OLD BIG,2060-01-10,900\n"), std::string::npos) << days;
        }
        // They bring the counters back, days and all.
        const RunResult exportBefore = site.Admin({"export", "--history"});
        ASSERT_EQ(site.Admin({"import", site.ExportFolder() + "/" + files[1]}).status, 0);
        ASSERT_EQ(site.Admin({"import", "--history", site.ExportFolder() + "/" + files[0]}).status,
                  0);
        std::vector<std::string> back = site.Names();
        std::vector<std::string> all = kAll;
        std::sort(back.begin(), back.end());
        std::sort(all.begin(), all.end());
        EXPECT_EQ(back, all);
        const std::string history = site.Admin({"export", "--history"}).out;
        for (const char* line :
             {"OLD BIG,2060-01-10,900", "OLD MONTH,2059-03,40", "DAY BEFORE,2061-05-16,7"}) {
            EXPECT_NE(history.find(line), std::string::npos) << history;
        }
        EXPECT_NE(exportBefore.out, history);
    }
}

TEST_P(PruneOnEitherStore, ADryRunListsThemAndChangesNothing) {
    const PruneSite site(GetParam());
    const RunResult before = site.Admin({"export", "--history"});
    std::string out;
    ASSERT_EQ(site.Prune({30, 100, true}, out), kAdminOk);
    EXPECT_EQ(out,
              "would remove DAY BEFORE (7 hits since 01-01-2060, last view 2061-05-16)\n"
              "would remove OLD SMALL (3 hits since 01-01-2059, last view 2060-12-01)\n"
              "would remove OLD MONTH (40 hits since 01-01-2058, last view 2059-03)\n"
              "3 counters have no view in the last 30 days, fewer than 100 hits; nothing removed "
              "(--dry-run)\n");
    EXPECT_EQ(site.Names(), kAll);
    EXPECT_EQ(site.Admin({"export", "--history"}).out, before.out);
    EXPECT_TRUE(site.ExportFiles().empty());
}

TEST_P(PruneOnEitherStore, NothingIdleWritesNoFile) {
    const PruneSite site(GetParam());
    std::string out;
    // A today before every kept day: nothing has been idle for a day.
    ASSERT_EQ(site.Prune({1, std::nullopt, false}, out, "01-01-2058"), kAdminOk);
    EXPECT_EQ(out, "no counter has no view in the last 1 day; nothing removed\n");
    EXPECT_EQ(site.Names(), kAll);
    EXPECT_TRUE(site.ExportFiles().empty());
}

TEST_P(PruneOnEitherStore, ASecondRunTheSameDayTakesNewFileNames) {
    const PruneSite site(GetParam());
    std::string out;
    ASSERT_EQ(site.Prune({30, 100, false}, out), kAdminOk);
    ASSERT_EQ(site.Prune({30, std::nullopt, false}, out), kAdminOk);
    EXPECT_EQ(site.ExportFiles(), (std::vector<std::string>{
                                      "pruned-2061-06-15-days.csv", "pruned-2061-06-15.1-days.csv",
                                      "pruned-2061-06-15.1.csv", "pruned-2061-06-15.csv"}));
    EXPECT_EQ(ReadFileBytes(site.ExportFolder() + "/pruned-2061-06-15.1.csv"),
              "name,hits,since\nOLD BIG,900,01-01-2059\n");
}

// The counters as prune chose them, but one has had a hit since and one a reset: both stay.
TEST_P(PruneOnEitherStore, ACounterChangedSinceItWasChosenStays) {
    const PruneSite site(GetParam());
    std::optional<DataFileStore> dataFile;
    CounterStore& store =
        site.store ? static_cast<CounterStore&>(*site.store) : dataFile.emplace(site.site->data);
    std::vector<CounterRecord> chosen = {{RecordKey("OLD BIG"), 900, "01-01-2059"},
                                         {RecordKey("OLD SMALL"), 3, "01-01-2059"},
                                         {RecordKey("DAY BEFORE"), 7, "01-01-2060"},
                                         {RecordKey("GONE"), 1, "01-01-2059"}};
    ASSERT_EQ(site.Admin({"reset", "day before"}).status, 0);
    const CounterUpdate hit = store.Hit({.name = "OLD BIG"});
    ASSERT_TRUE(hit.ok) << hit.failure;
    std::vector<CounterRecord> removed;
    const StoreResult result = store.DeleteUnchanged(chosen, removed);
    ASSERT_TRUE(result.ok) << result.failure;
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].Name, RecordKey("OLD SMALL"));
    EXPECT_EQ(site.Names(), Without(kAll, {"OLD SMALL"}));
    // Its days went with it: a counter of the name starts with none.
    ASSERT_EQ(site.Admin({"set", "old small", "0"}).status, 0);
    EXPECT_EQ(site.Admin({"export", "--history"}).out.find("OLD SMALL,"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Stores, PruneOnEitherStore, ::testing::Values(Kind::DataFile, Kind::Redis),
                         KindName);

// The command line: what it refuses, and a run on today's real date (the days lie in 1975, idle
// on any today this tool will see), its files beside the data file.
TEST(PruneCommand, RefusesBadOptionsAndNamesItsFiles) {
    const TestSite site;
    const auto admin = [&](const std::vector<std::string>& arguments, const std::string& input) {
        RunSetup setup;
        setup.input = input;
        return site.Run(WICKERBELL_ADMIN_BINARY, arguments, setup);
    };
    ASSERT_EQ(admin({"import", "-"}, "old,3,01-01-1975\nkept,2,01-01-1975\n").status, 0);
    ASSERT_EQ(admin({"import", "--history", "-"}, "old,1975-01-02,3\n").status, 0);
    const struct {
        std::vector<std::string> arguments;
        const char* error;
    } refused[] = {
        {{"prune"}, "prune needs --idle-days N"},
        {{"prune", "--idle-days", "0"}, "--idle-days \"0\" is not a number from 1 to 400"},
        {{"prune", "--idle-days", "401"}, "--idle-days \"401\" is not a number from 1 to 400"},
        {{"prune", "--idle-days", "3d"}, "--idle-days \"3d\" is not a number from 1 to 400"},
        {{"prune", "--idle-days"}, "--idle-days needs a number"},
        {{"prune", "--idle-days", "30", "--below", "0"},
         "--below \"0\" is not a number from 1 to 2147483647"},
        {{"prune", "--idle-days", "30", "--below", "2147483648"},
         "--below \"2147483648\" is not a number from 1 to 2147483647"},
        {{"prune", "--idle-days", "30", "extra"}, "usage: wickerbell-admin prune"},
        {{"list", "--dry-run"}, "--idle-days, --below and --dry-run go with prune"},
        {{"delete", "old", "--idle-days", "3"}, "--idle-days, --below and --dry-run go with prune"},
    };
    for (const auto& c : refused) {
        const RunResult run = admin(c.arguments, "");
        EXPECT_EQ(run.status, kAdminUsage) << c.error;
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    }
    EXPECT_EQ(admin({"export"}, "").out, "name,hits,since\nOLD,3,01-01-1975\nKEPT,2,01-01-1975\n");

    const RunResult run = admin({"prune", "--idle-days", "400"}, "");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string folder = site.dir.File("data") + "/pruned-";
    ASSERT_TRUE(run.out.starts_with("written to " + folder)) << run.out;
    EXPECT_NE(run.out.find("removed OLD (3 hits since 01-01-1975, last view 1975-01-02)\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(admin({"export"}, "").out, "name,hits,since\nKEPT,2,01-01-1975\n");
    // The files it named hold what it removed.
    const std::string first = run.out.substr(11, run.out.find(" and ") - 11);
    EXPECT_EQ(ReadFileBytes(first), "name,hits,since\nOLD,3,01-01-1975\n");
    EXPECT_TRUE(first.starts_with(folder)) << first;
}

}  // namespace
}  // namespace wickerbell
