/*
 * Reads and writes history.dat, which is a header page naming the data file it follows, then one
 * fixed-size page, or place, for each record index of counter.dat. Descriptor owns a raw
 * descriptor. HistoryToRead and HistoryPlacesReader open the file read-only and check its header;
 * the reader serves places a pass at a time. WriteHistoryPlace and AddHistoryView open it for
 * writing, may create it with the data file's owner, group and mode, and write a header into an
 * empty file first. AddHistoryView runs the file through FollowRecords before adding a view when a
 * place is another counter's or the header follows another data file.
 */
#include "store/history_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/file_calls.h"
#include "platform/file_io.h"
#include "platform/std_io.h"
#include "store/history_io.h"

namespace wickerbell {

FileFailure Descriptor::Close() {
    if (fd_ < 0) return {};
    // fd_ is cleared before close is called, so a close that fails is never tried again by a later
    // Close or Reset.
    const int fd = fd_;
    fd_ = -1;
    if (CurrentFileCalls().close(fd) != 0) return FailWithErrno("close history");
    return {};
}

void Descriptor::Reset(int fd) {
    // A failure to close the replaced descriptor is dropped.
    static_cast<void>(Close());
    fd_ = fd;
}

int Descriptor::Release() {
    // -1 is left behind, so a later Close here does nothing.
    return std::exchange(fd_, -1);
}

FileFailure OpenHistoryFile(const std::string& path, int flags, Descriptor& fd,
                            std::string& problem) {
    // The mode 0666, less the umask, matters only with O_CREAT; TakeOwnerOf then gives a created
    // file the data file's mode.
    const int opened = CurrentFileCalls().open(path.c_str(), flags | kHistoryOpenFlags, 0666);
    // A missing file is no failure and fd is left untouched, so a fresh Descriptor stays at -1.
    // errno is read straight after the open.
    if (opened < 0 && errno == ENOENT) return {};
    // ELOOP is reported as the link problem, with fd left alone and no failure.
    if (opened < 0 && errno == ELOOP) {
        problem = std::string(kHistoryLinkProblem);
        return {};
    }
    if (opened < 0) return FailWithErrno("open history");
    fd.Reset(opened);
    return {};
}

FileFailure ReadPage(int fd, std::uint64_t offset, HistoryPage& page, std::size_t& got) {
    if (!ReadAt(fd, page.data(), page.size(), offset, got)) return FailWithErrno("read history");
    // A short read, including 0 bytes past the end, leaves zeros after the `got` bytes, so callers
    // compare got with the page size to tell a whole page.
    std::fill(page.begin() + static_cast<std::ptrdiff_t>(got), page.end(), '\0');
    return {};
}

FileFailure WritePage(int fd, std::uint64_t offset, const HistoryPage& page) {
    if (!WriteAllAt(fd, {page.data(), page.size()}, offset)) {
        return FailWithErrno("write history");
    }
    return {};
}

FileFailure ReadHeaderPage(int fd, HistoryPage& header, bool& empty, std::string& problem) {
    std::size_t got = 0;
    if (const FileFailure failure = ReadPage(fd, 0, header, got)) return failure;
    // Empty means a zero-length file, which a writer gives a header. Any other header that is
    // shorter than a page or fails IsHistoryHeader is a problem, not a failure.
    empty = got == 0;
    if (!empty && (got < header.size() || !IsHistoryHeader(header))) {
        problem = "not a history file";
    }
    return {};
}

FileFailure HistoryToRead::Open(const std::string& path, std::string& problem) {
    if (const FileFailure failure = OpenHistoryFile(path, O_RDONLY, fd, problem)) return failure;
    if (fd.get() < 0) return {};
    return ReadHeaderPage(fd.get(), header, empty, problem);
}

FileFailure TakeOwnerOf(int fd, const DataFileIdentity& data) {
    // Mode 0 is taken as no identity, so the new file keeps the owner and mode it was created
    // with.
    if (data.mode == 0) return {};
    if (CurrentFileCalls().fchown(fd, data.owner, data.group) != 0) {
        return FailWithErrno("chown history");
    }
    // 07777 keeps the permission, set-id and sticky bits of st_mode and drops its file-type bits.
    if (CurrentFileCalls().fchmod(fd, data.mode & 07777) != 0)
        return FailWithErrno("chmod history");
    return {};
}

namespace {

// Writes a place's page; when it was past the file's end (`new`) and the write fails part way
// (a full disk, a file size limit), the file is cut back so that no torn page is left.
FileFailure WritePlace(int fd, std::uint64_t offset, const HistoryPage& page, bool fresh) {
    FileFailure failure = WritePage(fd, offset, page);
    // Only a page that did not exist yet is cut back, to its own offset. A failed truncate is
    // recorded as the undo step, and the write's failure is still returned.
    if (failure && fresh && CurrentFileCalls().ftruncate(fd, static_cast<off_t>(offset)) != 0) {
        failure.undoStep = "cut history back";
        failure.undoError = errno;
    }
    return failure;
}

// The header of an open history file, written when the file is empty (new, or created by a run
// killed before it wrote the header). `problem` when it is no history file.
FileFailure ReadHeader(int fd, const DataFileIdentity& data, HistoryPage& header,
                       std::string& problem) {
    bool empty = false;
    if (const FileFailure failure = ReadHeaderPage(fd, header, empty, problem)) return failure;
    // A non-empty file keeps its header, even one naming another data file; callers compare it
    // themselves.
    if (!empty) return {};
    header = HistoryHeaderPage(data);
    return WritePage(fd, 0, header);
}

// Opens the history file; a missing one is created when `create` (`created` then), else `fd`
// stays -1, as it does for a symbolic link, which `problem` then names.
FileFailure OpenHistory(const std::string& path, bool create, Descriptor& fd, bool& created,
                        std::string& problem) {
    created = false;
    if (const FileFailure failure = OpenHistoryFile(path, O_RDWR, fd, problem)) return failure;
    // The O_CREAT|O_EXCL open runs only when the file is missing, no link was found and `create`
    // is set.
    if (fd.get() >= 0 || !problem.empty() || !create) return {};
    if (const FileFailure failure = OpenHistoryFile(path, O_RDWR | O_CREAT | O_EXCL, fd, problem)) {
        return failure;
    }
    // A create that meets ENOENT, such as a missing folder, leaves fd at -1 and created false.
    created = fd.get() >= 0;
    return {};
}

}  // namespace

bool CheckDays(std::string_view lastDay, unsigned count, std::uint32_t& last,
               StoreResult& refused) {
    const auto day = DayNumber(lastDay);
    // Day numbers start at zero, so `count` days ending at day d need d + 1 >= count. Ending at
    // day 4, 5 days (0 to 4) pass and 6 are refused.
    if (!day || count < 1 || count > kKeptDays || *day + 1 < count) {
        refused = StoreResult{
            false, "no run of days: " + LogValue(lastDay) + ", " + std::to_string(count) + " days",
            ""};
        return false;
    }
    last = *day;
    return true;
}

std::vector<std::string> DatesEndingAt(std::uint32_t last, unsigned count) {
    std::vector<std::string> dates;
    dates.reserve(count);
    // The dates come oldest first: last 10 and count 3 give days 8, 9, 10. `back-- > 0` counts
    // down from count - 1 to 0 without wrapping.
    for (std::uint32_t back = count; back-- > 0;) dates.push_back(DayText(last - back));
    return dates;
}

std::string HistoryPathFor(const std::string& dataPath) {
    std::string folder = FolderOf(dataPath);
    // A slash is added only when the folder lacks one, so /srv/site and /srv/site/ give the same
    // path.
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder + std::string(kHistoryFileName);
}

FileFailure ReadHistoryHeader(const std::string& historyPath, bool& exists,
                              DataFileIdentity& follows, std::string& problem) {
    follows = {};
    HistoryToRead file;
    if (const FileFailure failure = file.Open(historyPath, problem)) return failure;
    // A symbolic link counts as existing, though follows stays empty for it, as it does for an
    // empty file or a bad header.
    exists = file.fd.get() >= 0 || problem == kHistoryLinkProblem;
    if (file.fd.get() < 0) return {};
    if (!file.empty && problem.empty()) follows = FollowedDataFile(file.header);
    return file.fd.Close();
}

FileFailure ReadHistoryPlace(const std::string& historyPath, std::uint64_t index,
                             HistoryPlace& place, std::string& problem) {
    place = HistoryPlace();
    HistoryToRead file;
    if (const FileFailure failure = file.Open(historyPath, problem)) return failure;
    // A missing, empty or damaged file gives an unused place; the descriptor is closed either way,
    // and -1 closes as nothing.
    if (file.fd.get() < 0 || file.empty || !problem.empty()) return file.fd.Close();
    std::size_t got = 0;
    if (const FileFailure failure =
            ReadPage(file.fd.get(), PlaceOffset(index), place.bytes(), got)) {
        return failure;
    }
    // Only a partial page is damage; 0 bytes means a place past the end. Either short read gives
    // an unused place.
    if (got != 0 && got < kHistoryPageSize) problem = "a place cut short";
    if (got < kHistoryPageSize) place = HistoryPlace();
    return file.fd.Close();
}

FileFailure ReadHistoryPlaces(const std::string& historyPath, std::uint64_t count,
                              const OnHistoryPlace& each, std::string& problem) {
    HistoryPlacesReader reader;
    if (const FileFailure failure = reader.Open(historyPath, problem)) return failure;
    if (const FileFailure failure = reader.Read(0, count, each)) return failure;
    return reader.Close();
}

HistoryPlacesReader::HistoryPlacesReader() = default;

HistoryPlacesReader::~HistoryPlacesReader() {
    static_cast<void>(Close());  // read only: nothing is lost when closing fails
}

FileFailure HistoryPlacesReader::Open(const std::string& historyPath, std::string& problem) {
    // Any file already open is closed first, so one reader can be opened again.
    if (const FileFailure failure = Close()) return failure;
    HistoryToRead file;
    if (const FileFailure failure = file.Open(historyPath, problem)) return failure;
    // The descriptor is kept even when the file is unusable; Read then reports every place as
    // unused without reading.
    usable_ = file.fd.get() >= 0 && !file.empty && problem.empty();
    fd_ = file.fd.Release();
    return {};
}

FileFailure HistoryPlacesReader::Read(std::uint64_t first, std::uint64_t count,
                                      const OnHistoryPlace& each) {
    const HistoryPlace unused;
    // The buffer of kPassPages places is allocated on the first Read of a usable file and reused
    // by every pass after it.
    if (usable_ && !pages_) pages_.reset(new HistoryPlace[kPassPages]);
    // Each pass covers at most kPassPages places, so a count of 2 * kPassPages + 1 takes three
    // passes, the last of one place.
    for (std::uint64_t start = first; start < first + count; start += kPassPages) {
        const std::uint64_t want = std::min<std::uint64_t>(kPassPages, first + count - start);
        const std::uint64_t offset = PlaceOffset(start);
        std::size_t got = 0;
        if (usable_) {
            // Where the next written bytes are: none in this run of places, or none up to the
            // end (ENXIO), spares reading holes; a file system that cannot tell (EINVAL) is read.
            // Not kept for the next run: a view between two steps may write a page there.
            const off_t data = ::lseek(fd_, static_cast<off_t>(offset), SEEK_DATA);
            const bool holes =
                (data < 0 && errno == ENXIO) ||
                (data >= 0 && static_cast<std::uint64_t>(data) >= offset + want * kHistoryPageSize);
            // Unless the whole pass is holes, it is read in one call into consecutive buffer
            // pages; holes leave got at 0.
            if (!holes &&
                !ReadAt(fd_, pages_[0].bytes().data(), want * kHistoryPageSize, offset, got)) {
                return FailWithErrno("read history");
            }
        }
        for (std::uint64_t i = 0; i < want; ++i) {
            // A place is given only when its page was read whole. A got of two and a half pages
            // yields places 0 and 1 and reports the rest as unused.
            const bool whole = (i + 1) * kHistoryPageSize <= got;
            each(start + i, whole ? pages_[i] : unused);
        }
    }
    return {};
}

FileFailure HistoryPlacesReader::Close() {
    usable_ = false;
    // A temporary Descriptor closes the file and returns any failure; a reader never opened holds
    // -1.
    return Descriptor(std::exchange(fd_, -1)).Close();
}

FileFailure WriteHistoryPlace(const std::string& historyPath, DataFileIdentity data,
                              std::uint64_t index, const HistoryPlace& place,
                              std::string& problem) {
    Descriptor fd;
    bool created = false;
    if (const FileFailure failure = OpenHistory(historyPath, true, fd, created, problem)) {
        return failure;
    }
    if (fd.get() < 0) return {};  // a link, which `problem` names
    if (created) {
        if (const FileFailure failure = TakeOwnerOf(fd.get(), data)) return failure;
    }
    HistoryPage header;
    // An empty file, new or left by a killed run, gets its header before any place. A bad header
    // closes the file unwritten, and `problem` says why.
    if (const FileFailure failure = ReadHeader(fd.get(), data, header, problem)) return failure;
    if (!problem.empty()) return fd.Close();
    std::uint64_t length = 0;
    struct stat info {};
    if (CurrentFileCalls().fstat(fd.get(), &info) != 0) return FailWithErrno("stat history");
    length = static_cast<std::uint64_t>(info.st_size);
    // The page counts as fresh when the file ends at or before its offset, even exactly there, so
    // a failed write is cut back.
    if (const FileFailure failure =
            WritePlace(fd.get(), PlaceOffset(index), place.bytes(), length <= PlaceOffset(index))) {
        return failure;
    }
    return fd.Close();
}

FileFailure IdentifyDataFile(const LockedDataFile& data, DataFileIdentity& identity) {
    struct stat info {};
    if (const FileFailure failure = data.Status(info)) return failure;
    // Device and inode tell whether a header follows this very file; owner, group and mode are
    // what a created history file takes.
    identity = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                info.st_uid, info.st_gid, info.st_mode};
    return {};
}

namespace {

// The day of `when`: the one given, else the local date.
FileFailure DayOf(const HistoryDay& when, std::uint32_t& day) {
    if (when.day) {
        day = *when.day;
        return {};
    }
    const auto local = LocalDayAt(when.at);
    if (!local) return FailWithErrno("work out the local date");
    day = *local;
    return {};
}

}  // namespace

FileFailure AddViewToPlace(const HistoryDay& when, bool count, HistoryPlace& place,
                           std::uint64_t& today, PlaceBytes& changed) {
    changed = {};
    std::uint32_t day = 0;
    if (const FileFailure failure = DayOf(when, day)) return failure;
    if (count) {
        std::size_t cell = 0;
        // A true from AddView names the 4-byte cell it changed; false asks for the whole page.
        // Without `count`, changed stays empty and only today's views are read.
        changed = place.AddView(day, cell) ? PlaceBytes{cell, 4} : PlaceBytes{0, kHistoryPageSize};
    }
    today = place.ViewsOf(day);
    return {};
}

FileFailure AddHistoryView(const std::string& historyPath, const LockedDataFile& dataFile,
                           std::uint64_t index, std::string_view key, const HistoryDay& when,
                           bool count, std::uint64_t& today, std::string& problem) {
    today = 0;
    Descriptor fd;
    bool created = false;
    // The file is created only for a counted view. An uncounted view with no history file returns
    // 0 and writes nothing.
    if (const FileFailure failure = OpenHistory(historyPath, count, fd, created, problem)) {
        return failure;
    }
    if (fd.get() < 0) return {};  // no history yet, and nothing to add
    if (created) {
        DataFileIdentity data;
        if (const FileFailure failure = IdentifyDataFile(dataFile, data)) return failure;
        if (const FileFailure failure = TakeOwnerOf(fd.get(), data)) return failure;
    }
    HistoryPlace place{HistoryPlace::kUnfilled};
    std::size_t got = 0;
    const std::uint64_t offset = PlaceOffset(index);
    if (const FileFailure failure = ReadPage(fd.get(), offset, place.bytes(), got)) return failure;
    if (got == kHistoryPageSize && place.Name() == key) {
        // The common case, one read and one write: the place is the counter's own.
        PlaceBytes changed;
        if (const FileFailure failure = AddViewToPlace(when, count, place, today, changed)) {
            return failure;
        }
        // Only the bytes AddViewToPlace marks are written back, usually one cell.
        if (changed.size != 0 &&
            !WriteAllAt(fd.get(), {place.bytes().data() + changed.offset, changed.size},
                        offset + changed.offset)) {
            return FailWithErrno("write history");
        }
        return fd.Close();
    }
    // A partial page is reported, not mended, so no place is written over a torn one.
    if (got != 0 && got != kHistoryPageSize) {
        problem = "the place of record " + std::to_string(index) + " is cut short";
        return fd.Close();
    }
    // A place not yet used, or another counter's: the file must follow this data file first.
    DataFileIdentity data;
    if (const FileFailure failure = IdentifyDataFile(dataFile, data)) return failure;
    HistoryPage header;
    if (const FileFailure failure = ReadHeader(fd.get(), data, header, problem)) return failure;
    if (!problem.empty()) return fd.Close();
    // got is 0 or a whole page here. A used whole page must be another counter's, since the key's
    // own took the fast path. That, or a header following another file, sends the file, once
    // closed, through FollowRecords with every record.
    if (!SameDataFile(FollowedDataFile(header), data) || (got != 0 && !place.Unused())) {
        std::vector<RecordBytes> records;
        std::uint64_t length = 0;
        if (const FileFailure failure = dataFile.ReadAll(records, length)) return failure;
        if (const FileFailure failure = fd.Close()) return failure;
        if (const FileFailure failure = FollowRecords(historyPath, data, records, problem)) {
            return failure;
        }
        if (!problem.empty()) return {};
        // After the follow has moved the places, the file is opened again and this index read
        // anew; a short page now counts as unused.
        if (const FileFailure failure = OpenHistory(historyPath, count, fd, created, problem)) {
            return failure;
        }
        if (fd.get() < 0) return {};
        got = 0;
        if (const FileFailure failure = ReadPage(fd.get(), offset, place.bytes(), got)) {
            return failure;
        }
        if (got != kHistoryPageSize) place = HistoryPlace();
    }
    // A place that another name still holds after the follow is reported rather than overwritten.
    if (!place.Unused() && place.Name() != key) {
        problem = "the place of record " + std::to_string(index) + " holds another counter's days";
        return fd.Close();
    }
    if (place.Unused()) place = HistoryPlace::For(key);
    PlaceBytes changed;
    if (const FileFailure failure = AddViewToPlace(when, count, place, today, changed)) {
        return failure;
    }
    // A place new to the counter is written whole, whatever changed in it.
    if (changed.size != 0) {
        // Fresh only when the read found nothing, past the file's end, so a failed write there is
        // cut back.
        if (const FileFailure failure = WritePlace(fd.get(), offset, place.bytes(), got == 0)) {
            return failure;
        }
    }
    return fd.Close();
}

}  // namespace wickerbell
