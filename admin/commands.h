// The commands of wickerbell-admin, each on one data file.
//
// The data file's lock is held only while the file is read or written, never while output is
// written: a reader that does not read (a pager) must never hold up a page view. Commands that
// only read take the shared lock block by block and write what they found between the blocks;
// set, reset and rename change one record with one write, as a hit does; import and repair
// write a whole new file and rename it over the old one (datafile/replacement.h), so they are
// all or nothing, also when killed or when the disk fills up; import, repair and check first
// remove the temporary files of runs that were killed (datafile/replacement.h). Memory stays
// within twice the data file's size plus a few MiB; import keeps the CSV's rows as well, in at
// most the CSV's size. Errors go to the error log as one line each. Nothing is changed unless
// the status is kAdminOk (for repair: kAdminOk or kAdminDamageFound). No command stores a name
// that check would report as damage (FindNameFaults): one with control bytes is Usage.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/formats.h"
#include "platform/std_io.h"
#include "store/counter_store.h"

namespace wickerbell {

enum AdminStatus : int {
    kAdminOk = 0,
    kAdminDamageFound = 1,    // check or repair: damage is (still) there
    kAdminUsage = 2,          // bad command, option, value or CSV file; nothing changed
    kAdminRefused = 3,        // no such counter, or the new name is taken; nothing changed
    kAdminFileFailed = 4,     // the data file could not be opened, locked, read or written, or
                              // is too large for memory; nothing changed
    kAdminOutputFailed = 5,   // the output could not be written (a change was made all the same)
    kAdminInternalError = 6,  // out of memory or another fault outside the data file
};

// Where a command's output goes, in pieces of up to 64 KiB. Commands print only while they hold
// no lock. After the first failed write the rest is dropped and failed() is true.
class AdminOutput {
public:
    explicit AdminOutput(int fd = kStandardOutput) : fd_(fd) {}
    void Print(std::string_view text);
    // Writes what is gathered; false (the failure logged once) when any write failed.
    bool Flush();
    bool failed() const { return failed_; }

private:
    int fd_;
    bool failed_ = false;
    std::string pending_;
};

// prune's choice: counters whose kept days hold no view in the last `idleDays` days (today
// included), and, with `below`, fewer hits than that.
struct PruneOptions {
    unsigned idleDays = 0;
    std::optional<std::int32_t> below;
    bool dryRun = false;
};

struct AdminContext {
    std::string dataPath;  // the data file; for Redis, the store as the log names it
    ListFormat format = ListFormat::Table;
    std::optional<std::string> since;  // set --since, already checked
    std::string today;
    AdminOutput* output = nullptr;  // never null while a command runs
    // Redis (the settings' Store= or --store); nullptr for the data file at dataPath, which
    // StoreOf opens. Every command reaches the counts through StoreOf alone.
    CounterStore* store = nullptr;
    unsigned days = 30;    // history --days
    bool history = false;  // export and import --history: the days, not the counts
    PruneOptions prune = {};
    mutable std::shared_ptr<CounterStore> dataFile = {};  // StoreOf's, when store is nullptr
};

// The store a command works on: context.store, or else the data file at context.dataPath behind
// the same interface.
CounterStore& StoreOf(const AdminContext& context);

// A data file whose folder is not there is a wrong path, not a new site that has no data file
// yet: FileFailed for every command, logged as the path's open failing, before the command
// looks for a counter (which would otherwise be Refused as missing). Ok otherwise, also for
// Redis; the commands report any other problem with the path themselves.
int CheckDataFolder(const AdminContext& context);

// Every record in file order, in context.format (export: Csv). Ok, or FileFailed (also for a
// Redis store that failed).
int ListCounters(const AdminContext& context);

// One counter. Ok; Usage for an empty name; Refused when there is no such counter; FileFailed.
int ShowCounter(const AdminContext& context, const std::string& name);

// The first counter named `key` (a RecordKey), found by a walk of the store (on the data file
// block by block under the shared lock), nothing when there is none (or no data file yet). Ok;
// FileFailed.
int FindCounterRecord(const AdminContext& context, const std::string& key,
                      std::optional<CounterRecord>& record);

// Sets a counter's hits (and date with context.since), creating it with today's date when it
// is missing (and the data file when that is missing). Ok; Usage for an empty name, one with
// control bytes, or a count that is not 0 to 2,147,483,647; FileFailed. One record is written.
int SetCounter(const AdminContext& context, const std::string& name, const std::string& count);

// 0 hits and today's date. Ok; Usage; Refused when there is no such counter; FileFailed.
int ResetCounter(const AdminContext& context, const std::string& name);

// Renames in place. Ok; Usage (also for a NEW with control bytes; OLD may have them, so a
// damaged name can be mended); Refused when OLD is missing or NEW exists; FileFailed.
int RenameCounter(const AdminContext& context, const std::string& oldName,
                  const std::string& newName);

// Removes a counter, all or nothing like import: on the data file a new file without it is put
// in place (the hits other counters get meanwhile carried over); on Redis one script. Prints
// "deleted NAME (N hits)", its hits as they were. Ok; Usage for an empty name; Refused when
// there is no such counter; FileFailed.
int DeleteCounter(const AdminContext& context, const std::string& name);

// Sets the counters named in a CSV file ("-": standard input) (name,count[,since] records; the
// first may be the header "name,hits,since" in any case; a UTF-8 byte-order mark is skipped), every
// record checked before the data file is opened. The file is read whole, however long, its rows
// kept packed (at most the CSV's size) with up to 40 bytes for each distinct name. Existing
// counters keep their place, new ones follow in the order of the CSV. Ok; Usage for an
// unreadable or malformed file, naming the line (nothing changed); FileFailed. On Redis the
// counters of the CSV are set a slice at a time (each counter old or new, the keys all
// checked first), the others left alone, so no hit is lost there either; a failure part of the
// way leaves the slices before it set, and says so.
int ImportCounters(const AdminContext& context, const std::string& csvPath);

// Reports damage. Ok when none; DamageFound; FileFailed. Changes nothing. On Redis, what
// RedisStore::CheckKeys finds under the key prefix.
int CheckDataFile(const AdminContext& context);

// Backs the file up, then mends what can be mended. Ok when no damage is left; DamageFound
// when some is left for a person; FileFailed when the backup or the change failed (nothing
// changed and no new backup is left behind), or when reading the repaired file back for the
// report failed (the log says the repair is made). A run killed between naming its backup and
// putting the new file in place leaves that backup, a whole copy of the unchanged file. On
// Redis, when CheckKeys finds something to mend: every counter written as export does to
// wickerbell-redis-backup.csv (.1, .2, ...) in the working folder, then mended a slice at a time.
int RepairDataFile(const AdminContext& context);

// The views of the `days` days (1 to kKeptDays) up to today of one counter: a table, with a bar
// of block characters per day when standard output is a terminal; context.format Csv
// ("date,views") or Json ({"name", "days": [{"date", "views"}]}). Ok; Usage; Refused when there
// is no such counter; FileFailed.
int ShowHistory(const AdminContext& context, const std::string& name, unsigned days);

// Every counter's kept days and folded months as CSV "name,date,views" (a header line, then the
// counters in creation order, each one's dates in order), in the form ImportHistory reads. On
// the data file, a block of records and its pages at a time, whatever the number of counters.
int ExportHistory(const AdminContext& context);

// Hands `each` every counter in creation order with its kept days and months as ExportHistory
// writes them (none for a counter without days), after calling `started` (when given) once the
// store could be read. On the data file a block of records and its places at a time, the output
// gathered so far written after each block. Ok; FileFailed.
using OnCounterDays =
    std::function<void(const CounterRecord& record, const std::vector<DayViews>& entries)>;
int ForEachCounterDays(const AdminContext& context, const OnCounterDays& each,
                       const std::function<void()>& started = {});

// Sets, for each counter named in a CSV file of ExportHistory's form ("-": standard input), the
// views of the dates it names and keeps its other days and months (CounterStore::SetDays).
// Every row is checked and every counter must exist before any history is changed; each
// counter's days are then set in one step. Ok; Usage for a bad file (naming the line); Refused
// when a counter is missing; FileFailed.
int ImportHistory(const AdminContext& context, const std::string& csvPath);

// Removes the counters that have days kept but no view in the last context.prune.idleDays days
// up to context.today (a folded month counts as a view on its last day), and, with `below`,
// fewer hits than that; a counter without days is never idle. --dry-run only lists them.
// Otherwise their counts and days are first written, as export and export --history write
// them, to two new files beside the data file (in the working folder for Redis), synced, and
// named on standard output; then DeleteUnchanged removes them, so a counter viewed meanwhile
// stays (and says so). Ok; FileFailed (nothing removed when the files could not be written);
// InternalError for a today that cannot be read.
int PruneCounters(const AdminContext& context);

}  // namespace wickerbell
