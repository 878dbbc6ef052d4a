#include "admin/commands.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "admin/damage.h"
#include "datafile/backup.h"
#include "datafile/locked_file.h"
#include "datafile/record.h"
#include "platform/std_io.h"
#include "platform/text.h"

namespace wickerbell {

namespace {

using Mode = LockedDataFile::Mode;

// What a command sees of the locked file: every whole record and the file's length.
struct DataFileView {
    const LockedDataFile& file;
    std::vector<RecordBytes>& records;
    std::uint64_t length;
};

using LockedWork = std::function<int(DataFileView&)>;

int Report(const FileFailure& failure, const std::string& path) {
    LogError(DescribeFailure(path, failure));
    return kAdminFileFailed;
}

// Opens and locks the data file, reads it whole and runs `work` while the lock is held.
int WithLockedFile(const AdminContext& context, Mode mode, const LockedWork& work) {
    LockedDataFile file;
    std::vector<RecordBytes> records;
    std::uint64_t length = 0;
    FileFailure failure = file.Open(context.dataPath, mode);
    if (!failure) failure = file.ReadAll(records, length);
    if (failure) return Report(failure, context.dataPath);
    DataFileView view{file, records, length};
    const int status = work(view);
    if (const FileFailure synced = file.SyncIfCreated()) return Report(synced, context.dataPath);
    return status;
}

// What a command has to say: collected while it works, written by the caller once the lock is
// gone, so a reader that does not read (a pager) never holds up a page view.
std::string& PendingOutput() {
    static std::string output;
    return output;
}

void Print(std::string_view text) {
    PendingOutput() += text;
}

int Refuse(const std::string& message) {
    LogError(message);
    return kAdminRefused;
}

int Usage(const std::string& message) {
    LogError(message);
    return kAdminUsage;
}

// A counter name as the counter itself would store it; "" when nothing is left of it.
std::string KeyFor(const std::string& name) {
    const std::string normalised = NormaliseName(name);
    return normalised.empty() ? std::string() : RecordKey(normalised);
}

// A count as the data file can hold it: 0 to 2,147,483,647, plain decimal digits.
std::optional<std::int32_t> ParseCount(std::string_view text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{}) return std::nullopt;  // beyond 2,147,483,647
    return value;
}

void PrintRecord(const AdminContext& context, const CounterRecord& record) {
    Print(FormatRecords({record}, context.format));
}

// Writes `record` over record `index`, or appends it when `index` is past the last record.
FileFailure Store(const DataFileView& view, std::size_t index, const CounterRecord& record) {
    const RecordBytes bytes = EncodeRecord(record);
    if (index < view.records.size()) return view.file.Rewrite(index, view.records[index], bytes);
    return view.file.Append(view.records.size(), {bytes});
}

// A CSV file to import is read up to this size: far more than any site's counters.
constexpr std::size_t kMaxImportFile = 64 << 20;

struct ImportRow {
    std::string key;
    std::int32_t hits = 0;
    std::optional<std::string> since;
};

// Parses "name,count[,since]" lines; a first line whose count is not a number is a header.
// Returns "" or the first problem, as "line N: ...".
std::string ParseImport(std::string_view text, std::vector<ImportRow>& rows) {
    std::vector<std::string> fields;
    for (std::size_t number = 1; !text.empty(); ++number) {
        const std::string_view line = TakeLine(text);
        if (line.empty() || line.starts_with('#')) continue;
        const std::string where = "line " + std::to_string(number) + ": ";
        if (!SplitCsvLine(line, fields)) return where + "a quote is not closed";
        if (fields.size() < 2 || fields.size() > 3) return where + "expected name,count[,since]";
        const std::optional<std::int32_t> hits = ParseCount(fields[1]);
        if (!hits && number == 1) continue;  // a header line
        if (!hits)
            return where + "count \"" + fields[1] + "\" is not a number from 0 to 2147483647";
        ImportRow row{KeyFor(fields[0]), *hits, std::nullopt};
        if (row.key.empty()) return where + "the name is empty";
        if (fields.size() == 3 && !fields[2].empty()) {
            if (!IsValidDate(fields[2]))
                return where + "date \"" + fields[2] + "\" is not mm-dd-yyyy";
            row.since = fields[2];
        }
        rows.push_back(std::move(row));
    }
    return {};
}

int ApplyImport(const AdminContext& context, DataFileView& view,
                const std::vector<ImportRow>& rows) {
    std::unordered_map<std::string, std::size_t> indexOf;
    for (std::size_t i = 0; i < view.records.size(); ++i) {
        indexOf.emplace(std::string(view.records[i].data(), kNameSize), i);
    }
    std::vector<RecordBytes> changed = view.records;
    std::vector<RecordBytes> added;
    for (const ImportRow& row : rows) {
        auto [at, isNew] = indexOf.emplace(row.key, view.records.size() + added.size());
        if (isNew) added.push_back(EncodeRecord({row.key, 0, context.today}));
        RecordBytes& bytes =
            at->second < changed.size() ? changed[at->second] : added[at->second - changed.size()];
        CounterRecord record = DecodeRecord(bytes);
        record.Hits = row.hits;
        if (row.since) record.Since = *row.since;
        bytes = EncodeRecord(record);
    }
    // New records first: if the disk is full they are taken back and nothing has changed.
    if (const FileFailure failure = view.file.Append(view.records.size(), added)) {
        return Report(failure, context.dataPath);
    }
    std::size_t updated = 0;
    for (std::size_t i = 0; i < changed.size(); ++i) {
        if (changed[i] == view.records[i]) continue;
        if (const FileFailure failure = view.file.Rewrite(i, view.records[i], changed[i])) {
            return Report(failure, context.dataPath);
        }
        ++updated;
    }
    Print("imported " + std::to_string(rows.size()) + " rows: " + std::to_string(added.size()) +
          " counters added, " + std::to_string(updated) + " changed\n");
    return kAdminOk;
}

void PrintLines(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) Print(line + "\n");
}

}  // namespace

int ListCounters(const AdminContext& context) {
    return WithLockedFile(context, Mode::ReadOnly, [&](DataFileView& view) -> int {
        std::vector<CounterRecord> records;
        for (const RecordBytes& bytes : view.records) records.push_back(DecodeRecord(bytes));
        Print(FormatRecords(records, context.format));
        return kAdminOk;
    });
}

int ShowCounter(const AdminContext& context, const std::string& name) {
    const std::string key = KeyFor(name);
    if (key.empty()) return Usage("a counter name is needed");
    return WithLockedFile(context, Mode::ReadOnly, [&](DataFileView& view) -> int {
        const auto index = FindNameIn(view.records, key);
        if (!index) return Refuse("no counter named " + NormaliseName(name));
        PrintRecord(context, DecodeRecord(view.records[*index]));
        return kAdminOk;
    });
}

int SetCounter(const AdminContext& context, const std::string& name, const std::string& count) {
    const std::string key = KeyFor(name);
    if (key.empty()) return Usage("a counter name is needed");
    const std::optional<std::int32_t> hits = ParseCount(count);
    if (!hits) return Usage("count \"" + count + "\" is not a number from 0 to 2147483647");
    return WithLockedFile(context, Mode::ReadWriteCreate, [&](DataFileView& view) -> int {
        const std::size_t index = FindNameIn(view.records, key).value_or(view.records.size());
        CounterRecord record = index < view.records.size() ? DecodeRecord(view.records[index])
                                                           : CounterRecord{key, 0, context.today};
        record.Hits = *hits;
        if (context.since) record.Since = *context.since;
        if (const FileFailure failure = Store(view, index, record)) {
            return Report(failure, context.dataPath);
        }
        PrintRecord(context, record);
        return kAdminOk;
    });
}

int ResetCounter(const AdminContext& context, const std::string& name) {
    const std::string key = KeyFor(name);
    if (key.empty()) return Usage("a counter name is needed");
    return WithLockedFile(context, Mode::ReadWrite, [&](DataFileView& view) -> int {
        const auto index = FindNameIn(view.records, key);
        if (!index) return Refuse("no counter named " + NormaliseName(name));
        const CounterRecord record{key, 0, context.today};
        if (const FileFailure failure = Store(view, *index, record)) {
            return Report(failure, context.dataPath);
        }
        PrintRecord(context, record);
        return kAdminOk;
    });
}

int RenameCounter(const AdminContext& context, const std::string& oldName,
                  const std::string& newName) {
    const std::string oldKey = KeyFor(oldName);
    const std::string newKey = KeyFor(newName);
    if (oldKey.empty() || newKey.empty()) return Usage("rename needs an old and a new name");
    return WithLockedFile(context, Mode::ReadWrite, [&](DataFileView& view) -> int {
        const auto index = FindNameIn(view.records, oldKey);
        if (!index) return Refuse("no counter named " + NormaliseName(oldName));
        if (FindNameIn(view.records, newKey)) {
            return Refuse("a counter named " + NormaliseName(newName) + " exists already");
        }
        CounterRecord record = DecodeRecord(view.records[*index]);
        record.Name = newKey;
        if (const FileFailure failure = Store(view, *index, record)) {
            return Report(failure, context.dataPath);
        }
        PrintRecord(context, record);
        return kAdminOk;
    });
}

int ImportCounters(const AdminContext& context, const std::string& csvPath) {
    std::string text;
    if (const FileFailure failure = ReadWholeFile(csvPath, kMaxImportFile, text)) {
        return Usage(DescribeFailure(csvPath, failure));
    }
    std::vector<ImportRow> rows;
    if (const std::string problem = ParseImport(text, rows); !problem.empty()) {
        return Usage(csvPath + ": " + problem);
    }
    return WithLockedFile(context, Mode::ReadWriteCreate, [&](DataFileView& view) -> int {
        return ApplyImport(context, view, rows);
    });
}

std::string TakeOutput() {
    return std::exchange(PendingOutput(), std::string());
}

int CheckDataFile(const AdminContext& context) {
    return WithLockedFile(context, Mode::ReadOnly, [&](DataFileView& view) -> int {
        const std::vector<std::string> problems = FindDamage(view.records, view.length);
        PrintLines(problems);
        if (!problems.empty()) return kAdminDamageFound;
        Print("no damage found in " + std::to_string(view.records.size()) + " records\n");
        return kAdminOk;
    });
}

int RepairDataFile(const AdminContext& context) {
    return WithLockedFile(context, Mode::ReadWrite, [&](DataFileView& view) -> int {
        const RepairPlan plan = PlanRepair(view.records, view.length);
        if (plan.mended.empty()) {
            Print("nothing to repair\n");
        } else {
            std::string backup;
            if (const FileFailure failure = WriteBackup(view.file, view.length, backup)) {
                return Report(failure, backup);
            }
            Print("backup written to " + backup + "\n");
            for (const auto& [index, bytes] : plan.rewrites) {
                if (const FileFailure failure =
                        view.file.Rewrite(index, view.records[index], bytes)) {
                    return Report(failure, context.dataPath);
                }
                view.records[index] = bytes;
            }
            if (plan.keptLength != view.length) {
                if (const FileFailure failure = view.file.Truncate(plan.keptLength)) {
                    return Report(failure, context.dataPath);
                }
            }
            PrintLines(plan.mended);
        }
        const std::vector<std::string> left = FindDamage(view.records, plan.keptLength);
        if (left.empty()) return kAdminOk;
        Print("left for a person to decide:\n");
        PrintLines(left);
        return kAdminDamageFound;
    });
}

}  // namespace wickerbell
