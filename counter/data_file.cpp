/*
 * Updates one counter record while LockedDataFile holds the data file open and locked.
 * UpdateCounter opens the file. UpdateLockedFile measures it, FindRecord scans the whole records
 * block by block for the stored key, and ApplyRules changes a found record. The record is then
 * rewritten in place or appended after the last whole record. The file is closed when the
 * LockedDataFile leaves its scope, before UpdateCounter returns. Any FileFailure ends the chain
 * and is turned into text by DescribeFailure; a length that is not a multiple of kRecordSize only
 * adds a warning.
 */
#include "counter/data_file.h"

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "counter/locked_file.h"

namespace wickerbell {

namespace {

// Records read per block during the scan: one pass in file order, few system calls.
constexpr std::size_t kScanBlockRecords = 1024;

// The first record whose name bytes equal the key: its index counted in records, and a copy of its
// raw bytes, which Rewrite receives together with the new bytes.
struct Match {
    bool found = false;
    std::uint64_t index = 0;
    RecordBytes bytes{};
};

FileFailure FindRecord(const LockedDataFile& file, std::uint64_t wholeRecords,
                       const std::string& key, Match& match) {
    // Only as large as the file needs, and not zeroed: a one-record file touches one page.
    const std::size_t blockRecords =
        static_cast<std::size_t>(std::min<std::uint64_t>(kScanBlockRecords, wholeRecords));
    // Room for at least one record is allocated, so an empty file still gets a usable buffer.
    const std::unique_ptr<char[]> block(
        new char[std::max<std::size_t>(blockRecords, 1) * kRecordSize]);
    // For example, with 2500 records the blocks start at records 0, 1024 and 2048, and the last
    // block asks for 452.
    for (std::uint64_t first = 0; first < wholeRecords; first += kScanBlockRecords) {
        const std::uint64_t want = std::min<std::uint64_t>(kScanBlockRecords, wholeRecords - first);
        std::size_t got = 0;
        if (const FileFailure failure =
                file.Read(first * kRecordSize, block.get(), want * kRecordSize, got)) {
            return failure;
        }
        // Only whole records among the bytes actually read are compared; a partial record at the
        // end of got is ignored.
        for (std::size_t i = 0; i < got / kRecordSize; ++i) {
            const char* record = block.get() + i * kRecordSize;
            // Only the first kNameSize bytes are compared. RecordKey has already cut or
            // blank-filled the key to exactly that size.
            if (std::memcmp(record, key.data(), kNameSize) != 0) continue;
            match.found = true;
            match.index = first + i;
            std::memcpy(match.bytes.data(), record, kRecordSize);
            // The first match wins; a later record with the same name is never updated.
            return {};
        }
        if (got < want * kRecordSize) break;  // the file is shorter than it was; all seen
    }
    return {};
}

// Applies the run's rules to a found record; returns whether it must be written back.
bool ApplyRules(CounterRecord& record, const CounterRequest& request) {
    // The reset comes before the count, so reset and count together leave Hits at 1.
    if (request.reset) {
        record.Hits = 0;
        record.Since = request.today();
    }
    // Hits stops at INT32_MAX instead of overflowing.
    if (request.count && record.Hits < INT32_MAX) ++record.Hits;
    return request.reset || request.count;
}

std::string TornTailWarning(std::uint64_t length) {
    return "length " + std::to_string(length) + " is not a multiple of " +
           std::to_string(kRecordSize) + "; the last " + std::to_string(length % kRecordSize) +
           " bytes are not a record";
}

FileFailure UpdateLockedFile(const LockedDataFile& file, const CounterRequest& request,
                             CounterUpdate& update) {
    std::uint64_t length = 0;
    if (const FileFailure failure = file.Length(length)) return failure;
    // For example, a length of 130 gives 2 whole records and a warning about 2 stray bytes. The
    // scan and any append use only the 2 whole records.
    if (length % kRecordSize != 0) update.warning = TornTailWarning(length);

    const std::string key = RecordKey(request.name);
    Match match;
    if (const FileFailure failure = FindRecord(file, length / kRecordSize, key, match)) {
        return failure;
    }
    if (match.found) {
        update.record = DecodeRecord(match.bytes.data());
        // With neither reset nor count, the decoded record is reported and nothing is written.
        if (!ApplyRules(update.record, request)) return {};
        return file.Rewrite(match.index, match.bytes, EncodeRecord(update.record));
    }
    // Without create, a missing record is only reported through missing, and nothing is written.
    if (!request.create) {
        update.missing = true;
        return {};
    }
    // A new record starts at 1 when counting and at 0 otherwise, dated today.
    update.record = CounterRecord{key, request.count ? 1 : 0, request.today()};
    // The index passed is the number of whole records, which is the first whole-record boundary,
    // so the new record lands on a record boundary.
    return file.Append(length / kRecordSize, {EncodeRecord(update.record)});
}

}  // namespace

CounterUpdate UpdateCounter(const std::string& path, const CounterRequest& request) {
    CounterUpdate update;
    FileFailure failure;
    {
        LockedDataFile file;
        failure = file.Open(path, LockedDataFile::Mode::ReadWriteCreate);
        if (!failure) failure = UpdateLockedFile(file, request, update);
        if (!failure) failure = file.SyncIfCreated();
    }  // closed, and so unlocked, before the caller writes anything
    // A failure at any step, from opening through syncing, is reported as text, and ok stays
    // false.
    if (failure) {
        update.failure = DescribeFailure(path, failure);
        return update;
    }
    update.ok = true;
    return update;
}

}  // namespace wickerbell
