// Every system call of a hit fails in turn, comes back short, or is interrupted; whatever
// happens, the file holds either the old records or the records with the hit, never a torn one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "admin/commands.h"
#include "platform/file_calls.h"
#include "store/data_file_store.h"
#include "test_support.h"

namespace wickerbell {
namespace {

using testing::ReadFileBytes;
using testing::Record;
using testing::TempDir;
using testing::WriteFileBytes;

// FailAndUndo fails the picked call and the one after it: the write and then putting back.
enum class Fault { None, Fail, Short, ShortThenFail, Interrupt, FailAndUndo };

struct Plan {
    int target = 0;  // the call, counted from 1, that goes wrong
    Fault fault = Fault::None;
    int calls = 0;
    const char* hit = nullptr;  // name of the call that went wrong
    bool undoArmed = false;     // FailAndUndo: a write failed; the next call fails as well
    bool undoFailed = false;    // FailAndUndo: the call after the write failed too
    bool renamed = false;       // a new data file was put in place before the fault
};
Plan plan;

// True when this call is the one the plan picks; counts every call.
bool Picked(const char* name) {
    if (++plan.calls != plan.target) return false;
    plan.hit = name;
    return true;
}

// A fault for calls that only fail or are interrupted.
template <typename Result>
bool Injected(const char* name, bool interruptible, Result& result) {
    if (!Picked(name)) return false;
    if (plan.fault == Fault::FailAndUndo) {
        if (plan.undoArmed) {
            plan.undoFailed = true;
        } else if (std::string_view(name) == "pwrite") {
            plan.undoArmed = true;
            ++plan.target;  // the call that puts things back fails too
        }
        errno = EIO;
        result = -1;
        return true;
    }
    if (plan.fault == Fault::Fail || plan.fault == Fault::ShortThenFail) {
        errno = EIO;
    } else if (plan.fault == Fault::Interrupt && interruptible) {
        errno = EINTR;
    } else {
        return false;
    }
    result = -1;
    return true;
}

const FileCalls kFaulty = {
    [](const char* path, int flags, mode_t mode) {
        int result;
        return Injected("open", false, result) ? result : SystemFileCalls().open(path, flags, mode);
    },
    [](int fd, int command, struct flock* lock) {
        int result;
        return Injected("lock", true, result) ? result : SystemFileCalls().lock(fd, command, lock);
    },
    [](int fd, struct stat* info) {
        int result;
        return Injected("fstat", false, result) ? result : SystemFileCalls().fstat(fd, info);
    },
    [](int fd, void* buffer, size_t size, off_t offset) -> ssize_t {
        ssize_t result;
        if (Injected("pread", true, result)) return result;
        return SystemFileCalls().pread(fd, buffer, size, offset);
    },
    [](int fd, const void* bytes, size_t size, off_t offset) -> ssize_t {
        if (plan.calls + 1 == plan.target && size > 1 &&
            (plan.fault == Fault::Short || plan.fault == Fault::ShortThenFail)) {
            Picked("pwrite");
            if (plan.fault == Fault::ShortThenFail) plan.target++;  // the rest fails: disk full
            return SystemFileCalls().pwrite(fd, bytes, size / 2, offset);
        }
        ssize_t result;
        if (Injected("pwrite", true, result)) return result;
        return SystemFileCalls().pwrite(fd, bytes, size, offset);
    },
    [](int fd, off_t length) {
        int result;
        return Injected("ftruncate", true, result) ? result
                                                   : SystemFileCalls().ftruncate(fd, length);
    },
    [](int fd) {
        int result;
        return Injected("fsync", false, result) ? result : SystemFileCalls().fsync(fd);
    },
    [](const char* path, struct stat* info) {
        int result;
        return Injected("lstat", false, result) ? result : SystemFileCalls().lstat(path, info);
    },
    [](int fd, uid_t owner, gid_t group) {
        int result;
        return Injected("fchown", false, result) ? result
                                                 : SystemFileCalls().fchown(fd, owner, group);
    },
    [](int fd, mode_t mode) {
        int result;
        return Injected("fchmod", false, result) ? result : SystemFileCalls().fchmod(fd, mode);
    },
    [](const char* from, const char* to) {
        int result;
        return Injected("link", false, result) ? result : SystemFileCalls().link(from, to);
    },
    [](const char* from, const char* to) {
        int result;
        if (Injected("rename", false, result)) return result;
        result = SystemFileCalls().rename(from, to);
        plan.renamed = plan.renamed || result == 0;
        return result;
    },
    [](const char* path) {
        int result;
        return Injected("unlink", false, result) ? result : SystemFileCalls().unlink(path);
    },
    // Closing, stat and access pass through: no step here reports their failure as a fault.
    [](int fd) { return SystemFileCalls().close(fd); },
    [](const char* path, struct stat* info) { return SystemFileCalls().stat(path, info); },
    [](const char* path, int mode) { return SystemFileCalls().access(path, mode); },
};

struct Scenario {
    const char* what;
    std::string before;  // "<none>": no file
    const char* name;
    std::string after;
    friend void PrintTo(const Scenario& s, std::ostream* os) { *os << s.what; }
};

const std::string kOld = "07-04-1998";
const std::string kToday = "11-25-2061";
std::string FixedToday() {
    return kToday;
}
const std::string kThree = Record("A", 1, kOld) + Record("B", 2, kOld) + Record("C", 3, kOld);

class FaultTest : public ::testing::TestWithParam<Scenario> {
protected:
    void TearDown() override { CurrentFileCalls() = SystemFileCalls(); }

    std::string failure;  // of the last run

    // Runs the hit with `fault` at call `target`; returns whether it reported success.
    bool RunWith(Fault fault, int target, std::string& fileAfter, bool& fileExists) {
        const Scenario& s = GetParam();
        TempDir dir;
        const std::string path = dir.File("counter.dat");
        if (s.before != "<none>") WriteFileBytes(path, s.before);
        plan = Plan{target, fault};
        CurrentFileCalls() = kFaulty;
        const CounterUpdate update = UpdateDataFile(path, {.name = s.name, .today = FixedToday});
        CurrentFileCalls() = SystemFileCalls();
        fileExists = std::filesystem::exists(path);
        fileAfter = fileExists ? ReadFileBytes(path) : "";
        if (!update.ok) {
            EXPECT_NE(update.failure.find(path + ": "), std::string::npos);
        }
        failure = update.failure;
        return update.ok;
    }

    int CountCalls() {
        std::string after;
        bool exists;
        EXPECT_TRUE(RunWith(Fault::None, 0, after, exists));
        EXPECT_EQ(after, GetParam().after);
        return plan.calls;
    }

    // The file holds the old records (or none) or the records with the hit: never anything else.
    // A torn tail, which is no record, may be cut.
    void ExpectBeforeOrAfter(const std::string& file, bool exists) {
        const Scenario& s = GetParam();
        const std::string wholeBefore = s.before.substr(0, s.before.size() / 64 * 64);
        const bool asBefore = s.before == "<none>" ? (!exists || file.empty())
                                                   : file == s.before || file == wholeBefore;
        EXPECT_TRUE(asBefore || file == s.after)
            << "call " << plan.target << " (" << plan.hit << ")";
    }
};

TEST_P(FaultTest, AFailingCallIsReportedAndTearsNothing) {
    const int calls = CountCalls();
    ASSERT_GT(calls, 3);
    for (int target = 1; target <= calls; ++target) {
        std::string file;
        bool exists;
        EXPECT_FALSE(RunWith(Fault::Fail, target, file, exists))
            << "call " << target << " (" << plan.hit << ")";
        ExpectBeforeOrAfter(file, exists);
        // Only a failed flush of a new file may leave the hit in place.
        if (file == GetParam().after) {
            EXPECT_TRUE(failure.find(": fsync") != std::string::npos ||
                        failure.find(": open folder") != std::string::npos)
                << failure;
        }
    }
}

TEST_P(FaultTest, AWriteThatStopsHalfWayLeavesNoPartialRecord) {
    const int calls = CountCalls();
    int halfWrites = 0;
    for (int target = 1; target <= calls; ++target) {
        std::string file;
        bool exists;
        const bool ok = RunWith(Fault::ShortThenFail, target, file, exists);
        if (plan.hit == nullptr || std::string(plan.hit) != "pwrite") continue;
        ++halfWrites;
        EXPECT_FALSE(ok);
        ExpectBeforeOrAfter(file, exists);
        EXPECT_NE(file, GetParam().after);
    }
    EXPECT_GT(halfWrites, 0) << "no write of the hit was cut short";
}

// When putting the old bytes back (or cutting an append off) fails as well, the log says so.
TEST_P(FaultTest, AFailedUndoIsReportedToo) {
    const int calls = CountCalls();
    int undone = 0;
    for (int target = 1; target <= calls; ++target) {
        std::string file;
        bool exists;
        const bool ok = RunWith(Fault::FailAndUndo, target, file, exists);
        if (!plan.undoFailed) continue;
        ++undone;
        EXPECT_FALSE(ok);
        EXPECT_NE(failure.find("failed too: Input/output error"), std::string::npos) << failure;
    }
    EXPECT_GT(undone, 0) << "no undo step was reached";
}

TEST_P(FaultTest, ShortAndInterruptedCallsAreCarriedThrough) {
    const int calls = CountCalls();
    for (const Fault fault : {Fault::Short, Fault::Interrupt}) {
        for (int target = 1; target <= calls; ++target) {
            std::string file;
            bool exists;
            EXPECT_TRUE(RunWith(fault, target, file, exists)) << "call " << target;
            EXPECT_EQ(file, GetParam().after)
                << "call " << target << " (" << (plan.hit ? plan.hit : "") << ")";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, FaultTest,
    ::testing::Values(Scenario{"count on an existing record", kThree, "B",
                               Record("A", 1, kOld) + Record("B", 3, kOld) + Record("C", 3, kOld)},
                      Scenario{"append a new record", kThree, "D", kThree + Record("D", 1, kToday)},
                      Scenario{"append over a torn tail", kThree + "TORN", "D",
                               kThree + Record("D", 1, kToday)},
                      Scenario{"create the file", "<none>", "D", Record("D", 1, kToday)}));

// The admin commands under the same faults: the data file holds the old bytes or the whole
// change, and no new backup or temporary file is left beside it unless the change was made.
struct AdminScenario {
    const char* what;
    std::string before;
    std::function<int(const AdminContext&, const std::string& folder)> run;
    std::string after;
    friend void PrintTo(const AdminScenario& s, std::ostream* os) { *os << s.what; }
};

const std::string kDamaged = Record("A", 1, kOld) + Record("b", 2, kOld) + "TORN";

class AdminFaultTest : public ::testing::TestWithParam<AdminScenario> {
protected:
    void TearDown() override { CurrentFileCalls() = SystemFileCalls(); }

    // Runs the command with `fault` at call `target`; returns its status.
    int RunWith(Fault fault, int target, std::string& fileAfter, std::set<std::string>& others) {
        const AdminScenario& s = GetParam();
        TempDir dir;
        const std::string path = dir.File("counter.dat");
        WriteFileBytes(path, s.before);
        WriteFileBytes(dir.File("rows.csv"), "name,hits,since\nb,7\nnew,5,01-02-2003\n");
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        AdminOutput output(null);
        const AdminContext context{path, ListFormat::Table, std::nullopt, kToday, &output};
        plan = Plan{target, fault};
        CurrentFileCalls() = kFaulty;
        const int status = s.run(context, dir.path());
        CurrentFileCalls() = SystemFileCalls();
        ::close(null);
        fileAfter = ReadFileBytes(path);
        others.clear();
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            const std::string name = entry.path().filename();
            if (name != "counter.dat" && name != "rows.csv") others.insert(name);
        }
        return status;
    }
};

TEST_P(AdminFaultTest, AFailingCallChangesNothingAndLeavesNothingBehind) {
    std::string file;
    std::set<std::string> others;
    ASSERT_LE(RunWith(Fault::None, 0, file, others), kAdminDamageFound);
    ASSERT_EQ(file, GetParam().after);
    const int calls = plan.calls;
    ASSERT_GT(calls, 5);
    for (int target = 1; target <= calls; ++target) {
        const int status = RunWith(Fault::Fail, target, file, others);
        const std::string where =
            "call " + std::to_string(target) + " (" + (plan.hit ? plan.hit : "-") + ")";
        if (file == GetParam().after) {
            // Done, or failed only after the new file was in place (the folder's sync, the
            // repair's report): never a failure that left the change half made.
            EXPECT_TRUE(status <= kAdminDamageFound || plan.renamed) << where;
        } else {
            EXPECT_EQ(status, kAdminFileFailed) << where;
            EXPECT_EQ(file, GetParam().before) << where;
            EXPECT_TRUE(others.empty()) << where << ": " << *others.begin();
        }
    }
}

TEST_P(AdminFaultTest, ShortAndInterruptedCallsAreCarriedThrough) {
    std::string file;
    std::set<std::string> others;
    ASSERT_LE(RunWith(Fault::None, 0, file, others), kAdminDamageFound);
    const int calls = plan.calls;
    for (const Fault fault : {Fault::Short, Fault::Interrupt}) {
        for (int target = 1; target <= calls; ++target) {
            EXPECT_LE(RunWith(fault, target, file, others), kAdminDamageFound) << target;
            EXPECT_EQ(file, GetParam().after) << "call " << target;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, AdminFaultTest,
    ::testing::Values(
        AdminScenario{"import", kThree,
                      [](const AdminContext& c, const std::string& folder) {
                          return ImportCounters(c, folder + "/rows.csv");
                      },
                      Record("A", 1, kOld) + Record("B", 7, kOld) + Record("C", 3, kOld) +
                          Record("NEW", 5, "01-02-2003")},
        AdminScenario{"repair", kDamaged,
                      [](const AdminContext& c, const std::string&) { return RepairDataFile(c); },
                      Record("A", 1, kOld) + Record("B", 2, kOld)},
        AdminScenario{
            "set a new counter", kThree,
            [](const AdminContext& c, const std::string&) { return SetCounter(c, "d", "9"); },
            kThree + Record("D", 9, kToday)},
        AdminScenario{
            "rename", kThree,
            [](const AdminContext& c, const std::string&) { return RenameCounter(c, "b", "e"); },
            Record("A", 1, kOld) + Record("E", 2, kOld) + Record("C", 3, kOld)}));

}  // namespace
}  // namespace wickerbell
