/*
 * Wraps pread and pwrite in loops that finish whole transfers despite short results and EINTR, and
 * syncs a file's folder. Every call goes through CurrentFileCalls(), so calls a test swaps in are
 * used. ReadAllAt builds on ReadAt, and SyncFolderOf builds on FolderOf.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_calls.h"

namespace wickerbell {

bool WriteAllAt(int fd, std::string_view bytes, std::uint64_t offset) {
    while (!bytes.empty()) {
        const ssize_t wrote =
            CurrentFileCalls().pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        // A pwrite interrupted with EINTR wrote nothing, so it is retried at the same offset.
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            // A write that takes zero bytes would loop forever; setting EIO gives the caller an
            // errno to report.
            if (wrote == 0) errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
        offset += static_cast<std::uint64_t>(wrote);
    }
    return true;
}

bool ReadAt(int fd, char* buffer, std::size_t size, std::uint64_t offset, std::size_t& got) {
    got = 0;
    while (got < size) {
        const ssize_t read = CurrentFileCalls().pread(fd, buffer + got, size - got,
                                                      static_cast<off_t>(offset + got));
        if (read < 0 && errno == EINTR) continue;
        if (read < 0) return false;
        // Zero bytes read is the end of the file: the call still succeeds, with got short of size.
        if (read == 0) break;
        got += static_cast<std::size_t>(read);
    }
    return true;
}

bool ReadAllAt(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
    std::size_t got = 0;
    if (!ReadAt(fd, buffer, size, offset, got)) return false;
    if (got == size) return true;
    errno = EIO;  // the caller knew the length: the file was cut meanwhile
    return false;
}

std::string FolderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    // For example, "a/b" gives "a", "/b" gives "/" rather than an empty name, and "b" gives ".".
    return slash == 0 ? "/" : path.substr(0, slash);
}

FileFailure SyncFolderOf(const std::string& path) {
    const int folder =
        CurrentFileCalls().open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (folder < 0) return FailWithErrno("open folder");
    const FileFailure failure =
        CurrentFileCalls().fsync(folder) == 0 ? FileFailure{} : FailWithErrno("fsync folder");
    CurrentFileCalls().close(folder);  // opened read-only to sync it: its close loses nothing
    return failure;
}

}  // namespace wickerbell
