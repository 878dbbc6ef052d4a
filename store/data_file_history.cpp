// The data file store's days, kept in history.dat beside counter.dat.
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "datafile/locked_file.h"
#include "platform/std_io.h"
#include "store/data_file_store.h"
#include "store/history_file.h"

namespace wickerbell {

namespace {

// A damaged history file reads as no days, with a note for the error log.
StoreResult Read(const std::string& historyPath, const std::string& problem) {
    StoreResult result{true, "", ""};
    if (!problem.empty()) {
        result.warning = historyPath + ": " + problem + " (wickerbell-admin repair rebuilds it)";
    }
    return result;
}

void DaysOf(const HistoryPlace& place, std::uint32_t last, const std::vector<std::string>& dates,
            std::vector<DayViews>& days) {
    const auto count = static_cast<std::uint32_t>(dates.size());
    days.clear();
    days.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        days.push_back({dates[i], place.ViewsOf(last - (count - 1 - i))});
    }
}

// The data file, locked in `mode`, and the index of the record named `key`; `found` false when
// the file or the record does not exist. Read block by block under the lock, so a counter's
// days need one block of the data file in memory, whatever its size.
FileFailure FindIndex(LockedDataFile& file, const std::string& path, LockedDataFile::Mode mode,
                      std::string_view key, bool& found, std::uint64_t& index) {
    found = false;
    if (const FileFailure failure = file.Open(path, mode)) {
        if (failure.error == ENOENT) return {};
        return failure;
    }
    const std::string stored = RecordKey(key);
    std::vector<RecordBytes> block;
    for (std::uint64_t first = 0;; first += block.size()) {
        if (const FileFailure failure = file.ReadBlock(first, block)) return failure;
        if (const auto at = FindNameIn(block, stored)) {
            found = true;
            index = first + *at;
            return {};
        }
        if (block.size() < kBlockRecords) return {};
    }
}

}  // namespace

FileFailure FollowDataFile(const std::string& path, std::string& warning) {
    const std::string historyPath = HistoryPathFor(path);
    LockedDataFile file;
    if (const FileFailure failure = file.Open(path, LockedDataFile::Mode::ReadWrite)) {
        if (failure.error == ENOENT) return {};
        return failure;
    }
    DataFileIdentity data;
    if (const FileFailure failure = IdentifyDataFile(file, data)) return failure;
    std::vector<RecordBytes> records;
    std::uint64_t length = 0;
    if (const FileFailure failure = file.ReadAll(records, length)) return failure;
    std::string problem;
    if (const FileFailure failure = FollowRecords(historyPath, data, records, problem)) {
        return failure;
    }
    if (!problem.empty()) {
        warning = historyPath + ": " + problem +
                  " (wickerbell-admin repair rebuilds it); the days did not follow the change";
    }
    return {};
}

FileFailure RenameHistoryPlace(const std::string& path, std::string_view oldKey,
                               std::string_view newKey, std::string& warning) {
    LockedDataFile file;
    bool found = false;
    std::uint64_t index = 0;
    if (const FileFailure failure =
            FindIndex(file, path, LockedDataFile::Mode::ReadWrite, newKey, found, index)) {
        return failure;
    }
    if (!found) return {};
    const std::string historyPath = HistoryPathFor(path);
    HistoryPlace place;
    std::string problem;
    if (const FileFailure failure = ReadHistoryPlace(historyPath, index, place, problem)) {
        return failure;
    }
    if (problem.empty() && place.Name() == std::string_view(RecordKey(oldKey))) {
        DataFileIdentity data;
        if (const FileFailure failure = IdentifyDataFile(file, data)) return failure;
        place.SetName(RecordKey(newKey));
        return WriteHistoryPlace(historyPath, data, index, place, problem);
    }
    if (!problem.empty()) {
        warning = historyPath + ": " + problem + " (wickerbell-admin repair rebuilds it)";
    }
    return {};  // no days yet, or the places are out of step: the next hit moves them
}

namespace {

// The page of the counter `key` in the history file beside the data file `path`: empty (no
// views) when the counter or its page is not there. A failure says which file failed.
StoreResult ReadOwnPlace(const std::string& path, std::string_view key, HistoryPlace& place) {
    place = HistoryPlace();
    LockedDataFile file;
    bool found = false;
    std::uint64_t index = 0;
    if (const FileFailure failure =
            FindIndex(file, path, LockedDataFile::Mode::ReadOnly, key, found, index)) {
        return Failed(path, failure);
    }
    const std::string historyPath = HistoryPathFor(path);
    std::string problem;
    if (found) {
        if (const FileFailure failure = ReadHistoryPlace(historyPath, index, place, problem)) {
            return Failed(historyPath, failure);
        }
        if (place.Name() != std::string_view(RecordKey(key))) place = HistoryPlace();
    }
    return Read(historyPath, problem);
}

}  // namespace

StoreResult DataFileStore::ReadDays(std::string_view key, std::string_view lastDay, unsigned count,
                                    std::vector<DayViews>& days) {
    StoreResult refused;
    std::uint32_t last = 0;
    if (!CheckDays(lastDay, count, last, refused)) return refused;
    HistoryPlace place;
    StoreResult result = ReadOwnPlace(path_, key, place);
    if (result.ok) DaysOf(place, last, DatesEndingAt(last, count), days);
    return result;
}

StoreResult DataFileStore::ReadAllDays(std::string_view lastDay, unsigned count,
                                       std::vector<CounterDays>& counters) {
    counters.clear();
    StoreResult refused;
    std::uint32_t last = 0;
    if (!CheckDays(lastDay, count, last, refused)) return refused;
    LockedDataFile file;
    if (const FileFailure failure = file.Open(path_, LockedDataFile::Mode::ReadOnly)) {
        if (failure.error == ENOENT) return StoreResult::Done();
        return Failed(path_, failure);
    }
    std::vector<RecordBytes> records;
    std::uint64_t length = 0;
    if (const FileFailure failure = file.ReadAll(records, length)) return Failed(path_, failure);
    counters.resize(records.size());
    const std::string historyPath = HistoryPathFor(path_);
    std::string problem;
    const HistoryPlace unused;
    const std::vector<std::string> dates = DatesEndingAt(last, count);
    if (const FileFailure failure = ReadHistoryPlaces(
            historyPath, records.size(),
            [&](std::uint64_t i, const HistoryPlace& place) {
                counters[i].record = DecodeRecord(records[i]);
                const bool own = place.Name() == std::string_view(counters[i].record.Name);
                DaysOf(own ? place : unused, last, dates, counters[i].days);
            },
            problem)) {
        counters.clear();
        return Failed(historyPath, failure);
    }
    StoreResult result = Read(historyPath, problem);
    if (length % kRecordSize != 0) {
        result.warning +=
            (result.warning.empty() ? "" : "; ") + path_ + ": " + TornTailWarning(length);
    }
    return result;
}

StoreResult DataFileStore::ReadHistory(std::string_view key, std::vector<DayViews>& history) {
    history.clear();
    HistoryPlace place;
    StoreResult result = ReadOwnPlace(path_, key, place);
    if (result.ok && !place.Unused()) history = place.Entries();
    return result;
}

namespace {

// Makes the place of the existing counter `key` anew under the data file's exclusive lock:
// `make` is handed its place as it is (a fresh one with no views when it holds none of the
// counter's) and changes it, or returns false with the bad date in `bad`.
StoreResult ChangeHistory(const std::string& path, std::string_view key,
                          const std::function<bool(HistoryPlace&, std::string&)>& make) {
    const std::string stored = RecordKey(key);
    LockedDataFile file;
    bool found = false;
    std::uint64_t index = 0;
    if (const FileFailure failure =
            FindIndex(file, path, LockedDataFile::Mode::ReadWrite, key, found, index)) {
        return Failed(path, failure);
    }
    if (!found) {
        return StoreResult::Failed("no counter \"" + LogValue(DisplayName(stored)) + "\"");
    }
    DataFileIdentity data;
    if (const FileFailure failure = IdentifyDataFile(file, data)) return Failed(path, failure);
    const std::string historyPath = HistoryPathFor(path);
    std::string problem;
    // The other places must be where this data file has their records before one is written.
    bool exists = false;
    DataFileIdentity follows;
    if (const FileFailure failure = ReadHistoryHeader(historyPath, exists, follows, problem)) {
        return Failed(historyPath, failure);
    }
    if (exists && problem.empty() &&
        !(follows.device == data.device && follows.inode == data.inode)) {
        std::vector<RecordBytes> records;
        std::uint64_t length = 0;
        if (const FileFailure failure = file.ReadAll(records, length)) return Failed(path, failure);
        if (const FileFailure failure = FollowRecords(historyPath, data, records, problem)) {
            return Failed(historyPath, failure);
        }
    }
    if (problem.empty()) {
        // A place cut short holds nothing to keep; the write below makes it whole.
        HistoryPlace place;
        std::string unreadable;
        if (const FileFailure failure = ReadHistoryPlace(historyPath, index, place, unreadable)) {
            return Failed(historyPath, failure);
        }
        if (!unreadable.empty() || place.Name() != std::string_view(stored)) {
            place = HistoryPlace::For(stored);
        }
        std::string bad;
        if (!make(place, bad)) return StoreResult::Failed("not a date: \"" + LogValue(bad) + "\"");
        if (const FileFailure failure =
                WriteHistoryPlace(historyPath, data, index, place, problem)) {
            return Failed(historyPath, failure);
        }
    }
    if (!problem.empty()) {
        return StoreResult{
            false, historyPath + ": " + problem + " (wickerbell-admin repair rebuilds it)", ""};
    }
    return StoreResult::Done();
}

}  // namespace

StoreResult DataFileStore::SetHistory(std::string_view key, const std::vector<DayViews>& history) {
    const std::string stored = RecordKey(key);
    // The dates are checked before the data file is locked.
    HistoryPlace made;
    std::string bad;
    if (!HistoryPlace::FromEntries(stored, history, made, bad)) {
        return StoreResult::Failed("not a date: \"" + LogValue(bad) + "\"");
    }
    return ChangeHistory(path_, key, [&](HistoryPlace& place, std::string&) {
        place = made;
        return true;
    });
}

StoreResult DataFileStore::SetDays(std::string_view key, const std::vector<DayViews>& dates) {
    // The dates are checked on an empty place before the data file is locked.
    HistoryPlace checked;
    std::string bad;
    if (!checked.SetDates(dates, bad)) {
        return StoreResult::Failed("not a date: \"" + LogValue(bad) + "\"");
    }
    return ChangeHistory(path_, key, [&](HistoryPlace& place, std::string& badDate) {
        return place.SetDates(dates, badDate);
    });
}

}  // namespace wickerbell
