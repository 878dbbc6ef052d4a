// What the admin commands share: their refusals, a counter's name as the store keeps it, and a
// store's outcome as a status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "admin/commands.h"

namespace wickerbell {

// Logs `message`; kAdminRefused, kAdminUsage.
int Refuse(const std::string& message);
int Usage(const std::string& message);

// "no counter named NAME", for the log.
std::string NoSuchCounter(const std::string& name);

// A counter name as the counter itself would store it; "" when nothing is left of it.
std::string KeyFor(const std::string& name);

// Why `key` (a RecordKey) may not be a new counter's name, or "" when it may: a name that check
// would report as damage is never stored.
std::string NameRefusal(const std::string& key);

// A count as the data file can hold it: 0 to 2,147,483,647, plain decimal digits.
std::optional<std::int32_t> ParseCount(std::string_view text);

// A store's outcome, its warning and failure logged: kAdminOk, or kAdminFileFailed.
int ReportStore(const StoreResult& result);

}  // namespace wickerbell
