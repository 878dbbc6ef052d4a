// history.dat: every counter's views per day, beside counter.dat (which stays as it is).
//
// A 4096-byte header page, then one 4096-byte place per record of counter.dat, at the record's
// number: the place of record i starts at byte 4096 * (i + 1). Unused places are holes.
//
//   header   0  32  kHistoryMagic, filled up with zero bytes
//           32   8  device, then 40 8 inode, of the counter.dat the places follow (little-endian)
//   place    0  50  the counter's stored name (as counter.dat has it); all zero: unused
//           52   4  newest day with views, days since 1970-01-01
//           56   4  newest folded month (year * 12 + month - 1); 0 when none
//           64       kKeptDays views of day d, 4 bytes each at 64 + 4 * (d mod kKeptDays), for the
//                    days newest - kKeptDays + 1 to newest
//         1664       kKeptMonths views of month m at 1664 + 4 * (m mod kKeptMonths), for the
//                    months folded out of the kept days (50 years of them)
//         4064  32   reserved, never read: zero in a place made anew; a place made by an earlier
//                    version may hold its last day's span there, which stays until it is remade
// All numbers unsigned 32-bit little-endian unless said. A hit on the newest day writes its 4
// bytes; the first hit of a new day rewrites its page whole (folding the days that leave the
// window into their months), one write of one page. A kill therefore leaves every place whole:
// at most the view of the hit in flight is lost, never a total (counter.dat is written first).
//
// Every change to history.dat happens under counter.dat's exclusive lock.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datafile/locked_file.h"
#include "datafile/record.h"
#include "platform/clock.h"  // the day numbers a place is kept in
#include "platform/failure.h"
#include "store/counter_store.h"

namespace wickerbell {

inline constexpr std::string_view kHistoryFileName = "history.dat";
inline constexpr std::string_view kHistoryMagic = "Wickerbell history 1\n";
inline constexpr std::size_t kHistoryPageSize = 4096;
inline constexpr unsigned kKeptMonths = 600;
// What a history file that is a symbolic link is, as reports say: it is never followed (it
// could name any file the process may write), so its days are not read.
inline constexpr std::string_view kHistoryLinkProblem = "a symbolic link, not a file of its own";

// Checks a run of days that a store is asked to read: `count` (1 to kKeptDays) days ending at
// `lastDay`, a real date. True with its day number in `last`; false with the refusal in
// `refused`.
bool CheckDays(std::string_view lastDay, unsigned count, std::uint32_t& last, StoreResult& refused);
// The `count` dates ending at day `last`, oldest first, written once for every counter read.
std::vector<std::string> DatesEndingAt(std::uint32_t last, unsigned count);

// One counter's place in history.dat, as bytes.
class HistoryPlace {
public:
    using Bytes = std::array<char, kHistoryPageSize>;

    HistoryPlace() { bytes_.fill('\0'); }
    // A place whose bytes are about to be read in whole, so not cleared first (a hit reads one).
    enum Unfilled { kUnfilled };
    explicit HistoryPlace(Unfilled) {}
    // A fresh place for `key` (a RecordKey), with no views.
    static HistoryPlace For(std::string_view key);

    Bytes& bytes() { return bytes_; }
    const Bytes& bytes() const { return bytes_; }
    bool Unused() const;
    std::string_view Name() const { return {bytes_.data(), kNameSize}; }
    void SetName(std::string_view key);

    // The views of `day`: its kept day, 0 for days outside the window.
    std::uint32_t ViewsOf(std::uint32_t day) const;

    // Adds one view to `day`. True when only the 4 bytes at `*cell` changed, false when the
    // whole page did (a new day: the days leaving the window folded into their months).
    bool AddView(std::uint32_t day, std::size_t& cell);

    // The folded months and kept days with views, sorted by date.
    std::vector<DayViews> Entries() const;
    // How many kept days and folded months have views.
    std::uint64_t EntriesWithViews() const;
    // A place for `key` holding `entries` (months "yyyy-mm", days "yyyy-mm-dd"); false with
    // the first bad date in `bad`.
    static bool FromEntries(std::string_view key, const std::vector<DayViews>& entries,
                            HistoryPlace& place, std::string& bad);
    // Sets the views of each date (a day "yyyy-mm-dd" or a month "yyyy-mm") that `dates` names
    // to the sum of its rows there, a date summed to 0 being cleared, and keeps the other days
    // and months and the name; then, as FromEntries, the days kKeptDays or more before the
    // newest are folded into their months, except that a day of its own (not named) whose month
    // `dates` names is dropped: that month, folded where it was exported, holds it already.
    // False with the first bad date in `bad`, the place unchanged.
    // An import of days merges this way on every store (store/scripts/set_days.lua).
    bool SetDates(const std::vector<DayViews>& dates, std::string& bad);

private:
    std::uint32_t Field(std::size_t offset) const;
    void SetField(std::size_t offset, std::uint32_t value);
    void AddToMonth(std::uint32_t month, std::uint64_t views);
    void FoldDay(std::uint32_t day);  // a kept day's views into its month, the day emptied
    Bytes bytes_;
};

// The history file beside the data file `dataPath`.
std::string HistoryPathFor(const std::string& dataPath);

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

// The counter.dat the history file follows, by device and inode, and the owner, group and mode
// a history file it makes takes from it (so a run as root leaves one the web server's user can
// write).
struct DataFileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    uid_t owner = static_cast<uid_t>(-1);
    gid_t group = static_cast<gid_t>(-1);
    mode_t mode = 0;  // 0: not known, the new file keeps the mode it was made with
};

// The identity of the locked data file.
FileFailure IdentifyDataFile(const LockedDataFile& data, DataFileIdentity& identity);

// The day a view goes to: `day` when given, else the local date at `at`.
struct HistoryDay {
    std::optional<std::uint32_t> day;
    std::time_t at = 0;
};

// Bytes of a place, from `offset`.
struct PlaceBytes {
    std::size_t offset = 0;
    std::size_t size = 0;
};

// Adds a view (when `count`) to `when`'s day in `place`, the counter's own, and reads the day's
// views into `today`. `changed` is what is to be written back: nothing, one aligned 4-byte cell,
// or the whole page. A local date that cannot be worked out fails as "work out the local date".
FileFailure AddViewToPlace(const HistoryDay& when, bool count, HistoryPlace& place,
                           std::uint64_t& today, PlaceBytes& changed);

// The offset in history.dat of the place of record `index`.
inline std::uint64_t PlaceOffset(std::uint64_t index) {
    return (index + 1) * kHistoryPageSize;
}

// Adds a view (when `count`) to `when`'s day of the counter `key` at record `index` of the data
// file `data`, whose exclusive lock the caller holds, and reads the day's views into `today`.
// The common case is one read and one write; when the place is not yet the counter's, the places
// first follow the data file's records (FollowRecords). On a damaged history file nothing is
// written and `problem` says why. A missing file is created only when counting. A local date
// that cannot be worked out fails as "work out the local date" with its errno.
FileFailure AddHistoryView(const std::string& historyPath, const LockedDataFile& data,
                           std::uint64_t index, std::string_view key, const HistoryDay& when,
                           bool count, std::uint64_t& today, std::string& problem);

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

// Whether the history file exists and which data file it follows; `problem` when it is no
// history file. An empty file (its creator killed before the header) exists and follows none.
FileFailure ReadHistoryHeader(const std::string& historyPath, bool& exists,
                              DataFileIdentity& follows, std::string& problem);

// Reads place `index`; an unused place when the file or the place does not exist. `problem`
// when the file is not a history file or the place is cut short.
FileFailure ReadHistoryPlace(const std::string& historyPath, std::uint64_t index,
                             HistoryPlace& place, std::string& problem);

using OnHistoryPlace = std::function<void(std::uint64_t, const HistoryPlace&)>;

// Reads the places of records 0 to count - 1 in one pass (missing ones unused).
FileFailure ReadHistoryPlaces(const std::string& historyPath, std::uint64_t count,
                              const OnHistoryPlace& each, std::string& problem);

// The history file held open for a pass made in steps: a reader that drops the data file's lock
// between its blocks of records (and so keeps reading the data file it opened, also when a new
// one is put in place meanwhile) reads the places of the history file it opened with it. Runs
// of holes (the places of counters never viewed) are skipped, not read.
class HistoryPlacesReader {
public:
    HistoryPlacesReader();
    ~HistoryPlacesReader();
    HistoryPlacesReader(const HistoryPlacesReader&) = delete;
    HistoryPlacesReader& operator=(const HistoryPlacesReader&) = delete;

    // Opens the file and reads its header; a missing or empty file reads as unused places, and
    // so does one that is no history file, with `problem` saying so.
    FileFailure Open(const std::string& historyPath, std::string& problem);
    // Hands places first to first + count - 1 to `each`, in order (unused where none is kept).
    FileFailure Read(std::uint64_t first, std::uint64_t count, const OnHistoryPlace& each);
    FileFailure Close();

private:
    int fd_ = -1;
    bool usable_ = false;  // a history file with places to read
    std::unique_ptr<HistoryPlace[]> pages_;
};

// Writes place `index` whole, one write of one page.
FileFailure WriteHistoryPlace(const std::string& historyPath, DataFileIdentity data,
                              std::uint64_t index, const HistoryPlace& place, std::string& problem);

}  // namespace wickerbell
