// The data file held open under an exclusive POSIX record lock on the whole file.
//
// Every change to counter.dat, by the counter or the admin tool, happens while holding this lock,
// so runs at the same moment (also from other NFS clients) never lose a hit or tear a record.
// A change to many records (import, repair) writes a whole new file and renames it over the
// path while holding the old file's lock (see replacement.h); Open sees to it that every run
// then works on the new file.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "datafile/record.h"
#include "platform/failure.h"

namespace wickerbell {

// Records read in one block by those that go through a file block by block (256 KiB), so a hit
// that waits for the lock meanwhile waits for one block's read at most.
inline constexpr std::size_t kBlockRecords = 4096;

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
    // Once locked, it checks that `path` still names the file it locked; when another run
    // renamed a new file over it (or removed it) meanwhile, it opens the path again and waits
    // for that file's lock, so no change lands in a file that is no longer counter.dat. Fails
    // at step "stat path" when the path cannot be looked at, and with EAGAIN at step "open"
    // after kMaxReopens replacements in a row.
    FileFailure Open(const std::string& path, Mode mode);

    static constexpr int kMaxReopens = 100;

    // Open for a resident program's next hit: the file kept open since the last one (its lock
    // dropped with Unlock) is locked again and kept when `path` still names it, which saves
    // the open, its check and the close; otherwise, or when nothing is open, it is Open. So is
    // a kept file whose mode, owner or group changed since: the descriptor was opened for
    // writing under the old ones, and a file made read-only must refuse the hit as it would.
    FileFailure Reopen(const std::string& path, Mode mode);

    // Drops the lock and keeps the file open; Relock waits for it again (shared for ReadOnly,
    // exclusive otherwise). For commands that read block by block and write what they found
    // between the blocks, never while the lock is held. Relock does not look at the path
    // again: when the file was replaced meanwhile, this one holds the records as they were.
    FileFailure Unlock() const;
    FileFailure Relock() const;

    // Closes the file, and so drops the lock, before the object goes.
    void Close();

    // Whether the path still names the open file, for a command that dropped the lock and took
    // it again: false when another run renamed a new file over it or removed it meanwhile.
    FileFailure IsAtPath(bool& atPath) const;

    // The open file's owner, group and mode (fstat), for a file that is to take its place.
    FileFailure Status(struct stat& info) const;

    // The file's length in bytes.
    FileFailure Length(std::uint64_t& length) const;
    // The file as Open found it once locked: the path's lstat, which named this very file, so
    // its device and inode, and its length until a write through this object changes it. A
    // hit reads both here instead of asking the system again.
    const struct stat& StatusAtLock() const { return statusAtLock_; }

    // Reads up to `size` bytes at `offset` into `buffer`; `got` is short only at the file's end.
    FileFailure Read(std::uint64_t offset, char* buffer, std::size_t size, std::size_t& got) const;

    // The whole records of the block that starts at record `first`: kBlockRecords of them, fewer
    // at the file's end (none past it). Empty on failure.
    FileFailure ReadBlock(std::uint64_t first, std::vector<RecordBytes>& block) const;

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
    struct stat statusAtLock_ {};
    bool created_ = false;
    Mode mode_ = Mode::ReadOnly;
    std::string path_;
};

}  // namespace wickerbell
