// Backup copies of the data file, written before a repair changes it.
#pragma once

#include <sys/stat.h>

#include <span>
#include <string>
#include <string_view>

#include "datafile/record.h"
#include "datafile/replacement.h"
#include "platform/failure.h"

namespace wickerbell {

// Writes a copy of the data file `dataPath` as it was read (its whole `records`, then `tail`, a
// torn record's bytes) under a temporary name, syncs it, gives it the owner, group and mode of
// `like` (the data file's), and only then names it "<dataPath>.bak", or "<dataPath>.bak.N" with
// the first N that is free; the folder is synced. `backupPath` names the copy. On failure no new
// backup name exists. A run killed meanwhile leaves a temporary name, which RemoveLeftoversOf
// removes; a backup name, once given, is always a whole copy.
FileFailure WriteBackup(const std::string& dataPath, const struct stat& like,
                        std::span<const RecordBytes> records, std::string_view tail,
                        std::string& backupPath);

// Removes a backup that WriteBackup made, for a change that failed after it.
FileFailure RemoveBackup(const std::string& backupPath);

// Removes the temporary files that killed runs left beside the data file `dataPath`: new data
// files and backups, each only once its writer is gone (see RemoveLeftovers).
Leftovers RemoveLeftoversOf(const std::string& dataPath);

}  // namespace wickerbell
