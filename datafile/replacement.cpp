#include "datafile/replacement.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/file_calls.h"
#include "platform/file_io.h"

namespace wickerbell {

namespace {

// Written out in pieces of this size: large enough for few system calls, small for memory.
constexpr std::size_t kWriteBuffer = 1 << 20;

std::string NameOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A whole-file lock of `type` (F_WRLCK, F_RDLCK) on `fd`: an open-file-description lock, or the
// classic process lock on kernels without them, as the data file's lock. `wait` waits for it;
// without, false with errno EAGAIN or EACCES when another holds it.
bool LockWholeFile(int fd, short type, bool wait) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    int command = wait ? F_OFD_SETLKW : F_OFD_SETLK;
    for (;;) {
        if (CurrentFileCalls().lock(fd, command, &lock) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EINVAL || (command != F_OFD_SETLKW && command != F_OFD_SETLK)) return false;
        command = wait ? F_SETLKW : F_SETLK;
    }
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `path` names the file open as `fd`; errno is 0 when it names another file or none.
bool NamesFile(const std::string& path, int fd) {
    struct stat opened {};
    struct stat named {};
    if (CurrentFileCalls().fstat(fd, &opened) != 0) return false;
    if (CurrentFileCalls().lstat(path.c_str(), &named) != 0) {
        if (errno == ENOENT) errno = 0;
        return false;
    }
    errno = 0;
    return SameFile(opened, named);
}

// "<name>.tmp-<digits>-<digits>", as Create names a file for `name`.
bool IsTemporaryNameOf(std::string_view entry, std::string_view name) {
    const std::string_view marker = ".tmp-";
    if (!entry.starts_with(name) || entry.substr(name.size(), marker.size()) != marker) {
        return false;
    }
    entry.remove_prefix(name.size() + marker.size());
    const auto digits = [&entry] {
        const std::size_t count = std::min(entry.find_first_not_of("0123456789"), entry.size());
        entry.remove_prefix(count);
        return count > 0;
    };
    if (!digits() || !entry.starts_with('-')) return false;
    entry.remove_prefix(1);
    return digits() && entry.empty();
}

enum class Leftover { Removed, LeftAlone, Failed };

// What became of one leftover; `failure` names the failed step and its error when Failed.
struct LeftoverOutcome {
    Leftover leftover = Leftover::Failed;
    FileFailure failure;
};

// Removes `path` when it is a regular file whose lock is free. LeftAlone when its lock is held,
// it is no regular file, or it went meanwhile.
LeftoverOutcome RemoveIfWriterGone(const std::string& path) {
    // O_NONBLOCK: a FIFO under that name must not hold this run up.
    const int fd =
        CurrentFileCalls().open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) {
        if (errno == ENOENT || errno == ELOOP) return {Leftover::LeftAlone, {}};
        return {Leftover::Failed, FailWithErrno("open")};
    }
    LeftoverOutcome outcome;
    struct stat info {};
    if (CurrentFileCalls().fstat(fd, &info) != 0) {
        outcome.failure = FailWithErrno("stat");
    } else if (!S_ISREG(info.st_mode)) {
        outcome.leftover = Leftover::LeftAlone;
    } else if (!LockWholeFile(fd, F_RDLCK, false)) {
        if (errno == EAGAIN || errno == EACCES) {
            outcome.leftover = Leftover::LeftAlone;  // being written
        } else {
            outcome.failure = FailWithErrno("lock");
        }
    } else if (!NamesFile(path, fd)) {
        if (errno == 0) {
            outcome.leftover = Leftover::LeftAlone;  // removed meanwhile
        } else {
            outcome.failure = FailWithErrno("stat");
        }
    } else if (CurrentFileCalls().unlink(path.c_str()) != 0) {
        if (errno == ENOENT) {
            outcome.leftover = Leftover::LeftAlone;  // another run removed it first
        } else {
            outcome.failure = FailWithErrno("remove");
        }
    } else {
        outcome.leftover = Leftover::Removed;
    }
    CurrentFileCalls().close(fd);  // opened read-only to look at it: closing loses nothing
    return outcome;
}

}  // namespace

NewDataFile::~NewDataFile() {
    Discard();
}

void NewDataFile::Discard() {
    if (fd_ >= 0)
        CurrentFileCalls().close(
            fd_);  // the file is thrown away: its close can lose nothing we keep
    fd_ = -1;
    // Nothing is left to report a failure to: a stray temporary name changes no counter.
    if (!path_.empty()) static_cast<void>(CurrentFileCalls().unlink(path_.c_str()));
    path_.clear();
}

FileFailure NewDataFile::Create(const std::string& path) {
    Discard();
    static std::atomic<unsigned> serial = 0;
    for (;;) {
        const std::string name =
            path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1));
        fd_ = CurrentFileCalls().open(name.c_str(),
                                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            if (errno == EEXIST) continue;
            return FailWithErrno("create new file");
        }
        path_ = name;
        buffer_.clear();
        written_ = 0;
        if (!LockWholeFile(fd_, F_WRLCK, true)) return FailWithErrno("lock new file");
        // A run that looked for leftovers between the open and the lock may have taken the file
        // for one and removed it: then it is not ours to write, and another name is.
        if (NamesFile(path_, fd_)) return {};
        if (errno != 0) return FailWithErrno("stat new file");
        path_.clear();
        Discard();
    }
}

FileFailure NewDataFile::Flush() {
    if (buffer_.empty()) return {};
    if (!WriteAllAt(fd_, buffer_, written_)) return FailWithErrno("write new file");
    written_ += buffer_.size();
    buffer_.clear();
    return {};
}

FileFailure NewDataFile::Write(std::string_view bytes) {
    if (buffer_.capacity() < kWriteBuffer) buffer_.reserve(kWriteBuffer);
    while (!bytes.empty()) {
        const std::size_t take = std::min(bytes.size(), kWriteBuffer - buffer_.size());
        buffer_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (buffer_.size() == kWriteBuffer) {
            if (const FileFailure failure = Flush()) return failure;
        }
    }
    return {};
}

FileFailure NewDataFile::Finish(const struct stat& like) {
    if (const FileFailure failure = Flush()) return failure;
    std::string().swap(buffer_);
    // Owner first: changing it clears set-id bits, which the mode then puts back.
    if (CurrentFileCalls().fchown(fd_, like.st_uid, like.st_gid) != 0) {
        return FailWithErrno("chown new file");
    }
    if (CurrentFileCalls().fchmod(fd_, like.st_mode & 07777) != 0) {
        return FailWithErrno("chmod new file");
    }
    if (CurrentFileCalls().fsync(fd_) != 0) return FailWithErrno("fsync new file");
    return {};
}

FileFailure NewDataFile::WriteAt(std::uint64_t offset, std::string_view bytes) {
    if (!WriteAllAt(fd_, bytes, offset)) return FailWithErrno("write new file");
    return {};
}

FileFailure NewDataFile::PutInPlaceOf(const std::string& path) {
    if (CurrentFileCalls().rename(path_.c_str(), path.c_str()) != 0) {
        return FailWithErrno("rename new file");
    }
    path_.clear();  // it is the data file now: never removed
    Discard();
    return {};
}

FileFailure NewDataFile::LinkAsFirstFree(const std::string& base, std::string& chosen) {
    for (unsigned n = 0;; ++n) {
        chosen = n == 0 ? base : base + "." + std::to_string(n);
        if (CurrentFileCalls().link(path_.c_str(), chosen.c_str()) == 0) break;
        if (errno != EEXIST) return FailWithErrno("link backup");
    }
    FileFailure failure = KeepOnlyName(chosen);
    if (!failure) failure = SyncFolderOf(base);
    if (failure && !failure.undoStep && CurrentFileCalls().unlink(chosen.c_str()) != 0) {
        failure.undoStep = "removing the backup again";
        failure.undoError = errno;
    }
    return failure;
}

FileFailure NewDataFile::LinkIfFree(const std::string& path, bool& linked) {
    linked = CurrentFileCalls().link(path_.c_str(), path.c_str()) == 0;
    if (!linked) {
        if (errno != EEXIST) return FailWithErrno("link new file");
        Discard();
        return {};
    }
    // Once linked, runs may count in it: it stays even when the rest fails.
    if (CurrentFileCalls().unlink(path_.c_str()) != 0)
        return FailWithErrno("remove temporary name");
    path_.clear();
    Discard();
    return SyncFolderOf(path);
}

FileFailure NewDataFile::KeepOnlyName(const std::string& chosen) {
    if (CurrentFileCalls().unlink(path_.c_str()) != 0) {
        FileFailure failure = FailWithErrno("remove temporary name");
        if (CurrentFileCalls().unlink(chosen.c_str()) != 0) {
            failure.undoStep = "removing the backup again";
            failure.undoError = errno;
        }
        return failure;
    }
    path_.clear();
    Discard();
    return {};
}

namespace {

// The permission bits a new file gets from this run's umask (/proc/self/status, which reads it
// without changing it); 022 where it cannot be read.
mode_t NewFileMode() {
    mode_t mask = 022;
    if (FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[128];
        while (std::fgets(line, sizeof line, status) != nullptr) {
            if (std::strncmp(line, "Umask:", 6) == 0) {
                mask = static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8) & 0777);
                break;
            }
        }
        std::fclose(status);  // read-only: nothing to lose
    }
    return 0666 & ~mask;
}

}  // namespace

FileFailure CreateLikeFolder(const std::string& path) {
    struct stat existing {};
    if (CurrentFileCalls().lstat(path.c_str(), &existing) == 0) return {};
    if (errno != ENOENT) return FailWithErrno("stat");
    struct stat folder {};
    // The folder itself, also when its path passes through a link (/var/www -> /srv/www).
    if (CurrentFileCalls().stat(FolderOf(path).c_str(), &folder) != 0) {
        return FailWithErrno("stat folder");
    }
    // (uid_t)-1 leaves the owner as it is: only root may give a file away.
    struct stat like {};
    const bool root = ::geteuid() == 0;
    like.st_uid = root ? folder.st_uid : static_cast<uid_t>(-1);
    like.st_gid = root ? folder.st_gid : static_cast<gid_t>(-1);
    like.st_mode = NewFileMode();
    NewDataFile file;
    bool linked = false;
    FileFailure failure = file.Create(path);
    if (!failure) failure = file.Finish(like);
    if (!failure) failure = file.LinkIfFree(path, linked);
    return failure;
}

Leftovers RemoveLeftovers(const std::string& path) {
    Leftovers leftovers;
    const std::string folder = FolderOf(path);
    const std::string name = NameOf(path);
    DIR* entries = ::opendir(folder.c_str());
    if (entries == nullptr) {
        // No folder, no leftovers: the command itself says that the file is missing.
        if (errno != ENOENT && errno != ENOTDIR) {
            leftovers.problems.push_back(DescribeFailure(folder, FailWithErrno("open folder")));
        }
        return leftovers;
    }
    std::vector<std::string> found;
    for (;;) {
        errno = 0;  // readdir's end and its failure differ only in errno
        const dirent* entry = ::readdir(entries);
        if (entry == nullptr) break;
        if (IsTemporaryNameOf(entry->d_name, name)) found.push_back(folder + "/" + entry->d_name);
    }
    if (errno != 0) {
        leftovers.problems.push_back(DescribeFailure(folder, FailWithErrno("read folder")));
    }
    ::closedir(entries);  // read only: closing loses nothing
    for (const std::string& leftover : found) {
        const LeftoverOutcome outcome = RemoveIfWriterGone(leftover);
        switch (outcome.leftover) {
            case Leftover::Removed:
                leftovers.removed.push_back(leftover);
                break;
            case Leftover::Failed:
                leftovers.problems.push_back(DescribeFailure(leftover, outcome.failure));
                break;
            case Leftover::LeftAlone:
                break;
        }
    }
    return leftovers;
}

}  // namespace wickerbell
