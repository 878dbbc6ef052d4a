#include "store/data_file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <memory>
#include <set>
#include <span>

#include "datafile/locked_file.h"
#include "datafile/rewrite.h"
#include "platform/failure.h"
#include "platform/file_calls.h"
#include "platform/file_io.h"
#include "platform/std_io.h"
#include "store/history_file.h"

namespace wickerbell {

namespace {

// Records read per block during the scan: one pass in file order, few system calls.
constexpr std::size_t kScanBlockRecords = 1024;
// Files of up to this many records are scanned from a buffer on the stack (2 KiB).
constexpr std::size_t kStackScanRecords = 32;

struct Match {
    bool found = false;
    std::uint64_t index = 0;
    RecordBytes bytes{};
};

FileFailure FindRecord(const LockedDataFile& file, std::uint64_t wholeRecords, std::string_view key,
                       Match& match) {
    // Only as large as the file needs, and not zeroed: a one-record file touches one page. A
    // small file is read onto the stack, which costs no allocation.
    const std::size_t blockRecords = static_cast<std::size_t>(
        std::max<std::uint64_t>(std::min<std::uint64_t>(kScanBlockRecords, wholeRecords), 1));
    std::array<RecordBytes, kStackScanRecords> small;
    const std::unique_ptr<RecordBytes[]> large(
        blockRecords > small.size() ? new RecordBytes[blockRecords] : nullptr);
    RecordBytes* const block = large ? large.get() : small.data();
    for (std::uint64_t first = 0; first < wholeRecords; first += blockRecords) {
        const std::uint64_t want = std::min<std::uint64_t>(blockRecords, wholeRecords - first);
        std::size_t got = 0;
        if (const FileFailure failure =
                file.Read(first * kRecordSize, block[0].data(),
                          static_cast<std::size_t>(want) * kRecordSize, got)) {
            return failure;
        }
        const std::span<const RecordBytes> read(block, got / kRecordSize);
        if (const auto index = FindNameIn(read, key)) {
            match.found = true;
            match.index = first + *index;
            match.bytes = read[*index];
            return {};
        }
        if (got < want * kRecordSize) break;  // the file is shorter than it was; all seen
    }
    return {};
}

// The record at the remembered place, when the file is still the same one and the record there
// still bears the name; `now` is filled with the file's identity either way.
FileFailure FindRemembered(const LockedDataFile& file, std::uint64_t wholeRecords,
                           std::string_view key, const RecordPlace& remembered, RecordPlace& now,
                           Match& match) {
    // Under the lock the path names the locked file (LockedDataFile::Open made sure of that).
    now.known = true;
    now.device = static_cast<std::uint64_t>(file.StatusAtLock().st_dev);
    now.inode = static_cast<std::uint64_t>(file.StatusAtLock().st_ino);
    if (!remembered.known || remembered.device != now.device || remembered.inode != now.inode ||
        remembered.index >= wholeRecords) {
        return {};
    }
    RecordBytes bytes{};
    std::size_t got = 0;
    if (const FileFailure failure =
            file.Read(remembered.index * kRecordSize, bytes.data(), kRecordSize, got)) {
        return failure;
    }
    if (got == kRecordSize && FindNameIn(std::span<const RecordBytes>(&bytes, 1), key)) {
        match = {.found = true, .index = remembered.index, .bytes = bytes};
    }
    return {};
}

// Applies the rules to a found record; returns whether it must be written back.
bool ApplyRules(CounterRecord& record, const CounterRequest& request) {
    if (request.reset) {
        record.Hits = 0;
        record.Since = request.today();
    }
    if (request.count && record.Hits < INT32_MAX) ++record.Hits;
    return request.reset || request.count;
}

// `place`, when not nullptr: in, where the record was last found; out, where it is now (`known`
// false when it was not found or the file could not be identified).
FileFailure UpdateLockedFile(const LockedDataFile& file, const CounterRequest& request,
                             RecordPlace* place, CounterUpdate& update, std::uint64_t& index) {
    // Nothing has written through `file` since it was locked: its length is the one Open saw.
    const auto length = static_cast<std::uint64_t>(file.StatusAtLock().st_size);
    if (length % kRecordSize != 0) update.warning = TornTailWarning(length);

    std::array<char, kNameSize> keyBytes;  // RecordKey without an allocation
    keyBytes.fill(' ');
    request.name.copy(keyBytes.data(), kNameSize);
    const std::string_view key(keyBytes.data(), kNameSize);
    const std::uint64_t wholeRecords = length / kRecordSize;
    Match match;
    RecordPlace now;
    if (place != nullptr) {
        if (const FileFailure failure =
                FindRemembered(file, wholeRecords, key, *place, now, match)) {
            return failure;
        }
    }
    if (!match.found) {
        if (const FileFailure failure = FindRecord(file, wholeRecords, key, match)) {
            return failure;
        }
    }
    if (place != nullptr) {
        now.known = now.known && match.found;
        now.index = match.index;
        *place = now;
    }
    if (match.found) {
        index = match.index;
        update.record = DecodeRecord(match.bytes);
        if (!ApplyRules(update.record, request)) return {};
        return file.Rewrite(match.index, match.bytes, EncodeRecord(update.record));
    }
    if (!request.create && request.approveCreate == nullptr) {
        update.missing = true;
        return {};
    }
    if (!request.create && !(*request.approveCreate)()) {
        update.missing = true;
        return {};
    }
    if (request.createLimit != 0 && wholeRecords >= request.createLimit) {
        update.missing = update.full = true;
        return {};
    }
    update.record = CounterRecord{std::string(key), request.count ? 1 : 0, request.today()};
    index = length / kRecordSize;
    const FileFailure appended = file.Append(length / kRecordSize, {EncodeRecord(update.record)});
    update.created = !appended;
    // The next view of a counter just made finds it where it was put, without a scan.
    if (place != nullptr && update.created) {
        place->known = true;  // FindRemembered noted the file's identity in it
        place->index = index;
    }
    return appended;
}

// Adds the hit to its day in history.dat, under the data file's lock, after counter.dat holds
// it: a failure here loses the day's view, never the hit, and says so in the warning.
// With `mapped` (a resident program's), a hit on a place already the counter's costs one call.
void KeepDay(const LockedDataFile& file, std::uint64_t index, const CounterRequest& request,
             MappedHistory* mapped, CounterUpdate& update) {
    HistoryDay when{.day = std::nullopt, .at = request.day.at.value_or(0)};
    if (!request.day.date.empty()) {
        when.day = DayNumber(request.day.date);
        if (!when.day) {
            update.Warn("the day \"" + LogValue(request.day.date) +
                        "\" is no date: the day's view was not kept");
            return;
        }
    }
    const std::string historyPath = HistoryPathFor(file.path());
    std::string problem;
    bool added = false;
    FileFailure failure;
    if (mapped != nullptr) {
        failure = mapped->AddView(historyPath, index, update.record.Name, when, request.count,
                                  update.today, added);
    }
    if (!failure && !added) {
        failure = AddHistoryView(historyPath, file, index, update.record.Name, when, request.count,
                                 update.today, problem);
    }
    if (failure) {
        update.Warn(DescribeFailure(historyPath, failure) + "; the day's view was not kept");
    } else if (!problem.empty()) {
        update.Warn(historyPath + ": " + problem +
                    " (wickerbell-admin repair rebuilds it); the day's view "
                    "was not kept");
    } else {
        update.dayKept = true;
    }
}

// The first name that two records share, as stored; "" when every name is unique.
const std::string* FindDuplicateName(const std::vector<CounterRecord>& records) {
    std::set<std::string_view> seen;
    for (const CounterRecord& record : records) {
        if (!seen.insert(record.Name).second) return &record.Name;
    }
    return nullptr;
}

// Every old record out, `records` in: the data file's rewrite with nothing carried over, so the
// new file is written and synced without the lock and takes the old one's owner and mode.
class ReplaceEveryRecord final : public RecordRewrite {
public:
    explicit ReplaceEveryRecord(const std::vector<CounterRecord>& records) : records_(records) {}
    bool Plan(const DataFileCopy&) override { return true; }
    RecordBytes Rewrite(std::uint64_t, const RecordBytes& record) const override { return record; }
    bool Drops(std::uint64_t) const override { return true; }
    FileFailure WriteAdded(NewDataFile& out) override {
        for (const CounterRecord& record : records_) {
            const RecordBytes bytes = EncodeRecord(record);
            if (const FileFailure failure = out.Write({bytes.data(), kRecordSize})) return failure;
        }
        return {};
    }

private:
    const std::vector<CounterRecord>& records_;
};

}  // namespace

// The hit under the data file's lock, in `file`: opened anew, or, for a resident program, the
// file kept open from its last hit (`keep`: unlocked afterwards instead of closed).
FileFailure UpdateFile(LockedDataFile& file, bool keep, const std::string& path,
                       const CounterRequest& request, RecordPlace* place, MappedHistory* mapped,
                       CounterUpdate& update) {
    const auto mode =
        request.create ? LockedDataFile::Mode::ReadWriteCreate : LockedDataFile::Mode::ReadWrite;
    FileFailure failure = keep ? file.Reopen(path, mode) : file.Open(path, mode);
    if (failure && failure.error == ENOENT && !request.create) {
        update.ok = update.missing = true;  // no file, so no such counter; none is made
        return {};
    }
    std::uint64_t index = 0;
    if (!failure) failure = UpdateLockedFile(file, request, place, update, index);
    if (!failure) failure = file.SyncIfCreated();
    if (!failure && !update.missing && request.day.Kept()) {
        KeepDay(file, index, request, mapped, update);
    }
    // Unlocked before the caller writes anything; a file that failed is not kept, and one that
    // cannot be unlocked is closed, which unlocks it.
    if (keep && !failure) {
        if (const FileFailure unlock = file.Unlock()) {
            update.Warn(std::string(unlock.step) + ": " + ErrorText(unlock.error) +
                        "; the file is closed instead");
            file.Close();
        }
    } else {
        file.Close();
    }
    return failure;
}

CounterUpdate UpdateDataFileAt(const std::string& path, const CounterRequest& request,
                               RecordPlace* place, MappedHistory* mapped, LockedDataFile* kept) {
    CounterUpdate update;
    LockedDataFile opened;
    const FileFailure failure = UpdateFile(kept != nullptr ? *kept : opened, kept != nullptr, path,
                                           request, place, mapped, update);
    if (failure) {
        update.failure = DescribeFailure(path, failure);
        return update;
    }
    update.ok = true;
    return update;
}

StoreResult Failed(const std::string& path, const FileFailure& failure) {
    return StoreResult::Failed(DescribeFailure(path, failure));
}

CounterUpdate UpdateDataFile(const std::string& path, const CounterRequest& request) {
    return UpdateDataFileAt(path, request, nullptr, nullptr, nullptr);
}

CounterUpdate DataFileStore::Hit(const CounterRequest& request) {
    if (places_ == nullptr) return UpdateDataFileAt(path_, request, nullptr, nullptr, nullptr);
    const std::string key = RecordKey(request.name);
    RecordPlace place = places_->Find(key);
    CounterUpdate update =
        UpdateDataFileAt(path_, request, &place, mappedHistory_.get(), &keptFile_);
    if (update.ok) places_->Remember(key, place);
    return update;
}

StoreResult DataFileStore::ReadAll(std::vector<CounterRecord>& records) {
    records.clear();
    LockedDataFile file;
    if (const FileFailure failure = file.Open(path_, LockedDataFile::Mode::ReadOnly)) {
        if (failure.error == ENOENT) return StoreResult::Done();
        return Failed(path_, failure);
    }
    std::vector<RecordBytes> bytes;
    std::uint64_t length = 0;
    if (const FileFailure failure = file.ReadAll(bytes, length)) return Failed(path_, failure);
    records.reserve(bytes.size());
    for (const RecordBytes& record : bytes) records.push_back(DecodeRecord(record));
    StoreResult result{true, "", ""};
    if (length % kRecordSize != 0) result.warning = path_ + ": " + TornTailWarning(length);
    return result;
}

StoreResult DataFileStore::ReplaceAll(const std::vector<CounterRecord>& records) {
    if (const std::string* name = FindDuplicateName(records)) {
        return StoreResult{
            false, "two counters share the name \"" + LogValue(DisplayName(*name)) + "\"", ""};
    }
    ReplaceEveryRecord replacement(records);
    RewriteResult result;
    if (const FileFailure failure =
            RewriteDataFile(path_, LockedDataFile::Mode::ReadWriteCreate, replacement, result)) {
        return Failed(path_, failure);
    }
    if (const FileFailure synced = SyncFolderOf(path_)) return Failed(path_, synced);
    StoreResult done{true, "", ""};
    FollowHistory(path_, done);
    return done;
}

StoreResult DataFileStore::Probe() {
    LockedDataFile file;
    const FileFailure failure = file.Open(path_, LockedDataFile::Mode::ReadWrite);
    if (!failure) return StoreResult::Done();
    if (failure.error != ENOENT) return Failed(path_, failure);
    const std::string folder = FolderOf(path_);
    if (CurrentFileCalls().access(folder.c_str(), W_OK | X_OK) != 0) {
        return Failed(folder, FailWithErrno("access (a first run could not create the file)"));
    }
    return StoreResult::Done();
}

}  // namespace wickerbell
