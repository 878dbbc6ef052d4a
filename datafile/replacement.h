// A whole new data file, written beside counter.dat under a temporary name and put in its place
// in one rename, so a change to many records is all there or not there at all, also when the run
// is killed or the disk fills up.
//
// The order that makes it safe: lock the old file (LockedDataFile), Create, Write everything,
// Finish (owner, group, mode, fsync), PutInPlaceOf while still holding the lock, close the old
// file, then SyncFolderOf. A run that was waiting for the old file's lock finds, once it has it,
// that the path names another file and opens the new one (LockedDataFile::Open).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "datafile/locked_file.h"
#include "platform/failure.h"
#include "platform/file_io.h"  // SyncFolderOf, for the last step of a replacement

namespace wickerbell {

class NewDataFile {
public:
    NewDataFile() = default;
    ~NewDataFile();  // removes the temporary name unless the file was put in place
    NewDataFile(const NewDataFile&) = delete;
    NewDataFile& operator=(const NewDataFile&) = delete;

    // Creates "<path>.tmp-<pid>-<n>" in the folder of `path`, never following or reusing an
    // existing name, readable and writable by its creator only until Finish. The file is locked
    // (exclusively, as the data file is) until this object closes it, so a later run can tell a
    // file that is being written from one a killed run left (RemoveLeftovers).
    FileFailure Create(const std::string& path);

    // Adds `bytes` at the end; buffered, so many small writes cost few system calls.
    FileFailure Write(std::string_view bytes);

    // Writes out the buffer, gives the file the owner, group and permission bits of `like` (an
    // admin run as root must not leave a file the web server's user cannot write), and syncs it
    // to disk. Fails at step "chown" when this user may not give it that owner or group.
    FileFailure Finish(const struct stat& like);

    // Writes `bytes` over the file at `offset`, after Finish, for a record that changed while
    // the file was being written (a hit meanwhile, which is not synced, as no hit is).
    FileFailure WriteAt(std::uint64_t offset, std::string_view bytes);

    // Renames the file over `path`; the caller holds the lock of the file it replaces.
    FileFailure PutInPlaceOf(const std::string& path);

    // Gives the file the first free name of `base`, `base`.1, `base`.2, ... (never replacing
    // one), removes its temporary name and syncs the folder. `chosen` names it. On failure the
    // new name is removed again.
    FileFailure LinkAsFirstFree(const std::string& base, std::string& chosen);

    // Gives the file the name `path` unless something has that name already (`linked` false
    // then, and the file is thrown away), removes its temporary name and syncs the folder. Once
    // linked the file stays, also when a later step fails, as runs may count in it.
    FileFailure LinkIfFree(const std::string& path, bool& linked);

    // Bytes written so far.
    std::uint64_t size() const { return written_ + buffer_.size(); }

private:
    FileFailure Flush();
    // After the backup got the name `chosen`: removes the temporary name; on failure `chosen`
    // is removed again.
    FileFailure KeepOnlyName(const std::string& chosen);
    void Discard();

    int fd_ = -1;
    std::string path_;
    std::string buffer_;
    std::uint64_t written_ = 0;
};

// What RemoveLeftovers did.
struct Leftovers {
    std::vector<std::string> removed;   // the paths removed
    std::vector<std::string> problems;  // "PATH: step: error" for each that could not be
};

// Removes the files that runs killed before they finished left beside `path`: the names Create
// makes for it ("<path>.tmp-<pid>-<n>", nothing else) whose writer is gone, which a run knows
// by taking the file's lock. A file whose lock is held, by a run still writing it, is left
// alone, and so is anything that is not a regular file. Never fails as a whole: what stops it
// is in `problems`.
Leftovers RemoveLeftovers(const std::string& path);

// Creates an empty data file at `path` when none is there, for an admin run that may be root's:
// made under a temporary name, given the owner and group of its folder (when this run may give
// a file away, as root may; another user's new file stays its own) and the mode this run's umask
// gives a new file, and only then linked to `path`, so at no moment is there a data file that
// the web server's user cannot write. A file that is there already, or that another run creates
// meanwhile, is left as it is. A missing folder fails at step "stat folder".
FileFailure CreateLikeFolder(const std::string& path);

}  // namespace wickerbell
