// A change to many records while hits go on: the new file is written with the lock free, and
// what hits did meanwhile is in the result, patched in or by starting again.
#include "datafile/rewrite.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>

#include "datafile/record.h"
#include "test_support.h"

namespace wickerbell {
namespace {

using testing::ReadFileBytes;
using testing::Record;
using testing::TempDir;
using testing::WriteFileBytes;

const std::string kOld = "07-04-1998";
const std::string kNew = "12-31-1999";

// Stamps every record with kNew and adds ADDED at the end; `meanwhile` runs where a hit could
// run: after the file was read, with no lock held (unless the attempt holds it throughout).
class StampRewrite final : public RecordRewrite {
public:
    std::function<void(int attempt)> meanwhile;
    int plans = 0;

    bool Plan(const DataFileCopy&) override {
        ++plans;
        return true;
    }
    FileFailure Prepare(const DataFileCopy&) override {
        if (meanwhile) meanwhile(plans);
        return {};
    }
    RecordBytes Rewrite(std::uint64_t, const RecordBytes& record) const override {
        CounterRecord decoded = DecodeRecord(record);
        decoded.Since = kNew;
        return EncodeRecord(decoded);
    }
    FileFailure WriteAdded(NewDataFile& out) override {
        return out.Write(Record("ADDED", 1, kNew));
    }
};

// Takes the file's exclusive lock without waiting, as another run would, and changes it with
// `change` (given the descriptor); false when the lock is held by someone else.
bool ChangeIfUnlocked(const std::string& path, const std::function<void(int fd)>& change) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const bool free = ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
    if (free) change(fd);
    ::close(fd);
    return free;
}

void WriteAtRecord(int fd, std::uint64_t index, const std::string& bytes) {
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(index * kRecordSize)),
              static_cast<ssize_t>(bytes.size()));
}

struct Meanwhile {
    const char* what;
    // Run at each attempt with the data file's path and folder.
    std::function<void(const std::string& path, const TempDir& dir, int attempt)> change;
    int attempts;           // how many copies the change took
    std::string fileAfter;  // the data file afterwards
    friend void PrintTo(const Meanwhile& c, std::ostream* os) { *os << '"' << c.what << '"'; }
};

class RewriteMeanwhileTest : public ::testing::TestWithParam<Meanwhile> {};

TEST_P(RewriteMeanwhileTest, EndsWithTheChangeOnTopOfWhatHappenedMeanwhile) {
    const Meanwhile& c = GetParam();
    TempDir dir;
    const std::string path = dir.File("counter.dat");
    WriteFileBytes(path, Record("HOME", 5, kOld) + Record("SHOP", 2, kOld));
    StampRewrite rewrite;
    std::vector<bool> lockFree;
    rewrite.meanwhile = [&](int attempt) {
        lockFree.push_back(ChangeIfUnlocked(path, [](int) {}));
        if (lockFree.back()) c.change(path, dir, attempt);
    };
    RewriteResult result;
    const FileFailure failure =
        RewriteDataFile(path, LockedDataFile::Mode::ReadWrite, rewrite, result);
    ASSERT_FALSE(failure) << DescribeFailure(path, failure);
    EXPECT_TRUE(result.changed);
    EXPECT_EQ(result.attempts, c.attempts);
    EXPECT_EQ(ReadFileBytes(path), c.fileAfter);
    // The lock is free while the new file is written, except in the last attempt, which holds
    // it so that the change lands.
    ASSERT_EQ(lockFree.size(), static_cast<std::size_t>(c.attempts));
    for (std::size_t i = 0; i < lockFree.size(); ++i) {
        EXPECT_EQ(lockFree[i], static_cast<int>(i) + 1 < kRewriteAttempts) << "attempt " << i + 1;
    }
}

const auto kHitOnShop = [](const std::string& path, const TempDir&, int) {
    ChangeIfUnlocked(path, [](int fd) { WriteAtRecord(fd, 1, Record("SHOP", 3, kOld)); });
};
// A hit that makes a counter, at each of the first `attempts` attempts.
std::function<void(const std::string&, const TempDir&, int)> NewCounters(int attempts) {
    return [attempts](const std::string& path, const TempDir&, int attempt) {
        if (attempt > attempts) return;
        ChangeIfUnlocked(path, [attempt](int fd) {
            WriteAtRecord(fd, static_cast<std::uint64_t>(1 + attempt),
                          Record("NEW" + std::to_string(attempt), 1, kOld));
        });
    };
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RewriteMeanwhileTest,
    ::testing::Values(
        Meanwhile{"nothing", [](const std::string&, const TempDir&, int) {}, 1,
                  Record("HOME", 5, kNew) + Record("SHOP", 2, kNew) + Record("ADDED", 1, kNew)},
        Meanwhile{"a hit on a record: patched in", kHitOnShop, 1,
                  Record("HOME", 5, kNew) + Record("SHOP", 3, kNew) + Record("ADDED", 1, kNew)},
        Meanwhile{"a hit that made a counter: read again", NewCounters(1), 2,
                  Record("HOME", 5, kNew) + Record("SHOP", 2, kNew) + Record("NEW1", 1, kNew) +
                      Record("ADDED", 1, kNew)},
        Meanwhile{"a renamed record: read again",
                  [](const std::string& path, const TempDir&, int attempt) {
                      if (attempt != 1) return;
                      ChangeIfUnlocked(
                          path, [](int fd) { WriteAtRecord(fd, 0, Record("HOUSE", 5, kOld)); });
                  },
                  2, Record("HOUSE", 5, kNew) + Record("SHOP", 2, kNew) + Record("ADDED", 1, kNew)},
        Meanwhile{"a new file put in its place: the change goes into that",
                  [](const std::string& path, const TempDir& dir, int attempt) {
                      if (attempt != 1) return;
                      WriteFileBytes(dir.File("other"), Record("OTHER", 9, kOld));
                      ASSERT_EQ(std::rename(dir.File("other").c_str(), path.c_str()), 0);
                  },
                  2, Record("OTHER", 9, kNew) + Record("ADDED", 1, kNew)},
        Meanwhile{"new counters at every attempt: the last holds the lock", NewCounters(99),
                  kRewriteAttempts,
                  Record("HOME", 5, kNew) + Record("SHOP", 2, kNew) + Record("NEW1", 1, kNew) +
                      Record("NEW2", 1, kNew) + Record("ADDED", 1, kNew)}));

// Drops SHOP while it holds 2 hits; a hit on it while the new file is written either goes with
// it or, when the rewrite asks (RecheckChangedDrops), starts the change again, which keeps it.
class DropUnchangedShop final : public RecordRewrite {
public:
    bool recheck = false;
    int plans = 0;
    std::optional<std::uint64_t> drop;

    bool Plan(const DataFileCopy& file) override {
        ++plans;
        drop.reset();
        for (std::uint64_t i = 0; i < file.records.size(); ++i) {
            const CounterRecord record = DecodeRecord(file.records[i]);
            if (DisplayName(record.Name) == "SHOP" && record.Hits == 2) drop = i;
        }
        return drop.has_value();
    }
    FileFailure Prepare(const DataFileCopy&) override {
        if (plans == 1) kHitOnShop(path, dir, plans);
        return {};
    }
    RecordBytes Rewrite(std::uint64_t, const RecordBytes& record) const override { return record; }
    bool Drops(std::uint64_t index) const override { return drop == index; }
    bool RecheckChangedDrops() const override { return recheck; }

    std::string path;
    const TempDir& dir;
    explicit DropUnchangedShop(const TempDir& folder) : dir(folder) {}
};

TEST(RewriteDataFile, AHitOnADroppedRecordStartsAgainWhenTheRewriteRechecks) {
    for (const bool recheck : {false, true}) {
        TempDir dir;
        const std::string path = dir.File("counter.dat");
        WriteFileBytes(path, Record("HOME", 5, kOld) + Record("SHOP", 2, kOld));
        DropUnchangedShop rewrite(dir);
        rewrite.path = path;
        rewrite.recheck = recheck;
        RewriteResult result;
        const FileFailure failure =
            RewriteDataFile(path, LockedDataFile::Mode::ReadWrite, rewrite, result);
        ASSERT_FALSE(failure) << DescribeFailure(path, failure);
        if (recheck) {
            // Planned again on the copy with the hit: SHOP no longer holds 2 hits and stays.
            EXPECT_FALSE(result.changed);
            EXPECT_EQ(rewrite.plans, 2);
            EXPECT_EQ(ReadFileBytes(path), Record("HOME", 5, kOld) + Record("SHOP", 3, kOld));
        } else {
            EXPECT_EQ(result.attempts, 1);
            EXPECT_EQ(ReadFileBytes(path), Record("HOME", 5, kOld));
        }
    }
}

// A change that finds nothing to do writes no new file.
TEST(RewriteDataFile, APlanWithNothingToChangeLeavesTheFile) {
    class Nothing final : public RecordRewrite {
        bool Plan(const DataFileCopy&) override { return false; }
        RecordBytes Rewrite(std::uint64_t, const RecordBytes& record) const override {
            return record;
        }
    } nothing;
    TempDir dir;
    const std::string path = dir.File("counter.dat");
    WriteFileBytes(path, Record("HOME", 5, kOld) + "torn");
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    RewriteResult result;
    ASSERT_FALSE(RewriteDataFile(path, LockedDataFile::Mode::ReadWrite, nothing, result));
    EXPECT_FALSE(result.changed);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(ReadFileBytes(path), Record("HOME", 5, kOld) + "torn");
}

}  // namespace
}  // namespace wickerbell
