// history.dat, the file: found beside counter.dat, its places read and written, and a hit's view
// added to its day. The bytes of a place are store/history_place.h's; the follow of moved
// records store/history_follow.h's; the check store/history_check.h's.
//
// Every change to history.dat happens under counter.dat's exclusive lock.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datafile/locked_file.h"
#include "platform/failure.h"
#include "store/counter_store.h"
#include "store/history_check.h"
#include "store/history_follow.h"
#include "store/history_place.h"

namespace wickerbell {

inline constexpr std::string_view kHistoryFileName = "history.dat";
// What a history file that is a symbolic link is, as reports say: it is never followed (it
// could name any file the process may write), so its days are not read.
inline constexpr std::string_view kHistoryLinkProblem = "a symbolic link, not a file of its own";

// Checks a run of days that a store is asked to read: `count` (1 to kKeptDays) days ending at
// `lastDay`, a real date. True with its day number in `last`; false with the refusal in
// `refused`.
bool CheckDays(std::string_view lastDay, unsigned count, std::uint32_t& last, StoreResult& refused);
// The `count` dates ending at day `last`, oldest first, written once for every counter read.
std::vector<std::string> DatesEndingAt(std::uint32_t last, unsigned count);

// The history file beside the data file `dataPath`.
std::string HistoryPathFor(const std::string& dataPath);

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

// Adds a view (when `count`) to `when`'s day of the counter `key` at record `index` of the data
// file `data`, whose exclusive lock the caller holds, and reads the day's views into `today`.
// The common case is one read and one write; when the place is not yet the counter's, the places
// first follow the data file's records (FollowRecords). On a damaged history file nothing is
// written and `problem` says why. A missing file is created only when counting. A local date
// that cannot be worked out fails as "work out the local date" with its errno.
FileFailure AddHistoryView(const std::string& historyPath, const LockedDataFile& data,
                           std::uint64_t index, std::string_view key, const HistoryDay& when,
                           bool count, std::uint64_t& today, std::string& problem);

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
