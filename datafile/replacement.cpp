#include "datafile/replacement.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/file_calls.h"

namespace wickerbell {

namespace {

// Written out in pieces of this size: large enough for few system calls, small for memory.
constexpr std::size_t kWriteBuffer = 1 << 20;

std::string FolderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool WriteAllAt(int fd, std::string_view bytes, std::uint64_t offset) {
    while (!bytes.empty()) {
        const ssize_t wrote =
            CurrentFileCalls().pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            if (wrote == 0) errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
        offset += static_cast<std::uint64_t>(wrote);
    }
    return true;
}

}  // namespace

NewDataFile::~NewDataFile() {
    Discard();
}

void NewDataFile::Discard() {
    if (fd_ >= 0) ::close(fd_);  // the file is thrown away: its close can lose nothing we keep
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
        if (fd_ >= 0) {
            path_ = name;
            buffer_.clear();
            written_ = 0;
            return {};
        }
        if (errno != EEXIST) return FailWithErrno("create new file");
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

FileFailure NewDataFile::Sync() {
    if (CurrentFileCalls().fsync(fd_) != 0) return FailWithErrno("fsync new file");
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
    FileFailure failure = SyncFolderOf(base);
    if (failure && CurrentFileCalls().unlink(chosen.c_str()) != 0) {
        failure.undoStep = "removing the backup again";
        failure.undoError = errno;
    }
    return failure;
}

FileFailure SyncFolderOf(const std::string& path) {
    const int folder =
        CurrentFileCalls().open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (folder < 0) return FailWithErrno("open folder");
    const FileFailure failure =
        CurrentFileCalls().fsync(folder) == 0 ? FileFailure{} : FailWithErrno("fsync folder");
    ::close(folder);  // opened read-only to sync it: its close loses nothing
    return failure;
}

}  // namespace wickerbell
