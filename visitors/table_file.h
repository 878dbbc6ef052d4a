// The table of recent visitors in a file that the processes started per view share.
//
// The file lies in a memory file system (tmpfs or ramfs, checked on every view), so the day's
// key it holds never reaches a disk. It is "wickerbell-visitors-UID" in the folder (UID the
// effective user's number, so sites run by different users never share one), mode 0600, owned by
// the user running the counter, and is made when missing. Layout: a 64-byte header (the mark
// "WBVISIT1", the bucket count, the day, the day's key and a check of these) and then the
// buckets; each view reads its header and one 128-byte bucket and writes one 16-byte entry, all
// under an exclusive fcntl lock on the file, so parallel views agree. A view whose hit is not
// counted takes its entry back (Forget) under the lock again. The file is per user, not per
// site: the site's name in each visitor's hash keeps the sites of one user apart.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "visitors/recent_visitors.h"

namespace wickerbell {

inline constexpr std::size_t kTableHeaderSize = 64;

// A view waits this long at most for another view's lock on the table, then goes uncounted by
// the filter (counted) with a note.
inline constexpr int kTableLockWaitMilliseconds = 2000;

// The table file's path in `folder` (which ends in "/").
std::string VisitorTableFilePath(const std::string& folder);

// The file's length for `bucketCount` buckets.
std::uint64_t VisitorTableFileSize(std::uint32_t bucketCount);

class SharedRecentVisitors final : public RecentVisitors {
public:
    explicit SharedRecentVisitors(std::string folder, std::uint32_t bucketCount = kBucketCount);

    // As RecentVisitors::See, on the file. kFailed, with the path and the system's error text
    // in the note, when the file cannot be opened, locked, read or written, is not on a memory
    // file system, is not a regular file or is owned by another user: the view is then judged
    // without the table. A file of the wrong length, mark, bucket count or check is rebuilt
    // empty with a new key, with a note; a file another user could read gets mode 0600 and is
    // rebuilt the same way (its key may have been seen). When the day has changed, the key is
    // made anew and the table emptied, without a note.
    [[nodiscard]] TableAnswer See(const VisitorLookup& visitor, std::int64_t now,
                                  std::int64_t windowSeconds) override;

    // As RecentVisitors::Forget, on the file: opens it again (never making it), takes the lock
    // and reads and writes the one entry. A file that is gone, or is no longer the table See()
    // marked (another length, another user's, readable by others), has nothing to undo. A note
    // with the path and the system's error text when the file cannot be opened, locked, read or
    // written.
    [[nodiscard]] std::string Forget(const VisitorMark& mark) override;

    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::uint32_t bucketCount_;
    uid_t user_;
};

}  // namespace wickerbell
