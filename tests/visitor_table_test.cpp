// The recent-visitor table file that per-view processes share: parallel views, damaged and
// planted files, failing system calls, and that nothing in it identifies a visitor.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_calls.h"
#include "test_support.h"
#include "visitor_traces.h"
#include "visitors/decide.h"
#include "visitors/table_file.h"

namespace wickerbell {
namespace {

using testing::ReadFileBytes;
using testing::WriteFileBytes;

constexpr std::int64_t kNoon = 2'887'704'000;  // 2061-07-04 12:00 UTC
constexpr const char* kChrome =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120 "
    "Safari/537.36";

class ShmFolder {
public:
    ShmFolder() {
        std::string pattern = "/dev/shm/wickerbell-table-test-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern + "/";
    }
    ~ShmFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Parses `text` into an address; text that does not parse gives a default-built IpAddress rather
// than failing the test, so callers must pass valid addresses.
IpAddress Address(const std::string& text) {
    return ParseAddress(text).value_or(IpAddress{});
}

// Asks `table` about one view of counter HOME with the Chrome User-Agent and a window of 1800
// seconds (RepeatMinutes=30 × 60). It returns only the outcome, and copies the answer's note into
// `note` when one is asked for.
TableAnswer::Outcome See(RecentVisitors& table, const std::string& address, std::int64_t time,
                         std::string* note = nullptr) {
    TableAnswer answer = table.See({Address(address), kChrome, "HOME"}, time, 1800);
    if (note != nullptr) *note = answer.note;
    return answer.outcome;
}

// --- parallel processes ---

// Forks `processes` children that wait at one gate, then each decide `views` views: view v of
// child c comes from visitor v, or from visitor c when `sameVisitor` is false. Returns how many
// views were counted in all, or -1 when a child failed or logged a note.
int CountParallelViews(const std::string& folder, int processes, int views, bool sameVisitor) {
    // The gate pipe holds every child until the parent closes its write end. The results pipe
    // carries each child's count back as one int.
    int gate[2];
    int results[2];
    if (::pipe(gate) != 0) return -1;
    if (::pipe(results) != 0) return -1;
    std::vector<pid_t> children;
    for (int child = 0; child < processes; ++child) {
        const pid_t pid = ::fork();
        if (pid < 0) break;
        // In the child, its own copy of the gate's write end must be closed, or the read below
        // would never see end of file.
        if (pid == 0) {
            ::close(gate[1]);
            char byte;
            // The read returns 0 once every write end is closed, which releases all children
            // together. Only EINTR is retried.
            while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
            }
            // Each child opens its own table on the folder, so the processes agree only through
            // the shared file.
            SharedRecentVisitors table(folder);
            VisitorSettings settings;
            settings.RepeatMinutes = 30;
            int counted = 0;
            for (int view = 0; view < views; ++view) {
                // With 8 children × 500 views and sameVisitor, every child walks visitors 0..499,
                // so each visitor is seen 8 times and exactly one sighting may count. Without
                // sameVisitor, child c repeats visitor c.
                const int visitor = sameVisitor ? view : child;
                // Spreads the visitor number over two octets, e.g. visitor 300 gives 203.0.1.44.
                const std::string address =
                    "203.0." + std::to_string(visitor / 256) + "." + std::to_string(visitor % 256);
                const VisitorVerdict verdict =
                    DecideVisit(settings, {address, "", kChrome, "HOME"}, kNoon, table);
                // Any note means the table fell back or rebuilt, so the child exits 3 and the
                // whole run reports -1.
                if (!verdict.notes.empty()) ::_exit(3);
                counted += verdict.count ? 1 : 0;
            }
            ::_exit(::write(results[1], &counted, sizeof counted) == sizeof counted ? 0 : 4);
        }
        children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);  // opens the gate for all at once
    ::close(results[1]);
    // A fork that failed leaves fewer children than asked, which counts as a failure.
    bool failed = children.size() != static_cast<std::size_t>(processes);
    for (const pid_t pid : children) {
        int status = 0;
        // Each child must exit normally with status 0: a note (3) or a short write (4) fails the
        // run.
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            failed = true;
        }
    }
    int total = 0;
    int counted = 0;
    while (::read(results[0], &counted, sizeof counted) == sizeof counted) total += counted;
    ::close(results[0]);
    return failed ? -1 : total;
}

TEST(SharedRecentVisitors, ParallelProcessesCountOneVisitorOnceAndEachVisitorOnce) {
    ShmFolder one;
    // 32 processes each view visitor 0 once; exactly one of them may count it.
    EXPECT_EQ(CountParallelViews(one.path(), 32, 1, true), 1);
    ShmFolder many;
    // Each process is its own visitor, so all 32 count.
    EXPECT_EQ(CountParallelViews(many.path(), 32, 1, false), 32);
    // The same 32 again within the window: none counts.
    EXPECT_EQ(CountParallelViews(many.path(), 32, 1, false), 0);
    // Long runs side by side, from a new file: each of 500 visitors is counted by one process.
    ShmFolder crowd;
    EXPECT_EQ(CountParallelViews(crowd.path(), 8, 500, true), 500);
}

// The responder's table: threads at once agree as processes do.
TEST(MemoryRecentVisitors, ParallelThreadsCountEachVisitorOnce) {
    // The in-process table: 8 threads each see the same 500 addresses, and exactly one thread may
    // get kNew for each.
    MemoryRecentVisitors table;
    // Atomic because the threads increment it concurrently.
    std::atomic<int> counted = 0;
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 8; ++thread) {
        threads.emplace_back([&] {
            for (int visitor = 0; visitor < 500; ++visitor) {
                const std::string address =
                    "203.0." + std::to_string(visitor / 256) + "." + std::to_string(visitor % 256);
                if (See(table, address, kNoon) == TableAnswer::kNew) ++counted;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(counted.load(), 500);
}

// A process that stopped while holding the lock holds up a view for a bounded time only; the
// view is then counted with a note.
TEST(SharedRecentVisitors, GivesUpWaitingForALockThatIsNotReleased) {
    ShmFolder folder;
    SharedRecentVisitors table(folder.path());
    ASSERT_EQ(See(table, "203.0.113.1", kNoon), TableAnswer::kNew);
    // A second descriptor on the same file lets the test take the lock as if another process held
    // it.
    const int holder = ::open(table.path().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // An open-file-description lock with zero start and length covers the whole file. Because it
    // belongs to this description, it conflicts with the table's own lock even within one process.
    ASSERT_EQ(::fcntl(holder, F_OFD_SETLK, &lock), 0);
    std::string note;
    // The table waits a bounded time, then answers kFailed with the timed-out note.
    EXPECT_EQ(See(table, "203.0.113.1", kNoon, &note), TableAnswer::kFailed);
    EXPECT_NE(note.find(": lock: Connection timed out"), std::string::npos) << note;
    ::close(holder);
    EXPECT_EQ(See(table, "203.0.113.1", kNoon), TableAnswer::kRepeat);
}

// --- what the file is and may be ---

TEST(SharedRecentVisitors, MakesAPrivateFileOfFixedSize) {
    ShmFolder folder;
    SharedRecentVisitors table(folder.path());
    ASSERT_EQ(See(table, "203.0.113.1", kNoon), TableAnswer::kNew);
    struct stat info {};
    ASSERT_EQ(::stat(table.path().c_str(), &info), 0);
    // Only the permission bits are compared, so the file is 0600 with no set-id or sticky bits.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(static_cast<std::uint64_t>(info.st_size), VisitorTableFileSize(kBucketCount));
    // The file never exceeds 4 << 20 = 4,194,304 bytes.
    EXPECT_LE(info.st_size, 4 << 20);
    // One file per effective user id, inside the given folder. This is why ShmFolder ends its path
    // with a slash.
    EXPECT_EQ(table.path(), folder.path() + "wickerbell-visitors-" + std::to_string(::geteuid()));
    // Recreated when missing.
    ASSERT_EQ(::unlink(table.path().c_str()), 0);
    // After the unlink the table makes a new, empty file, so the same visitor is new again and
    // then a repeat.
    EXPECT_EQ(See(table, "203.0.113.1", kNoon), TableAnswer::kNew);
    EXPECT_EQ(See(table, "203.0.113.1", kNoon), TableAnswer::kRepeat);
}

TEST(SharedRecentVisitors, RebuildsADamagedFileEmptyWithANote) {
    const std::uint64_t size = VisitorTableFileSize(kBucketCount);
    const struct {
        const char* what;
        void (*damage)(const std::string& path, std::uint64_t size);
        const char* note;  // nullptr: rebuilt silently
    } cases[] = {
        {"cut in the buckets",
         [](const std::string& p, std::uint64_t) { ::truncate(p.c_str(), 1000); }, "wrong length"},
        {"cut in the header",
         [](const std::string& p, std::uint64_t) { ::truncate(p.c_str(), 10); }, "wrong length"},
        {"grown by a byte",
         [](const std::string& p, std::uint64_t s) {
             ::truncate(p.c_str(), static_cast<off_t>(s + 1));
         },
         "wrong length"},
        {"other bytes of the right length",
         [](const std::string& p, std::uint64_t s) { WriteFileBytes(p, std::string(s, 'x')); },
         "not a visitor table"},
        {"one key byte changed",
         [](const std::string& p, std::uint64_t) {
             std::string bytes = ReadFileBytes(p);
             // Flips the low bit of one byte in an otherwise valid file, which the table must
             // report as a damaged header.
             bytes[30] = static_cast<char>(bytes[30] ^ 1);
             WriteFileBytes(p, bytes);
         },
         "damaged header"},
        {"readable by others",
         [](const std::string& p, std::uint64_t) { ::chmod(p.c_str(), 0644); },
         "readable by other users"},
        {"emptied", [](const std::string& p, std::uint64_t) { ::truncate(p.c_str(), 0); }, nullptr},
    };
    // Each case gets a fresh folder. It makes the file with one view, damages it, and expects the
    // next view to be new, because the rebuild dropped the earlier mark. The note must name the
    // cause and say "rebuilt empty", except the emptied file, which is rebuilt silently.
    for (const auto& c : cases) {
        ShmFolder folder;
        SharedRecentVisitors table(folder.path());
        ASSERT_EQ(See(table, "203.0.113.1", kNoon), TableAnswer::kNew) << c.what;
        c.damage(table.path(), size);
        std::string note;
        EXPECT_EQ(See(table, "203.0.113.1", kNoon + 1, &note), TableAnswer::kNew) << c.what;
        if (c.note == nullptr) {
            EXPECT_EQ(note, "") << c.what;
        } else {
            EXPECT_NE(note.find(c.note), std::string::npos) << c.what << ": " << note;
            EXPECT_NE(note.find("rebuilt empty"), std::string::npos) << c.what << ": " << note;
        }
        // A rebuild restores the full size and undoes the 0644 of the "readable by others" case.
        EXPECT_EQ(std::filesystem::file_size(table.path()), size) << c.what;
        struct stat info {};
        ASSERT_EQ(::stat(table.path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << c.what;
        // The rebuilt file works: a view two seconds later is a repeat and brings no note.
        EXPECT_EQ(See(table, "203.0.113.1", kNoon + 2, &note), TableAnswer::kRepeat) << c.what;
        EXPECT_EQ(note, "") << c.what;
    }
}

// True only when statfs succeeds and the file-system type is one of the two numbers checked. A
// failing statfs gives false, so that case is not skipped.
bool OnMemoryFileSystem(const std::string& path) {
    struct statfs info {};
    return ::statfs(path.c_str(), &info) == 0 &&
           (static_cast<unsigned long>(info.f_type) == 0x01021994UL ||
            static_cast<unsigned long>(info.f_type) == 0x858458f6UL);
}

// A file the counter cannot trust or use: the view is counted without the table, and the note
// says why. Nothing is written where the key could reach a disk.
TEST(SharedRecentVisitors, RefusesWhatItCannotTrustAndTheViewStillCounts) {
    ShmFolder folder;
    const std::string path = VisitorTableFilePath(folder.path());
    // A folder expected to sit on a disk, used for the case in which the table must refuse to
    // write its key there.
    testing::TempDir diskDir;
    const struct {
        const char* what;
        std::string folder;
        void (*plant)(const std::string& path);
        const char* note;
        // Only changing a file's owner needs root, so only that case sets this.
        bool rootOnly = false;
    } cases[] = {
        {"a symbolic link", folder.path(),
         [](const std::string& p) { ::symlink("/dev/shm/elsewhere", p.c_str()); },
         "symbolic link is not followed"},
        {"a folder", folder.path(), [](const std::string& p) { ::mkdir(p.c_str(), 0700); },
         "Is a directory"},
        {"a FIFO", folder.path(), [](const std::string& p) { ::mkfifo(p.c_str(), 0600); },
         "not a regular file"},
        {"another user's file", folder.path(),
         [](const std::string& p) {
             WriteFileBytes(p, "");
             ::chmod(p.c_str(), 0666);
             // Aborts rather than carry on with a file still owned by the test's user, which would
             // not test the owner check.
             if (::chown(p.c_str(), 65534, 65534) != 0) std::abort();
         },
         "owned by another user", true},
        {"a missing folder", folder.path() + "missing/", [](const std::string&) {},
         "No such file or directory"},
        {"a folder on a disk", diskDir.path() + "/", [](const std::string&) {},
         "not on a memory file system"},
    };
    for (const auto& c : cases) {
        // Skips the root-only case when not root, and the disk case when the temporary folder is
        // in memory after all.
        if (c.rootOnly && ::geteuid() != 0) continue;
        if (c.folder == diskDir.path() + "/" && OnMemoryFileSystem(diskDir.path())) continue;
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
        // Plants the item at the exact path the table will use in this case's folder.
        c.plant(VisitorTableFilePath(c.folder));
        SharedRecentVisitors table(c.folder);
        VisitorSettings settings;
        settings.RepeatMinutes = 30;
        // Two views, to show the table neither repairs nor replaces what it refused: each view is
        // counted with reason kTableFailed and exactly one note.
        for (int view = 0; view < 2; ++view) {
            const VisitorVerdict verdict =
                DecideVisit(settings, {"203.0.113.1", "", kChrome, "HOME"}, kNoon, table);
            EXPECT_TRUE(verdict.count) << c.what;
            EXPECT_EQ(verdict.reason, VisitReason::kTableFailed) << c.what;
            ASSERT_EQ(verdict.notes.size(), 1u) << c.what;
            EXPECT_NE(verdict.notes[0].find(c.note), std::string::npos)
                << c.what << ": " << verdict.notes[0];
            EXPECT_TRUE(verdict.notes[0].ends_with("; view counted")) << verdict.notes[0];
        }
    }
    // Nothing was left behind on the disk.
    EXPECT_TRUE(std::filesystem::is_empty(diskDir.path()));
}

// --- failing system calls ---

int failAt = 0;  // the call, counted from 1, that fails; 0 for none
// How many counted calls were made since the test last reset it.
int calls = 0;
// The errno the failing call sets. EINTR exercises the calls that retry.
int failError = EIO;

// Counts a call and makes it fail only when it is call number failAt, e.g. with failAt=3 the first
// two calls pass through and the third returns -1 with errno set.
template <typename Result>
bool Fails(Result& result) {
    if (++calls != failAt) return false;
    errno = failError;
    result = -1;
    return true;
}

// The thirteen counted entries, open through unlink, each go through Fails before the real call.
// The last three neither count nor fail.
const FileCalls kFailing = {
    [](const char* path, int flags, mode_t mode) {
        int result;
        return Fails(result) ? result : SystemFileCalls().open(path, flags, mode);
    },
    [](int fd, int command, struct flock* lock) {
        int result;
        return Fails(result) ? result : SystemFileCalls().lock(fd, command, lock);
    },
    [](int fd, struct stat* info) {
        int result;
        return Fails(result) ? result : SystemFileCalls().fstat(fd, info);
    },
    [](int fd, void* buffer, size_t size, off_t offset) -> ssize_t {
        ssize_t result;
        return Fails(result) ? result : SystemFileCalls().pread(fd, buffer, size, offset);
    },
    [](int fd, const void* bytes, size_t size, off_t offset) -> ssize_t {
        ssize_t result;
        return Fails(result) ? result : SystemFileCalls().pwrite(fd, bytes, size, offset);
    },
    [](int fd, off_t length) {
        int result;
        return Fails(result) ? result : SystemFileCalls().ftruncate(fd, length);
    },
    [](int fd) {
        int result;
        return Fails(result) ? result : SystemFileCalls().fsync(fd);
    },
    [](const char* path, struct stat* info) {
        int result;
        return Fails(result) ? result : SystemFileCalls().lstat(path, info);
    },
    [](int fd, uid_t owner, gid_t group) {
        int result;
        return Fails(result) ? result : SystemFileCalls().fchown(fd, owner, group);
    },
    [](int fd, mode_t mode) {
        int result;
        return Fails(result) ? result : SystemFileCalls().fchmod(fd, mode);
    },
    [](const char* from, const char* to) {
        int result;
        return Fails(result) ? result : SystemFileCalls().link(from, to);
    },
    [](const char* from, const char* to) {
        int result;
        return Fails(result) ? result : SystemFileCalls().rename(from, to);
    },
    [](const char* path) {
        int result;
        return Fails(result) ? result : SystemFileCalls().unlink(path);
    },
    // Closing, stat and access pass through: no step here reports their failure as a fault.
    [](int fd) { return SystemFileCalls().close(fd); },
    [](const char* path, struct stat* info) { return SystemFileCalls().stat(path, info); },
    [](const char* path, int mode) { return SystemFileCalls().access(path, mode); },
};

// Every call of a view fails in turn (and, for the calls that retry, is interrupted instead),
// on a new file and on a day change: the view always gets an answer, a failure always a note,
// and the next views work as if nothing had happened.
TEST(SharedRecentVisitors, SurvivesAFailureOfEveryCall) {
    for (const int error : {EIO, EINTR}) {
        for (const bool newDay : {false, true}) {
            // failAt climbs from 1 until a view makes fewer calls than failAt, so no call failed
            // and every call has had its turn.
            for (failAt = 1;; ++failAt) {
                ShmFolder folder;
                SharedRecentVisitors table(folder.path());
                if (newDay) {
                    // A view a day earlier (86400 seconds) makes the file first, so the view under
                    // test crosses a day change.
                    ASSERT_EQ(See(table, "203.0.113.9", kNoon - 86400), TableAnswer::kNew);
                }
                calls = 0;
                failError = error;
                // The failing calls are installed only around the one view and restored straight
                // after it, so the checks below use the real calls.
                CurrentFileCalls() = kFailing;
                std::string note;
                const TableAnswer::Outcome outcome = See(table, "203.0.113.1", kNoon, &note);
                CurrentFileCalls() = SystemFileCalls();
                // True when the failAt-th call happened, so that call failed.
                const bool reached = calls >= failAt;
                if (outcome == TableAnswer::kFailed) {
                    EXPECT_NE(note.find(table.path()), std::string::npos) << note;
                } else {
                    // Without a failure the view must be the first sighting of 203.0.113.1.
                    EXPECT_EQ(outcome, TableAnswer::kNew) << failAt;
                }
                // An EIO at any call must end in kFailed. An EINTR may be retried away and still
                // give kNew.
                if (error == EIO && reached) {
                    EXPECT_EQ(outcome, TableAnswer::kFailed) << failAt;
                }
                // Afterwards: a new visitor counts once, whatever the failure left.
                EXPECT_EQ(See(table, "203.0.113.2", kNoon), TableAnswer::kNew) << failAt;
                EXPECT_EQ(See(table, "203.0.113.2", kNoon), TableAnswer::kRepeat) << failAt;
                if (!reached) break;
            }
            // The loop ran past failAt 6, so failures were injected at six or more distinct calls.
            EXPECT_GT(failAt, 6);
        }
    }
}

// Taking a view back fails at every call in turn: the note names the file and says the view
// stays marked (never the visitor), and the visitor's next view is a repeat exactly when the
// mark stayed.
TEST(SharedRecentVisitors, ForgettingSurvivesAFailureOfEveryCall) {
    for (failAt = 1;; ++failAt) {
        ShmFolder folder;
        SharedRecentVisitors table(folder.path());
        // The answer's mark is what Forget later takes back.
        const TableAnswer seen = table.See({Address("203.0.113.77"), kChrome, "HOME"}, kNoon, 1800);
        ASSERT_EQ(seen.outcome, TableAnswer::kNew);
        calls = 0;
        failError = EIO;
        CurrentFileCalls() = kFailing;
        // Forget returns an empty note on success, and otherwise a note that the view stays
        // marked.
        const std::string note = table.Forget(seen.mark);
        CurrentFileCalls() = SystemFileCalls();
        const bool reached = calls >= failAt;
        if (reached) {
            EXPECT_NE(note.find(table.path()), std::string::npos) << failAt << ": " << note;
            EXPECT_TRUE(note.ends_with("stays marked")) << note;
            EXPECT_EQ(note.find("203.0.113.77"), std::string::npos) << note;
        } else {
            EXPECT_EQ(note, "");
        }
        // An empty note means the mark was removed, so the visitor is new again at kNoon+1.
        // Otherwise the mark stayed and the view is a repeat.
        EXPECT_EQ(See(table, "203.0.113.77", kNoon + 1),
                  note.empty() ? TableAnswer::kNew : TableAnswer::kRepeat)
            << failAt;
        if (!reached) break;
    }
    EXPECT_GT(failAt, 4);  // open, lock, stat, read, write
}

// --- privacy ---

TEST(SharedRecentVisitors, KeepsNoTraceOfAnyVisitor) {
    // sodium_init returns 0, or 1 when already initialised, and a negative value on failure.
    ASSERT_GE(sodium_init(), 0);
    ShmFolder folder;
    SharedRecentVisitors table(folder.path());
    VisitorSettings settings;
    settings.RepeatMinutes = 30;
    // With IgnoreBots on, the crawler's views take the bot path, which must leave no trace either.
    settings.IgnoreBots = true;
    const std::vector<std::pair<std::string, std::string>> visitors = {
        {"203.0.113.77", kChrome},
        {"198.51.100.213",
         "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0"},
        {"2001:db8:85a3::8a2e:370:7334", "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1) Safari/604.1"},
        {"192.0.2.201", "github-camo (876de43e)"},
        {"fd12:3456:789a:1::beef", "Googlebot/2.1 (+http://www.google.com/bot.html)"},
    };
    std::vector<std::string> notes;
    // Views at once, a minute later, an hour later (past the 1800-second window) and a day later.
    for (std::int64_t time : {kNoon, kNoon + 60, kNoon + 3600, kNoon + 86400}) {
        for (const auto& [address, userAgent] : visitors) {
            VisitorVerdict verdict =
                DecideVisit(settings, {address, "", userAgent, "HOME"}, time, table);
            for (std::string& note : verdict.notes) notes.push_back(std::move(note));
        }
    }
    // A damaged file rebuilt, then more views.
    ::truncate(table.path().c_str(), 100);
    for (const auto& [address, userAgent] : visitors) {
        VisitorVerdict verdict =
            DecideVisit(settings, {address, "", userAgent, "HOME"}, kNoon + 86400 + 5, table);
        for (std::string& note : verdict.notes) notes.push_back(std::move(note));
    }
    EXPECT_EQ(notes.size(), 1u);  // the rebuild

    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path())) {
        ++files;
        const std::string bytes = ReadFileBytes(entry.path());
        // An empty file would pass the searches without testing anything.
        ASSERT_FALSE(bytes.empty());
        for (const auto& [address, userAgent] : visitors) {
            // Each trace is looked for both in the file's bytes and in every note the views
            // produced.
            for (const std::string& trace : testing::VisitorTraces(address, userAgent)) {
                EXPECT_EQ(bytes.find(trace), std::string::npos)
                    << entry.path() << " holds a trace of " << address;
                for (const std::string& note : notes) {
                    EXPECT_EQ(note.find(trace), std::string::npos) << note;
                }
            }
        }
    }
    // Only the table file may exist in the folder.
    EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace wickerbell
