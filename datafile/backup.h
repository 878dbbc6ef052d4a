// Backup copies of the data file, written before a repair changes it.
#pragma once

#include <cstdint>
#include <string>

#include "datafile/locked_file.h"
#include "platform/failure.h"

namespace wickerbell {

// Copies the first `length` bytes of the locked `file` to "<path>.bak", or "<path>.bak.N" with
// the first N that is free, and syncs the copy to disk. `backupPath` names the copy.
FileFailure WriteBackup(const LockedDataFile& file, std::uint64_t length, std::string& backupPath);

}  // namespace wickerbell
