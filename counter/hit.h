// One hit on the counter data file: find or add the counter's record and apply the run's rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "datafile/record.h"
#include "platform/clock.h"

namespace wickerbell {

// Where a counter's record was last found, so that a resident program can skip the scan of the
// whole file on the next hit. Trusted only under the lock, and only while the file at the path
// is still the same file (device and inode) and the record at `index` still bears the name.
struct RecordPlace {
    bool known = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t index = 0;
};

// What a run asks of its counter's record.
struct CounterRequest {
    std::string_view name;  // upper case, not empty, without leading or trailing blanks
    bool reset = false;     // restart at 0 with today's date
    bool count = true;      // add this hit
    // Today's date, "mm-dd-yyyy"; asked for only when a record is created or reset, which keeps
    // reading the time zone off the common path.
    TodayFunction today = TodayText;
    bool create = true;  // add a record (and a missing file) when the name has none
    // In: where the record was last found (or nullptr: scan). Out: where it is now (`known`
    // false when it was not found or the file could not be identified).
    RecordPlace* place = nullptr;
};

struct CounterUpdate {
    bool ok = false;
    bool missing = false;  // ok, but the name has no record and none was to be created
    CounterRecord record;  // the record after the change, when ok and not missing
    std::string failure;   // when not ok: "<path>: <step>: <system error text>"
    std::string warning;   // a note for the error log even when ok (a torn tail), else ""
};

// Under the file's lock, finds the first record whose stored name equals RecordKey(name), or
// appends one, applying the rules:
//   found, count            Hits + 1 (never past 2,147,483,647), stored
//   found, reset            Hits 0, Since today, stored
//   found, reset and count  Hits 1, Since today, stored
//   found, neither          unchanged, nothing written
//   not found               appended at the first whole-record boundary (over a torn tail):
//                           Hits 1 when counting, else 0; Since today (unless not `create`:
//                           then nothing is written and `missing` is set; a missing file is
//                           not created either)
// With a known `place` the record there is taken when the file at `path` is still the one it was
// found in and its name matches; this holds for the first match because no program renames a
// record to a name that another record bears. Otherwise the file is scanned.
// A failure to open, lock, read or write leaves every record as it was and no partial record.
CounterUpdate UpdateCounter(const std::string& path, const CounterRequest& request);

}  // namespace wickerbell
