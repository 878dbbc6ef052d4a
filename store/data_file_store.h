// The counters in the data file counter.dat, behind the CounterStore interface.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "datafile/locked_file.h"
#include "platform/failure.h"
#include "store/counter_store.h"
#include "store/history_map.h"
#include "store/record_places.h"

namespace wickerbell {

// Under the file's lock, finds the first record whose stored name equals RecordKey(name), or
// appends one (at the first whole-record boundary, over a torn tail), applying the rules of
// counter_store.h. A failure to open, lock, read or write leaves every record as it was and no
// partial record; its text is "<path>: <step>: <system error text>".
CounterUpdate UpdateDataFile(const std::string& path, const CounterRequest& request);

// A failure on `path` as a store's outcome: "<path>: <step>: <cause>".
StoreResult Failed(const std::string& path, const FileFailure& failure);

// Whether `failure` says only that a new site has no data file yet: the file is missing and its
// folder is there. Such a site holds no counter; a missing folder is a wrong path.
bool NoDataFileYet(const std::string& path, const FileFailure& failure);

// Removes the temporary files that killed runs of a rewrite of the data file `dataPath` left,
// and says so in the error log, so nothing half written stays for long; what it cannot remove is
// logged too, and is no failure.
void RemoveLeftoverFiles(const std::string& dataPath);

// Makes the history file beside the data file `path` follow its records (FollowRecords), under
// the data file's exclusive lock, after a change that rewrote or renamed records. Nothing when
// either file is missing. A damaged history file is left alone, and `warning` says so.
FileFailure FollowDataFile(const std::string& path, std::string& warning);
// Gives the history's place of the counter renamed from `oldKey` to `newKey` the new name: one
// write of its page under the data file's lock.
FileFailure RenameHistoryPlace(const std::string& path, std::string_view oldKey,
                               std::string_view newKey, std::string& warning);
// FollowDataFile with its failure as a note added to the warning of `result` too: the change it
// follows is made, and the next hit that finds a place out of step moves the days itself.
void FollowHistory(const std::string& path, StoreResult& result);

class DataFileStore final : public CounterStore {
public:
    // With `places` (a resident program's, shared by the stores of every thread, outliving
    // them) a hit looks first where its record was last found, then scans; without, it always
    // scans. A resident program's store also keeps counter.dat open between hits, checked
    // against its path under the lock as a fresh open is (LockedDataFile::Reopen), and
    // history.dat mapped once the program catches SIGBUS (store/history_map.h).
    explicit DataFileStore(std::string path, RecordPlaces* places = nullptr)
        : path_(std::move(path)),
          places_(places),
          mappedHistory_(places != nullptr ? std::make_unique<MappedHistory>() : nullptr) {}

    CounterUpdate Hit(const CounterRequest& request) override;

    // Every whole record in file order, read under a shared lock; a torn tail is left out with
    // a warning; a missing file is an empty list.
    StoreResult ReadAll(std::vector<CounterRecord>& records) override;

    // The data file's rewrite (datafile/rewrite.h) with every old record dropped and `records`
    // added: the new file is written and synced without the lock, takes the old file's owner,
    // group and mode, and is renamed over it under the lock; a run waiting for the old file's
    // lock finds the new one (LockedDataFile::Open). A missing file is created.
    StoreResult ReplaceAll(const std::vector<CounterRecord>& records) override;

    // Set and Rename write one record with one write under the lock, as a hit does. A data file
    // that Set creates takes its folder's owner and group (CreateLikeFolder), as the admin tool,
    // which may run as root, is its only caller. A missing file holds no counter.
    CounterChange Set(std::string_view key, std::int32_t hits, std::string_view since,
                      std::string_view today, bool create) override;
    CounterChange Rename(std::string_view oldKey, std::string_view newKey) override;

    // A block of records at a time (kBlockRecords), under the shared lock while it is read.
    StoreResult ForEachCounter(bool withHistory, const CounterSlices& take) override;

    // Import writes a new file with the counters set and puts it in place (datafile/rewrite.h),
    // the hits of the other counters that come meanwhile carried over; a file it creates takes
    // its folder's owner (CreateLikeFolder). It first removes what killed runs left
    // (RemoveLeftoverFiles).
    StoreResult Import(const ImportRows& rows, std::string_view today, std::uint64_t& added,
                       std::uint64_t& changed) override;
    StoreResult ImportDays(const std::vector<CounterDates>& counters,
                           std::string& missing) override;

    // Check: every record's damage (a torn tail, names, dates, counts, a name given twice), then
    // the history file's (one that cannot be read, a place cut short, places at another
    // counter's record). Repair: a backup of counter.dat (datafile/backup.h), the names mended
    // and a torn tail cut in a new file put in place, then every whole place of history.dat moved
    // to its counter's record. Both first remove what killed runs left (RemoveLeftoverFiles).
    StoreResult Check(const ReportLines& say, bool& damaged) override;
    StoreResult Repair(const BackupText& backupText, const ReportLines& say,
                       bool& damaged) override;

    // Writes a new file without the counter and puts it in place (datafile/rewrite.h): all or
    // nothing, and the hits that other counters get meanwhile are carried over. A missing file
    // holds no counter. DeleteUnchanged writes one new file without all of its counters; a hit
    // on one of them while the new file is written starts the change again from a new copy, so
    // that counter stays.
    CounterChange Delete(std::string_view key) override;
    StoreResult DeleteUnchanged(const std::vector<CounterRecord>& records,
                                std::vector<CounterRecord>& removed) override;

    // The days live in history.dat beside the data file (store/history_file.h); they are read
    // under the data file's shared lock and set under its exclusive one.
    StoreResult ReadDays(std::string_view key, std::string_view lastDay, unsigned count,
                         std::vector<DayViews>& days) override;
    StoreResult ReadAllDays(std::string_view lastDay, unsigned count,
                            std::vector<CounterDays>& counters) override;
    StoreResult ReadHistory(std::string_view key, std::vector<DayViews>& history) override;
    StoreResult SetHistory(std::string_view key, const std::vector<DayViews>& history) override;
    StoreResult SetDays(std::string_view key, const std::vector<DayViews>& dates) override;

    // Opens and locks the data file for writing; a missing one passes when its folder would let
    // a first run create it.
    StoreResult Probe() override;

    const std::string& path() const { return path_; }

private:
    std::string path_;
    RecordPlaces* places_;
    std::unique_ptr<MappedHistory> mappedHistory_;
    LockedDataFile keptFile_;  // unlocked between hits
};

}  // namespace wickerbell
