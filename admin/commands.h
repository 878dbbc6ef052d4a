// The commands of wickerbell-admin, each on one data file under its lock.
//
// Every command reads the data file under its lock and changes it, if at all, before the lock
// is released; what it has to say (records, reports) is kept for TakeOutput, so the caller
// writes it after the lock is gone. Errors go to the error log as one line each. Nothing is
// changed unless the status is kAdminOk (for repair: kAdminOk or kAdminDamageFound).
#pragma once

#include <optional>
#include <string>

#include "admin/formats.h"

namespace wickerbell {

enum AdminStatus : int {
    kAdminOk = 0,
    kAdminDamageFound = 1,    // check or repair: damage is (still) there
    kAdminUsage = 2,          // bad command, option or value; nothing changed
    kAdminRefused = 3,        // no such counter, or the new name is taken; nothing changed
    kAdminFileFailed = 4,     // the data file could not be opened, locked, read or written
    kAdminOutputFailed = 5,   // the output could not be written (a change was made all the same)
    kAdminInternalError = 6,  // out of memory or another fault outside the data file
};

struct AdminContext {
    std::string dataPath;
    ListFormat format = ListFormat::Table;
    std::optional<std::string> since;  // set --since, already checked
    std::string today;
};

// Every record in file order, in context.format. Ok, or FileFailed. Changes nothing.
int ListCounters(const AdminContext& context);

// One counter. Ok; Usage for an empty name; Refused when there is no such counter; FileFailed.
int ShowCounter(const AdminContext& context, const std::string& name);

// Sets a counter's hits (and date with context.since), creating it with today's date when it
// is missing (and the data file when that is missing). Ok; Usage for an empty name or a count
// that is not 0 to 2,147,483,647; FileFailed. One record is written.
int SetCounter(const AdminContext& context, const std::string& name, const std::string& count);

// 0 hits and today's date. Ok; Usage; Refused when there is no such counter; FileFailed.
int ResetCounter(const AdminContext& context, const std::string& name);

// Renames in place. Ok; Usage; Refused when OLD is missing or NEW exists; FileFailed.
int RenameCounter(const AdminContext& context, const std::string& oldName,
                  const std::string& newName);

// Sets the counters named in a CSV file, every line checked first. Ok; Usage for an
// unreadable or malformed file (nothing changed); FileFailed.
int ImportCounters(const AdminContext& context, const std::string& csvPath);

// Reports damage. Ok when none; DamageFound; FileFailed. Changes nothing.
int CheckDataFile(const AdminContext& context);

// Backs the file up, then mends what can be mended. Ok when no damage is left; DamageFound
// when some is left for a person; FileFailed (the backup or a change failed).
int RepairDataFile(const AdminContext& context);

// The output the commands gathered since the last call, handed over and forgotten.
std::string TakeOutput();

}  // namespace wickerbell
