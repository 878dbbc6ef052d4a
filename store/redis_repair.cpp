// The Redis store's check and repair, on what CheckKeys finds under the key prefix.
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/failure.h"
#include "platform/std_io.h"
#include "platform/text.h"
#include "store/redis_store.h"

namespace wickerbell {

namespace {

// Says each line, escaped for a terminal.
void SayLines(const ReportLines& say, const std::vector<std::string>& lines,
              const std::string& before = "") {
    // The prefix goes in front after escaping, so only the line's own bytes are escaped; an empty
    // list says nothing.
    for (const std::string& line : lines) say(before + EscapeControlBytes(line));
}

// Writes `text` to a new file in the working folder, named wickerbell-redis-backup.csv, or
// .csv.1, .csv.2, ... when taken; `path` names it. Nothing is left of it when that fails.
StoreResult WriteBackupFile(const std::string& text, std::string& path) {
    int fd = -1;
    // Tries the names in turn: a name that already exists (EEXIST) moves on to the next number,
    // and any other failure to create stops at once with that name in the text. Creating a new
    // file, rather than opening one, means an earlier backup is never overwritten.
    for (unsigned n = 0; fd < 0; ++n) {
        path = "wickerbell-redis-backup.csv" + (n == 0 ? std::string() : "." + std::to_string(n));
        const FileFailure created = CreateNewFile(path, "create backup", fd);
        if (created && created.error != EEXIST) {
            return StoreResult::Failed(DescribeFailure(path, created));
        }
    }
    const FileFailure failure = WriteSyncClose(fd, text, "writing the backup");
    if (!failure) return StoreResult::Done();
    StoreResult failed = StoreResult::Failed(DescribeFailure(path, failure));
    // The write failed after the file was created, so it is removed. If even that fails, the
    // result carries a warning naming it, beside the write's failure.
    if (::unlink(path.c_str()) != 0) {
        failed.warning = DescribeFailure(path, FailWithErrno("remove the partial backup"));
    }
    return failed;
}

}  // namespace

StoreResult RedisStore::Check(const ReportLines& say, bool& damaged) {
    std::vector<std::string> left, mendable;
    if (StoreResult checked = CheckKeys(false, left, mendable); !checked.ok) return checked;
    // Check reports both kinds alike, merged and sorted as one list; only Repair tells mendable
    // lines from those left alone.
    left.insert(left.end(), mendable.begin(), mendable.end());
    std::sort(left.begin(), left.end());
    SayLines(say, left);
    damaged = !left.empty();
    if (!damaged) say("no damage found under the key prefix");
    return StoreResult::Done();
}

StoreResult RedisStore::Repair(const BackupText& backupText, const ReportLines& say,
                               bool& damaged) {
    damaged = false;
    std::vector<std::string> left, mendable;
    if (StoreResult checked = CheckKeys(false, left, mendable); !checked.ok) return checked;
    if (mendable.empty()) {
        say("nothing to repair");
    } else {
        std::vector<CounterRecord> records;
        if (StoreResult read = ReadAll(records); !read.ok) return read;
        std::string backup;
        if (StoreResult written = WriteBackupFile(backupText(records), backup); !written.ok) {
            return written;
        }
        say("backup written to " + backup);
        // The backup of every record is written before anything is changed, and a failed backup
        // stops the repair. This second pass mends and refills both lists afresh, so `left` and
        // the lines said as mended come from it rather than from the first look.
        if (StoreResult mended = CheckKeys(true, left, mendable); !mended.ok) return mended;
        SayLines(say, mendable, "mended: ");
    }
    // Only what is still left counts as damage: mended lines do not set `damaged`.
    damaged = !left.empty();
    if (!damaged) return StoreResult::Done();
    say("left for a person to decide:");
    SayLines(say, left);
    return StoreResult::Done();
}

}  // namespace wickerbell
