// Backup copies of the data file, written before a repair changes it.
#pragma once

#include <cstdint>
#include <string>

#include "datafile/locked_file.h"
#include "platform/failure.h"

namespace wickerbell {

// Copies the first `length` bytes of the locked `file` under a temporary name, syncs the copy,
// gives it the data file's owner, group and mode, and only then names it "<path>.bak", or
// "<path>.bak.N" with the first N that is free; the folder is synced. `backupPath` names the
// copy. On failure no new backup name exists (a killed run may leave a temporary name).
FileFailure WriteBackup(const LockedDataFile& file, std::uint64_t length, std::string& backupPath);

// Removes a backup that WriteBackup made, for a change that failed after it.
FileFailure RemoveBackup(const std::string& backupPath);

}  // namespace wickerbell
