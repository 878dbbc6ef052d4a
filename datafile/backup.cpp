#include "datafile/backup.h"

#include <unistd.h>

#include <memory>

#include "datafile/replacement.h"
#include "platform/file_calls.h"

namespace wickerbell {

namespace {

constexpr std::size_t kCopyBlock = 256 << 10;

}  // namespace

FileFailure WriteBackup(const LockedDataFile& file, std::uint64_t length, std::string& backupPath) {
    backupPath = file.path() + ".bak";
    struct stat info {};
    if (const FileFailure failure = file.Status(info)) return failure;
    NewDataFile copy;
    if (const FileFailure failure = copy.Create(backupPath)) return failure;
    const std::unique_ptr<char[]> block(new char[kCopyBlock]);
    for (std::uint64_t at = 0; at < length;) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBlock, length - at));
        std::size_t got = 0;
        if (const FileFailure failure = file.Read(at, block.get(), want, got)) return failure;
        if (const FileFailure failure = copy.Write({block.get(), got})) return failure;
        if (got < want) break;  // the file ends here
        at += got;
    }
    if (const FileFailure failure = copy.Finish(info)) return failure;
    return copy.LinkAsFirstFree(file.path() + ".bak", backupPath);
}

FileFailure RemoveBackup(const std::string& backupPath) {
    if (CurrentFileCalls().unlink(backupPath.c_str()) != 0) return FailWithErrno("remove backup");
    return SyncFolderOf(backupPath);
}

}  // namespace wickerbell
