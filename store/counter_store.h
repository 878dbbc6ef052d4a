// Where the counts live: one small interface with the data file and Redis behind it.
//
// Every program asks a CounterStore for a hit, a list or a replacement, so the per-hit rules are
// the same on every store:
//   found, count            Hits + 1 (never past 2,147,483,647), stored
//   found, reset            Hits 0, Since today, stored
//   found, reset and count  Hits 1, Since today, stored
//   found, neither          unchanged, nothing written
//   not found               created after every other counter: Hits 1 when counting, else 0;
//                           Since today (unless not `create`: then nothing is written and
//                           `missing` is set; a missing data file is not created either; nor
//                           when the store holds `createLimit` counters: `missing` and `full`)
// A counter is found by its stored name, RecordKey(name): the name cut to 50 bytes or filled up
// with blanks to them, compared byte for byte (names may hold any byte, UTF-8 included).
//
// History: every hit that adds to a counter also adds one to its views of `day` (the site's
// local date) in the same locked step. A reset restarts the total, not the history: the views
// happened. The last kKeptDays days are kept day by day; older days are folded into their
// month ("yyyy-mm"). A kill at any moment may lose at most the day's view of the hit in
// flight, never a total.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datafile/record.h"
#include "platform/clock.h"

namespace wickerbell {

// How many days, up to and including a counter's newest, are kept day by day.
inline constexpr unsigned kKeptDays = 400;

// The views of one day ("yyyy-mm-dd") or, for days folded out of the kept window, of one month
// ("yyyy-mm").
struct DayViews {
    std::string date;
    std::uint64_t views = 0;

    bool operator==(const DayViews&) const = default;
};

// The day a hit's view goes to: a date, or the local date at a moment.
struct ViewDay {
    std::string_view date;          // "yyyy-mm-dd"; "" for the local date `at`
    std::optional<std::time_t> at;  // when `date` is ""; neither: no day is kept

    static ViewDay On(std::string_view date) { return {date, std::nullopt}; }
    static ViewDay LocalAt(std::time_t when) { return {"", when}; }
    bool Kept() const { return !date.empty() || at.has_value(); }
};

// What a run asks of its counter's record.
struct CounterRequest {
    std::string_view name;  // upper case, not empty, without leading or trailing blanks
    bool reset = false;     // restart at 0 with today's date
    bool count = true;      // add this hit
    // Today's date, "mm-dd-yyyy"; the data file asks for it only when a record is created or
    // reset, which keeps reading the time zone off the common path.
    TodayFunction today = TodayText;
    bool create = true;  // add a record (and a missing file) when the name has none
    // When creating: the counters the store may hold; one that holds as many creates nothing
    // and answers `full`. 0: no limit.
    std::uint64_t createLimit = 0;
    // When not `create` and the name has no record: asked, under the data file's lock (before
    // createLimit is checked), whether to create it after all (a creation from the web, whose
    // guardrails must see only names that are new); true creates it. A store that cannot ask
    // (Redis, a data file not made yet) leaves it unasked and answers `missing`. Must not use the
    // store.
    const std::function<bool()>* approveCreate = nullptr;
    // The day to add a counted hit to, from the same clock as `today`; none when the site keeps
    // no history (History=off): nothing is written to it then.
    ViewDay day = {};
};

// The outcome every store operation shares (and alone the outcome of those that are not a hit
// or a change of one counter).
struct [[nodiscard]] StoreResult {
    bool ok = false;
    // When not ok, for the error log: "<where>: <step>: <cause>"; "" when the store is known to
    // be down and the log has been told so already (StorePool, store_breaker.h).
    std::string failure;
    std::string warning;  // a note for the error log even when ok (a torn tail), else ""

    static StoreResult Done() { return {true, "", ""}; }
    static StoreResult Failed(std::string failure) { return {false, std::move(failure), ""}; }
    // Adds `note` to the warning, after a "; " when there is one already.
    void Warn(std::string_view note);
};

// The one way a store's result reaches the error log: its warning, then its failure when it
// failed and the log has not been told yet (a failure ""), each after `prefix`; added to `lines`
// (a web answer's, logged after it is sent), or logged at once by LogStoreResult.
void AddStoreLogLines(const StoreResult& result, std::string_view prefix,
                      std::vector<std::string>& lines);
void LogStoreResult(const StoreResult& result, std::string_view prefix = "");

// The outcome of a hit.
struct CounterUpdate : StoreResult {
    bool missing = false;  // ok, but the name has no record and none was to be created
    bool full = false;     // missing, as the store holds `createLimit` counters already
    bool created = false;  // ok, and this hit made the record
    CounterRecord record;  // the record after the change, when ok and not missing
    // The counter's views of `day` after the hit (also when it did not count), when `dayKept`.
    std::uint64_t today = 0;
    // False when the request had no `day`, or when the history could not be read or written
    // (a damaged history file): the hit still counted, and `warning` says why the day was not
    // kept.
    bool dayKept = false;
};

// One counter with the views of a run of days, for a page over every counter.
struct CounterDays {
    CounterRecord record;
    std::vector<DayViews> days;  // oldest first, days without views included as 0
};

// The outcome of a change to one counter that the admin tool asks for by name.
struct [[nodiscard]] CounterChange : StoreResult {
    bool missing = false;  // ok, but no counter has the name: nothing changed
    bool taken = false;    // ok, but Rename's new name is another counter's: nothing changed
    CounterRecord record;  // the counter after the change; for Delete, the one removed
};

// One counter of a walk over every counter (ForEachCounter).
struct WalkedCounter {
    CounterRecord record;
    std::vector<DayViews> history;  // when the walk asks for it: as ReadHistory gives it
};

// Takes a walk's counters a slice at a time, in creation order; false ends the walk (not a
// failure).
using CounterSlices = std::function<bool(std::span<const WalkedCounter> slice)>;

// Takes the lines of a Check or Repair report one at a time, without the line end.
using ReportLines = std::function<void(const std::string& line)>;

// The text of a backup of `records` (the admin tool's export), for a store whose backup is not
// a copy of its own files (Redis).
using BackupText = std::function<std::string(const std::vector<CounterRecord>& records)>;

// One counter an import sets: its name without the fill blanks, its hits, and its date ("": a
// counter keeps its own, a new one gets today's).
struct ImportRow {
    std::string_view name;
    std::int32_t hits = 0;
    std::string_view since;
};

// The rows of an import, one for each distinct name (the last row the caller was given for it),
// numbered 0 to size() - 1 in the order the names first came; kept however compactly the caller
// likes, as an import may hold millions.
class ImportRows {
public:
    virtual std::size_t size() const = 0;
    virtual ImportRow At(std::size_t row) const = 0;
    // The row of the stored name `storedName` (a RecordKey), if any.
    virtual std::optional<std::size_t> Find(std::string_view storedName) const = 0;

protected:
    ~ImportRows() = default;
};

// The days an import sets on one counter (ImportDays): its stored name, and the views of each
// date ("yyyy-mm-dd" or "yyyy-mm") as SetDays takes them.
struct CounterDates {
    std::string key;
    std::vector<DayViews> dates;
};

// The short answer for standard output (or a 503's body) when a store failed. It names no
// path, host or password: those are in the failure text, which goes to the error log only.
inline constexpr std::string_view kStoreFailedMessage = "No usable counter store!";

// Failure texts of every store name no password. A failed operation changes nothing.
class CounterStore {
public:
    virtual ~CounterStore() = default;

    // Finds the counter of `request.name` or creates it, and applies the rules above.
    virtual CounterUpdate Hit(const CounterRequest& request) = 0;

    // Every counter, in the order they were created. A store holding none (a data file that
    // does not exist yet) gives an empty list.
    virtual StoreResult ReadAll(std::vector<CounterRecord>& records) = 0;

    // Walks every counter in creation order a slice at a time (on the data file a block of
    // records read under the shared lock, on Redis one scripted read), each with its history
    // when `withHistory`, handing each slice to `take` with no lock held: memory stays within a
    // slice whatever the number of counters, and a reader that does not read on (a pager) holds
    // up no hit. `take` is called at least once when the store could be read, with an empty slice
    // when it holds no counter (a data file not made yet). Each counter is as it was when its
    // slice was read: one created meanwhile may be walked or not, one renamed meanwhile may show
    // under its old name.
    virtual StoreResult ForEachCounter(bool withHistory, const CounterSlices& take) = 0;

    // Replaces every counter with `records` (names as stored, kNameSize bytes), keeping their
    // order as the creation order: all of them or, on failure, none. Refused, changing nothing,
    // when two records share a name.
    virtual StoreResult ReplaceAll(const std::vector<CounterRecord>& records) = 0;

    // Sets the hits of the counter whose stored name is `key` (a RecordKey), and its date when
    // `since` is not "". A missing counter is created after every other one, dated `since` or
    // else `today`, when `create`; otherwise it is `missing`. One step, as a hit: a hit at the
    // same moment counts before the change or after it. (A reset is 0 hits since today.)
    virtual CounterChange Set(std::string_view key, std::int32_t hits, std::string_view since,
                              std::string_view today, bool create) = 0;

    // Gives the counter `oldKey` the stored name `newKey`, keeping its hits, date and place in
    // the creation order; `missing` when there is no `oldKey`, `taken` when `newKey` exists.
    virtual CounterChange Rename(std::string_view oldKey, std::string_view newKey) = 0;

    // The admin tool's import: sets the counters of `rows` (each name once; hits; the date where
    // the row has one, else a counter keeps its own and a new one gets `today`) in one step, all
    // or none, creating the missing ones after every other counter in the order of the rows. The
    // other counters are left as they are, so a hit at the same moment counts before or after it
    // and is never lost. `added` counts the counters created, `changed` those whose hits or date
    // it changed. (Redis sets them a slice at a time, each counter whole: see redis_store.h.) On
    // the data file the rows are read where they are, so memory stays within the data file's
    // copy and the rows.
    virtual StoreResult Import(const ImportRows& rows, std::string_view today, std::uint64_t& added,
                               std::uint64_t& changed) = 0;

    // Removes the counter whose stored name is `key` (a RecordKey), all at once: a hit at the
    // same moment counts before it (and goes with it) or after it (and creates the counter
    // anew). The creation order of the others stays.
    virtual CounterChange Delete(std::string_view key) = 0;

    // Removes each counter of `records` (stored names, each once) whose hits and date are still
    // the ones given, with its days: the admin tool's prune, which chose them by what it read
    // before. A counter that a hit or any change has reached since, or that is gone, stays as it
    // is, so a view meanwhile keeps its counter. `removed` gets the counters removed. The data
    // file removes them all in one step (the hits other counters get meanwhile kept); Redis one
    // script a counter, each removed whole or not at all.
    virtual StoreResult DeleteUnchanged(const std::vector<CounterRecord>& records,
                                        std::vector<CounterRecord>& removed) = 0;

    // The views of the `count` days ending at `lastDay` ("yyyy-mm-dd") of the counter whose
    // stored name is `key`, oldest first, days without views (or past the kept window, or of
    // a missing counter) included as 0. `count` is 1 to kKeptDays.
    virtual StoreResult ReadDays(std::string_view key, std::string_view lastDay, unsigned count,
                                 std::vector<DayViews>& days) = 0;

    // Every counter, in the order they were created, each with the views of the `count` days
    // ending at `lastDay` as ReadDays gives them, in one pass over the store (one read of the
    // history file; a scripted read a slice at a time on Redis).
    virtual StoreResult ReadAllDays(std::string_view lastDay, unsigned count,
                                    std::vector<CounterDays>& counters) = 0;

    // The whole history of counter `key`: its folded months ("yyyy-mm") and kept days
    // ("yyyy-mm-dd") with views, sorted by date (a month before its days). Empty for a missing
    // counter or one without views.
    virtual StoreResult ReadHistory(std::string_view key, std::vector<DayViews>& history) = 0;

    // Replaces the history of the existing counter `key` with `history` (as ReadHistory gives
    // it; days before the kept window of its newest day are folded into their months). One
    // step: a hit at the same moment counts before or after it. A missing counter is refused.
    virtual StoreResult SetHistory(std::string_view key, const std::vector<DayViews>& history) = 0;

    // Sets, for the existing counter `key`, the views of each date (day or month) that `dates`
    // names, and keeps its other days and months (HistoryPlace::SetDates: rows of one date are
    // added up, a date given 0 views is cleared, days past the kept window of the newest are
    // folded into their months). One step, as SetHistory. A missing counter is refused. The
    // admin tool's import of days, so that a move between stores keeps the views counted since
    // the export.
    virtual StoreResult SetDays(std::string_view key, const std::vector<DayViews>& dates) = 0;

    // SetDays for each of `counters` (each name once), after every one of them is found: when
    // one is missing, `missing` gets its stored name and nothing is changed. The admin tool's
    // import of days. On the data file one pass over the records under the exclusive lock, then
    // one read and one write of each counter's place.
    virtual StoreResult ImportDays(const std::vector<CounterDates>& counters,
                                   std::string& missing) = 0;

    // Looks for damage and changes nothing: each problem found goes to `say` as a line (never
    // while a lock is held), in the store's order, and `damaged` says whether there was any; when
    // there was none, a last line says what was looked at. Names and keys are escaped for a
    // terminal.
    virtual StoreResult Check(const ReportLines& say, bool& damaged) = 0;

    // Backs the store up (on Redis: every counter, in `backupText`'s form, to a new file
    // wickerbell-redis-backup.csv, or .csv.1, .csv.2, ... in the working folder), then mends what
    // can be mended without losing a count, and says so to `say` (where the backup went first;
    // "nothing to repair" when there was nothing); what is left for a person follows under "left
    // for a person to decide:", and `damaged` says whether there is any. A failure changes nothing
    // and leaves no new backup behind, unless the text says otherwise (the repair is made, only
    // reading it back failed).
    virtual StoreResult Repair(const BackupText& backupText, const ReportLines& say,
                               bool& damaged) = 0;

    // Whether the store can be reached and used now (opened and locked, or connected, signed
    // in and answering as the primary); changes nothing.
    virtual StoreResult Probe() = 0;
};

}  // namespace wickerbell
