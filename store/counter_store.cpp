/*
 * Joins a result's warnings and turns a StoreResult into error-log lines, either collected for
 * later or logged at once by LogStoreResult.
 */
#include "store/counter_store.h"

#include "platform/std_io.h"

namespace wickerbell {

void StoreResult::Warn(std::string_view note) {
    if (!warning.empty()) warning += "; ";
    warning += note;
}

void AddStoreLogLines(const StoreResult& result, std::string_view prefix,
                      std::vector<std::string>& lines) {
    if (!result.warning.empty()) lines.push_back(std::string(prefix) + result.warning);
    // A failed result with an empty failure means the log was told already, so no line is added
    // for it.
    if (!result.ok && !result.failure.empty())
        lines.push_back(std::string(prefix) + result.failure);
}

void LogStoreResult(const StoreResult& result, std::string_view prefix) {
    std::vector<std::string> lines;
    AddStoreLogLines(result, prefix, lines);
    for (const std::string& line : lines) LogError(line);
}

}  // namespace wickerbell
