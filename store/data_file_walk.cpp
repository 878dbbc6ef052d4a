// The data file store's walks over every counter: the list a block at a time, and the imports of
// counts and of days.
#include <sys/stat.h>

#include <cerrno>
#include <map>

#include "datafile/locked_file.h"
#include "datafile/replacement.h"
#include "datafile/rewrite.h"
#include "platform/std_io.h"
#include "store/data_file_store.h"
#include "store/history_file.h"

namespace wickerbell {

namespace {

using Mode = LockedDataFile::Mode;

std::string_view NameOf(const RecordBytes& record) {
    return {record.data(), kNameSize};
}

// The old records with the rows applied to the first record of each of their names, then the
// new counters (see datafile/rewrite.h). Besides the rows, 4 bytes a row.
class ImportRewrite final : public RecordRewrite {
public:
    ImportRewrite(const ImportRows& rows, std::string_view today) : rows_(rows), today_(today) {}

    bool Plan(const DataFileCopy& file) override {
        claimedBy_.assign(rows_.size(), kUnclaimed);
        added_ = rows_.size();
        changed_ = 0;
        for (std::uint64_t i = 0; i < file.records.size(); ++i) {
            const auto row = rows_.Find(NameOf(file.records[i]));
            if (!row || claimedBy_[*row] != kUnclaimed) continue;
            if (i >= kUnclaimed) throw std::bad_alloc();  // beyond the claims' numbers
            claimedBy_[*row] = static_cast<std::uint32_t>(i);
            --added_;
            changed_ += Applied(rows_.At(*row), file.records[i]) != file.records[i];
        }
        return true;
    }

    RecordBytes Rewrite(std::uint64_t index, const RecordBytes& record) const override {
        const auto row = rows_.Find(NameOf(record));
        if (!row || claimedBy_[*row] != index) return record;
        return Applied(rows_.At(*row), record);
    }

    FileFailure WriteAdded(NewDataFile& out) override {
        for (std::size_t row = 0; row < rows_.size(); ++row) {
            if (claimedBy_[row] != kUnclaimed) continue;
            const ImportRow added = rows_.At(row);
            const RecordBytes bytes = EncodeRecord(
                {RecordKey(added.name), added.hits,
                 std::string(added.since.empty() ? today_ : std::string(added.since))});
            if (const FileFailure failure = out.Write({bytes.data(), kRecordSize})) return failure;
        }
        return {};
    }

    std::uint64_t added() const { return added_; }
    std::uint64_t changed() const { return changed_; }

private:
    static constexpr std::uint32_t kUnclaimed = UINT32_MAX;

    static RecordBytes Applied(const ImportRow& row, const RecordBytes& bytes) {
        CounterRecord record = DecodeRecord(bytes);
        record.Hits = row.hits;
        if (!row.since.empty()) record.Since = row.since;
        return EncodeRecord(record);
    }

    const ImportRows& rows_;
    std::string today_;
    std::vector<std::uint32_t> claimedBy_;  // by row: the record it sets
    std::uint64_t added_ = 0;
    std::uint64_t changed_ = 0;
};

// The index of the first record of each of `counters` in the locked data file, read block by
// block, so that only one block of it is in memory; `missing` names the first that has none.
FileFailure FindRecords(const LockedDataFile& file, const std::vector<CounterDates>& counters,
                        std::vector<std::uint64_t>& indexOf, std::string& missing) {
    std::map<std::string_view, std::size_t> wanted;
    for (std::size_t i = 0; i < counters.size(); ++i) wanted.emplace(counters[i].key, i);
    indexOf.assign(counters.size(), UINT64_MAX);
    std::vector<RecordBytes> block;
    for (std::uint64_t first = 0, found = 0; found < counters.size(); first += block.size()) {
        if (const FileFailure failure = file.ReadBlock(first, block)) return failure;
        for (std::size_t i = 0; i < block.size(); ++i) {
            const auto named = wanted.find(NameOf(block[i]));
            if (named == wanted.end() || indexOf[named->second] != UINT64_MAX) continue;
            indexOf[named->second] = first + i;
            ++found;
        }
        if (block.size() < kBlockRecords) break;
    }
    for (std::size_t i = 0; i < counters.size() && missing.empty(); ++i) {
        if (indexOf[i] == UINT64_MAX) missing = counters[i].key;
    }
    return {};
}

// Makes the history file follow the data file's records when it follows another file (one a
// rewrite put in place without a follow); `problem` when it is no history file.
FileFailure FollowIfElsewhere(const std::string& path, const LockedDataFile& file,
                              DataFileIdentity data, std::string& problem) {
    bool exists = false;
    DataFileIdentity follows;
    if (const FileFailure read = ReadHistoryHeader(path, exists, follows, problem)) return read;
    if (!exists || !problem.empty() ||
        (follows.device == data.device && follows.inode == data.inode)) {
        return {};
    }
    std::vector<RecordBytes> records;
    std::uint64_t length = 0;
    if (const FileFailure failure = file.ReadAll(records, length)) return failure;
    return FollowRecords(path, data, records, problem);
}

}  // namespace

bool NoDataFileYet(const std::string& path, const FileFailure& failure) {
    if (failure.error != ENOENT || std::string_view(failure.step) != "open") return false;
    const auto slash = path.find_last_of('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    struct stat info {};
    return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// counter.dat block by block under the shared lock and, with the history, the places of each
// block's records read after the lock is dropped from the history file opened with the first
// block, so that both are the files of one moment whatever is put in place meanwhile.
StoreResult DataFileStore::ForEachCounter(bool withHistory, const CounterSlices& take) {
    const StoreResult done{true, "", ""};
    LockedDataFile file;
    if (const FileFailure failure = file.Open(path_, Mode::ReadOnly)) {
        if (!NoDataFileYet(path_, failure)) return Failed(path_, failure);
        take({});
        return done;
    }
    if (!take({})) return done;
    const std::string historyPath = HistoryPathFor(path_);
    HistoryPlacesReader places;
    std::string problem;
    std::vector<RecordBytes> block;
    std::vector<WalkedCounter> slice;
    for (std::uint64_t first = 0;; first += block.size()) {
        if (first != 0) {
            if (const FileFailure failure = file.Relock()) return Failed(path_, failure);
        } else if (withHistory) {
            if (const FileFailure failure = places.Open(historyPath, problem)) {
                return Failed(historyPath, failure);
            }
        }
        FileFailure failure = file.ReadBlock(first, block);
        if (const FileFailure unlocked = file.Unlock(); unlocked && !failure) failure = unlocked;
        if (failure) return Failed(path_, failure);
        if (!problem.empty()) {
            return StoreResult{
                false, historyPath + ": " + problem + " (wickerbell-admin repair rebuilds it)", ""};
        }
        slice.clear();
        for (const RecordBytes& record : block) slice.push_back({DecodeRecord(record), {}});
        if (withHistory) {
            if (const FileFailure read = places.Read(
                    first, block.size(), [&](std::uint64_t i, const HistoryPlace& place) {
                        if (place.Name() == NameOf(block[i - first])) {
                            slice[i - first].history = place.Entries();
                        }
                    })) {
                return Failed(historyPath, read);
            }
        }
        if (block.empty()) return done;
        if (!take(slice) || block.size() < kBlockRecords) return done;
    }
}

StoreResult DataFileStore::Import(const ImportRows& rows, std::string_view today,
                                  std::uint64_t& added, std::uint64_t& changed) {
    added = changed = 0;
    RemoveLeftoverFiles(path_);
    ImportRewrite rewrite(rows, today);
    RewriteResult result;
    FileFailure failure = CreateLikeFolder(path_);
    if (!failure) failure = RewriteDataFile(path_, Mode::ReadWriteCreate, rewrite, result);
    if (failure) return Failed(path_, failure);
    added = rewrite.added();
    changed = rewrite.changed();
    StoreResult done{true, "", ""};
    if (const FileFailure synced = SyncFolderOf(path_)) {
        done.warning =
            DescribeFailure(path_, synced) + " (the change is made; a crash may undo it)";
    }
    // Each counter's days go to its record's new place.
    FollowHistory(path_, done);
    return done;
}

// One lock, one pass over counter.dat, then one read and one write of one page for each counter
// (a search of counter.dat for each would take a site of many counters hours).
StoreResult DataFileStore::ImportDays(const std::vector<CounterDates>& counters,
                                      std::string& missing) {
    missing.clear();
    LockedDataFile file;
    if (const FileFailure failure = file.Open(path_, Mode::ReadWrite)) {
        if (failure.error != ENOENT || counters.empty()) return Failed(path_, failure);
        missing = counters[0].key;
        return StoreResult::Done();
    }
    DataFileIdentity data;
    std::vector<std::uint64_t> indexOf;
    FileFailure failure = IdentifyDataFile(file, data);
    if (!failure) failure = FindRecords(file, counters, indexOf, missing);
    if (failure) return Failed(path_, failure);
    if (!missing.empty()) return StoreResult::Done();
    const std::string path = HistoryPathFor(path_);
    std::string problem;
    if (const FileFailure followed = FollowIfElsewhere(path, file, data, problem)) {
        return Failed(path, followed);
    }
    // The pages as they are, read through one open of the file the writes below go to (no other
    // run changes it while the lock is held). A page the file does not hold whole is taken as
    // empty: the write makes it whole, or reports a file that is no history file.
    HistoryPlacesReader reader;
    std::string unreadable;
    if (const FileFailure opened = reader.Open(path, unreadable)) return Failed(path, opened);
    for (std::size_t i = 0; i < counters.size() && problem.empty(); ++i) {
        const std::string& key = counters[i].key;
        HistoryPlace place = HistoryPlace::For(key);
        if (const FileFailure read =
                reader.Read(indexOf[i], 1, [&](std::uint64_t, const HistoryPlace& old) {
                    if (old.Name() == std::string_view(key)) place = old;
                })) {
            return Failed(path, read);
        }
        std::string bad;
        if (!place.SetDates(counters[i].dates, bad)) {
            return StoreResult::Failed("not a date: \"" + LogValue(bad) + "\"");
        }
        if (const FileFailure written = WriteHistoryPlace(path, data, indexOf[i], place, problem)) {
            return Failed(path, written);
        }
    }
    if (!problem.empty()) {
        return StoreResult::Failed(path + ": " + problem +
                                   " (wickerbell-admin repair rebuilds it)");
    }
    return StoreResult::Done();
}

}  // namespace wickerbell
