// Evidence that no hit is lost: many writers at once, runs killed at random moments, and a data
// folder or file that cannot be written.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "datafile/record.h"
#include "test_support.h"

namespace wickerbell {
namespace {

using testing::ReadFileBytes;
using testing::Record;
using testing::RunProgram;
using testing::RunResult;
using testing::RunSetup;
using testing::StartQuietly;
using testing::TempDir;
using testing::Today;
using testing::WriteFileBytes;

const std::string kOld = "07-04-1998";

struct Site : testing::TestSite {
    RunResult Hit(const std::vector<std::string>& arguments, RunSetup setup = {}) const {
        return Run(WICKERBELL_BINARY, arguments, std::move(setup));
    }
};

CounterRecord DecodeRecordAt(const std::string& file, std::size_t at) {
    RecordBytes bytes;
    std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(at), kRecordSize, bytes.begin());
    return DecodeRecord(bytes);
}

// Name (without fill) -> hits; fails the test on a duplicate name, a bad date or a torn tail.
std::map<std::string, std::int32_t> WholeRecords(const std::string& file) {
    std::map<std::string, std::int32_t> counts;
    EXPECT_EQ(file.size() % kRecordSize, 0u);
    for (std::size_t at = 0; at + kRecordSize <= file.size(); at += kRecordSize) {
        const CounterRecord record = DecodeRecordAt(file, at);
        EXPECT_TRUE(IsValidDate(record.Since)) << "record at " << at;
        EXPECT_TRUE(counts.emplace(std::string(DisplayName(record.Name)), record.Hits).second)
            << "duplicate " << record.Name;
    }
    return counts;
}

template <typename Work>
void InProcesses(int processes, Work work) {
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(work(p) ? 0 : 1);
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

// 8 processes on a file of 3,000 records: a shared counter, one counter each deep in the file,
// new names of their own and one new name they all create, "/I" looks and "/R" resets mixed in.
TEST(Reliability, ManyWritersLoseNoHit) {
    Site site;
    std::string before;
    for (int i = 0; i < 3000; ++i) before += Record("PAGE" + std::to_string(i), 0, kOld);
    WriteFileBytes(site.data, before);
    constexpr int kProcesses = 8;
    constexpr int kRounds = 30;  // 1,200 runs, eight at once: each meets the others' writes
    InProcesses(kProcesses, [&](int p) {
        bool ok = true;
        const std::string own = "page" + std::to_string(2999 - p);
        for (int round = 0; round < kRounds; ++round) {
            ok &= site.Hit({"busy"}).status == 0;
            ok &= site.Hit({"/t", own}).status == 0;
            ok &= site.Hit({"/i", "busy"}).status == 0;
            ok &= site.Hit({"shared", "new"}).status == 0;
            ok &= site.Hit({"new" + std::to_string(p) + "-" + std::to_string(round)}).status == 0;
            if (round % 10 == 0) ok &= site.Hit({"/r", "resets"}).status == 0;
        }
        return ok;
    });
    const std::map<std::string, std::int32_t> counts = WholeRecords(ReadFileBytes(site.data));
    EXPECT_EQ(counts.size(), 3000u + 3 + kProcesses * kRounds);
    EXPECT_EQ(counts.at("BUSY"), kProcesses * kRounds);
    EXPECT_EQ(counts.at("SHARED NEW"), kProcesses * kRounds);
    for (int p = 0; p < kProcesses; ++p) {
        EXPECT_EQ(counts.at("PAGE" + std::to_string(2999 - p)), kRounds);
        EXPECT_EQ(counts.at("NEW" + std::to_string(p) + "-0"), 1);
    }
    EXPECT_EQ(counts.at("PAGE0"), 0);
    EXPECT_GE(counts.at("RESETS"), 1);
    EXPECT_LE(counts.at("RESETS"), kProcesses);  // never more than one per writer since a reset
}

// Runs killed with SIGKILL at random moments while others keep counting: afterwards every record
// is whole, no name appears twice, no counter ever went backwards and the steady counter holds
// every hit its writers saw succeed.
TEST(Reliability, KilledRunsTearNothing) {
    Site site;
    std::string before;
    for (int i = 0; i < 500; ++i) before += Record("PAGE" + std::to_string(i), 100, kOld);
    WriteFileBytes(site.data, before);

    std::atomic<bool> stop = false;
    std::atomic<int> steadyHits = 0;
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([&] {
            while (!stop) steadyHits += site.Hit({"steady"}).status == 0;
        });
    }
    std::atomic<bool> wentBackwards = false;
    std::thread watcher([&] {
        std::map<std::string, std::int32_t> last;
        while (!stop) {
            const std::string file = ReadFileBytes(site.data);
            for (std::size_t at = 0; at + kRecordSize <= file.size(); at += kRecordSize) {
                const CounterRecord record = DecodeRecordAt(file, at);
                auto [it, fresh] = last.emplace(record.Name, record.Hits);
                if (!fresh && record.Hits < it->second) wentBackwards = true;
                it->second = record.Hits;
            }
        }
    });

    std::mt19937 random(20261213);
    constexpr int kKills = 300;
    int finished = 0;
    for (int i = 0; i < kKills; ++i) {
        const std::string name =
            i % 3 == 0 ? "victim" + std::to_string(i % 30) : "page" + std::to_string(i % 500);
        const pid_t run = StartQuietly(WICKERBELL_BINARY, site.ini, {name});
        if (run <= 0) {  // never kill(-1): that would signal every process
            ADD_FAILURE() << "fork failed";
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        ::kill(run, SIGKILL);
        int status = 0;
        ::waitpid(run, &status, 0);
        finished += WIFEXITED(status);
    }
    stop = true;
    for (auto& writer : writers) writer.join();
    watcher.join();

    EXPECT_FALSE(wentBackwards);
    const std::map<std::string, std::int32_t> counts = WholeRecords(ReadFileBytes(site.data));
    EXPECT_EQ(counts.at("STEADY"), steadyHits.load());
    std::int64_t killedHits = 0;
    for (const auto& [name, hits] : counts) {
        if (name.starts_with("PAGE")) killedHits += hits - 100;
        if (name.starts_with("VICTIM")) killedHits += hits;
    }
    EXPECT_GE(killedHits, finished);  // every run that finished counted ...
    EXPECT_LE(killedHits, kKills);    // ... and no run counted twice
    RecordProperty("finished_before_kill", finished);
}

// The web server's user cannot write: a read-only folder for a new file, a read-only file.
TEST(Reliability, AnUnwritableFolderOrFileChangesNothing) {
    Site site;
    RunSetup nobody;
    nobody.asNobody = true;
    if (::geteuid() != 0) nobody.asNobody = false;

    ::chmod(site.dir.File("data").c_str(), 0555);
    RunResult run = site.Hit({"home"}, nobody);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "No usable counter.dat file!");
    EXPECT_NE(run.err.find(site.data + ": open: Permission denied"), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(site.data));

    ::chmod(site.dir.File("data").c_str(), 0755);
    const std::string before = Record("HOME", 41, kOld);
    WriteFileBytes(site.data, before);
    ::chmod(site.data.c_str(), 0444);
    run = site.Hit({"home"}, nobody);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "No usable counter.dat file!");
    EXPECT_EQ(ReadFileBytes(site.data), before);
}

// A real full disk: a small tmpfs filled by new counters until it has no room. Needs root.
TEST(Reliability, AFullFileSystemKeepsEveryRecord) {
    Site site;
    const std::string mountPoint = site.dir.File("data");
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=8k,mode=0755") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    int created = 0;
    RunResult run;
    for (; created < 1000; ++created) {
        run = site.Hit({"page" + std::to_string(created)});
        if (run.status != 0) break;
    }
    const std::string file = ReadFileBytes(site.data);
    const RunResult counted = site.Hit({"/t", "page0"});
    ::umount(mountPoint.c_str());

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "No usable counter.dat file!");
    EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
    EXPECT_EQ(file.size(), static_cast<std::size_t>(created) * kRecordSize);
    const auto counts = WholeRecords(file);
    EXPECT_EQ(counts.size(), static_cast<std::size_t>(created));
    EXPECT_EQ(counted.out.substr(counted.out.size() - 1), "2");  // existing counters still count
}

}  // namespace
}  // namespace wickerbell
