#include "datafile/backup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/std_io.h"

namespace wickerbell {

FileFailure WriteBackup(const LockedDataFile& file, std::uint64_t length, std::string& backupPath) {
    std::string bytes(length, '\0');
    std::size_t got = 0;
    if (const FileFailure failure = file.Read(0, bytes.data(), bytes.size(), got)) return failure;
    bytes.resize(got);
    for (int attempt = 0;; ++attempt) {
        backupPath = file.path() + ".bak" + (attempt == 0 ? "" : "." + std::to_string(attempt));
        const int fd = ::open(backupPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return FailWithErrno("create backup");
        FileFailure failure;
        if (!WriteAll(fd, bytes)) failure = FailWithErrno("write backup");
        if (!failure && ::fsync(fd) != 0) failure = FailWithErrno("fsync backup");
        if (::close(fd) != 0 && !failure) failure = FailWithErrno("close backup");
        return failure;
    }
}

}  // namespace wickerbell
