// The data file store's changes to one counter by name, for the admin tool.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "datafile/locked_file.h"
#include "datafile/replacement.h"
#include "datafile/rewrite.h"
#include "platform/std_io.h"
#include "store/data_file_store.h"
#include "store/history_file.h"

namespace wickerbell {

namespace {

// Where the record of a name is, found under the exclusive lock.
struct Found {
    std::optional<std::uint64_t> index;
    RecordBytes bytes{};
};

// The first record of each of `keys`, in one pass.
FileFailure FindLocked(const LockedDataFile& file, const std::vector<std::string>& keys,
                       std::vector<Found>& found) {
    found.assign(keys.size(), Found{});
    std::vector<RecordBytes> block;
    for (std::uint64_t first = 0;; first += block.size()) {
        if (const FileFailure failure = file.ReadBlock(first, block)) return failure;
        for (std::size_t k = 0; k < keys.size(); ++k) {
            if (found[k].index) continue;
            if (const auto at = FindNameIn(block, keys[k])) {
                found[k].index = first + *at;
                found[k].bytes = block[*at];
            }
        }
        if (block.size() < kBlockRecords) return {};
    }
}

// Writes one record, as a hit does: over record `index` when it is `old`'s, or at the end (over
// a torn tail, like a hit) when there is no `old`.
FileFailure StoreOne(const LockedDataFile& file, const Found& old, const CounterRecord& record) {
    const RecordBytes bytes = EncodeRecord(record);
    if (old.index) return file.Rewrite(*old.index, old.bytes, bytes);
    std::uint64_t length = 0;
    if (const FileFailure failure = file.Length(length)) return failure;
    return file.Append(length / kRecordSize, {bytes});
}

// Picks the record to write into `change.record` from where `keys` were found, and which one it
// replaces (`old`, none for a new record); false, with `change` saying why, to write nothing.
using Decide =
    std::function<bool(const std::vector<Found>& found, Found& old, CounterChange& change)>;

// Finds `keys` under the exclusive lock, lets `decide` pick the record and writes it. A missing
// file holds no counter: `missing`, unless `create` makes it (with its folder's owner).
CounterChange ChangeOneRecord(const std::string& path, bool create,
                              const std::vector<std::string>& keys, const Decide& decide) {
    CounterChange change;
    FileFailure failure;
    if (create) failure = CreateLikeFolder(path);
    LockedDataFile file;
    if (!failure) {
        failure = file.Open(
            path, create ? LockedDataFile::Mode::ReadWriteCreate : LockedDataFile::Mode::ReadWrite);
    }
    if (failure && !create && failure.error == ENOENT && std::string_view(failure.step) == "open") {
        change.ok = change.missing = true;
        return change;
    }
    std::vector<Found> found;
    if (!failure) failure = FindLocked(file, keys, found);
    Found old;
    if (!failure && decide(found, old, change)) {
        failure = StoreOne(file, old, change.record);
        if (!failure) failure = file.SyncIfCreated();
    }
    if (failure) {
        change = {};
        change.failure = DescribeFailure(path, failure);
        return change;
    }
    change.ok = true;
    return change;
}

// The data file without the first record named `key` (the one hits count in).
class DeleteRewrite final : public RecordRewrite {
public:
    explicit DeleteRewrite(std::string_view key) : key_(key) {}

    bool Plan(const DataFileCopy& file) override {
        index_ = FindNameIn(file.records, key_);
        if (index_) removed_ = DecodeRecord(file.records[*index_]);
        return index_.has_value();
    }

    RecordBytes Rewrite(std::uint64_t, const RecordBytes& record) const override { return record; }

    bool Drops(std::uint64_t index) const override { return index_ && *index_ == index; }

    const std::optional<std::size_t>& index() const { return index_; }
    const CounterRecord& removed() const { return removed_; }

private:
    std::string key_;
    std::optional<std::size_t> index_;
    CounterRecord removed_;
};

// The data file without the first record of each name of `expected` that still holds the hits
// and date given there.
class DeleteUnchangedRewrite final : public RecordRewrite {
public:
    explicit DeleteUnchangedRewrite(const std::vector<CounterRecord>& expected) {
        for (const CounterRecord& record : expected) expected_.emplace(record.Name, record);
    }

    bool Plan(const DataFileCopy& file) override {
        dropped_.clear();
        removed_.clear();
        std::unordered_set<std::string> seen;
        for (std::uint64_t i = 0; i < file.records.size(); ++i) {
            std::string name(file.records[i].data(), kNameSize);
            const auto it = expected_.find(name);
            // Hits count in the first record of a name; a later one is another matter (check).
            if (it == expected_.end() || !seen.insert(std::move(name)).second) continue;
            CounterRecord now = DecodeRecord(file.records[i]);
            if (now.Hits != it->second.Hits || now.Since != it->second.Since) continue;
            dropped_.insert(i);
            removed_.push_back(std::move(now));
        }
        return !dropped_.empty();
    }

    RecordBytes Rewrite(std::uint64_t, const RecordBytes& record) const override { return record; }

    bool Drops(std::uint64_t index) const override { return dropped_.contains(index); }

    // A hit on a record it drops: plan again, which then keeps that record.
    bool RecheckChangedDrops() const override { return true; }

    const std::vector<CounterRecord>& removed() const { return removed_; }

private:
    std::unordered_map<std::string, CounterRecord> expected_;
    std::unordered_set<std::uint64_t> dropped_;
    std::vector<CounterRecord> removed_;
};

}  // namespace

void FollowHistory(const std::string& path, StoreResult& result) {
    std::string note;
    if (const FileFailure failure = FollowDataFile(path, note)) {
        note = DescribeFailure(HistoryPathFor(path), failure) +
               "; the days did not follow the change (the next hit moves them)";
    }
    if (!note.empty()) result.Warn(note);
}

CounterChange DataFileStore::Set(std::string_view key, std::int32_t hits, std::string_view since,
                                 std::string_view today, bool create) {
    const std::string stored = RecordKey(key);
    return ChangeOneRecord(path_, create, {stored},
                           [&](const std::vector<Found>& found, Found& old, CounterChange& change) {
                               if (!found[0].index && !create) {
                                   change.missing = true;
                                   return false;
                               }
                               old = found[0];
                               change.record = old.index
                                                   ? DecodeRecord(old.bytes)
                                                   : CounterRecord{stored, 0, std::string(today)};
                               change.record.Hits = hits;
                               if (!since.empty()) change.record.Since = since;
                               return true;
                           });
}

CounterChange DataFileStore::Rename(std::string_view oldKey, std::string_view newKey) {
    const std::string newStored = RecordKey(newKey);
    CounterChange renamed =
        ChangeOneRecord(path_, false, {RecordKey(oldKey), newStored},
                        [&](const std::vector<Found>& found, Found& old, CounterChange& change) {
                            change.missing = !found[0].index;
                            change.taken = !change.missing && found[1].index.has_value();
                            if (change.missing || change.taken) return false;
                            old = found[0];
                            change.record = DecodeRecord(old.bytes);
                            change.record.Name = newStored;
                            return true;
                        });
    // The days go with the name: the history's place takes the new name.
    if (renamed.ok && !renamed.missing && !renamed.taken) {
        std::string note;
        if (const FileFailure failure = RenameHistoryPlace(path_, oldKey, newKey, note)) {
            note = DescribeFailure(HistoryPathFor(path_), failure) +
                   "; the days keep the old name until the next hit moves them";
        }
        if (!note.empty()) renamed.warning += (renamed.warning.empty() ? "" : "; ") + note;
    }
    return renamed;
}

CounterChange DataFileStore::Delete(std::string_view key) {
    RemoveLeftoverFiles(path_);
    CounterChange change;
    DeleteRewrite rewrite(RecordKey(key));
    RewriteResult result;
    if (const FileFailure failure =
            RewriteDataFile(path_, LockedDataFile::Mode::ReadWrite, rewrite, result)) {
        if (failure.error == ENOENT && std::string_view(failure.step) == "open") {
            change.ok = change.missing = true;  // no file yet: no counter either
            return change;
        }
        change.failure = DescribeFailure(path_, failure);
        return change;
    }
    change.ok = true;
    change.missing = !result.changed;
    change.record = rewrite.removed();
    if (result.changed) {
        FollowHistory(path_, change);
        if (const FileFailure failure = SyncFolderOf(path_)) {
            change.Warn(DescribeFailure(path_, failure) +
                        " (the counter is removed; a crash may bring it back)");
        }
    }
    return change;
}

StoreResult DataFileStore::DeleteUnchanged(const std::vector<CounterRecord>& records,
                                           std::vector<CounterRecord>& removed) {
    removed.clear();
    RemoveLeftoverFiles(path_);
    if (records.empty()) return StoreResult::Done();
    DeleteUnchangedRewrite rewrite(records);
    RewriteResult result;
    if (const FileFailure failure =
            RewriteDataFile(path_, LockedDataFile::Mode::ReadWrite, rewrite, result)) {
        if (failure.error == ENOENT && std::string_view(failure.step) == "open") {
            return StoreResult::Done();  // no file yet: no counter either
        }
        return Failed(path_, failure);
    }
    StoreResult done = StoreResult::Done();
    if (!result.changed) return done;
    removed = rewrite.removed();
    FollowHistory(path_, done);
    if (const FileFailure failure = SyncFolderOf(path_)) {
        done.Warn(DescribeFailure(path_, failure) +
                  " (the counters are removed; a crash may bring them back)");
    }
    return done;
}

}  // namespace wickerbell
