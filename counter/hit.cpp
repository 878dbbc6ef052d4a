#include "counter/hit.h"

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
    Match match;
    if (const FileFailure failure = FindRecord(file, length / kRecordSize, key, match)) {
        return failure;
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
