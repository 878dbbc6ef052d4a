// The data file store's check and repair: counter.dat record by record, then history.dat.
#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <span>

#include "datafile/backup.h"
#include "datafile/damage.h"
#include "datafile/locked_file.h"
#include "datafile/name_index.h"
#include "datafile/replacement.h"
#include "datafile/rewrite.h"
#include "platform/file_calls.h"
#include "platform/std_io.h"
#include "platform/text.h"
#include "store/data_file_store.h"
#include "store/history_file.h"

namespace wickerbell {

namespace {

using Mode = LockedDataFile::Mode;

std::string_view NameOf(const RecordBytes& record) {
    return {record.data(), kNameSize};
}

// A name repair mended: where, and what it was (what it became follows from that).
struct Mend {
    std::uint64_t index = 0;
    std::array<char, kNameSize> before{};
};

// The records with their names mended, where the mended name is one no record has; a duplicate
// is for a person to decide. A torn tail is left out. The backup of the file as read is written
// before the new file (see datafile/rewrite.h).
class RepairRewrite final : public RecordRewrite {
public:
    explicit RepairRewrite(std::string dataPath) : dataPath_(std::move(dataPath)) {}

    bool Plan(const DataFileCopy& file) override {
        mends_.clear();
        const std::span<const RecordBytes> records = file.records;
        // Every distinct name of the file, known by its first record's number; names mended to
        // are kept in `added` and numbered after the records.
        std::deque<std::array<char, kNameSize>> added;
        NameIndex names([&](std::uint32_t id) {
            return id < records.size()
                       ? NameOf(records[id])
                       : std::string_view(added[id - records.size()].data(), kNameSize);
        });
        for (std::uint64_t i = 0; i < records.size(); ++i) {
            if (!names.Find(NameOf(records[i]))) names.Insert(static_cast<std::uint32_t>(i));
        }
        for (std::uint64_t i = 0; i < records.size(); ++i) {
            const auto mended = MendedName(NameOf(records[i]));
            if (!mended || names.Find(*mended)) continue;
            Mend& mend = mends_.emplace_back();
            mend.index = i;
            std::copy_n(records[i].begin(), kNameSize, mend.before.begin());
            std::copy_n(mended->begin(), kNameSize, added.emplace_back().begin());
            names.Insert(static_cast<std::uint32_t>(records.size() + added.size() - 1));
        }
        torn_ = file.tail.size();
        return torn_ != 0 || !mends_.empty();
    }

    FileFailure Prepare(const DataFileCopy& file) override {
        return WriteBackup(dataPath_, *file.info, file.records, file.tail, backup_);
    }

    RecordBytes Rewrite(std::uint64_t index, const RecordBytes& record) const override {
        const auto mend =
            std::lower_bound(mends_.begin(), mends_.end(), index,
                             [](const Mend& m, std::uint64_t wanted) { return m.index < wanted; });
        if (mend == mends_.end() || mend->index != index) return record;
        RecordBytes mended = record;
        const std::string after = MendedName(NameOf(record)).value_or(std::string(NameOf(record)));
        std::copy_n(after.begin(), kNameSize, mended.begin());
        return mended;
    }

    FileFailure Discard() override {
        if (backup_.empty()) return {};
        FileFailure failure = RemoveBackup(backup_);
        backup_.clear();
        if (failure) failure.step = "removing the new backup";
        return failure;
    }

    const std::vector<Mend>& mends() const { return mends_; }
    const std::string& backup() const { return backup_; }
    std::uint64_t torn() const { return torn_; }

private:
    std::string dataPath_;
    std::vector<Mend> mends_;
    std::string backup_;
    std::uint64_t torn_ = 0;
};

// Says every problem of counter.dat, under `heading` (once, before the first), reading it block
// by block under the shared lock and saying each block's lines after the lock is dropped.
// `records`: how many whole records there are.
FileFailure SayRecordDamage(const std::string& path, const ReportLines& say,
                            const std::string& heading, bool& damaged, std::uint64_t& records) {
    damaged = false;
    records = 0;
    const auto print = [&](const std::string& line) {
        if (!damaged && !heading.empty()) say(heading);
        damaged = true;
        say(line);
    };
    LockedDataFile file;
    std::uint64_t length = 0;
    if (const FileFailure failure = file.Open(path, Mode::ReadOnly)) {
        return NoDataFileYet(path, failure) ? FileFailure{} : failure;
    }
    if (const FileFailure failure = file.Length(length)) return failure;
    if (length % kRecordSize != 0) print(TornTailWarning(length));
    DamageFinder finder;
    std::vector<RecordBytes> block;
    std::vector<std::string> lines;
    for (std::uint64_t first = 0;; first += block.size()) {
        FileFailure failure = first == 0 ? FileFailure{} : file.Relock();
        if (!failure) failure = file.ReadBlock(first, block);
        if (const FileFailure unlocked = file.Unlock(); unlocked && !failure) failure = unlocked;
        if (failure) return failure;
        records = first + block.size();
        for (std::size_t i = 0; i < block.size(); ++i) {
            lines.clear();
            finder.Check(first + i, block[i], lines);
            for (const std::string& line : lines) print(line);
        }
        if (block.size() < kBlockRecords) return {};
    }
}

// The history file's part of check, on counter.dat's records as they are now.
FileFailure SayHistoryDamage(const std::string& dataPath, const ReportLines& say, bool& damaged,
                             std::string& failedPath) {
    damaged = false;
    failedPath = dataPath;
    LockedDataFile file;
    if (const FileFailure failure = file.Open(dataPath, Mode::ReadOnly)) {
        return failure.error == ENOENT ? FileFailure{} : failure;
    }
    std::vector<RecordBytes> records;
    std::uint64_t length = 0;
    if (const FileFailure failure = file.ReadAll(records, length)) return failure;
    file.Close();
    failedPath = HistoryPathFor(dataPath);
    HistoryHealth health;
    if (const FileFailure failure = CheckHistoryFile(failedPath, records, health)) return failure;
    const std::string name(kHistoryFileName);
    if (!health.problem.empty()) {
        say(name + ": " + health.problem);
        damaged = true;
        return {};
    }
    if (health.tornBytes != 0) {
        say(name + ": " + std::to_string(PlaceOffset(health.places) + health.tornBytes) +
            " bytes, not a whole number of places");
        damaged = true;
    }
    if (health.strayPlaces != 0) {
        say(name + ": " + Counted(health.strayPlaces, "place holds", "places hold") +
            " days of counters not at their record");
        damaged = true;
    }
    return {};
}

// Keeps the history file as history.dat.bak (.1, .2, ...), a second name of the same file, so it
// stays whole and in place until the new one is renamed over it; "" when that failed (`failure`
// says why). A folder, which takes no second name, is moved there instead.
std::string LinkHistoryBackup(const std::string& path, std::string& failure) {
    for (int n = 0; n < 1000; ++n) {
        std::string backup = path + ".bak" + (n == 0 ? std::string() : "." + std::to_string(n));
        // link() names the link itself, not what it points to, when the file is a symbolic link.
        if (CurrentFileCalls().link(path.c_str(), backup.c_str()) == 0) return backup;
        if (errno == EPERM &&
            ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, backup.c_str(), RENAME_NOREPLACE) == 0) {
            return backup;
        }
        if (errno != EEXIST) {
            failure = DescribeFailure(path, FailWithErrno("link backup"));
            return "";
        }
    }
    failure = path + ": no free backup name";
    return "";
}

// A new history file that a follow of a killed run was writing: the next follow writes it
// anew, but until then it holds the disk space of a whole history file. Called under the data
// file's exclusive lock, which every follow holds.
void RemoveKilledFollow(const std::string& path) {
    const std::string leftover = path + ".new";
    if (CurrentFileCalls().unlink(leftover.c_str()) == 0) {
        LogError(leftover + ": removed, a temporary file of a run that was killed");
    } else if (errno != ENOENT) {
        LogError(DescribeFailure(leftover, FailWithErrno("remove")));
    }
}

// What the history file's repair did, for its one line of report.
std::string SaidOfFollow(const FollowCounts& counts) {
    std::string said = std::string(kHistoryFileName) + ": ";
    if (counts.tornBytes != 0) {
        said += "a place cut short at the end (" + Counted(counts.tornBytes, "byte", "bytes") +
                ") left out; ";
    }
    if (counts.moved != 0) {
        said += counts.moved == 1
                    ? std::string("1 place moved to its record; ")
                    : std::to_string(counts.moved) + " places moved to their records; ";
    }
    said += "the days of " + Counted(counts.kept, "counter", "counters") + " kept (" +
            Counted(counts.keptDays, "day or month", "days and months") + " with views)";
    if (counts.dropped != 0) {
        said +=
            "; " + Counted(counts.dropped, "place", "places") + " of names no record has left out";
    }
    return said;
}

// The history file's part of repair, under the data file's exclusive lock: every whole place goes
// to its counter's record (by name, by its number when a rename was cut short, by the mended
// name of a name repair mends). A file that cannot be read at all is kept as history.dat.bak
// (.1, .2, ...) and started anew, empty; so is the old file whenever a place is left behind.
// `said`: the line that says what changed, "" when nothing did.
StoreResult RepairHistoryLocked(const std::string& dataPath, std::string& said) {
    said.clear();
    const std::string path = HistoryPathFor(dataPath);
    LockedDataFile file;
    if (const FileFailure failure = file.Open(dataPath, Mode::ReadWrite)) {
        if (failure.error == ENOENT) return StoreResult::Done();
        return Failed(dataPath, failure);
    }
    std::vector<RecordBytes> records;
    std::uint64_t length = 0;
    DataFileIdentity data;
    FileFailure failure = file.ReadAll(records, length);
    if (!failure) failure = IdentifyDataFile(file, data);
    if (failure) return Failed(dataPath, failure);
    RemoveKilledFollow(path);
    HistoryHealth health;
    if (const FileFailure checked = CheckHistoryFile(path, records, health)) {
        return Failed(path, checked);
    }
    if (health.missing) return StoreResult::Done();
    StoreResult refused{false, "", ""};
    if (!health.problem.empty()) {
        // Nothing of it can be read: kept as a backup, and an empty history takes its place.
        const std::string backup = LinkHistoryBackup(path, refused.failure);
        if (backup.empty()) return refused;
        if (const FileFailure written = WriteEmptyHistory(path, data)) {
            return Failed(path, written);
        }
        said = std::string(kHistoryFileName) + ": " + health.problem + "; backup written to " +
               backup + ", history started anew";
        return StoreResult::Done();
    }
    const bool damaged = health.tornBytes != 0 || health.strayPlaces != 0;
    std::string backup;
    if (damaged) {
        backup = LinkHistoryBackup(path, refused.failure);
        if (backup.empty()) return refused;
    }
    const MendName mend = [](std::string_view stored) { return MendedName(stored); };
    FollowCounts counts;
    std::string problem;
    if (const FileFailure followed = FollowRecords(path, data, records, problem, &mend, &counts)) {
        return Failed(path, followed);
    }
    if (!problem.empty()) {  // replaced meanwhile by what no run of ours writes
        return StoreResult::Failed(path + ": " + problem + "; run repair again");
    }
    if (!damaged) return StoreResult::Done();
    said = SaidOfFollow(counts);
    if (counts.tornBytes != 0 || counts.dropped != 0) {
        said += "; backup written to " + backup;
        return StoreResult::Done();
    }
    // Nothing was left out: the backup would hold only what the new file holds.
    StoreResult done{true, "", ""};
    if (CurrentFileCalls().unlink(backup.c_str()) != 0) {
        done.warning = DescribeFailure(backup, FailWithErrno("remove the backup not needed"));
    }
    return done;
}

}  // namespace

void RemoveLeftoverFiles(const std::string& dataPath) {
    const Leftovers leftovers = RemoveLeftoversOf(dataPath);
    for (const std::string& removed : leftovers.removed) {
        LogError(removed + ": removed, a temporary file of a run that was killed");
    }
    for (const std::string& problem : leftovers.problems) {
        LogError(problem + " (looking for temporary files of killed runs)");
    }
}

StoreResult DataFileStore::Check(const ReportLines& say, bool& damaged) {
    RemoveLeftoverFiles(path_);
    std::uint64_t records = 0;
    if (const FileFailure failure = SayRecordDamage(path_, say, "", damaged, records)) {
        return Failed(path_, failure);
    }
    bool historyDamaged = false;
    std::string where;
    if (const FileFailure failure = SayHistoryDamage(path_, say, historyDamaged, where)) {
        return Failed(where, failure);
    }
    damaged = damaged || historyDamaged;
    if (!damaged) say("no damage found in " + Counted(records, "record", "records"));
    return StoreResult::Done();
}

StoreResult DataFileStore::Repair(const BackupText&, const ReportLines& say, bool& damaged) {
    damaged = false;
    RemoveLeftoverFiles(path_);
    RepairRewrite rewrite(path_);
    RewriteResult result;
    if (const FileFailure failure = RewriteDataFile(path_, Mode::ReadWrite, rewrite, result)) {
        if (!NoDataFileYet(path_, failure)) return Failed(path_, failure);
    }  // unlocked: the repaired file is in place
    if (result.changed) {
        // Makes the rename survive a crash; the change is in place and every run sees it.
        if (const FileFailure failure = SyncFolderOf(path_)) {
            LogError(DescribeFailure(path_, failure) +
                     " (the change is made; a crash may undo it)");
        }
        say("backup written to " + rewrite.backup());
        if (rewrite.torn() != 0)
            say("cut a torn tail of " + Counted(rewrite.torn(), "byte", "bytes"));
        for (const Mend& mend : rewrite.mends()) {
            const std::string_view before(mend.before.data(), kNameSize);
            say("record " + std::to_string(mend.index + 1) + " (" + PrintableName(before) +
                "): name mended to " + PrintableName(MendedName(before).value_or("")));
        }
    }
    std::string said;
    const StoreResult history = RepairHistoryLocked(path_, said);
    if (!said.empty()) say(said);
    if (!history.ok) return history;
    if (!history.warning.empty()) LogError(history.warning);
    if (!result.changed && said.empty()) say("nothing to repair");
    std::uint64_t records = 0;
    if (const FileFailure failure =
            SayRecordDamage(path_, say, "left for a person to decide:", damaged, records)) {
        if (!result.changed) return Failed(path_, failure);
        LogError(DescribeFailure(path_, failure));
        return StoreResult::Failed(path_ + ": the repair is made; only reading it back failed");
    }
    return StoreResult::Done();
}

}  // namespace wickerbell
