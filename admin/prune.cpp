// The admin tool's prune: counters nobody has viewed for a while, removed after their counts and
// days are written where an import brings them back.
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "admin/command_support.h"
#include "admin/formats.h"
#include "datafile/damage.h"
#include "platform/failure.h"
#include "platform/file_io.h"
#include "platform/std_io.h"
#include "platform/text.h"

namespace wickerbell {

namespace {

// A counter prune chose, with what an import needs to bring it back.
struct Chosen {
    CounterRecord record;
    std::vector<DayViews> entries;
    std::string lastView;  // the newest kept day or month with views
};

// The last day of a kept date: the day itself, or a folded month's last day.
std::optional<std::uint32_t> LastDayOf(std::string_view date) {
    if (date.size() != 7) return DayNumber(date);
    const std::optional<std::uint32_t> first = DayNumber(std::string(date) + "-01");
    if (!first) return std::nullopt;
    // 31 days on from the 1st is always in the next month; its 1st less one day is the month's
    // last.
    const std::string next = DayText(*first + 31).substr(0, 8) + "01";
    const std::optional<std::uint32_t> nextFirst = DayNumber(next);
    return nextFirst ? std::optional<std::uint32_t>(*nextFirst - 1) : std::nullopt;
}

// Whether days are kept and none of them, nor any month, reaches `windowStart` or later. A date
// that cannot be read counts as a view today: prune never removes what it cannot judge.
bool IdleSince(const std::vector<DayViews>& entries, std::uint32_t windowStart,
               std::string& lastView) {
    bool any = false;
    for (const DayViews& entry : entries) {
        if (entry.views == 0) continue;
        const std::optional<std::uint32_t> last = LastDayOf(entry.date);
        if (!last || *last >= windowStart) return false;
        any = true;
        if (entry.date > lastView) lastView = entry.date;  // "yyyy-mm" sorts before its days
    }
    return any;
}

std::string Describe(const Chosen& chosen) {
    const std::int32_t hits = chosen.record.Hits;
    return PrintableName(chosen.record.Name) + " (" + std::to_string(hits) +
           (hits == 1 ? " hit" : " hits") + " since " + EscapeControlBytes(chosen.record.Since) +
           ", last view " + chosen.lastView + ")";
}

// Writes `text` to the new file `fd` of `path`, syncs and closes it; a failure is logged and the
// file removed.
bool WriteAndSync(int fd, const std::string& path, const std::string& text) {
    const FileFailure failure = WriteSyncClose(fd, text, "writing what prune removes");
    if (!failure) return true;
    LogError(DescribeFailure(path, failure));
    if (::unlink(path.c_str()) != 0) {
        LogError(DescribeFailure(path, FailWithErrno("remove the partial file")));
    }
    return false;
}

// The export of what prune removes, in two new files beside the data file (for Redis, in the
// working folder): pruned-DAY.csv as export writes counts and pruned-DAY-days.csv as export
// --history writes days, ".1", ".2", ... before ".csv" when taken. Both are written and synced
// before anything is removed. `counts` and `days` name them.
int WriteExport(const AdminContext& context, const std::vector<Chosen>& chosen, std::string& counts,
                std::string& days) {
    std::string folder;
    if (context.store == nullptr) {
        const auto slash = context.dataPath.rfind('/');
        if (slash != std::string::npos) folder = context.dataPath.substr(0, slash + 1);
    }
    const std::string stem = folder + "pruned-" + DayOfSince(context.today);
    std::vector<CounterRecord> records;
    std::string dayRows = std::string(kHistoryCsvHeader) + "\n";
    for (const Chosen& one : chosen) {
        records.push_back(one.record);
        dayRows += HistoryCsvRows(one.record.Name, one.entries);
    }
    for (unsigned n = 0; n < 1000; ++n) {
        const std::string numbered = stem + (n == 0 ? std::string() : "." + std::to_string(n));
        counts = numbered + ".csv";
        days = numbered + "-days.csv";
        int countsFd = -1;
        if (const FileFailure failure = CreateNewFile(counts, "create", countsFd)) {
            if (failure.error == EEXIST) continue;
            LogError(DescribeFailure(counts, failure) + "; nothing removed");
            return kAdminFileFailed;
        }
        int daysFd = -1;
        if (const FileFailure failure = CreateNewFile(days, "create", daysFd)) {
            static_cast<void>(::close(countsFd));  // empty, and removed next: loses nothing
            if (::unlink(counts.c_str()) != 0) {
                LogError(DescribeFailure(counts, FailWithErrno("remove the empty file")));
            }
            if (failure.error == EEXIST) continue;
            LogError(DescribeFailure(days, failure) + "; nothing removed");
            return kAdminFileFailed;
        }
        const bool countsWritten =
            WriteAndSync(countsFd, counts, FormatRecords(records, ListFormat::Csv));
        if (!countsWritten) static_cast<void>(::close(daysFd));  // empty, and removed next
        if (!countsWritten || !WriteAndSync(daysFd, days, dayRows)) {
            if (countsWritten && ::unlink(counts.c_str()) != 0) {
                LogError(DescribeFailure(counts, FailWithErrno("remove the partial file")));
            }
            if (!countsWritten && ::unlink(days.c_str()) != 0) {
                LogError(DescribeFailure(days, FailWithErrno("remove the empty file")));
            }
            return kAdminFileFailed;
        }
        if (const FileFailure failure = SyncFolderOf(counts)) {
            LogError(DescribeFailure(counts, failure) + "; nothing removed");
            return kAdminFileFailed;
        }
        return kAdminOk;
    }
    LogError(stem + ".csv: no free name; nothing removed");
    return kAdminFileFailed;
}

}  // namespace

int PruneCounters(const AdminContext& context) {
    const PruneOptions& options = context.prune;
    const std::optional<std::uint32_t> today = DayNumber(DayOfSince(context.today));
    if (!today) {
        LogError("today's date \"" + LogValue(context.today) +
                 "\" cannot be read; nothing removed");
        return kAdminInternalError;
    }
    // The window of the last idleDays days, today included.
    const std::uint32_t windowStart =
        *today + 1 > options.idleDays ? *today + 1 - options.idleDays : 0;
    std::vector<Chosen> chosen;
    const int walked = ForEachCounterDays(
        context, [&](const CounterRecord& record, const std::vector<DayViews>& entries) {
            if (options.below && record.Hits >= *options.below) return;
            std::string lastView;
            if (!IdleSince(entries, windowStart, lastView)) return;
            chosen.push_back({record, entries, std::move(lastView)});
        });
    if (walked != kAdminOk) return walked;
    const std::string idle = "no view in the last " + Counted(options.idleDays, "day", "days") +
                             (options.below ? ", fewer than " + std::to_string(*options.below) +
                                                  (*options.below == 1 ? " hit" : " hits")
                                            : std::string());
    if (chosen.empty()) {
        context.output->Print("no counter has " + idle + "; nothing removed\n");
        return kAdminOk;
    }
    if (options.dryRun) {
        for (const Chosen& one : chosen)
            context.output->Print("would remove " + Describe(one) + "\n");
        context.output->Print(Counted(chosen.size(), "counter has ", "counters have ") + idle +
                              "; nothing removed (--dry-run)\n");
        return kAdminOk;
    }
    std::string counts, days;
    if (const int status = WriteExport(context, chosen, counts, days); status != kAdminOk) {
        return status;
    }
    context.output->Print("written to " + EscapeControlBytes(counts) + " and " +
                          EscapeControlBytes(days) + "\n");
    std::vector<CounterRecord> records;
    for (const Chosen& one : chosen) records.push_back(one.record);
    std::vector<CounterRecord> removed;
    const StoreResult result = StoreOf(context).DeleteUnchanged(records, removed);
    std::set<std::string_view> removedNames;
    for (const CounterRecord& record : removed) removedNames.insert(record.Name);
    for (const Chosen& one : chosen) {
        if (removedNames.contains(one.record.Name)) {
            context.output->Print("removed " + Describe(one) + "\n");
        } else if (result.ok) {
            context.output->Print("kept " + PrintableName(one.record.Name) +
                                  ": it changed while prune ran\n");
        }
    }
    StoreResult told = result;
    if (!told.ok) {
        told.failure += "; " + Counted(removed.size(), "counter", "counters") +
                        " removed before it, all of them in " + counts;
    }
    if (const int status = ReportStore(told); status != kAdminOk) return status;
    context.output->Print("removed " + Counted(removed.size(), "counter", "counters") +
                          "; wickerbell-admin import " + EscapeControlBytes(counts) +
                          " and then import --history " + EscapeControlBytes(days) +
                          " bring them back\n");
    return kAdminOk;
}

}  // namespace wickerbell
