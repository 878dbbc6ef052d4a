#include "visitors/table_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/failure.h"
#include "platform/file_calls.h"
#include "platform/file_io.h"

namespace wickerbell {

namespace {

constexpr char kMark[8] = {'W', 'B', 'V', 'I', 'S', 'I', 'T', '1'};
constexpr std::size_t kBucketBytes = kSlotsPerBucket * sizeof(TableEntry);

// The header as it lies in the file (little-endian on the machines this runs on; a file from
// another byte order fails its check and is rebuilt).
struct Header {
    char mark[8];
    std::uint32_t bucketCount;
    std::uint32_t slotsPerBucket;
    std::int64_t day;
    VisitorKey key;
    std::uint64_t check;  // crypto_shorthash under a zero key of the bytes before it
    char unused[16];
};
static_assert(sizeof(Header) == kTableHeaderSize);
constexpr std::size_t kCheckedBytes = offsetof(Header, check);

std::uint64_t CheckOf(const Header& header) {
    static constexpr unsigned char kZeroKey[crypto_shorthash_KEYBYTES] = {};
    unsigned char out[crypto_shorthash_BYTES];
    ::crypto_shorthash(out, reinterpret_cast<const unsigned char*>(&header), kCheckedBytes,
                       kZeroKey);
    std::uint64_t check = 0;
    std::memcpy(&check, out, sizeof check);
    return check;
}

// Closes the descriptor (dropping the lock) however the view ends.
struct OpenTable {
    int fd = -1;
    ~OpenTable() {
        // Not retried after EINTR: the descriptor is released either way.
        if (fd >= 0) CurrentFileCalls().close(fd);
    }
};

int OpenOrCreate(const std::string& path, bool& created) {
    const int common = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    for (int attempt = 0; attempt < 8; ++attempt) {
        created = false;
        int fd = CurrentFileCalls().open(path.c_str(), common, 0);
        if (fd >= 0 || errno != ENOENT) return fd;
        fd = CurrentFileCalls().open(path.c_str(), common | O_CREAT | O_EXCL, 0600);
        if (fd >= 0 || errno != EEXIST) {
            created = fd >= 0;
            return fd;
        }
        // Another view made it between the two calls: open the one it made.
    }
    errno = EEXIST;
    return -1;
}

bool OnMemoryFileSystem(int fd, FileFailure& failure) {
    struct statfs info {};
    if (::fstatfs(fd, &info) != 0) {
        failure = FailWithErrno("statfs");
        return false;
    }
    const auto type = static_cast<unsigned long>(info.f_type);
    return type == TMPFS_MAGIC || type == RAMFS_MAGIC;
}

// Waits for the exclusive lock by asking again at growing intervals, so a process that stopped
// while holding it holds up views for kTableLockWaitMilliseconds at most.
int LockBounded(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    int command = F_OFD_SETLK;
    long pauseNanoseconds = 50'000;
    long waitedNanoseconds = 0;
    for (;;) {
        if (CurrentFileCalls().lock(fd, command, &lock) == 0) return 0;
        if (errno == EINTR) continue;
        if (errno == EINVAL && command == F_OFD_SETLK) {
            command = F_SETLK;
            continue;
        }
        if (errno != EAGAIN && errno != EACCES) return -1;
        if (waitedNanoseconds >= kTableLockWaitMilliseconds * 1'000'000L) {
            errno = ETIMEDOUT;
            return -1;
        }
        const timespec pause{0, pauseNanoseconds};
        ::nanosleep(&pause, nullptr);  // an early wake-up only asks for the lock sooner
        waitedNanoseconds += pauseNanoseconds;
        pauseNanoseconds = std::min(pauseNanoseconds * 2, 10'000'000L);
    }
}

// The table's header and entries as bytes, read and written whole.
bool ReadAt(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
    return ReadAllAt(fd, static_cast<char*>(buffer), size, offset);
}

bool WriteAt(int fd, const void* bytes, std::size_t size, std::uint64_t offset) {
    return WriteAllAt(fd, {static_cast<const char*>(bytes), size}, offset);
}

bool Truncate(int fd, std::uint64_t length) {
    while (CurrentFileCalls().ftruncate(fd, static_cast<off_t>(length)) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// Why the header does not belong to a table of `bucketCount` buckets; nullptr when it does.
const char* HeaderFault(const Header& header, std::uint64_t length, std::uint32_t bucketCount) {
    if (length != VisitorTableFileSize(bucketCount)) return "wrong length";
    if (std::memcmp(header.mark, kMark, sizeof kMark) != 0) return "not a visitor table";
    if (header.check != CheckOf(header)) return "damaged header";
    if (header.bucketCount != bucketCount || header.slotsPerBucket != kSlotsPerBucket) {
        return "another table size";
    }
    return nullptr;
}

// Empties the file and writes a header with a fresh key for `day`: cutting to 0 first frees
// every old entry, and the file grows back as a hole that reads as zeros (empty slots).
FileFailure Rebuild(int fd, std::uint32_t bucketCount, std::int64_t day, Header& header) {
    header = Header{};
    std::memcpy(header.mark, kMark, sizeof kMark);
    header.bucketCount = bucketCount;
    header.slotsPerBucket = kSlotsPerBucket;
    header.day = day;
    header.key = NewVisitorKey();
    header.check = CheckOf(header);
    if (!Truncate(fd, 0) || !Truncate(fd, VisitorTableFileSize(bucketCount))) {
        return FailWithErrno("truncate");
    }
    if (!WriteAt(fd, &header, sizeof header, 0)) return FailWithErrno("write");
    return {};
}

}  // namespace

std::string VisitorTableFilePath(const std::string& folder) {
    return folder + "wickerbell-visitors-" + std::to_string(::geteuid());
}

std::uint64_t VisitorTableFileSize(std::uint32_t bucketCount) {
    return kTableHeaderSize + std::uint64_t{bucketCount} * kBucketBytes;
}

SharedRecentVisitors::SharedRecentVisitors(std::string folder, std::uint32_t bucketCount)
    : path_(VisitorTableFilePath(folder)),
      bucketCount_(std::max<std::uint32_t>(bucketCount, 1)),
      user_(::geteuid()) {}

TableAnswer SharedRecentVisitors::See(const VisitorLookup& visitor, std::int64_t now,
                                      std::int64_t windowSeconds) {
    const auto failed = [this](const FileFailure& failure) {
        return TableAnswer{TableAnswer::kFailed,
                           "recent visitors: " + DescribeFailure(path_, failure)};
    };
    if (!StartSodium()) return {TableAnswer::kFailed, "recent visitors: libsodium did not start"};

    OpenTable table;
    bool created = false;
    table.fd = OpenOrCreate(path_, created);
    if (table.fd < 0 && errno == ELOOP) {
        return failed(FailWithErrno("open (a symbolic link is not followed)"));
    }
    if (table.fd < 0) return failed(FailWithErrno("open"));
    FileFailure failure;
    if (!OnMemoryFileSystem(table.fd, failure)) {
        if (!failure)
            failure = {"open: not on a memory file system (tmpfs), refused for the key", 0};
        // A file made here is still empty: taking it away again leaves nothing on the disk.
        if (created && CurrentFileCalls().unlink(path_.c_str()) != 0) {
            failure.undoStep = "removing the new file";
            failure.undoError = errno;
        }
        return failed(failure);
    }
    if (LockBounded(table.fd) != 0) return failed(FailWithErrno("lock"));
    // Looked at under the lock: the view that made the file may have been first to set it up.
    struct stat info {};
    if (CurrentFileCalls().fstat(table.fd, &info) != 0) return failed(FailWithErrno("stat"));
    if (!S_ISREG(info.st_mode)) return failed({"open: not a regular file", 0});
    if (info.st_uid != user_) {
        return failed({"open: owned by another user, not the one running the counter", 0});
    }

    std::string note;
    Header header{};
    const auto length = static_cast<std::uint64_t>(info.st_size);
    const char* fault = nullptr;
    if ((info.st_mode & 077) != 0) {
        if (CurrentFileCalls().fchmod(table.fd, 0600) != 0) return failed(FailWithErrno("chmod"));
        fault = "readable by other users, its key may have been seen";
    } else if (length >= sizeof header) {
        if (!ReadAt(table.fd, &header, sizeof header, 0)) return failed(FailWithErrno("read"));
        fault = HeaderFault(header, length, bucketCount_);
    } else if (length != 0) {
        fault = "wrong length";
    }
    const std::int64_t today = DayOf(now);
    if (length == 0 || fault != nullptr || header.day != today) {
        if (const FileFailure rebuilt = Rebuild(table.fd, bucketCount_, today, header)) {
            return failed(rebuilt);
        }
        if (fault != nullptr) note = "recent visitors: " + path_ + ": " + fault + "; rebuilt empty";
    }

    const std::uint64_t hash = HashVisitor(header.key, visitor);
    ::sodium_memzero(header.key.data(), header.key.size());
    const std::uint64_t bucketAt =
        kTableHeaderSize + BucketOf(hash, bucketCount_) * std::uint64_t{kBucketBytes};
    std::array<TableEntry, kSlotsPerBucket> entries;
    if (!ReadAt(table.fd, entries.data(), kBucketBytes, bucketAt)) {
        return failed(FailWithErrno("read"));
    }
    TableAnswer answer{TableAnswer::kNew, std::move(note), {}};
    const int changed = SeeInBucket(entries, hash, now, windowSeconds, &answer.mark.replaced);
    if (changed < 0) {
        answer.outcome = TableAnswer::kRepeat;
        return answer;
    }
    const auto slot = static_cast<std::size_t>(changed);
    if (!WriteAt(table.fd, &entries[slot], sizeof(TableEntry),
                 bucketAt + slot * sizeof(TableEntry))) {
        return failed(FailWithErrno("write"));
    }
    answer.mark.set = true;
    answer.mark.hash = hash;
    answer.mark.time = now;
    answer.mark.index = BucketOf(hash, bucketCount_) * kSlotsPerBucket + slot;
    return answer;
}

std::string SharedRecentVisitors::Forget(const VisitorMark& mark) {
    if (!mark.set) return {};
    const auto failed = [this](const FileFailure& failure) {
        return "recent visitors: " + DescribeFailure(path_, failure) +
               "; a view whose hit was not counted stays marked";
    };
    OpenTable table;
    // The file See() made or found: never made again here, and trusted as See() trusts it.
    table.fd =
        CurrentFileCalls().open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0);
    if (table.fd < 0 && errno == ENOENT) return {};  // gone, and the mark with it
    if (table.fd < 0) return failed(FailWithErrno("open"));
    FileFailure failure;
    if (!OnMemoryFileSystem(table.fd, failure)) {
        return failed(failure ? failure
                              : FileFailure{"open: not on a memory file system (tmpfs)", 0});
    }
    if (LockBounded(table.fd) != 0) return failed(FailWithErrno("lock"));
    struct stat info {};
    if (CurrentFileCalls().fstat(table.fd, &info) != 0) return failed(FailWithErrno("stat"));
    if (!S_ISREG(info.st_mode) || info.st_uid != user_ || (info.st_mode & 077) != 0 ||
        static_cast<std::uint64_t>(info.st_size) != VisitorTableFileSize(bucketCount_) ||
        mark.index >= std::uint64_t{bucketCount_} * kSlotsPerBucket) {
        return {};  // not the table See() marked (See() rebuilds or refuses it): nothing to undo
    }
    const std::uint64_t entryAt = kTableHeaderSize + mark.index * std::uint64_t{sizeof(TableEntry)};
    TableEntry entry;
    if (!ReadAt(table.fd, &entry, sizeof entry, entryAt)) return failed(FailWithErrno("read"));
    if (!TakeBackEntry(entry, mark)) return {};
    if (!WriteAt(table.fd, &entry, sizeof entry, entryAt)) return failed(FailWithErrno("write"));
    return {};
}

}  // namespace wickerbell
