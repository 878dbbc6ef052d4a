// The admin tool's commands on counters' days: history, export --history, import --history, and
// the history file's part of check and repair.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "admin/commands.h"
#include "admin/damage.h"
#include "admin/formats.h"
#include "datafile/locked_file.h"
#include "platform/file_calls.h"
#include "platform/std_io.h"
#include "platform/text.h"
#include "store/data_file_store.h"
#include "store/history_file.h"

namespace wickerbell {

namespace {

// The longest bar of the terminal's table, in character cells.
constexpr std::uint64_t kBarCells = 40;

int Failed(const StoreResult& result) {
    if (!result.warning.empty()) LogError(result.warning);
    if (result.ok) return kAdminOk;
    LogError(result.failure);
    return kAdminFileFailed;
}

CounterStore& StoreFor(const AdminContext& context, std::optional<DataFileStore>& dataFile) {
    if (context.store != nullptr) return *context.store;
    return dataFile.emplace(context.dataPath);
}

// A bar of block characters, `views` of `most` over kBarCells cells, in eighths of a cell.
std::string Bar(std::uint64_t views, std::uint64_t most) {
    static constexpr std::string_view kEighths[] = {"", "▏", "▎", "▍", "▌", "▋", "▊", "▉"};
    if (most == 0 || views == 0) return "";
    const std::uint64_t eighths = std::max<std::uint64_t>(1, views * kBarCells * 8 / most);
    std::string bar;
    for (std::uint64_t i = 0; i < eighths / 8; ++i) bar += "█";
    bar += kEighths[eighths % 8];
    return bar;
}

std::string HistoryJson(std::string_view name, const std::vector<DayViews>& days) {
    std::string text = "{\"name\":" + JsonString(name) + ",\"days\":[";
    for (std::size_t i = 0; i < days.size(); ++i) {
        if (i != 0) text += ",";
        text +=
            "{\"date\":\"" + days[i].date + "\",\"views\":" + std::to_string(days[i].views) + "}";
    }
    return text + "]}\n";
}

std::string HistoryTable(const std::vector<DayViews>& days, bool bars) {
    std::uint64_t most = 0;
    std::size_t width = 5;
    for (const DayViews& day : days) {
        most = std::max(most, day.views);
        width = std::max(width, std::to_string(day.views).size());
    }
    std::string text = "date        " + std::string(width - 5, ' ') + "views\n";
    for (const DayViews& day : days) {
        const std::string views = std::to_string(day.views);
        text += day.date + "  " + std::string(width - views.size(), ' ') + views;
        if (bars && day.views != 0) text += "  " + Bar(day.views, most);
        text += "\n";
    }
    return text;
}

// Whether a counter of `key` exists, by the store's list.
int FindCounter(CounterStore& store, const std::string& key, bool& found) {
    std::vector<CounterRecord> records;
    if (const int status = Failed(store.ReadAll(records)); status != kAdminOk) return status;
    found = std::any_of(records.begin(), records.end(),
                        [&](const CounterRecord& record) { return record.Name == key; });
    return kAdminOk;
}

std::optional<std::uint64_t> ParseViews(std::string_view text) {
    std::uint64_t value = 0;
    if (text.empty() || text.size() > 10) return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value > UINT32_MAX) {
        return std::nullopt;
    }
    return value;
}

int RefuseMissing(const std::string& key) {
    LogError("no counter named " + LogValue(DisplayName(key)) +
             " (import its count first); no history changed");
    return kAdminRefused;
}

int Reported(const std::string& path, const FileFailure& failure) {
    LogError(DescribeFailure(path, failure));
    return kAdminFileFailed;
}

using DatesByKey = std::map<std::string, std::vector<DayViews>, std::less<>>;

// The index of the first record of each name of `byKey` in the locked data file, read block by
// block, so that only one block of it is in memory. Refused when a name has none.
int FindRecords(const AdminContext& context, const LockedDataFile& file, const DatesByKey& byKey,
                std::map<std::string_view, std::uint64_t>& indexOf) {
    std::vector<RecordBytes> block;
    for (std::uint64_t first = 0; indexOf.size() < byKey.size(); first += block.size()) {
        if (const FileFailure failure = file.ReadBlock(first, block)) {
            return Reported(context.dataPath, failure);
        }
        for (std::size_t i = 0; i < block.size(); ++i) {
            const auto named = byKey.find(std::string_view(block[i].data(), kNameSize));
            if (named != byKey.end()) indexOf.try_emplace(named->first, first + i);
        }
        if (block.size() < kBlockRecords) break;
    }
    for (const auto& [key, dates] : byKey) {
        if (!indexOf.contains(key)) return RefuseMissing(key);
    }
    return kAdminOk;
}

// The data file's import of days: one lock, one pass over counter.dat, then one read and one
// write of one page for each counter (a search of counter.dat for each would take a site of
// many counters hours).
int SetDaysInDataFile(const AdminContext& context, const std::vector<std::string>& order,
                      const DatesByKey& byKey) {
    LockedDataFile file;
    if (const FileFailure failure = file.Open(context.dataPath, LockedDataFile::Mode::ReadWrite)) {
        if (failure.error == ENOENT && !order.empty()) return RefuseMissing(order[0]);
        return Reported(context.dataPath, failure);
    }
    DataFileIdentity data;
    if (const FileFailure failure = IdentifyDataFile(file, data)) {
        return Reported(context.dataPath, failure);
    }
    std::map<std::string_view, std::uint64_t> indexOf;
    if (const int status = FindRecords(context, file, byKey, indexOf); status != kAdminOk) {
        return status;
    }
    const std::string path = HistoryPathFor(context.dataPath);
    std::string problem;
    bool exists = false;
    DataFileIdentity follows;
    if (const FileFailure read = ReadHistoryHeader(path, exists, follows, problem)) {
        return Reported(path, read);
    }
    if (exists && problem.empty() &&
        (follows.device != data.device || follows.inode != data.inode)) {
        std::vector<RecordBytes> records;
        std::uint64_t length = 0;
        if (const FileFailure failure = file.ReadAll(records, length)) {
            return Reported(context.dataPath, failure);
        }
        if (const FileFailure followed = FollowRecords(path, data, records, problem)) {
            return Reported(path, followed);
        }
    }
    // The pages as they are, read through one open of the file the writes below go to (no other
    // run changes it while the lock is held). A page the file does not hold whole is taken as
    // empty: the write makes it whole, or reports a file that is no history file.
    HistoryPlacesReader reader;
    std::string unreadable;
    if (const FileFailure opened = reader.Open(path, unreadable)) return Reported(path, opened);
    for (std::size_t i = 0; i < order.size() && problem.empty(); ++i) {
        const std::string& key = order[i];
        const std::uint64_t index = indexOf.at(key);
        HistoryPlace place = HistoryPlace::For(key);
        if (const FileFailure read =
                reader.Read(index, 1, [&](std::uint64_t, const HistoryPlace& old) {
                    if (old.Name() == std::string_view(key)) place = old;
                })) {
            return Reported(path, read);
        }
        std::string bad;
        if (!place.SetDates(byKey.find(key)->second, bad)) {
            LogError("not a date: \"" + LogValue(bad) + "\"");  // checked before: not reached
            return kAdminInternalError;
        }
        if (const FileFailure written = WriteHistoryPlace(path, data, index, place, problem)) {
            return Reported(path, written);
        }
    }
    if (!problem.empty()) {
        LogError(path + ": " + problem + " (wickerbell-admin repair rebuilds it)");
        return kAdminFileFailed;
    }
    return kAdminOk;
}

}  // namespace

int ShowHistory(const AdminContext& context, const std::string& name, unsigned days) {
    const std::string key = NormaliseName(name).empty() ? "" : RecordKey(NormaliseName(name));
    if (key.empty()) {
        LogError("a counter name is needed");
        return kAdminUsage;
    }
    std::optional<DataFileStore> dataFile;
    CounterStore& store = StoreFor(context, dataFile);
    bool found = false;
    if (context.store == nullptr) {
        // Block by block, as show reads it: a counter's days need no list of every counter.
        std::optional<CounterRecord> record;
        if (const int status = FindCounterRecord(context, key, record); status != kAdminOk) {
            return status;
        }
        found = record.has_value();
    } else if (const int status = FindCounter(store, key, found); status != kAdminOk) {
        return status;
    }
    if (!found) {
        LogError("no counter named " + LogValue(NormaliseName(name)));
        return kAdminRefused;
    }
    std::vector<DayViews> views;
    if (const int status = Failed(store.ReadDays(key, DayOfSince(context.today), days, views));
        status != kAdminOk) {
        return status;
    }
    switch (context.format) {
        case ListFormat::Csv: {
            std::string text = "date,views\n";
            for (const DayViews& day : views) {
                text += day.date + "," + std::to_string(day.views) + "\n";
            }
            context.output->Print(text);
            break;
        }
        case ListFormat::Json:
            context.output->Print(HistoryJson(DisplayName(key), views));
            break;
        case ListFormat::Table:
            context.output->Print(HistoryTable(views, ::isatty(kStandardOutput) == 1));
            break;
    }
    return kAdminOk;
}

namespace {

// Every counter's kept days and months, the data file's way: counter.dat block by block under
// the shared lock, and the places of each block's records read after the lock is dropped from
// the history file opened with it, so that both are the files of one moment whatever is put in
// place meanwhile. One block of records and one run of places are in memory at a time; the
// output gathered so far is written after each block.
int ForEachDataFileCounterDays(const AdminContext& context, const OnCounterDays& each,
                               const std::function<void()>& started) {
    const std::string historyPath = HistoryPathFor(context.dataPath);
    LockedDataFile file;
    if (const FileFailure failure = file.Open(context.dataPath, LockedDataFile::Mode::ReadOnly)) {
        if (failure.error != ENOENT) return Reported(context.dataPath, failure);
        if (started) started();
        return kAdminOk;  // no counter yet
    }
    if (started) started();
    HistoryPlacesReader places;
    std::string problem;
    std::vector<RecordBytes> block;
    const std::vector<DayViews> none;
    for (std::uint64_t first = 0;; first += block.size()) {
        FileFailure failure = first == 0 ? places.Open(historyPath, problem) : file.Relock();
        if (failure) return Reported(first == 0 ? historyPath : context.dataPath, failure);
        failure = file.ReadBlock(first, block);
        if (const FileFailure unlocked = file.Unlock(); unlocked && !failure) failure = unlocked;
        if (failure) return Reported(context.dataPath, failure);
        if (!problem.empty()) {
            LogError(historyPath + ": " + problem + " (wickerbell-admin repair rebuilds it)");
            return kAdminFileFailed;
        }
        if (const FileFailure read =
                places.Read(first, block.size(), [&](std::uint64_t i, const HistoryPlace& place) {
                    const RecordBytes& record = block[i - first];
                    const std::string_view name(record.data(), kNameSize);
                    each(DecodeRecord(record), place.Name() == name ? place.Entries() : none);
                })) {
            return Reported(historyPath, read);
        }
        if (!context.output->Flush() || block.size() < kBlockRecords) return kAdminOk;
    }
}

}  // namespace

int ForEachCounterDays(const AdminContext& context, const OnCounterDays& each,
                       const std::function<void()>& started) {
    if (context.store == nullptr) return ForEachDataFileCounterDays(context, each, started);
    std::vector<CounterRecord> records;
    if (const int status = Failed(context.store->ReadAll(records)); status != kAdminOk) {
        return status;
    }
    if (started) started();
    for (const CounterRecord& record : records) {
        std::vector<DayViews> entries;
        if (const int status = Failed(context.store->ReadHistory(record.Name, entries));
            status != kAdminOk) {
            return status;
        }
        each(record, entries);
    }
    return kAdminOk;
}

int ExportHistory(const AdminContext& context) {
    return ForEachCounterDays(
        context,
        [&](const CounterRecord& record, const std::vector<DayViews>& entries) {
            context.output->Print(HistoryCsvRows(record.Name, entries));
        },
        [&] { context.output->Print(std::string(kHistoryCsvHeader) + "\n"); });
}

int ImportHistory(const AdminContext& context, const std::string& csvPath) {
    // Every row is checked, and every counter looked up, before any history is changed.
    DatesByKey byKey;
    std::vector<std::string> order;
    bool first = true;
    const std::string problem = ReadCsvFile(
        csvPath, [&](std::vector<std::string>& fields, std::size_t line) -> std::string {
            const bool header = first && fields.size() == 3 &&
                                EqualsIgnoringAsciiCase(fields[0], "name") &&
                                EqualsIgnoringAsciiCase(fields[1], "date") &&
                                EqualsIgnoringAsciiCase(fields[2], "views");
            first = false;
            if (header) return "";
            const std::string where = "line " + std::to_string(line) + ": ";
            if (fields.size() != 3) return where + "not name,date,views";
            const std::string normalised = NormaliseName(fields[0]);
            if (normalised.empty()) return where + "no counter name";
            const bool month = fields[1].size() == 7 && DayNumber(fields[1] + "-01").has_value();
            if (!month && !DayNumber(fields[1])) {
                return where + "date \"" + LogValue(fields[1]) + "\" is not yyyy-mm-dd nor yyyy-mm";
            }
            const std::optional<std::uint64_t> views = ParseViews(fields[2]);
            if (!views) {
                return where + "views \"" + LogValue(fields[2]) + "\" are not a number from 0 to " +
                       std::to_string(UINT32_MAX);
            }
            const std::string key = RecordKey(normalised);
            auto [at, added] = byKey.try_emplace(key);
            if (added) order.push_back(key);
            at->second.push_back({fields[1], *views});
            return "";
        });
    if (!problem.empty()) {
        LogError(problem);
        return kAdminUsage;
    }
    std::uint64_t rows = 0;
    for (const auto& [key, dates] : byKey) rows += dates.size();
    if (context.store == nullptr) {
        if (const int status = SetDaysInDataFile(context, order, byKey); status != kAdminOk) {
            return status;
        }
    } else {
        std::vector<CounterRecord> records;
        if (const int status = Failed(context.store->ReadAll(records)); status != kAdminOk) {
            return status;
        }
        std::set<std::string> names;
        for (const CounterRecord& record : records) names.insert(record.Name);
        for (const std::string& key : order) {
            if (!names.contains(key)) return RefuseMissing(key);
        }
        for (const std::string& key : order) {
            if (const int status = Failed(context.store->SetDays(key, byKey.find(key)->second));
                status != kAdminOk) {
                return status;
            }
        }
    }
    context.output->Print("imported " + Counted(rows, "day or month", "days and months") + " of " +
                          Counted(order.size(), "counter", "counters") + "\n");
    return kAdminOk;
}

int CheckHistory(const AdminContext& context, const std::vector<RecordBytes>& records,
                 bool& damaged) {
    damaged = false;
    const std::string path = HistoryPathFor(context.dataPath);
    HistoryHealth health;
    if (const FileFailure failure = CheckHistoryFile(path, records, health)) {
        LogError(DescribeFailure(path, failure));
        return kAdminFileFailed;
    }
    const std::string file(kHistoryFileName);
    if (!health.problem.empty()) {
        context.output->Print(file + ": " + health.problem + "\n");
        damaged = true;
        return kAdminOk;
    }
    if (health.tornBytes != 0) {
        context.output->Print(file + ": " +
                              std::to_string(PlaceOffset(health.places) + health.tornBytes) +
                              " bytes, not a whole number of places\n");
        damaged = true;
    }
    if (health.strayPlaces != 0) {
        context.output->Print(file + ": " +
                              Counted(health.strayPlaces, "place holds", "places hold") +
                              " days of counters not at their record\n");
        damaged = true;
    }
    return kAdminOk;
}

namespace {

// Keeps the history file as history.dat.bak (.1, .2, ...), a second name of the same file, so it
// stays whole and in place until the new one is renamed over it; "" when that failed (said).
// A folder, which takes no second name, is moved there instead.
std::string LinkHistoryBackup(const std::string& path) {
    for (int n = 0; n < 1000; ++n) {
        std::string backup = path + ".bak" + (n == 0 ? std::string() : "." + std::to_string(n));
        // link() names the link itself, not what it points to, when the file is a symbolic link.
        if (CurrentFileCalls().link(path.c_str(), backup.c_str()) == 0) return backup;
        if (errno == EPERM &&
            ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, backup.c_str(), RENAME_NOREPLACE) == 0) {
            return backup;
        }
        if (errno != EEXIST) {
            LogError(DescribeFailure(path, FailWithErrno("link backup")));
            return "";
        }
    }
    LogError(path + ": no free backup name");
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

std::string Plural(std::uint64_t count, std::string_view one, std::string_view many) {
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

}  // namespace

int RepairHistory(const AdminContext& context, bool& repaired) {
    repaired = false;
    const std::string path = HistoryPathFor(context.dataPath);
    LockedDataFile file;
    if (const FileFailure failure = file.Open(context.dataPath, LockedDataFile::Mode::ReadWrite)) {
        if (failure.error == ENOENT) return kAdminOk;
        LogError(DescribeFailure(context.dataPath, failure));
        return kAdminFileFailed;
    }
    std::vector<RecordBytes> records;
    std::uint64_t length = 0;
    DataFileIdentity data;
    FileFailure failure = file.ReadAll(records, length);
    if (!failure) failure = IdentifyDataFile(file, data);
    if (failure) {
        LogError(DescribeFailure(context.dataPath, failure));
        return kAdminFileFailed;
    }
    RemoveKilledFollow(path);
    HistoryHealth health;
    if (const FileFailure checked = CheckHistoryFile(path, records, health)) {
        LogError(DescribeFailure(path, checked));
        return kAdminFileFailed;
    }
    if (health.missing) return kAdminOk;
    const std::string name(kHistoryFileName);
    if (!health.problem.empty()) {
        // Nothing of it can be read: kept as a backup, and an empty history takes its place.
        const std::string backup = LinkHistoryBackup(path);
        if (backup.empty()) return kAdminFileFailed;
        if (const FileFailure written = WriteEmptyHistory(path, data)) {
            LogError(DescribeFailure(path, written));
            return kAdminFileFailed;
        }
        context.output->Print(name + ": " + health.problem + "; backup written to " + backup +
                              ", history started anew\n");
        repaired = true;
        return kAdminOk;
    }
    // Every whole place goes to its counter's record: by name, at its number for a rename cut
    // short, by the mended name for a name this repair (or a killed one) mended in counter.dat.
    const bool damaged = health.tornBytes != 0 || health.strayPlaces != 0;
    std::string backup;
    if (damaged) {
        backup = LinkHistoryBackup(path);
        if (backup.empty()) return kAdminFileFailed;
    }
    const MendName mend = [](std::string_view stored) { return MendedName(stored); };
    FollowCounts counts;
    std::string problem;
    if (const FileFailure followed = FollowRecords(path, data, records, problem, &mend, &counts)) {
        LogError(DescribeFailure(path, followed));
        return kAdminFileFailed;
    }
    if (!problem.empty()) {  // replaced meanwhile by what no run of ours writes
        LogError(path + ": " + problem + "; run repair again");
        return kAdminFileFailed;
    }
    if (!damaged) return kAdminOk;
    repaired = true;
    std::string said = name + ": ";
    if (counts.tornBytes != 0) {
        said += "a place cut short at the end (" + Plural(counts.tornBytes, "byte", "bytes") +
                ") left out; ";
    }
    if (counts.moved != 0) {
        said += counts.moved == 1
                    ? std::string("1 place moved to its record; ")
                    : std::to_string(counts.moved) + " places moved to their records; ";
    }
    said += "the days of " + Plural(counts.kept, "counter", "counters") + " kept (" +
            Plural(counts.keptDays, "day or month", "days and months") + " with views)";
    if (counts.dropped != 0) {
        said +=
            "; " + Plural(counts.dropped, "place", "places") + " of names no record has left out";
    }
    if (counts.tornBytes != 0 || counts.dropped != 0) {
        context.output->Print(said + "; backup written to " + backup + "\n");
        return kAdminOk;
    }
    context.output->Print(said + "\n");
    // Nothing was left out: the backup would hold only what the new file holds.
    if (CurrentFileCalls().unlink(backup.c_str()) != 0) {
        LogError(DescribeFailure(backup, FailWithErrno("remove the backup not needed")));
    }
    return kAdminOk;
}

}  // namespace wickerbell
