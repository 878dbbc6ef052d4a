#include "datafile/locked_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_calls.h"
#include "platform/file_io.h"

namespace wickerbell {

namespace {

FileFailure Fail(const char* step) {
    return FailWithErrno(step);
}

// Opens the file, creating it when missing and allowed; `created` tells which happened.
int OpenOrCreate(const std::string& path, LockedDataFile::Mode mode, bool& created) {
    using Mode = LockedDataFile::Mode;
    created = false;
    // O_NONBLOCK keeps a FIFO in the file's place from holding the open until a writer comes;
    // on a regular file it changes nothing.
    const int common = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    for (;;) {
        int fd = CurrentFileCalls().open(path.c_str(),
                                         (mode == Mode::ReadOnly ? O_RDONLY : O_RDWR) | common, 0);
        if (fd >= 0 || errno != ENOENT || mode != Mode::ReadWriteCreate) return fd;
        fd = CurrentFileCalls().open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | common, 0666);
        if (fd >= 0 || errno != EEXIST) {
            created = fd >= 0;
            return fd;
        }
        // Another run created it between the two calls: open the one it made.
    }
}

// Open-file-description locks belong to this descriptor, not the process; the classic
// process lock is the fallback on kernels without them. Both are honoured over NFS.
// `type` is F_WRLCK, F_RDLCK (waiting for the lock) or F_UNLCK.
int SetWholeFileLock(int fd, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    const bool wait = type != F_UNLCK;
    int command = wait ? F_OFD_SETLKW : F_OFD_SETLK;
    for (;;) {
        if (CurrentFileCalls().lock(fd, command, &lock) == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EINVAL || (command != F_OFD_SETLKW && command != F_OFD_SETLK)) return -1;
        command = wait ? F_SETLKW : F_SETLK;
    }
}

short LockType(LockedDataFile::Mode mode) {
    return mode == LockedDataFile::Mode::ReadOnly ? F_RDLCK : F_WRLCK;
}

// What `path` names now, against the file `opened` describes: that file, another one (a writer
// renamed a new file over it, or it was removed), or nothing known because lstat failed (errno
// then says why).
enum class PathNames { kThatFile, kOtherOrNone, kUnknown };

PathNames WhatPathNames(const std::string& path, const struct stat& opened, struct stat& named) {
    if (CurrentFileCalls().lstat(path.c_str(), &named) != 0) {
        return errno == ENOENT ? PathNames::kOtherOrNone : PathNames::kUnknown;
    }
    return named.st_dev == opened.st_dev && named.st_ino == opened.st_ino ? PathNames::kThatFile
                                                                          : PathNames::kOtherOrNone;
}

// Whether two looks at one file found the same permission bits, owner and group: the kept
// descriptor was allowed to write under those, and may not be under others.
bool SameAccess(const struct stat& now, const struct stat& before) {
    return now.st_mode == before.st_mode && now.st_uid == before.st_uid &&
           now.st_gid == before.st_gid;
}

}  // namespace

LockedDataFile::~LockedDataFile() {
    Close();
}

void LockedDataFile::Close() {
    // Not retried after EINTR: the descriptor is released either way.
    if (fd_ >= 0) CurrentFileCalls().close(fd_);
    fd_ = -1;
}

FileFailure LockedDataFile::Open(const std::string& path, Mode mode) {
    path_ = path;
    mode_ = mode;
    for (int attempt = 0; attempt <= kMaxReopens; ++attempt) {
        Close();
        fd_ = OpenOrCreate(path, mode, created_);
        if (fd_ < 0 && errno == ELOOP) return Fail("open (a symbolic link is not followed)");
        if (fd_ < 0) return Fail("open");
        struct stat info {};
        if (CurrentFileCalls().fstat(fd_, &info) != 0) return Fail("stat");
        if (!S_ISREG(info.st_mode)) return FileFailure{"open: not a regular file", 0};
        if (SetWholeFileLock(fd_, LockType(mode)) != 0) return Fail("lock");
        const PathNames named = WhatPathNames(path, info, statusAtLock_);
        if (named == PathNames::kThatFile) return {};
        if (named == PathNames::kUnknown) return Fail("stat path");
        // Replaced or removed while this run waited: the change is in the file the path names.
    }
    errno = EAGAIN;
    return Fail("open");
}

FileFailure LockedDataFile::Reopen(const std::string& path, Mode mode) {
    if (fd_ < 0 || path != path_ || mode != mode_) return Open(path, mode);
    created_ = false;
    if (SetWholeFileLock(fd_, LockType(mode)) != 0) return Fail("lock");
    struct stat named {};
    const PathNames now = WhatPathNames(path, statusAtLock_, named);
    if (now == PathNames::kUnknown) return Fail("stat path");
    // Replaced or removed since, or its mode or owner changed: the open checks again whether
    // this process may still write it, as a fresh run would.
    if (now == PathNames::kOtherOrNone || !SameAccess(named, statusAtLock_)) {
        return Open(path, mode);
    }
    statusAtLock_ = named;
    return {};
}

FileFailure LockedDataFile::Unlock() const {
    if (SetWholeFileLock(fd_, F_UNLCK) != 0) return Fail("unlock");
    return {};
}

FileFailure LockedDataFile::Relock() const {
    if (SetWholeFileLock(fd_, LockType(mode_)) != 0) return Fail("lock");
    return {};
}

FileFailure LockedDataFile::IsAtPath(bool& atPath) const {
    struct stat info {};
    if (CurrentFileCalls().fstat(fd_, &info) != 0) return Fail("stat");
    struct stat atPathNow {};
    const PathNames named = WhatPathNames(path_, info, atPathNow);
    if (named == PathNames::kUnknown) return Fail("stat path");
    atPath = named == PathNames::kThatFile;
    return {};
}

FileFailure LockedDataFile::Status(struct stat& info) const {
    if (CurrentFileCalls().fstat(fd_, &info) != 0) return Fail("stat");
    return {};
}

FileFailure LockedDataFile::Length(std::uint64_t& length) const {
    struct stat info {};
    if (CurrentFileCalls().fstat(fd_, &info) != 0) return Fail("stat");
    length = static_cast<std::uint64_t>(info.st_size);
    return {};
}

FileFailure LockedDataFile::Read(std::uint64_t offset, char* buffer, std::size_t size,
                                 std::size_t& got) const {
    if (!ReadAt(fd_, buffer, size, offset, got)) return Fail("read");
    return {};
}

FileFailure LockedDataFile::ReadBlock(std::uint64_t first, std::vector<RecordBytes>& block) const {
    block.resize(kBlockRecords);
    std::size_t got = 0;
    const FileFailure failure =
        Read(first * kRecordSize, block.front().data(), kBlockRecords * kRecordSize, got);
    block.resize(failure ? 0 : got / kRecordSize);
    return failure;
}

FileFailure LockedDataFile::ReadAll(std::vector<RecordBytes>& records,
                                    std::uint64_t& length) const {
    if (const FileFailure failure = Length(length)) return failure;
    records.assign(length / kRecordSize, RecordBytes{});
    if (records.empty()) return {};
    std::size_t got = 0;
    if (const FileFailure failure =
            Read(0, records.front().data(), records.size() * kRecordSize, got)) {
        return failure;
    }
    records.resize(got / kRecordSize);
    return {};
}

FileFailure LockedDataFile::Rewrite(std::uint64_t index, const RecordBytes& oldBytes,
                                    const RecordBytes& newBytes) const {
    const std::uint64_t offset = index * kRecordSize;
    if (WriteAllAt(fd_, {newBytes.data(), kRecordSize}, offset)) return {};
    FileFailure failure = Fail("write");
    if (!WriteAllAt(fd_, {oldBytes.data(), kRecordSize}, offset)) {
        failure.undoStep = "putting the old record back";
        failure.undoError = errno;
    }
    return failure;
}

FileFailure LockedDataFile::Append(std::uint64_t index,
                                   const std::vector<RecordBytes>& records) const {
    const std::uint64_t offset = index * kRecordSize;
    if (records.empty() ||
        WriteAllAt(fd_, {records.front().data(), records.size() * kRecordSize}, offset)) {
        return {};
    }
    FileFailure failure = Fail("write");
    if (const FileFailure cut = Truncate(offset)) {
        failure.undoStep = "cutting the added records off";
        failure.undoError = cut.error;
    }
    return failure;
}

FileFailure LockedDataFile::Truncate(std::uint64_t length) const {
    while (CurrentFileCalls().ftruncate(fd_, static_cast<off_t>(length)) != 0) {
        if (errno != EINTR) return Fail("truncate");
    }
    return {};
}

FileFailure LockedDataFile::SyncIfCreated() const {
    if (!created_) return {};
    if (CurrentFileCalls().fsync(fd_) != 0) return Fail("fsync");
    return SyncFolderOf(path_);
}

}  // namespace wickerbell
