// The data file held open under an exclusive POSIX record lock on the whole file.
//
// Every change to counter.dat, by the counter or the admin tool, happens while holding this lock,
// so runs at the same moment (also from other NFS clients) never lose a hit or tear a record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "datafile/record.h"
#include "platform/failure.h"

namespace wickerbell {

class LockedDataFile {
public:
    LockedDataFile() = default;
    ~LockedDataFile();  // closing drops the lock
    LockedDataFile(const LockedDataFile&) = delete;
    LockedDataFile& operator=(const LockedDataFile&) = delete;

    enum class Mode { ReadOnly, ReadWrite, ReadWriteCreate };

    // Opens `path` and waits for the lock: shared for ReadOnly, exclusive otherwise, so no
    // reader sees a record half written. ReadWriteCreate creates a missing file; the other
    // modes fail on it with ENOENT at step "open". A symbolic link is not followed and anything
    // but a regular file is refused: the path is in a folder the web server's user may write.
    FileFailure Open(const std::string& path, Mode mode);

    // The file's length in bytes.
    FileFailure Length(std::uint64_t& length) const;

    // Reads up to `size` bytes at `offset` into `buffer`; `got` is short only at the file's end.
    FileFailure Read(std::uint64_t offset, char* buffer, std::size_t size, std::size_t& got) const;

    // Every whole record, in file order, and the file's length.
    FileFailure ReadAll(std::vector<RecordBytes>& records, std::uint64_t& length) const;

    // Writes a changed record over record `index`; on failure puts `oldBytes` back (a failure
    // of that too is in the result's undo step).
    FileFailure Rewrite(std::uint64_t index, const RecordBytes& oldBytes,
                        const RecordBytes& newBytes) const;

    // Writes `records` from record number `index` on (the file's end); on failure cuts the file
    // back to that boundary so no partial record is left (a failure of that too is in the
    // result's undo step).
    FileFailure Append(std::uint64_t index, const std::vector<RecordBytes>& records) const;

    // Cuts the file to `length` bytes.
    FileFailure Truncate(std::uint64_t length) const;

    // Makes a file this object created durable, with its entry in the folder; nothing otherwise.
    FileFailure SyncIfCreated() const;

    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    bool created_ = false;
    std::string path_;
};

}  // namespace wickerbell
