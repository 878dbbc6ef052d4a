/*
 * Writes a backup of a data file before a repair, removes one again, and clears temporary files
 * that killed runs left. WriteBackup streams the records and any torn tail into a NewDataFile,
 * finishes it with the attributes of `like`, and only then links it to the first free ".bak" name.
 */
#include "datafile/backup.h"

#include <unistd.h>

#include "datafile/replacement.h"
#include "platform/file_calls.h"

namespace wickerbell {

FileFailure WriteBackup(const std::string& dataPath, const struct stat& like,
                        std::span<const RecordBytes> records, std::string_view tail,
                        std::string& backupPath) {
    backupPath = dataPath + ".bak";
    NewDataFile copy;
    if (const FileFailure failure = copy.Create(backupPath)) return failure;
    if (!records.empty()) {
        // The records lie next to each other in the span, so all of them go out in one write of
        // size times kRecordSize bytes.
        const std::string_view whole(records.front().data(), records.size() * kRecordSize);
        if (const FileFailure failure = copy.Write(whole)) return failure;
    }
    if (const FileFailure failure = copy.Write(tail)) return failure;
    if (const FileFailure failure = copy.Finish(like)) return failure;
    return copy.LinkAsFirstFree(dataPath + ".bak", backupPath);
}

FileFailure RemoveBackup(const std::string& backupPath) {
    // The folder is synced after the unlink so that the removal lasts past a crash.
    if (CurrentFileCalls().unlink(backupPath.c_str()) != 0) return FailWithErrno("remove backup");
    return SyncFolderOf(backupPath);
}

// The data file's leftovers come first, then those of its backups, in both lists.
Leftovers RemoveLeftoversOf(const std::string& dataPath) {
    Leftovers leftovers = RemoveLeftovers(dataPath);
    Leftovers backups = RemoveLeftovers(dataPath + ".bak");
    leftovers.removed.insert(leftovers.removed.end(), backups.removed.begin(),
                             backups.removed.end());
    leftovers.problems.insert(leftovers.problems.end(), backups.problems.begin(),
                              backups.problems.end());
    return leftovers;
}

}  // namespace wickerbell
