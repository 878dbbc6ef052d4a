// wickerbell-admin on a live site: hits run all the while, the admin tool's output is not read,
// its runs are killed at random moments, and the disk fills up. Every hit that succeeded is
// counted exactly once, and every change is there whole or not at all.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "datafile/record.h"
#include "test_support.h"

namespace wickerbell {
namespace {

using testing::ReadFileBytes;
using testing::Record;
using testing::RunProgram;
using testing::RunResult;
using testing::WriteFileBytes;

const std::string kOld = "07-04-1998";

// Name (without fill) -> hits of every whole record; `duplicates` counts names seen twice.
std::map<std::string, std::int32_t> Counts(const std::string& file, int* duplicates = nullptr) {
    std::map<std::string, std::int32_t> counts;
    for (std::size_t at = 0; at + kRecordSize <= file.size(); at += kRecordSize) {
        RecordBytes bytes;
        std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(at), kRecordSize, bytes.begin());
        const CounterRecord record = DecodeRecord(bytes);
        const bool fresh =
            counts.emplace(std::string(DisplayName(record.Name)), record.Hits).second;
        if (!fresh && duplicates != nullptr) ++*duplicates;
    }
    return counts;
}

// Hits on STEADY from two threads, counted when they report success.
class SteadyHits {
public:
    explicit SteadyHits(const testing::TestSite& site) {
        for (int t = 0; t < 2; ++t) {
            threads_.emplace_back([this, &site] {
                while (!stop_) ok_ += site.Run(WICKERBELL_BINARY, {"steady"}).status == 0;
            });
        }
    }
    ~SteadyHits() { Stop(); }
    int Stop() {
        stop_ = true;
        for (auto& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
        return ok_;
    }

private:
    std::atomic<bool> stop_ = false;
    std::atomic<int> ok_ = 0;
    std::vector<std::thread> threads_;
};

// Starts wickerbell-admin with its output into `outputFd` (and errors to /dev/null).
pid_t StartAdmin(const std::string& data, const std::vector<std::string>& arguments, int outputFd) {
    std::vector<std::string> words{"--data", data};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return testing::ExecWords(WICKERBELL_ADMIN_BINARY, words, {}).Start(outputFd);
}

int WaitFor(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ManyRecords(int records, const std::string& prefix, std::int32_t hits) {
    std::string file;
    for (int i = 0; i < records; ++i) file += Record(prefix + std::to_string(i), hits, kOld);
    return file;
}

// True once `pid` sleeps in write() on its standard output, as it does when the pipe there is
// full (/proc/PID/syscall); looks for 20 s at most.
bool BlockedWritingOutput(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    const std::string writingOutput = std::to_string(SYS_write) + " 0x1 ";
    for (int wait = 0; wait < 2000; ++wait) {
        if (ReadFileBytes(path).starts_with(writingOutput)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A reader that never reads (a pager left open): the admin tool blocks on its output, and
// hits go on all the same, because no lock is held while output is written.
TEST(AdminLive, AReaderThatNeverReadsHoldsUpNoHit) {
    testing::TestSite site;
    // Lower-case names: check has a line to say about each of them as well.
    WriteFileBytes(site.data, ManyRecords(32767, "page", 1) + Record("STEADY", 0, kOld));
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"list"}, {"list", "--json"}, {"export"}, {"check"}}) {
        int pipeFds[2];
        ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
        const pid_t admin = StartAdmin(site.data, command, pipeFds[1]);
        ::close(pipeFds[1]);
        // The pipe fills up (64 KiB, against about 1.5 MiB of output) and the tool waits.
        EXPECT_TRUE(BlockedWritingOutput(admin)) << command[0] << ": the tool never waited";
        const auto before = Counts(ReadFileBytes(site.data)).at("STEADY");
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(site.Run(WICKERBELL_BINARY, {"/t", "steady"}).status, 0);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(admin, &status, WNOHANG), 0)
            << command[0] << ": the tool should still be waiting for its reader";
        EXPECT_EQ(Counts(ReadFileBytes(site.data)).at("STEADY"), before + 5) << command[0];
        ::close(pipeFds[0]);  // the reader goes: the tool stops on a broken pipe
        WaitFor(admin);
    }
}

struct KillCase {
    const char* name;
    std::string before;  // besides STEADY
    std::function<std::vector<std::string>(int round, const std::string& folder)> command;
    // The file is as it must be at every moment: the change there whole or not at all.
    std::function<bool(const std::map<std::string, std::int32_t>& counts)> whole;
    friend void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }
};

class AdminKillTest : public ::testing::TestWithParam<KillCase> {};

// Runs of the command killed at random moments while hits run and a watcher reads the file:
// at every moment each change is whole, the file never has a torn record or a duplicate, a
// backup is never partial, and afterwards STEADY holds exactly the hits that succeeded.
TEST_P(AdminKillTest, KilledRunsLeaveTheOldFileOrTheWholeChange) {
    const KillCase& c = GetParam();
    testing::TestSite site;
    const std::string data = site.data;
    const std::string folder = site.dir.File("data");
    const std::string before = Record("STEADY", 0, kOld) + c.before;
    WriteFileBytes(data, before);
    SteadyHits hits(site);

    std::atomic<bool> stop = false;
    std::atomic<int> broken = 0;
    std::thread watcher([&] {
        while (!stop) {
            const std::string file = ReadFileBytes(data);
            int duplicates = 0;
            const auto counts = Counts(file, &duplicates);
            if (file.empty() || duplicates != 0 || !c.whole(counts)) ++broken;
        }
    });

    std::mt19937 random(20261213);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    int finished = 0;
    constexpr int kRuns = 60;
    for (int round = 0; round < kRuns; ++round) {
        const pid_t admin = StartAdmin(data, c.command(round, folder), null);
        ASSERT_GT(admin, 0);  // never kill(-1): that would signal every process
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 15000));
        ::kill(admin, SIGKILL);
        finished += WaitFor(admin) < 128;
    }
    // One run to the end, so a repair has cut the torn tail (a rename may find its name gone).
    const int lastStatus = WaitFor(StartAdmin(data, c.command(kRuns, folder), null));
    EXPECT_TRUE(lastStatus <= 1 || lastStatus == 3) << lastStatus;
    ::close(null);
    stop = true;
    watcher.join();
    const int succeeded = hits.Stop();

    EXPECT_EQ(broken, 0);
    const std::string file = ReadFileBytes(data);
    EXPECT_EQ(file.size() % kRecordSize, 0u);
    int duplicates = 0;
    const auto counts = Counts(file, &duplicates);
    EXPECT_EQ(duplicates, 0);
    EXPECT_EQ(counts.at("STEADY"), succeeded);
    EXPECT_TRUE(c.whole(counts));
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename();
        if (!name.starts_with("counter.dat.bak") || name.find(".tmp-") != std::string::npos) {
            continue;
        }
        const std::string backup = ReadFileBytes(entry.path());
        EXPECT_EQ(backup.size(), before.size()) << name << ": a backup is always whole";
    }
    if (std::string_view(c.name) == "import" || std::string_view(c.name) == "repair" ||
        std::string_view(c.name) == "delete") {
        // The last run, not killed, removed what the killed ones left.
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos)
                << entry.path();
        }
    }
    RecordProperty("finished_before_kill", finished);
    EXPECT_LT(finished, kRuns) << "no run was killed before it finished";
}

// 1,000 counters that each import sets to the round's number: all equal, or the import is torn.
bool AllImportedAlike(const std::map<std::string, std::int32_t>& counts) {
    std::optional<std::int32_t> seen;
    for (int i = 0; i < 1000; ++i) {
        const auto it = counts.find("IMP" + std::to_string(i));
        const std::int32_t hits = it == counts.end() ? -1 : it->second;
        if (seen && *seen != hits) return false;
        seen = hits;
    }
    return true;
}

std::string ImportFile(const std::string& folder, int round) {
    const std::string path = folder + "/../rows" + std::to_string(round) + ".csv";
    std::string rows = "name,hits,since\n";
    for (int i = 0; i < 1000; ++i)
        rows += "imp" + std::to_string(i) + "," + std::to_string(round) + "\n";
    WriteFileBytes(path, rows);
    return path;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, AdminKillTest,
    ::testing::Values(
        KillCase{"import", ManyRecords(3000, "PAGE", 100),
                 [](int round, const std::string& folder) {
                     return std::vector<std::string>{"import", ImportFile(folder, round)};
                 },
                 AllImportedAlike},
        KillCase{"repair", ManyRecords(3000, "PAGE", 100) + ManyRecords(500, "low", 1) + "TORN",
                 [](int, const std::string&) { return std::vector<std::string>{"repair"}; },
                 [](const std::map<std::string, std::int32_t>& counts) {
                     // Every lower-case name mended, or none.
                     return counts.count("low0") == counts.count("low499") &&
                            counts.count("LOW0") == counts.count("LOW499") &&
                            counts.count("low0") + counts.count("LOW0") == 1;
                 }},
        KillCase{"set", ManyRecords(3000, "PAGE", 100),
                 [](int round, const std::string&) {
                     return std::vector<std::string>{"set", "page2999", std::to_string(round)};
                 },
                 [](const std::map<std::string, std::int32_t>& counts) {
                     const std::int32_t hits = counts.at("PAGE2999");
                     return counts.size() == 3001 && (hits == 100 || hits <= 60);
                 }},
        KillCase{"reset", ManyRecords(3000, "PAGE", 100),
                 [](int, const std::string&) {
                     return std::vector<std::string>{"reset", "page2999"};
                 },
                 [](const std::map<std::string, std::int32_t>& counts) {
                     const std::int32_t hits = counts.at("PAGE2999");
                     return counts.size() == 3001 && (hits == 0 || hits == 100);
                 }},
        KillCase{"rename", ManyRecords(3000, "PAGE", 100),
                 [](int round, const std::string&) {
                     return round % 2 == 0
                                ? std::vector<std::string>{"rename", "page2999", "moved"}
                                : std::vector<std::string>{"rename", "moved", "page2999"};
                 },
                 [](const std::map<std::string, std::int32_t>& counts) {
                     return counts.size() == 3001 &&
                            counts.count("PAGE2999") + counts.count("MOVED") == 1;
                 }},
        // A new file without the counter, or the old one; set puts it back at the end.
        KillCase{"delete", ManyRecords(3000, "PAGE", 100),
                 [](int round, const std::string&) {
                     return round % 2 == 0 ? std::vector<std::string>{"delete", "page1500"}
                                           : std::vector<std::string>{"set", "page1500", "100"};
                 },
                 [](const std::map<std::string, std::int32_t>& counts) {
                     const auto page = counts.find("PAGE1500");
                     return page == counts.end() ? counts.size() == 3000
                                                 : counts.size() == 3001 && page->second == 100;
                 }}));

// The names in `folder` that hold `part`, as paths.
std::vector<std::string> PathsHolding(const std::string& folder, std::string_view part) {
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().find(part) != std::string::npos) {
            paths.push_back(entry.path());
        }
    }
    return paths;
}

// repair on 20,000 records (every name to mend, and a torn tail) killed at moments spread over
// its run, its backup and its new file included; after each kill a check or a repair. That run
// removes what the killed one left (and says so), the data file is the old one or the repaired
// one, and every backup is a whole copy of the old one (a kill after the backup was named and
// before the new file took its place leaves one beside the old file).
TEST(AdminLive, KilledRepairsLeaveNoPartialFileBehind) {
    testing::TempDir dir;
    const std::string data = dir.File("counter.dat");
    const std::string old = ManyRecords(20000, "low", 1) + "TORN";
    const std::string repaired = ManyRecords(20000, "LOW", 1);
    std::mt19937 random(19980704);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // One whole run first, so that the kills spread over a run however fast this build is (a
    // sanitizer build takes several times as long).
    WriteFileBytes(data, old);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(WaitFor(StartAdmin(data, {"repair"}, null)), 0);
    const auto runMicroseconds =
        std::max<long long>(1000, std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count());
    for (const std::string& backup : PathsHolding(dir.path(), "counter.dat.bak")) {
        std::filesystem::remove(backup);
    }
    std::size_t leftovers = 0;
    for (int round = 0; round < 30; ++round) {
        WriteFileBytes(data, old);
        const pid_t admin = StartAdmin(data, {"repair"}, null);
        ASSERT_GT(admin, 0);  // never kill(-1)
        if (round % 3 == 0) {
            // Every third kill lands as soon as a temporary file is there (a backup or the new
            // file being written), so that some kill surely leaves one, however fast the run.
            const auto giveUp =
                std::chrono::steady_clock::now() + 2 * std::chrono::microseconds(runMicroseconds);
            while (PathsHolding(dir.path(), ".tmp-").empty() &&
                   std::chrono::steady_clock::now() < giveUp) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long long>(
                random() % static_cast<unsigned long long>(runMicroseconds))));
        }
        ::kill(admin, SIGKILL);
        WaitFor(admin);
        const std::vector<std::string> left = PathsHolding(dir.path(), ".tmp-");
        leftovers += left.size();

        const std::string next = round % 2 == 0 ? "check" : "repair";
        const RunResult run = RunProgram(WICKERBELL_ADMIN_BINARY, {"--data", data, next}, {});
        for (const std::string& path : left) {
            EXPECT_NE(run.err.find(path + ": removed"), std::string::npos) << next << run.err;
        }
        EXPECT_EQ(PathsHolding(dir.path(), ".tmp-"), std::vector<std::string>{}) << round;
        const std::string file = ReadFileBytes(data);
        EXPECT_TRUE(file == old || file == repaired) << "round " << round << ": " << file.size();
        for (const std::string& backup : PathsHolding(dir.path(), "counter.dat.bak")) {
            EXPECT_TRUE(ReadFileBytes(backup) == old) << "round " << round << ": " << backup;
            std::filesystem::remove(backup);
        }
    }
    ::close(null);
    RecordProperty("temporary_files_left_by_kills", static_cast<int>(leftovers));
    EXPECT_GT(leftovers, 0u) << "no kill landed while a temporary file was being written";
}

// Imports and repairs that run to the end while hits go on: a hit that waited for the old
// file's lock while the new file took its place must count in the new file.
TEST(AdminLive, HitsDuringReplacementsAllCount) {
    testing::TestSite site;
    WriteFileBytes(site.data, Record("STEADY", 0, kOld) + ManyRecords(3000, "PAGE", 100));
    WriteFileBytes(site.dir.File("rows.csv"), "page1,5\nnew,7\n");
    SteadyHits hits(site);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (int round = 0; round < 40; ++round) {
        const std::vector<std::string> command =
            round % 2 == 0 ? std::vector<std::string>{"import", site.dir.File("rows.csv")}
                           : std::vector<std::string>{"repair"};
        EXPECT_EQ(WaitFor(StartAdmin(site.data, command, null)), 0);
    }
    ::close(null);
    const int succeeded = hits.Stop();
    const auto counts = Counts(ReadFileBytes(site.data));
    EXPECT_EQ(counts.at("STEADY"), succeeded);
    EXPECT_EQ(counts.size(), 3002u);
}

// A real full disk: a small tmpfs. import and repair need room for a second copy and fail
// cleanly; set of a new counter needs a new block; changes in place need none. Hits go on.
TEST(AdminLive, AFullDiskChangesNothingAndLosesNoHit) {
    testing::TestSite site;
    const std::string folder = site.dir.File("data");
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    // 3,200 records: 200 KiB, 50 pages of the 64 the tmpfs has.
    const std::string before = ManyRecords(3199, "PAGE", 100) + Record("STEADY", 0, kOld);
    std::string damaged = before;
    damaged.replace(0, 4, "page");  // a lower-case name for repair to mend
    WriteFileBytes(site.data, damaged);
    WriteFileBytes(site.dir.File("rows.csv"), "page1,5\nnew,7\n");

    SteadyHits hits(site);
    const auto admin = [&](const std::vector<std::string>& words) {
        std::vector<std::string> all{"--data", site.data};
        all.insert(all.end(), words.begin(), words.end());
        return RunProgram(WICKERBELL_ADMIN_BINARY, all, {});
    };
    const auto withoutSteady = [](std::string file) {
        return file.substr(0, file.size() - kRecordSize);
    };
    RunResult run = admin({"import", site.dir.File("rows.csv")});
    EXPECT_EQ(run.status, 4);
    EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
    EXPECT_EQ(withoutSteady(ReadFileBytes(site.data)), withoutSteady(damaged));
    run = admin({"repair"});
    EXPECT_EQ(run.status, 4);
    EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
    EXPECT_EQ(withoutSteady(ReadFileBytes(site.data)), withoutSteady(damaged));
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        left.push_back(entry.path().filename());
    }
    std::sort(left.begin(), left.end());
    // The counts and the days the hits kept; no backup, no temporary file.
    EXPECT_EQ(left, (std::vector<std::string>{"counter.dat", "history.dat"}))
        << "no backup, no temporary file";

    // Fill the rest of the disk: a new record finds no room, changes in place still work.
    {
        const int filler = ::open((folder + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
        const std::string block(4096, 'x');
        while (::write(filler, block.data(), block.size()) > 0) {
        }
        ::close(filler);
    }
    run = admin({"set", "brand-new", "5"});
    EXPECT_EQ(run.status, 4);
    EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
    EXPECT_EQ(admin({"set", "page1", "5"}).status, 0);
    EXPECT_EQ(admin({"reset", "page2"}).status, 0);
    EXPECT_EQ(admin({"rename", "page3", "moved"}).status, 0);
    const int succeeded = hits.Stop();
    const std::string file = ReadFileBytes(site.data);
    ::umount(folder.c_str());

    const auto counts = Counts(file);
    EXPECT_EQ(file.size(), damaged.size());
    EXPECT_EQ(counts.at("STEADY"), succeeded);
    EXPECT_EQ(counts.at("PAGE1"), 5);
    EXPECT_EQ(counts.at("PAGE2"), 0);
    EXPECT_EQ(counts.at("MOVED"), 100);
    EXPECT_EQ(counts.count("BRAND-NEW"), 0u);
}

}  // namespace
}  // namespace wickerbell
