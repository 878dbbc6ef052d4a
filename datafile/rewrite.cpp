#include "datafile/rewrite.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <stdexcept>
#include <vector>

namespace wickerbell {

namespace {

// Read and written at a time: 256 KiB.
constexpr std::size_t kCopyBlockRecords = 4096;

constexpr const char* kTooLargeStep = "read into memory (the file is too large to copy)";

// The largest file copied into memory: half of this machine's memory, so that a damaged file
// (a sparse one of many GiB) gets a clear error instead of the kernel's out-of-memory killer.
std::uint64_t MemoryForACopy() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return UINT64_MAX;  // unknown: the allocation will tell
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) / 2;
}

std::string_view NameOf(const RecordBytes& record) {
    return {record.data(), kNameSize};
}

struct Copy {
    std::vector<RecordBytes> records;
    std::string tail;
    struct stat info {};

    DataFileCopy View() const { return {records, tail, &info}; }
    std::uint64_t length() const { return static_cast<std::uint64_t>(info.st_size); }
};

// Reads `count` bytes at `offset` of the locked file, all of them or a failure.
FileFailure ReadExactly(const LockedDataFile& file, std::uint64_t offset, char* buffer,
                        std::size_t count) {
    std::size_t got = 0;
    if (const FileFailure failure = file.Read(offset, buffer, count, got)) return failure;
    if (got != count) return FileFailure{"read: the file became shorter while locked", 0};
    return {};
}

// The whole file into `copy`, as long as it was when the lock was taken. With `unlocked`, the
// lock is dropped first and the file read without it: a hit never waits for the copy (taking
// the lock again for each block would not help, as this run would take it back before a
// waiting hit woke). The copy may then hold a record half written, or a moment's mix; the check
// under the lock finds every record that differs from the file and takes it from there.
FileFailure TakeCopy(const LockedDataFile& file, bool unlocked, Copy& copy) {
    if (const FileFailure failure = file.Status(copy.info)) return failure;
    if (unlocked) {
        // Before the memory for the copy is taken: filling it takes longer than reading it.
        if (const FileFailure failure = file.Unlock()) return failure;
    }
    if (copy.length() > MemoryForACopy()) return FileFailure{kTooLargeStep, ENOMEM};
    const std::uint64_t whole = copy.length() / kRecordSize;
    try {
        copy.records.resize(whole);
    } catch (const std::bad_alloc&) {
        return FileFailure{kTooLargeStep, ENOMEM};
    } catch (const std::length_error&) {
        return FileFailure{kTooLargeStep, ENOMEM};
    }
    copy.tail.resize(copy.length() % kRecordSize);
    for (std::uint64_t first = 0; first < whole; first += kCopyBlockRecords) {
        const std::uint64_t count = std::min<std::uint64_t>(kCopyBlockRecords, whole - first);
        if (const FileFailure failure = ReadExactly(
                file, first * kRecordSize, copy.records[first].data(), count * kRecordSize)) {
            return failure;
        }
    }
    return ReadExactly(file, whole * kRecordSize, copy.tail.data(), copy.tail.size());
}

FileFailure WriteNewFile(const std::string& path, const Copy& copy, RecordRewrite& rewrite,
                         NewDataFile& out) {
    if (const FileFailure failure = out.Create(path)) return failure;
    std::vector<RecordBytes> block;
    for (std::uint64_t first = 0; first < copy.records.size(); first += kCopyBlockRecords) {
        const std::uint64_t count =
            std::min<std::uint64_t>(kCopyBlockRecords, copy.records.size() - first);
        block.clear();
        for (std::uint64_t i = 0; i < count; ++i) {
            if (!rewrite.Drops(first + i)) {
                block.push_back(rewrite.Rewrite(first + i, copy.records[first + i]));
            }
        }
        if (block.empty()) continue;
        if (const FileFailure failure =
                out.Write({block.front().data(), block.size() * kRecordSize})) {
            return failure;
        }
    }
    if (const FileFailure failure = rewrite.WriteAdded(out)) return failure;
    return out.Finish(copy.info);
}

// Under the lock: compares the file with `copy` and writes the new form of every record that a
// hit changed into `out`, updating `copy` to match. `startAgain` when the plan no longer fits:
// the path names another file, the length changed, a record has another name, or a hit reached
// a record the rewrite drops and wants to plan again (RecheckChangedDrops).
FileFailure PatchChanges(const LockedDataFile& file, Copy& copy, const RecordRewrite& rewrite,
                         NewDataFile& out, bool& startAgain) {
    startAgain = false;
    bool atPath = false;
    if (const FileFailure failure = file.IsAtPath(atPath)) return failure;
    std::uint64_t length = 0;
    if (const FileFailure failure = file.Length(length)) return failure;
    if (!atPath || length != copy.length()) {
        startAgain = true;
        return {};
    }
    std::vector<RecordBytes> block;
    const std::uint64_t whole = copy.records.size();
    std::uint64_t dropped = 0;  // records left out before the one looked at
    for (std::uint64_t first = 0; first < whole; first += kCopyBlockRecords) {
        const std::uint64_t count = std::min<std::uint64_t>(kCopyBlockRecords, whole - first);
        block.resize(count);
        if (const FileFailure failure =
                ReadExactly(file, first * kRecordSize, block.front().data(), count * kRecordSize)) {
            return failure;
        }
        for (std::uint64_t i = 0; i < count; ++i) {
            RecordBytes& seen = copy.records[first + i];
            const bool drops = rewrite.Drops(first + i);
            dropped += drops;
            if (block[i] == seen) continue;
            if (NameOf(block[i]) != NameOf(seen)) {
                startAgain = true;
                return {};
            }
            if (drops && rewrite.RecheckChangedDrops()) {
                startAgain = true;
                return {};
            }
            seen = block[i];
            if (drops) continue;
            const RecordBytes changed = rewrite.Rewrite(first + i, seen);
            if (const FileFailure failure = out.WriteAt((first + i - dropped) * kRecordSize,
                                                        {changed.data(), kRecordSize})) {
                return failure;
            }
        }
    }
    return {};
}

// Takes the lock again, patches what changed and renames the new file over the old one.
// `placed` is false when the attempt must start again. The patched records are not synced: they
// are hits carried over, and a hit is not synced either.
FileFailure PutInPlace(const std::string& path, const LockedDataFile& file, bool holdsLock,
                       Copy& copy, const RecordRewrite& rewrite, NewDataFile& out, bool& placed) {
    placed = false;
    if (!holdsLock) {
        if (const FileFailure failure = file.Relock()) return failure;
    }
    bool startAgain = false;
    if (const FileFailure failure = PatchChanges(file, copy, rewrite, out, startAgain)) {
        return failure;
    }
    if (startAgain) return {};
    if (const FileFailure failure = out.PutInPlaceOf(path)) return failure;
    placed = true;
    return {};
}

// One attempt; `placed` false when it must start again.
FileFailure Attempt(const std::string& path, LockedDataFile::Mode mode, bool holdLock,
                    RecordRewrite& rewrite, RewriteResult& result, bool& placed) {
    placed = false;
    LockedDataFile file;
    if (const FileFailure failure = file.Open(path, mode)) return failure;
    Copy copy;
    if (const FileFailure failure = TakeCopy(file, !holdLock, copy)) return failure;
    try {
        result.changed = rewrite.Plan(copy.View());
    } catch (const std::bad_alloc&) {
        return FileFailure{"plan the change", ENOMEM};
    }
    if (!result.changed) {
        placed = true;
        return {};
    }
    FileFailure failure = rewrite.Prepare(copy.View());
    NewDataFile out;
    if (!failure) failure = WriteNewFile(path, copy, rewrite, out);
    if (!failure) failure = PutInPlace(path, file, holdLock, copy, rewrite, out, placed);
    if (!failure && placed) return {};
    const FileFailure undone = rewrite.Discard();
    if (!failure) return undone;  // starting again, but what Prepare made cannot be undone
    if (undone && !failure.undoStep) {
        failure.undoStep = undone.step;
        failure.undoError = undone.error;
    }
    return failure;
}  // closing the old file drops its lock: waiting runs find the new one

}  // namespace

FileFailure RewriteDataFile(const std::string& path, LockedDataFile::Mode mode,
                            RecordRewrite& rewrite, RewriteResult& result) {
    result = {};
    for (int attempt = 1; attempt <= kRewriteAttempts; ++attempt) {
        result.attempts = attempt;
        bool placed = false;
        if (const FileFailure failure =
                Attempt(path, mode, attempt == kRewriteAttempts, rewrite, result, placed)) {
            return failure;
        }
        if (placed) return {};
    }
    return FileFailure{"rewrite: the file kept changing", 0};  // not reached: the last holds
}

}  // namespace wickerbell
