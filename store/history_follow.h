// history.dat written anew so that its places follow the records of counter.dat: after a change
// that moves records (import, delete, repair), and for repair, a fresh file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datafile/record.h"
#include "platform/failure.h"
#include "store/history_place.h"

namespace wickerbell {

// What FollowRecords did with the places of the old history file.
struct FollowCounts {
    std::uint64_t kept = 0;       // places that went with their counter's record
    std::uint64_t moved = 0;      // of those, the ones at a new number or under a new name
    std::uint64_t keptDays = 0;   // days and months with views in the kept places
    std::uint64_t dropped = 0;    // used places of a name no record has (counters gone)
    std::uint64_t tornBytes = 0;  // bytes past the last whole place, which no one can read
};

// The stored name repair gives a damaged stored name (its letters upper-cased, ...), nullopt
// when it keeps it: a place of the damaged name goes to the record of the mended one.
using MendName = std::function<std::optional<std::string>(std::string_view)>;

// Rewrites the history file so that its places follow `records` (the data file's, whose
// identity is `data`), by name (nothing when there is no history file): a counter keeps its days
// wherever its record went, a counter gone loses them. When the history file still follows the same
// data file, a place whose name no record has goes to the record at its number that has no place (a
// rename cut short). The new file is written beside it and renamed over it. A damaged history file
// is left alone and `problem` says why. `mend`, when given, names the record a place of a name no
// record has goes to (repair's mended names, whether counter.dat was mended by this run or by a
// run killed before its places followed). `counts`, when given, says what became of the places.
FileFailure FollowRecords(const std::string& historyPath, DataFileIdentity data,
                          const std::vector<RecordBytes>& records, std::string& problem,
                          const MendName* mend = nullptr, FollowCounts* counts = nullptr);

// A new empty history file for the data file `data`, written beside and renamed over the old
// one (repair of a damaged file, after its backup).
FileFailure WriteEmptyHistory(const std::string& historyPath, DataFileIdentity data);

}  // namespace wickerbell
