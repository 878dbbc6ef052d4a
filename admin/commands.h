// The commands of wickerbell-admin, each on one data file under its lock.
#pragma once

#include <optional>
#include <string>

#include "admin/formats.h"

namespace wickerbell {

enum AdminStatus : int {
    kAdminOk = 0,
    kAdminDamageFound = 1,  // check or repair: damage is (still) there
    kAdminUsage = 2,        // bad command, option or value; nothing changed
    kAdminRefused = 3,      // no such counter, or the new name is taken; nothing changed
    kAdminFileFailed = 4,   // the data file could not be opened, locked, read or written
};

struct AdminContext {
    std::string dataPath;
    ListFormat format = ListFormat::Table;
    std::optional<std::string> since;  // set --since, already checked
    std::string today;
};

int ListCounters(const AdminContext& context);
int ShowCounter(const AdminContext& context, const std::string& name);
int SetCounter(const AdminContext& context, const std::string& name, const std::string& count);
int ResetCounter(const AdminContext& context, const std::string& name);
int RenameCounter(const AdminContext& context, const std::string& oldName,
                  const std::string& newName);
int ImportCounters(const AdminContext& context, const std::string& csvPath);
int CheckDataFile(const AdminContext& context);
int RepairDataFile(const AdminContext& context);

}  // namespace wickerbell
