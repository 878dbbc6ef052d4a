#include "counter/hit.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <span>
#include <vector>

#include "datafile/locked_file.h"

namespace wickerbell {

namespace {

// Records read per block during the scan: one pass in file order, few system calls.
constexpr std::size_t kScanBlockRecords = 1024;

struct Match {
    bool found = false;
    std::uint64_t index = 0;
    RecordBytes bytes{};
};

FileFailure FindRecord(const LockedDataFile& file, std::uint64_t wholeRecords,
                       const std::string& key, Match& match) {
    // Only as large as the file needs, and not zeroed: a one-record file touches one page.
    const std::size_t blockRecords = static_cast<std::size_t>(
        std::max<std::uint64_t>(std::min<std::uint64_t>(kScanBlockRecords, wholeRecords), 1));
    const std::unique_ptr<RecordBytes[]> block(new RecordBytes[blockRecords]);
    for (std::uint64_t first = 0; first < wholeRecords; first += blockRecords) {
        const std::uint64_t want = std::min<std::uint64_t>(blockRecords, wholeRecords - first);
        std::size_t got = 0;
        if (const FileFailure failure =
                file.Read(first * kRecordSize, block[0].data(),
                          static_cast<std::size_t>(want) * kRecordSize, got)) {
            return failure;
        }
        const std::span<const RecordBytes> read(block.get(), got / kRecordSize);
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

// The file now at the path, which under the lock is the locked file (LockedDataFile::Open makes
// sure of that). False when it cannot be identified: then nothing is remembered and the file is
// scanned, which is always right.
bool IdentifyFile(const std::string& path, RecordPlace& place) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    place.device = static_cast<std::uint64_t>(info.st_dev);
    place.inode = static_cast<std::uint64_t>(info.st_ino);
    return true;
}

// The record at the remembered place, when the file is still the same one and the record there
// still bears the name; `now` is filled with the file's identity either way.
FileFailure FindRemembered(const LockedDataFile& file, std::uint64_t wholeRecords,
                           const std::string& key, const RecordPlace& remembered, RecordPlace& now,
                           Match& match) {
    now.known = IdentifyFile(file.path(), now);
    if (!now.known || !remembered.known || remembered.device != now.device ||
        remembered.inode != now.inode || remembered.index >= wholeRecords) {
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

// Applies the run's rules to a found record; returns whether it must be written back.
bool ApplyRules(CounterRecord& record, const CounterRequest& request) {
    if (request.reset) {
        record.Hits = 0;
        record.Since = request.today();
    }
    if (request.count && record.Hits < INT32_MAX) ++record.Hits;
    return request.reset || request.count;
}

FileFailure UpdateLockedFile(const LockedDataFile& file, const CounterRequest& request,
                             CounterUpdate& update) {
    std::uint64_t length = 0;
    if (const FileFailure failure = file.Length(length)) return failure;
    if (length % kRecordSize != 0) update.warning = TornTailWarning(length);

    const std::string key = RecordKey(request.name);
    const std::uint64_t wholeRecords = length / kRecordSize;
    Match match;
    RecordPlace now;
    if (request.place != nullptr) {
        if (const FileFailure failure =
                FindRemembered(file, wholeRecords, key, *request.place, now, match)) {
            return failure;
        }
    }
    if (!match.found) {
        if (const FileFailure failure = FindRecord(file, wholeRecords, key, match)) {
            return failure;
        }
    }
    if (request.place != nullptr) {
        now.known = now.known && match.found;
        now.index = match.index;
        *request.place = now;
    }
    if (match.found) {
        update.record = DecodeRecord(match.bytes);
        if (!ApplyRules(update.record, request)) return {};
        return file.Rewrite(match.index, match.bytes, EncodeRecord(update.record));
    }
    if (!request.create) {
        update.missing = true;
        return {};
    }
    update.record = CounterRecord{key, request.count ? 1 : 0, request.today()};
    return file.Append(length / kRecordSize, {EncodeRecord(update.record)});
}

}  // namespace

CounterUpdate UpdateCounter(const std::string& path, const CounterRequest& request) {
    CounterUpdate update;
    FileFailure failure;
    {
        LockedDataFile file;
        failure = file.Open(path, request.create ? LockedDataFile::Mode::ReadWriteCreate
                                                 : LockedDataFile::Mode::ReadWrite);
        if (failure && failure.error == ENOENT && !request.create) {
            update.ok = update.missing = true;  // no file, so no such counter; none is made
            return update;
        }
        if (!failure) failure = UpdateLockedFile(file, request, update);
        if (!failure) failure = file.SyncIfCreated();
    }  // closed, and so unlocked, before the caller writes anything
    if (failure) {
        update.failure = DescribeFailure(path, failure);
        return update;
    }
    update.ok = true;
    return update;
}

}  // namespace wickerbell
