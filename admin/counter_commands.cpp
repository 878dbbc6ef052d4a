// wickerbell-admin's commands on counters by name (show, set, reset, rename, delete), on every
// counter (list), and on the store as a whole (check, repair).
#include <algorithm>

#include "admin/command_support.h"
#include "datafile/damage.h"
#include "platform/std_io.h"
#include "platform/text.h"

namespace wickerbell {

namespace {

// The record is formatted as a one-record list, so the table's widths fit just this record and CSV
// or JSON come with their header and footer.
void PrintRecord(const AdminContext& context, const CounterRecord& record) {
    context.output->Print(FormatRecords({record}, context.format));
}

// The refusal or failure of a change to one counter, logged; kAdminOk when it was made.
int ChangeStatus(const CounterChange& change, const std::string& name,
                 const std::string& newName = "") {
    // A store failure is reported first and wins over a missing or taken counter; only a change
    // the store carried out reaches the checks below.
    if (const int status = ReportStore(change); status != kAdminOk) return status;
    if (change.missing) return Refuse(NoSuchCounter(name));
    if (change.taken) {
        // The message names the new name as NormaliseName gives it, not as it was typed.
        return Refuse("a counter named " + LogValue(NormaliseName(newName)) + " exists already");
    }
    return kAdminOk;
}

// The outcome of a change to one counter: printed as it is now, or the refusal or failure.
int ReportChange(const AdminContext& context, const CounterChange& change, const std::string& name,
                 const std::string& newName = "") {
    const int status = ChangeStatus(change, name, newName);
    // Nothing is printed unless the change went through; a refusal or failure only returns its
    // status.
    if (status == kAdminOk) PrintRecord(context, change.record);
    return status;
}

// Walks every counter (CounterStore::ForEachCounter) with no history, writing the output gathered
// after each slice; stops early when `each` returns false or the output failed, which the
// status then says (cli).
int ForEachRecord(const AdminContext& context,
                  const std::function<bool(const CounterRecord&)>& each) {
    return ReportStore(
        StoreOf(context).ForEachCounter(false, [&](std::span<const WalkedCounter> slice) {
            for (const WalkedCounter& counter : slice) {
                // Returning false from the slice callback ends the walk, and so does a failed
                // flush, so output is written slice by slice rather than held for the whole store.
                if (!each(counter.record)) return false;
            }
            return context.output->Flush();
        }));
}

// Prints each line of a check or repair.
ReportLines PrintLines(const AdminContext& context) {
    return [&context](const std::string& line) { context.output->Print(line + "\n"); };
}

}  // namespace

// For a table the store is walked twice: the first pass only widens the columns to fit every
// record, so each row printed in the second pass lines up. CSV and JSON take one pass and ignore
// the widths.
int ListCounters(const AdminContext& context) {
    TableWidths widths;
    if (context.format == ListFormat::Table) {
        const int status = ForEachRecord(context, [&](const CounterRecord& record) {
            widths.Fit(record);
            return true;
        });
        if (status != kAdminOk) return status;
    }
    bool started = false, any = false;
    const int status = ReportStore(
        StoreOf(context).ForEachCounter(false, [&](std::span<const WalkedCounter> slice) {
            // The header goes out with the first slice, so if no slice ever arrives nothing is
            // printed, footer included.
            if (!started) context.output->Print(FormatHeader(context.format, widths));
            started = true;
            for (const WalkedCounter& counter : slice) {
                // `!any` marks the first row, which JSON opens with a line break instead of a
                // comma.
                context.output->Print(FormatRow(counter.record, context.format, widths, !any));
                any = true;
            }
            return context.output->Flush();
        }));
    // The footer follows only a printed header; `any` tells JSON whether rows were written, giving
    // "\n]\n" or "]\n".
    if (started) context.output->Print(FormatFooter(context.format, any));
    return status;
}

int FindCounterRecord(const AdminContext& context, const std::string& key,
                      std::optional<CounterRecord>& record) {
    // Cleared first, so a caller's earlier value never survives a miss.
    record.reset();
    return ForEachRecord(context, [&](const CounterRecord& one) {
        if (one.Name == key) record = one;
        // The walk stops at the first record whose stored Name equals `key`, so later records with
        // the same name are not looked at.
        return !record;
    });
}

int ShowCounter(const AdminContext& context, const std::string& name) {
    const std::string key = KeyFor(name);
    if (key.empty()) return Usage("a counter name is needed");
    std::optional<CounterRecord> record;
    if (const int status = FindCounterRecord(context, key, record); status != kAdminOk) {
        return status;
    }
    if (!record) return Refuse(NoSuchCounter(name));
    PrintRecord(context, *record);
    return kAdminOk;
}

int SetCounter(const AdminContext& context, const std::string& name, const std::string& count) {
    const std::string key = KeyFor(name);
    if (key.empty()) return Usage("a counter name is needed");
    // Only set checks the name with NameRefusal; show, reset and delete take any key, so a counter
    // whose stored name is damaged can still be reached.
    if (const std::string refusal = NameRefusal(key); !refusal.empty()) return Usage(refusal);
    const std::optional<std::int32_t> hits = ParseCount(count);
    if (!hits) {
        // ParseCount yields a non-negative 32-bit count; anything else is a usage error that
        // quotes the input through LogValue.
        return Usage("count \"" + LogValue(count) + "\" is not a number from 0 to 2147483647");
    }
    const CounterChange change =
        StoreOf(context).Set(key, *hits, context.since.value_or(""), context.today, true);
    return ReportChange(context, change, name);
}

int ResetCounter(const AdminContext& context, const std::string& name) {
    const std::string key = KeyFor(name);
    if (key.empty()) return Usage("a counter name is needed");
    // A reset sets the count to 0 and dates it from today.
    const CounterChange change = StoreOf(context).Set(key, 0, context.today, context.today, false);
    return ReportChange(context, change, name);
}

int RenameCounter(const AdminContext& context, const std::string& oldName,
                  const std::string& newName) {
    const std::string oldKey = KeyFor(oldName);
    const std::string newKey = KeyFor(newName);
    if (oldKey.empty() || newKey.empty()) return Usage("rename needs an old and a new name");
    // The old name may be damaged: renaming is how a person mends it.
    if (const std::string refusal = NameRefusal(newKey); !refusal.empty()) return Usage(refusal);
    // The old name is named when the counter is missing, the new one when it is taken.
    const CounterChange change = StoreOf(context).Rename(oldKey, newKey);
    return ReportChange(context, change, oldName, newName);
}

int DeleteCounter(const AdminContext& context, const std::string& name) {
    const std::string key = KeyFor(name);
    if (key.empty()) return Usage("a counter name is needed");
    const CounterChange change = StoreOf(context).Delete(key);
    const int status = ChangeStatus(change, name);
    if (status == kAdminOk) {
        // Singular only for exactly one: 1 gives "1 hit", 0 gives "0 hits".
        const std::int32_t hits = change.record.Hits;
        context.output->Print("deleted " + PrintableName(change.record.Name) + " (" +
                              std::to_string(hits) + (hits == 1 ? " hit" : " hits") + ")\n");
    }
    return status;
}

int CheckDataFile(const AdminContext& context) {
    bool damaged = false;
    // Any nonzero status from the store is returned unchanged; otherwise the result says whether
    // Check found damage.
    if (const int status = ReportStore(StoreOf(context).Check(PrintLines(context), damaged))) {
        return status;
    }
    return damaged ? kAdminDamageFound : kAdminOk;
}

int RepairDataFile(const AdminContext& context) {
    // The store is handed this way to turn records into text: the same CSV the list command
    // writes, quoted by CsvField so import can read it back.
    const BackupText backupText = [](const std::vector<CounterRecord>& records) {
        return FormatRecords(records, ListFormat::Csv);
    };
    bool damaged = false;
    if (const int status =
            ReportStore(StoreOf(context).Repair(backupText, PrintLines(context), damaged))) {
        return status;
    }
    // Whenever Repair reports damage the result is kAdminDamageFound, so a run that found and
    // mended damage still exits differently from a clean one.
    return damaged ? kAdminDamageFound : kAdminOk;
}

}  // namespace wickerbell
