// A change to many records of counter.dat (import, repair) that keeps hits waiting only for a
// moment.
//
// The file is read into memory without the lock, and the new file is written and synced from
// that copy with no lock held. Only then is the exclusive lock taken again, to find the records
// that hits changed meanwhile (or that the copy caught half written), write their new form into
// the new file (as a hit writes, without a sync), and rename it over counter.dat (see
// replacement.h). A hit waits for one read of the file and a rename, never for the copy, the
// new file or its sync.
//
// When the file was replaced, grew or shrank, a record's name changed meanwhile, or a hit
// reached a record the change drops and rechecks (RecheckChangedDrops), the change starts again
// from a new copy; the last of kRewriteAttempts holds the lock from start to end, so the change
// always lands.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "datafile/locked_file.h"
#include "datafile/replacement.h"
#include "platform/failure.h"

namespace wickerbell {

inline constexpr int kRewriteAttempts = 3;

// The file as it was read.
struct DataFileCopy {
    std::span<const RecordBytes> records;  // every whole record, in file order
    std::string_view tail;                 // a torn record's bytes at the end, if any
    const struct stat* info = nullptr;     // the file's owner, group and mode
};

// What a change does, in the steps RewriteDataFile takes. One attempt calls Plan, then (when it
// returned true) Prepare, Rewrite for every record and WriteAdded; Rewrite again for each record
// a hit changed; Discard when the attempt starts again or fails after Prepare.
class RecordRewrite {
public:
    virtual ~RecordRewrite() = default;

    // Decides the change from `file`, forgetting any earlier plan; false when nothing would
    // change, and then no new file is written.
    virtual bool Plan(const DataFileCopy& file) = 0;

    // Runs before the new file is written, with no lock held (a repair's backup).
    virtual FileFailure Prepare(const DataFileCopy& file) {
        static_cast<void>(file);
        return {};
    }

    // The new form of record `index`, given its bytes now; its name is the one Plan saw.
    virtual RecordBytes Rewrite(std::uint64_t index, const RecordBytes& record) const = 0;

    // Whether record `index` is left out of the new file (a deleted counter); the records after
    // it move up. What hits add to it meanwhile goes with it.
    virtual bool Drops(std::uint64_t index) const {
        static_cast<void>(index);
        return false;
    }

    // Whether a record it drops that a hit changed meanwhile starts the attempt again, so that
    // Plan sees the hit (and may keep the record), instead of the hit going with the record.
    virtual bool RecheckChangedDrops() const { return false; }

    // The records that follow the old ones in the new file.
    virtual FileFailure WriteAdded(NewDataFile& out) {
        static_cast<void>(out);
        return {};
    }

    // Undoes what Prepare made; a failure of that goes to the result's undo step.
    virtual FileFailure Discard() { return {}; }
};

struct RewriteResult {
    bool changed = false;  // false: Plan found nothing to change, and the file is as it was
    int attempts = 0;      // how many copies were read (1 unless the file changed meanwhile)
};

// Applies `rewrite` to the data file at `path`, opened in `mode` (ReadWrite, or ReadWriteCreate
// to start from an empty file). All or nothing: on failure, or when killed, the data file is the
// old one; the caller syncs the folder (SyncFolderOf) once it succeeded. Failures carry the step;
// a file larger than half of the machine's memory, or one the memory cannot hold, fails with
// ENOMEM before anything is written.
FileFailure RewriteDataFile(const std::string& path, LockedDataFile::Mode mode,
                            RecordRewrite& rewrite, RewriteResult& result);

}  // namespace wickerbell
