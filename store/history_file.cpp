#include "store/history_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <unordered_map>

#include "platform/file_calls.h"
#include "platform/file_io.h"
#include "platform/std_io.h"

namespace wickerbell {

namespace {

constexpr std::size_t kNewestDayOffset = 52;
constexpr std::size_t kNewestMonthOffset = 56;
constexpr std::size_t kDaysOffset = 64;
constexpr std::size_t kMonthsOffset = kDaysOffset + 4 * kKeptDays;
constexpr std::size_t kMagicSize = 32;
constexpr std::size_t kDeviceOffset = 32;
constexpr std::size_t kInodeOffset = 40;
static_assert(kMonthsOffset + 4 * kKeptMonths <= kHistoryPageSize);
// Passes read many pages at once into an array of places.
static_assert(sizeof(HistoryPlace) == kHistoryPageSize);
// Pages read at once by a pass over every place (256 KiB).
constexpr std::size_t kPassPages = 64;

std::string MonthText(std::uint32_t month) {
    char text[16];
    std::snprintf(text, sizeof text, "%04u-%02u", month / 12, month % 12 + 1);
    return text;
}

// A month "yyyy-mm" from 1970 on.
std::optional<std::uint32_t> MonthNumber(std::string_view text) {
    if (text.size() != 7) return std::nullopt;
    const auto first = DayNumber(std::string(text) + "-01");
    if (!first) return std::nullopt;
    return MonthOfDay(*first);
}

std::uint32_t Get32(const char* at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(at[i]);
    }
    return value;
}

void Put32(char* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<char>(value & 0xffU);
        value >>= 8;
    }
}

std::uint64_t Get64(const char* at) {
    return Get32(at) | (static_cast<std::uint64_t>(Get32(at + 4)) << 32);
}

void Put64(char* at, std::uint64_t value) {
    Put32(at, static_cast<std::uint32_t>(value & 0xffffffffU));
    Put32(at + 4, static_cast<std::uint32_t>(value >> 32));
}

std::uint32_t Saturated(std::uint64_t value) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, UINT32_MAX));
}

using Page = HistoryPlace::Bytes;

Page HeaderPage(DataFileIdentity data) {
    Page page{};
    kHistoryMagic.copy(page.data(), kHistoryMagic.size());
    Put64(page.data() + kDeviceOffset, data.device);
    Put64(page.data() + kInodeOffset, data.inode);
    return page;
}

bool IsHeader(const Page& page) {
    const std::string_view magic(page.data(), kMagicSize);
    return magic.substr(0, kHistoryMagic.size()) == kHistoryMagic &&
           magic.find_first_not_of('\0', kHistoryMagic.size()) == std::string_view::npos;
}

DataFileIdentity HeaderIdentity(const Page& page) {
    return {Get64(page.data() + kDeviceOffset), Get64(page.data() + kInodeOffset)};
}

bool operator==(DataFileIdentity a, DataFileIdentity b) {
    return a.device == b.device && a.inode == b.inode;
}

// An open file descriptor, closed when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { static_cast<void>(Close()); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    FileFailure Close() {
        if (fd_ < 0) return {};
        const int fd = fd_;
        fd_ = -1;
        if (CurrentFileCalls().close(fd) != 0) return FailWithErrno("close history");
        return {};
    }
    void Reset(int fd) {
        static_cast<void>(Close());
        fd_ = fd;
    }

private:
    int fd_;
};

constexpr int kOpenFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

// What lies past the file's end reads as zeros, as a place never written does; so a page need
// not be cleared before it is read into.
FileFailure ReadPage(int fd, std::uint64_t offset, Page& page, std::size_t& got) {
    if (!ReadAt(fd, page.data(), page.size(), offset, got)) return FailWithErrno("read history");
    std::fill(page.begin() + static_cast<std::ptrdiff_t>(got), page.end(), '\0');
    return {};
}

FileFailure WritePage(int fd, std::uint64_t offset, const Page& page) {
    if (!WriteAllAt(fd, {page.data(), page.size()}, offset)) {
        return FailWithErrno("write history");
    }
    return {};
}

// Writes a place's page; when it was past the file's end (`new`) and the write fails part way
// (a full disk, a file size limit), the file is cut back so that no torn page is left.
FileFailure WritePlace(int fd, std::uint64_t offset, const Page& page, bool fresh) {
    FileFailure failure = WritePage(fd, offset, page);
    if (failure && fresh && CurrentFileCalls().ftruncate(fd, static_cast<off_t>(offset)) != 0) {
        failure.undoStep = "cut history back";
        failure.undoError = errno;
    }
    return failure;
}

// The header of an open history file, written when the file is empty (new, or created by a run
// killed before it wrote the header). `problem` when it is no history file.
FileFailure ReadHeader(int fd, DataFileIdentity data, Page& header, std::string& problem) {
    std::size_t got = 0;
    if (const FileFailure failure = ReadPage(fd, 0, header, got)) return failure;
    if (got == 0) {
        header = HeaderPage(data);
        return WritePage(fd, 0, header);
    }
    if (got < header.size() || !IsHeader(header)) problem = "not a history file";
    return {};
}

// Gives a history file this run made the data file's owner, group and mode.
FileFailure TakeOwnerOf(int fd, const DataFileIdentity& data) {
    if (data.mode == 0) return {};
    if (CurrentFileCalls().fchown(fd, data.owner, data.group) != 0) {
        return FailWithErrno("chown history");
    }
    if (CurrentFileCalls().fchmod(fd, data.mode & 07777) != 0)
        return FailWithErrno("chmod history");
    return {};
}

// Opens the history file; a missing one is created when `create` (`created` then), else `fd`
// stays -1, as it does for a symbolic link, which `problem` then names.
FileFailure OpenHistory(const std::string& path, bool create, Descriptor& fd, bool& created,
                        std::string& problem) {
    created = false;
    int opened = CurrentFileCalls().open(path.c_str(), O_RDWR | kOpenFlags, 0);
    if (opened < 0 && errno == ENOENT && create) {
        opened =
            CurrentFileCalls().open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kOpenFlags, 0666);
        created = opened >= 0;
    }
    if (opened < 0 && errno == ENOENT) return {};
    if (opened < 0 && errno == ELOOP) {
        problem = std::string(kHistoryLinkProblem);
        return {};
    }
    if (opened < 0) return FailWithErrno("open history");
    fd.Reset(opened);
    return {};
}

}  // namespace

bool CheckDays(std::string_view lastDay, unsigned count, std::uint32_t& last,
               StoreResult& refused) {
    const auto day = DayNumber(lastDay);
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
    for (std::uint32_t back = count; back-- > 0;) dates.push_back(DayText(last - back));
    return dates;
}

HistoryPlace HistoryPlace::For(std::string_view key) {
    HistoryPlace place;
    place.SetName(key);
    return place;
}

bool HistoryPlace::Unused() const {
    return Name().find_first_not_of('\0') == std::string_view::npos;
}

void HistoryPlace::SetName(std::string_view key) {
    std::fill_n(bytes_.begin(), kNameSize, '\0');
    key.substr(0, kNameSize).copy(bytes_.data(), kNameSize);
}

std::uint32_t HistoryPlace::Field(std::size_t offset) const {
    return Get32(bytes_.data() + offset);
}

void HistoryPlace::SetField(std::size_t offset, std::uint32_t value) {
    Put32(bytes_.data() + offset, value);
}

std::uint32_t HistoryPlace::ViewsOf(std::uint32_t day) const {
    const std::uint32_t newest = Field(kNewestDayOffset);
    if (Unused() || day > newest || newest - day >= kKeptDays) return 0;
    return Field(kDaysOffset + 4 * (day % kKeptDays));
}

void HistoryPlace::AddToMonth(std::uint32_t month, std::uint64_t views) {
    const std::uint32_t newest = Field(kNewestMonthOffset);
    if (newest != 0 && month + kKeptMonths <= newest) return;  // older than the months kept
    if (newest == 0 || (month > newest && month - newest >= kKeptMonths)) {
        for (std::size_t i = 0; i < kKeptMonths; ++i) SetField(kMonthsOffset + 4 * i, 0);
        SetField(kNewestMonthOffset, month);
    } else {
        for (std::uint32_t next = newest + 1; next <= month; ++next) {
            SetField(kMonthsOffset + 4 * (next % kKeptMonths), 0);  // a month entering anew
        }
        SetField(kNewestMonthOffset, std::max(newest, month));
    }
    const std::size_t cell = kMonthsOffset + 4 * (month % kKeptMonths);
    SetField(cell, Saturated(std::uint64_t{Field(cell)} + views));
}

void HistoryPlace::FoldDay(std::uint32_t day) {
    const std::size_t at = kDaysOffset + 4 * (day % kKeptDays);
    if (const std::uint32_t views = Field(at)) AddToMonth(MonthOfDay(day), views);
    SetField(at, 0);
}

bool HistoryPlace::AddView(std::uint32_t day, std::size_t& cell) {
    const std::uint32_t newest = Field(kNewestDayOffset);
    if (day <= newest) {
        if (newest - day >= kKeptDays) {  // a clock set back past the window: its month
            AddToMonth(MonthOfDay(day), 1);
            return false;
        }
        cell = kDaysOffset + 4 * (day % kKeptDays);
        SetField(cell, Saturated(std::uint64_t{Field(cell)} + 1));
        return true;
    }
    // A new day: the days that leave the window go into their months.
    if (day - newest >= kKeptDays) {
        for (std::uint32_t back = 0; back < kKeptDays && back <= newest; ++back) {
            FoldDay(newest - back);
        }
    } else {
        for (std::uint32_t next = newest + 1; next <= day; ++next) {
            if (next >= kKeptDays) FoldDay(next - kKeptDays);
        }
    }
    SetField(kNewestDayOffset, day);
    cell = kDaysOffset + 4 * (day % kKeptDays);
    SetField(cell, 1);
    return false;
}

std::vector<DayViews> HistoryPlace::Entries() const {
    std::vector<DayViews> entries;
    if (Unused()) return entries;
    const std::uint32_t newestMonth = Field(kNewestMonthOffset);
    for (std::uint32_t back = kKeptMonths; back-- > 0;) {
        if (back > newestMonth) continue;
        const std::uint32_t month = newestMonth - back;
        if (const std::uint32_t views = Field(kMonthsOffset + 4 * (month % kKeptMonths))) {
            entries.push_back({MonthText(month), views});
        }
    }
    const std::uint32_t newest = Field(kNewestDayOffset);
    for (std::uint32_t back = kKeptDays; back-- > 0;) {
        if (back > newest) continue;
        const std::uint32_t day = newest - back;
        if (const std::uint32_t views = ViewsOf(day)) entries.push_back({DayText(day), views});
    }
    std::sort(entries.begin(), entries.end(),
              [](const DayViews& a, const DayViews& b) { return a.date < b.date; });
    return entries;
}

std::uint64_t HistoryPlace::EntriesWithViews() const {
    if (Unused()) return 0;
    // A day leaving the window is emptied as it is folded, and a month entering the kept months
    // is emptied first: every cell with views lies in its window.
    std::uint64_t count = 0;
    for (std::size_t at = kDaysOffset; at < kMonthsOffset + 4 * kKeptMonths; at += 4) {
        count += Field(at) != 0;
    }
    return count;
}

bool HistoryPlace::FromEntries(std::string_view key, const std::vector<DayViews>& entries,
                               HistoryPlace& place, std::string& bad) {
    place = For(key);
    std::uint32_t newest = 0;
    bool anyDay = false;
    for (const DayViews& entry : entries) {
        if (entry.date.size() == 7) {
            if (!MonthNumber(entry.date)) {
                bad = entry.date;
                return false;
            }
        } else if (const auto day = DayNumber(entry.date)) {
            newest = anyDay ? std::max(newest, *day) : *day;
            anyDay = true;
        } else {
            bad = entry.date;
            return false;
        }
    }
    place.SetField(kNewestDayOffset, newest);
    for (const DayViews& entry : entries) {
        if (const auto month = MonthNumber(entry.date)) {
            place.AddToMonth(*month, entry.views);
            continue;
        }
        const std::uint32_t day = *DayNumber(entry.date);
        if (newest - day >= kKeptDays) {
            place.AddToMonth(MonthOfDay(day), entry.views);
        } else {
            const std::size_t cell = kDaysOffset + 4 * (day % kKeptDays);
            place.SetField(cell, Saturated(std::uint64_t{place.Field(cell)} + entry.views));
        }
    }
    return true;
}

bool HistoryPlace::SetDates(const std::vector<DayViews>& dates, std::string& bad) {
    std::map<std::string, std::uint64_t> given;
    for (const DayViews& date : dates) {
        if (!MonthNumber(date.date) && !DayNumber(date.date)) {
            bad = date.date;
            return false;
        }
        given[date.date] += date.views;
    }
    std::map<std::string, std::uint64_t> kept;
    for (const DayViews& entry : Entries()) kept[entry.date] = entry.views;
    for (const auto& [date, views] : given) {
        if (views == 0) {
            kept.erase(date);
        } else {
            kept[date] = views;
        }
    }
    std::uint32_t newest = 0;
    for (const auto& [date, views] : kept) {
        if (const auto day = DayNumber(date)) newest = std::max(newest, *day);
    }
    std::vector<DayViews> entries;
    entries.reserve(kept.size());
    for (const auto& [date, views] : kept) {
        // A day of ours that leaves the window now goes into its month, unless the CSV gave
        // that month: its month then holds the day already (folded where it was exported).
        const auto day = DayNumber(date);
        if (day && newest - *day >= kKeptDays && !given.contains(date) &&
            given.contains(date.substr(0, 7))) {
            continue;
        }
        entries.push_back({date, views});
    }
    HistoryPlace made;
    if (!FromEntries(Name(), entries, made, bad)) return false;
    *this = made;
    return true;
}

std::string HistoryPathFor(const std::string& dataPath) {
    std::string folder = FolderOf(dataPath);
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder + std::string(kHistoryFileName);
}

FileFailure ReadHistoryHeader(const std::string& historyPath, bool& exists,
                              DataFileIdentity& follows, std::string& problem) {
    exists = false;
    follows = {};
    const int opened = CurrentFileCalls().open(historyPath.c_str(), O_RDONLY | kOpenFlags, 0);
    if (opened < 0 && errno == ENOENT) return {};
    if (opened < 0 && errno == ELOOP) {
        exists = true;
        problem = std::string(kHistoryLinkProblem);
        return {};
    }
    if (opened < 0) return FailWithErrno("open history");
    Descriptor fd(opened);
    exists = true;
    Page header{};
    std::size_t got = 0;
    if (const FileFailure failure = ReadPage(fd.get(), 0, header, got)) return failure;
    if (got != 0 && (got < header.size() || !IsHeader(header))) problem = "not a history file";
    if (got == header.size() && problem.empty()) follows = HeaderIdentity(header);
    return fd.Close();
}

FileFailure ReadHistoryPlace(const std::string& historyPath, std::uint64_t index,
                             HistoryPlace& place, std::string& problem) {
    place = HistoryPlace();
    const int opened = CurrentFileCalls().open(historyPath.c_str(), O_RDONLY | kOpenFlags, 0);
    if (opened < 0 && errno == ENOENT) return {};
    if (opened < 0 && errno == ELOOP) {
        problem = std::string(kHistoryLinkProblem);
        return {};
    }
    if (opened < 0) return FailWithErrno("open history");
    Descriptor fd(opened);
    Page header{};
    std::size_t got = 0;
    if (const FileFailure failure = ReadPage(fd.get(), 0, header, got)) return failure;
    if (got == 0) return fd.Close();
    if (got < header.size() || !IsHeader(header)) {
        problem = "not a history file";
        return fd.Close();
    }
    if (const FileFailure failure = ReadPage(fd.get(), PlaceOffset(index), place.bytes(), got)) {
        return failure;
    }
    if (got != 0 && got < kHistoryPageSize) problem = "a place cut short";
    if (got < kHistoryPageSize) place = HistoryPlace();
    return fd.Close();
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
    if (const FileFailure failure = Close()) return failure;
    const int opened = CurrentFileCalls().open(historyPath.c_str(), O_RDONLY | kOpenFlags, 0);
    const int error = errno;
    if (opened < 0 && error == ELOOP) problem = std::string(kHistoryLinkProblem);
    if (opened < 0 && error != ENOENT && error != ELOOP) return FailWithErrno("open history");
    fd_ = opened;
    if (fd_ < 0) return {};
    Page header{};
    std::size_t got = 0;
    if (const FileFailure failure = ReadPage(fd_, 0, header, got)) return failure;
    if (got != 0 && (got < header.size() || !IsHeader(header))) problem = "not a history file";
    usable_ = got != 0 && problem.empty();
    return {};
}

FileFailure HistoryPlacesReader::Read(std::uint64_t first, std::uint64_t count,
                                      const OnHistoryPlace& each) {
    const HistoryPlace unused;
    if (usable_ && !pages_) pages_.reset(new HistoryPlace[kPassPages]);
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
            if (!holes &&
                !ReadAt(fd_, pages_[0].bytes().data(), want * kHistoryPageSize, offset, got)) {
                return FailWithErrno("read history");
            }
        }
        for (std::uint64_t i = 0; i < want; ++i) {
            const bool whole = (i + 1) * kHistoryPageSize <= got;
            each(start + i, whole ? pages_[i] : unused);
        }
    }
    return {};
}

FileFailure HistoryPlacesReader::Close() {
    usable_ = false;
    if (fd_ < 0) return {};
    const int fd = fd_;
    fd_ = -1;
    if (CurrentFileCalls().close(fd) != 0) return FailWithErrno("close history");
    return {};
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
    Page header{};
    if (const FileFailure failure = ReadHeader(fd.get(), data, header, problem)) return failure;
    if (!problem.empty()) return fd.Close();
    std::uint64_t length = 0;
    struct stat info {};
    if (CurrentFileCalls().fstat(fd.get(), &info) != 0) return FailWithErrno("stat history");
    length = static_cast<std::uint64_t>(info.st_size);
    if (const FileFailure failure =
            WritePlace(fd.get(), PlaceOffset(index), place.bytes(), length <= PlaceOffset(index))) {
        return failure;
    }
    return fd.Close();
}

FileFailure IdentifyDataFile(const LockedDataFile& data, DataFileIdentity& identity) {
    struct stat info {};
    if (const FileFailure failure = data.Status(info)) return failure;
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
        if (changed.size != 0 &&
            !WriteAllAt(fd.get(), {place.bytes().data() + changed.offset, changed.size},
                        offset + changed.offset)) {
            return FailWithErrno("write history");
        }
        return fd.Close();
    }
    if (got != 0 && got != kHistoryPageSize) {
        problem = "the place of record " + std::to_string(index) + " is cut short";
        return fd.Close();
    }
    // A place not yet used, or another counter's: the file must follow this data file first.
    DataFileIdentity data;
    if (const FileFailure failure = IdentifyDataFile(dataFile, data)) return failure;
    Page header{};
    if (const FileFailure failure = ReadHeader(fd.get(), data, header, problem)) return failure;
    if (!problem.empty()) return fd.Close();
    if (!(HeaderIdentity(header) == data) || (got != 0 && !place.Unused())) {
        std::vector<RecordBytes> records;
        std::uint64_t length = 0;
        if (const FileFailure failure = dataFile.ReadAll(records, length)) return failure;
        if (const FileFailure failure = fd.Close()) return failure;
        if (const FileFailure failure = FollowRecords(historyPath, data, records, problem)) {
            return failure;
        }
        if (!problem.empty()) return {};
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
        if (const FileFailure failure = WritePlace(fd.get(), offset, place.bytes(), got == 0)) {
            return failure;
        }
    }
    return fd.Close();
}

namespace {

// Where each used place of the old file lies, by name (a name's first place), and the bytes of a
// place cut short at the end.
FileFailure IndexPlaces(int fd, std::unordered_map<std::string, std::uint64_t>& byName,
                        std::vector<std::string>& names, std::uint64_t& tornBytes) {
    const std::unique_ptr<HistoryPlace[]> block(new HistoryPlace[kPassPages]);
    for (std::uint64_t first = 0;; first += kPassPages) {
        std::size_t got = 0;
        if (!ReadAt(fd, block[0].bytes().data(), kPassPages * kHistoryPageSize, PlaceOffset(first),
                    got)) {
            return FailWithErrno("read history");
        }
        for (std::uint64_t i = 0; (i + 1) * kHistoryPageSize <= got; ++i) {
            names.emplace_back(block[i].Unused() ? "" : block[i].Name());
            if (!block[i].Unused()) byName.emplace(std::string(block[i].Name()), first + i);
        }
        if (got < kPassPages * kHistoryPageSize) {
            tornBytes = got % kHistoryPageSize;
            return {};
        }
    }
}

// How many of the moves from `first` on take consecutive places to consecutive places, at most
// kPassPages.
std::size_t RunOfMoves(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& moves,
                       std::size_t first) {
    std::size_t length = 1;
    while (length < kPassPages && first + length < moves.size() &&
           moves[first + length].first == moves[first].first + length &&
           moves[first + length].second == moves[first].second + length) {
        ++length;
    }
    return length;
}

FileFailure WriteNewHistoryAt(int out, int oldFd, const DataFileIdentity& data,
                              const std::vector<std::pair<std::uint64_t, std::uint64_t>>& moves,
                              const std::vector<std::string>& renames, FollowCounts* counts) {
    if (const FileFailure failure = TakeOwnerOf(out, data)) return failure;
    if (const FileFailure failure = WritePage(out, 0, HeaderPage(data))) return failure;
    // Runs of consecutive places go over with one read and one write, not two calls a place:
    // this runs under the data file's lock, and on a site whose every counter keeps days an
    // import moves them all.
    const std::unique_ptr<HistoryPlace[]> block(new HistoryPlace[kPassPages]);
    for (std::size_t i = 0; i < moves.size();) {
        const std::size_t run = RunOfMoves(moves, i);
        std::size_t got = 0;
        if (!ReadAt(oldFd, block[0].bytes().data(), run * kHistoryPageSize,
                    PlaceOffset(moves[i].first), got)) {
            return FailWithErrno("read history");
        }
        const std::size_t whole = got / kHistoryPageSize;  // past the old file's end: no place
        for (std::size_t k = 0; k < whole; ++k) {
            if (!renames[i + k].empty()) block[k].SetName(renames[i + k]);
            if (counts != nullptr) counts->keptDays += block[k].EntriesWithViews();
        }
        if (whole != 0 && !WriteAllAt(out, {block[0].bytes().data(), whole * kHistoryPageSize},
                                      PlaceOffset(moves[i].second))) {
            return FailWithErrno("write history");
        }
        i += run;
    }
    if (CurrentFileCalls().fsync(out) != 0) return FailWithErrno("fsync new history");
    return {};
}

// Writes the new history file beside the old one and renames it over it; on failure the new
// file is removed and the old one is as it was.
FileFailure WriteNewHistory(const std::string& historyPath, int oldFd, DataFileIdentity data,
                            const std::vector<std::pair<std::uint64_t, std::uint64_t>>& moves,
                            const std::vector<std::string>& renames, FollowCounts* counts) {
    const std::string newPath = historyPath + ".new";
    const int opened = CurrentFileCalls().open(
        newPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (opened < 0) return FailWithErrno("create new history");
    Descriptor out(opened);
    FileFailure failure = WriteNewHistoryAt(out.get(), oldFd, data, moves, renames, counts);
    if (!failure) failure = out.Close();
    if (!failure && CurrentFileCalls().rename(newPath.c_str(), historyPath.c_str()) != 0) {
        failure = FailWithErrno("rename new history");
    }
    if (failure) {
        static_cast<void>(out.Close());
        if (CurrentFileCalls().unlink(newPath.c_str()) != 0) {
            failure.undoStep = "remove new history";
            failure.undoError = errno;
        }
        return failure;
    }
    return SyncFolderOf(historyPath);
}

}  // namespace

namespace {

constexpr std::uint64_t kNone = ~std::uint64_t{0};

// In FollowRecords, a name some place of the old history file holds, or a record a place of a
// name no record has may go to.
struct PlacedName {
    std::uint64_t place = kNone;        // the place it takes along; kNone for none
    std::uint64_t firstRecord = kNone;  // its first record; kNone when no record has it
};

// The first record of each name of `names`, in one pass over `records`.
void FindFirstRecords(const std::vector<RecordBytes>& records,
                      std::unordered_map<std::string_view, PlacedName>& names) {
    for (std::uint64_t i = 0; i < records.size(); ++i) {
        const auto found = names.find(std::string_view(records[i].data(), kNameSize));
        if (found != names.end() && found->second.firstRecord == kNone) {
            found->second.firstRecord = i;
        }
    }
}

// A place of a name no record has, and the names of the records it may belong to, likeliest
// first.
struct OrphanPlace {
    std::uint64_t place = 0;
    std::vector<std::string> guesses;
};

}  // namespace

FileFailure FollowRecords(const std::string& historyPath, DataFileIdentity data,
                          const std::vector<RecordBytes>& records, std::string& problem,
                          const MendName* mend, FollowCounts* counts) {
    if (counts != nullptr) *counts = {};
    const int opened = CurrentFileCalls().open(historyPath.c_str(), O_RDONLY | kOpenFlags, 0);
    if (opened < 0 && errno == ENOENT) return {};  // no days kept yet: none to move
    if (opened < 0 && errno == ELOOP) {
        problem = std::string(kHistoryLinkProblem);
        return {};
    }
    if (opened < 0) return FailWithErrno("open history");
    Descriptor fd(opened);
    std::unordered_map<std::string, std::uint64_t> byName;
    std::vector<std::string> oldNames;
    Page header{};
    std::size_t got = 0;
    if (const FileFailure failure = ReadPage(fd.get(), 0, header, got)) return failure;
    if (got != 0 && (got < header.size() || !IsHeader(header))) {
        problem = "not a history file";
        return fd.Close();
    }
    const bool sameData = got != 0 && HeaderIdentity(header) == data;
    std::uint64_t tornBytes = 0;
    if (const FileFailure failure = IndexPlaces(fd.get(), byName, oldNames, tornBytes)) {
        return failure;
    }
    // Only the names of the old file's places are looked for among the records, as views: this
    // runs under the data file's lock, and a copy of every name of a million records kept hits
    // waiting a second.
    std::unordered_map<std::string_view, PlacedName> placed;
    for (const auto& [name, place] : byName) placed[name].place = place;
    FindFirstRecords(records, placed);
    // A place of a name no record has belongs to a record that has none, when there is one to
    // tell: the record at its number, when the file still follows this data file (a rename cut
    // short), or the record of its mended name.
    std::vector<OrphanPlace> orphans;
    std::unordered_map<std::string_view, PlacedName> wanted;
    for (const auto& [name, place] : byName) {
        if (placed.at(name).firstRecord != kNone) continue;
        OrphanPlace orphan{place, {}};
        if (sameData && place < records.size()) {
            orphan.guesses.emplace_back(records[place].data(), kNameSize);
        }
        if (mend != nullptr) {
            if (std::optional<std::string> mended = (*mend)(name)) {
                orphan.guesses.push_back(std::move(*mended));
            }
        }
        if (!orphan.guesses.empty()) orphans.push_back(std::move(orphan));
    }
    // In place order, so that which place a record gets does not hang on the order of a hash.
    std::sort(orphans.begin(), orphans.end(),
              [](const OrphanPlace& a, const OrphanPlace& b) { return a.place < b.place; });
    for (const OrphanPlace& orphan : orphans) {
        for (const std::string& guess : orphan.guesses) wanted.try_emplace(guess);
    }
    if (!wanted.empty()) FindFirstRecords(records, wanted);
    // Each record's place and, when it differs from the place's, the name it takes.
    std::vector<std::uint64_t> placeOf(records.size(), kNone);
    for (const auto& [name, entry] : placed) {
        if (entry.firstRecord != kNone) placeOf[entry.firstRecord] = entry.place;
    }
    std::unordered_map<std::uint64_t, std::string> renamedTo;  // by record
    for (const OrphanPlace& orphan : orphans) {
        for (const std::string& guess : orphan.guesses) {
            const std::uint64_t record = wanted.at(guess).firstRecord;
            if (record == kNone || placeOf[record] != kNone || byName.contains(guess)) continue;
            placeOf[record] = orphan.place;
            renamedTo[record] = guess;
            break;
        }
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> moves;  // from place to record
    std::vector<std::string> renames;
    std::uint64_t moved = 0;
    for (std::uint64_t i = 0; i < records.size(); ++i) {
        if (placeOf[i] == kNone) continue;
        moves.emplace_back(placeOf[i], i);
        const auto renamed = renamedTo.find(i);
        renames.push_back(renamed == renamedTo.end() ? std::string() : renamed->second);
        moved += placeOf[i] != i || renamed != renamedTo.end();
    }
    if (counts != nullptr) {
        counts->kept = moves.size();
        counts->moved = moved;
        counts->dropped = static_cast<std::uint64_t>(std::count_if(
                              oldNames.begin(), oldNames.end(),
                              [](const std::string& name) { return !name.empty(); })) -
                          moves.size();
        counts->tornBytes = tornBytes;
    }
    return WriteNewHistory(historyPath, fd.get(), data, moves, renames, counts);
}

FileFailure WriteEmptyHistory(const std::string& historyPath, DataFileIdentity data) {
    return WriteNewHistory(historyPath, -1, data, {}, {}, nullptr);
}

FileFailure CheckHistoryFile(const std::string& historyPath,
                             const std::vector<RecordBytes>& records, HistoryHealth& health) {
    health = HistoryHealth{};
    const int opened = CurrentFileCalls().open(historyPath.c_str(), O_RDONLY | kOpenFlags, 0);
    if (opened < 0 && errno == ENOENT) {
        health.missing = true;
        return {};
    }
    if (opened < 0 && errno == ELOOP) {
        health.problem = std::string(kHistoryLinkProblem);
        return {};
    }
    if (opened < 0) return FailWithErrno("open history");
    Descriptor fd(opened);
    struct stat info {};
    if (CurrentFileCalls().fstat(fd.get(), &info) != 0) return FailWithErrno("stat history");
    if (!S_ISREG(info.st_mode)) {
        health.problem = "not a regular file";
        return fd.Close();
    }
    const auto length = static_cast<std::uint64_t>(info.st_size);
    Page header{};
    std::size_t got = 0;
    if (const FileFailure failure = ReadPage(fd.get(), 0, header, got)) return failure;
    if (length == 0) return fd.Close();
    if (got < header.size() || !IsHeader(header)) {
        health.problem = "not a history file";
        return fd.Close();
    }
    health.tornBytes = length % kHistoryPageSize;
    health.places = length / kHistoryPageSize - 1;
    // A place past the last record is another record's, moved up by a change to counter.dat
    // whose run was killed before the places followed, or a counter's that is gone.
    std::uint64_t stray = 0;
    if (const FileFailure failure = ReadHistoryPlaces(
            historyPath, health.places,
            [&](std::uint64_t i, const HistoryPlace& place) {
                if (!place.Unused() &&
                    (i >= records.size() ||
                     place.Name() != std::string_view(records[i].data(), kNameSize))) {
                    ++stray;
                }
            },
            health.problem)) {
        return failure;
    }
    health.strayPlaces = stray;
    return fd.Close();
}

}  // namespace wickerbell
