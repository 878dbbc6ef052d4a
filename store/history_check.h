// The check of history.dat against the records of counter.dat, for `check` and `repair`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "datafile/record.h"
#include "platform/failure.h"

namespace wickerbell {

// What is wrong with the history file, for `check` and `repair` (a missing file is fine: it
// starts empty). `problem`: the file cannot be read at all (not a file of its own, not a
// history file), so repair starts it anew. The rest can be mended, moving each whole place to
// its counter's record: `tornBytes` past the last whole place (a place cut short, which no
// one can read), and `strayPlaces`, used places whose name is not their record's (a place
// past the last record included: a change to counter.dat whose run was killed before the
// places followed it).
struct HistoryHealth {
    bool missing = false;
    std::string problem;  // "not a history file", "a symbolic link, not a file of its own", ...
    std::uint64_t places = 0;  // whole places
    std::uint64_t tornBytes = 0;
    std::uint64_t strayPlaces = 0;
};
FileFailure CheckHistoryFile(const std::string& historyPath,
                             const std::vector<RecordBytes>& records, HistoryHealth& health);

}  // namespace wickerbell
