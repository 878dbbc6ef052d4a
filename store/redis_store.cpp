/*
 * Keeps counters in Redis: each counter is a hash under prefix+"c:", its day views a hash under
 * prefix+"h:", with prefix+"seq" giving creation numbers and prefix+"order" holding the creation
 * order. Each operation builds a Lua script's argument list, runs it through the connection's
 * Retrying, and then checks the answer's shape strictly, failing with "server: step: an answer
 * that is not ..." when it does not match. Writes ask replicas to confirm within half the timeout,
 * while reads ask for no confirmation. Walks over many counters go a slice of kRedisSliceCounters
 * at a time, each slice returning a cursor for the next one.
 */
#include "store/redis_store.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <map>
#include <set>
#include <span>

#include "platform/failure.h"
#include "platform/std_io.h"
#include "store/history_file.h"
#include "store/redis_connection.h"
#include "store/redis_scripts.h"

namespace wickerbell {

namespace {

// The counters' hash key prefix: P + "c:".
std::string CounterKeyPrefix(const std::string& prefix) {
    return prefix + "c:";
}

// The history hashes' key prefix: P + "h:".
std::string HistoryKeyPrefix(const std::string& prefix) {
    return prefix + "h:";
}

// A day's views read back from Redis: a whole number from 0 up; a missing field is 0.
bool ParseViews(const redisReply* reply, std::uint64_t& views) {
    // Zeroed first, so a nil reply, meaning a day with no field, reads as 0 views.
    views = 0;
    if (reply->type == REDIS_REPLY_NIL) return true;
    if (reply->type == REDIS_REPLY_INTEGER) {
        if (reply->integer < 0) return false;
        views = static_cast<std::uint64_t>(reply->integer);
        return true;
    }
    if (!IsString(reply)) return false;
    // The whole text must be a number: "12" gives 12, while "12x" stops short of the end and "-3"
    // is no unsigned number, so both are refused. A value past the uint64 range is refused as
    // well.
    const auto [end, error] = std::from_chars(reply->str, reply->str + reply->len, views);
    return error == std::errc{} && end == reply->str + reply->len;
}

// A count read back from Redis; false when it is not one a record can hold.
bool ParseHits(const redisReply* reply, std::int32_t& hits) {
    // Parsed wide and then range-checked, so "3000000000" parses but is refused, being above
    // INT32_MAX. Negative counts within the int32 range pass.
    long long value = 0;
    if (reply->type == REDIS_REPLY_INTEGER) {
        value = reply->integer;
    } else if (IsString(reply)) {
        const auto [end, error] = std::from_chars(reply->str, reply->str + reply->len, value);
        if (error != std::errc{} || end != reply->str + reply->len) return false;
    } else {
        return false;
    }
    if (value < INT32_MIN || value > INT32_MAX) return false;
    hits = static_cast<std::int32_t>(value);
    return true;
}

// A script's answer about one counter: {0} for none, else {1, hits, since}; false when it is
// neither. `found` tells which.
bool ParseCounterReply(const redisReply* r, bool& found, std::int32_t& hits, std::string& since) {
    // The first element must be an integer flag. A {0} answer must have exactly one element, and a
    // found answer exactly three: hits, then since as a string.
    if (r->type != REDIS_REPLY_ARRAY || r->elements < 1 ||
        r->element[0]->type != REDIS_REPLY_INTEGER) {
        return false;
    }
    found = r->element[0]->integer != 0;
    if (!found) return r->elements == 1;
    if (r->elements != 3 || !ParseHits(r->element[1], hits) || !IsString(r->element[2])) {
        return false;
    }
    since = ReplyText(r->element[2]);
    return true;
}

// The records of a script over many counters (replace_all, import): each one's name as indexed,
// its count as text and its date.
struct RecordTexts {
    // Refers to the records rather than copying them, so it must not outlive the vector. The names
    // and counts line up index for index with the records.
    const std::vector<CounterRecord>& records;
    std::vector<std::string> names;
    std::vector<std::string> counts;
};

// `records` as texts; refused when two records are one counter here (stored names that differ
// only in fill blanks or past 50 bytes).
StoreResult TextsOf(const std::vector<CounterRecord>& records, RecordTexts& texts) {
    texts.names.reserve(records.size());
    texts.counts.reserve(records.size());
    for (const CounterRecord& record : records) {
        // Names go through RecordKey and then DisplayName, so two records that differ only in what
        // those two calls drop become the same name here.
        texts.names.emplace_back(DisplayName(RecordKey(record.Name)));
        texts.counts.push_back(std::to_string(record.Hits));
    }
    // The views point into texts.names, which is complete before this loop starts. The first
    // repeated name refuses the whole batch before anything is sent.
    std::set<std::string_view> seen;
    for (const std::string& name : texts.names) {
        if (!seen.insert(name).second) {
            return StoreResult::Failed("two counters share the name \"" + LogValue(name) + "\"");
        }
    }
    return StoreResult::Done();
}

// Runs a script over the records `first` to `last` (not included): KEYS the creation sequence
// and the order; ARGV the counters' prefix, `extra`, then each record's name, count and date.
StoreResult RunRecordsScript(RedisConnection& c, const std::string& prefix,
                             const RedisScript& script, std::string_view step,
                             std::span<const std::string_view> extra, const RecordTexts& texts,
                             std::size_t first, std::size_t last, RedisReply& reply) {
    const std::string sequenceKey = prefix + "seq";
    const std::string orderKey = prefix + "order";
    const std::string counterPrefix = CounterKeyPrefix(prefix);
    // The two empty places are for Eval's command and script. Then come the key count ("2"), the
    // keys, the counters' prefix, `extra`, and one name, count and date triple per record. Every
    // view points at strings local to this call or inside `texts`.
    std::vector<std::string_view> arguments{"", "", "2", sequenceKey, orderKey, counterPrefix};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    // Three arguments per record: records 0 to 100 add 300 entries.
    arguments.reserve(arguments.size() + 3 * (last - first));
    for (std::size_t i = first; i < last; ++i) {
        arguments.push_back(texts.names[i]);
        arguments.push_back(texts.counts[i]);
        arguments.push_back(texts.records[i].Since);
    }
    if (const RedisOutcome outcome = c.Retrying([&] {
            // Replicas, when the connection asks for them, get half the timeout to confirm. The
            // max keeps a 1 ms timeout at a 1 ms WAIT instead of 0, which would mean no WAIT at
            // all. Retrying may run this lambda twice, and the second answer replaces the first in
            // `reply`.
            return c.Eval(script, arguments, reply, step, std::max(1, c.timeoutMs() / 2));
        })) {
        return StoreResult::Failed(outcome.detail);
    }
    return StoreResult::Done();
}

// Walks the creation order a slice at a time (read_all.lua), each counter with its views of
// `dates` (none for a plain list), and hands each counter's `3 + dates.size()` reply elements
// (name, hits, since, views...) to `take`, which says whether they make a record.
template <typename Take>
StoreResult WalkCounters(RedisConnection& c, const std::string& prefix,
                         const std::vector<std::string>& dates, std::string_view step, Take take,
                         const std::function<bool()>& sliceTaken = {}) {
    const std::string orderKey = prefix + "order";
    const std::string counterPrefix = CounterKeyPrefix(prefix);
    const std::string historyPrefix = HistoryKeyPrefix(prefix);
    const std::string most = std::to_string(kRedisSliceCounters);
    // Each counter takes name, hits, since, and then one view per date. With two dates the width
    // is 5, so an answer of 11 elements is the cursor followed by two counters.
    const std::size_t width = 3 + dates.size();
    // An empty `after` starts at the beginning of the order; the script's empty cursor in element
    // 0 ends the walk.
    for (std::string after;;) {
        std::vector<std::string_view> arguments{
            "", "", "1", orderKey, counterPrefix, historyPrefix, after, most};
        arguments.insert(arguments.end(), dates.begin(), dates.end());
        RedisReply reply;
        // A read, so it asks for no WAIT.
        if (const RedisOutcome outcome =
                c.Retrying([&] { return c.Eval(kReadAllScript, arguments, reply, step, 0); })) {
            return StoreResult::Failed(outcome.detail);
        }
        const redisReply* r = reply.get();
        if (r->type != REDIS_REPLY_ARRAY || r->elements < 1 || !IsString(r->element[0]) ||
            (r->elements - 1) % width != 0) {
            return StoreResult{
                false, c.where() + ": " + std::string(step) + ": an answer that is not a list", ""};
        }
        for (std::size_t i = 1; i < r->elements; i += width) {
            // `take` gets a pointer to the counter's first element, and indexes the rest from
            // there.
            if (!take(r->element + i)) {
                return StoreResult::Failed(c.where() + ": " + std::string(step) +
                                           ": a counter whose fields are not a record");
            }
        }
        after = ReplyText(r->element[0]);
        // Called after each slice, the last one included, before the cursor is looked at. When it
        // answers false the walk stops early and still counts as done.
        if (sliceTaken && !sliceTaken()) return StoreResult::Done();
        if (after.empty()) return StoreResult::Done();
    }
}

// One of check's walks (check.lua over the keys, check_order.lua over the creation order), run
// from cursor "0" a slice at a time until the cursor is "0" again. `arguments` holds everything
// before the cursor and the slice's size. Gathers each slice's lines (a set, as SCAN may give a
// key twice) and the highest creation number it names.
StoreResult CheckWalk(RedisConnection& c, const RedisScript& script,
                      std::vector<std::string_view> arguments, std::string_view step, int waitMs,
                      std::set<std::string>& left, std::set<std::string>& mendable,
                      long long& top) {
    const std::string most = std::to_string(kRedisSliceCounters);
    // `arguments` is a copy. It is cut back to `head` on each round, so the view of the old cursor
    // is dropped before the next call appends the new one.
    const std::size_t head = arguments.size();
    // Accepts only a list of strings. The sets merge duplicates, both within this walk and with
    // the other walk of the same check, since they share the sets.
    const auto lines = [](const redisReply* list, std::set<std::string>& into) {
        if (list->type != REDIS_REPLY_ARRAY) return false;
        for (std::size_t i = 0; i < list->elements; ++i) {
            if (!IsString(list->element[i])) return false;
            into.insert(ReplyText(list->element[i]));
        }
        return true;
    };
    for (std::string cursor = "0";;) {
        arguments.resize(head);
        arguments.push_back(cursor);
        arguments.push_back(most);
        RedisReply reply;
        if (const RedisOutcome outcome =
                c.Retrying([&] { return c.Eval(script, arguments, reply, step, waitMs); })) {
            return StoreResult::Failed(outcome.detail);
        }
        const redisReply* r = reply.get();
        if (r->type != REDIS_REPLY_ARRAY || r->elements != 4 || !IsString(r->element[0]) ||
            r->element[1]->type != REDIS_REPLY_INTEGER || !lines(r->element[2], left) ||
            !lines(r->element[3], mendable)) {
            return StoreResult::Failed(c.where() + ": " + std::string(step) +
                                       ": an answer that is not a slice of the check");
        }
        // `top` is the highest creation number across every slice and both walks, because the
        // caller passes the same variable to each.
        top = std::max(top, r->element[1]->integer);
        cursor = ReplyText(r->element[0]);
        if (cursor == "0") return StoreResult::Done();
    }
}

// Runs one of the scripts that change one counter (set, rename, delete), tried once more as a
// hit is; false with the failure in `change`.
bool RunChangeScript(RedisConnection& c, const RedisScript& script,
                     std::vector<std::string_view>& arguments, const char* step, RedisReply& reply,
                     CounterChange& change) {
    // A write that changes one counter, so replicas get half the timeout to confirm, with at least
    // 1 ms.
    if (const RedisOutcome outcome = c.Retrying([&] {
            return c.Eval(script, arguments, reply, step, std::max(1, c.timeoutMs() / 2));
        })) {
        change.failure = outcome.detail;
        return false;
    }
    return true;
}

// The counter a change script answers with, as `change`'s record under `name`; not ok when the
// answer is no record.
CounterChange TakeChangedCounter(const RedisConnection& c, const redisReply* r, const char* step,
                                 std::string_view name, CounterChange change) {
    bool found = false;
    // `change` is taken by value and returned filled in. A {0} answer leaves hits and since as
    // they were and marks the counter missing.
    if (!ParseCounterReply(r, found, change.record.Hits, change.record.Since)) {
        change.ok = false;
        change.failure = c.where() + ": " + step + ": an answer that is not a record";
        return change;
    }
    change.ok = true;
    change.missing = !found;
    // The record is named with the full RecordKey form of `name`, not with the display name used
    // in the keys.
    change.record.Name = RecordKey(name);
    return change;
}

}  // namespace

// Nothing is connected here: the connection is made on the first operation.
RedisStore::RedisStore(StoreAddress address, std::string keyPrefix, int timeoutMs, int waitReplicas,
                       StoreBreaker* breaker)
    : connection_(
          std::make_unique<RedisConnection>(std::move(address), timeoutMs, waitReplicas, breaker)),
      prefix_(std::move(keyPrefix)) {}

RedisStore::~RedisStore() = default;

CounterUpdate RedisStore::Hit(const CounterRequest& request) {
    RedisConnection& c = *connection_;
    const std::string stored = RecordKey(request.name);
    // A view into `stored`, which must live as long as the arguments that use it.
    const std::string_view name = DisplayName(stored);
    const std::string counterKey = CounterKeyPrefix(prefix_) + std::string(name);
    const std::string sequenceKey = prefix_ + "seq";
    const std::string orderKey = prefix_ + "order";
    // Asked for on every hit, as the server decides whether it is needed.
    const std::string today = request.today();
    const std::string historyKey = HistoryKeyPrefix(prefix_) + std::string(name);
    std::string firstKept;
    CounterUpdate update;
    std::string localDay;
    std::string_view day = request.day.date;
    // Used only when no date text is given: the local date is worked out from the time given.
    // `localDay` holds that text so `day` can point into it.
    if (day.empty() && request.day.at) {
        if (const auto number = LocalDayAt(*request.day.at)) {
            day = localDay = DayText(*number);
        } else {
            update.warning = "cannot work out the local date (" + ErrorText(errno) +
                             "): the day's view was not kept";
        }
    }
    if (!day.empty()) {
        if (const auto number = DayNumber(day)) {
            // The window holds kKeptDays days ending at `day`, and `firstKept` is its first day.
            // Near day 0 it starts at 0 rather than going below zero.
            firstKept = DayText(*number >= kKeptDays - 1 ? *number - (kKeptDays - 1) : 0);
        } else {
            update.warning =
                "the day \"" + LogValue(day) + "\" is no date: the day's view was not kept";
            // An unreadable day is sent as empty, so the script keeps no view for it, and the hit
            // itself still goes ahead.
            day = {};
        }
    }
    const std::string limit = std::to_string(request.createLimit);
    // Four keys: the counter, the sequence, the order and the history. The script arguments are
    // the name, the three flags as "1" or "0", today, the day, the first kept day and the create
    // limit.
    std::vector<std::string_view> arguments{"",
                                            "",
                                            "4",
                                            counterKey,
                                            sequenceKey,
                                            orderKey,
                                            historyKey,
                                            name,
                                            request.reset ? "1" : "0",
                                            request.count ? "1" : "0",
                                            request.create ? "1" : "0",
                                            today,
                                            day,
                                            firstKept,
                                            limit};
    RedisReply reply;
    if (const RedisOutcome outcome = c.Retrying([&] {
            return c.Eval(kHitScript, arguments, reply, "hit", std::max(1, c.timeoutMs() / 2));
        })) {
        update.failure = outcome.detail;
        return update;
    }
    const redisReply* r = reply.get();
    // Only element 0 is checked first, because the missing answers carry nothing else.
    if (r->type != REDIS_REPLY_ARRAY || r->elements < 1 ||
        r->element[0]->type != REDIS_REPLY_INTEGER) {
        update.failure = c.where() + ": hit: an answer that is not a record";
        return update;
    }
    // The breaker's "answers again" note is taken only once the reply reads as an answer, so it
    // goes with an operation that succeeded.
    if (std::string note = c.TakeBreakerNote(); !note.empty()) {
        update.Warn(note);
    }
    // Answers 0 and 2 mean no record; 2 also sets `full`. Any other answer must have four
    // elements: the code, hits, since, and today's views.
    if (r->element[0]->integer == 0 || r->element[0]->integer == 2) {
        update.ok = update.missing = true;
        update.full = r->element[0]->integer == 2;
        return update;
    }
    if (r->elements != 4 || !ParseHits(r->element[1], update.record.Hits) ||
        !IsString(r->element[2]) || !ParseViews(r->element[3], update.today)) {
        update.failure = c.where() + ": hit: an answer that is not a record";
        return update;
    }
    // True only when a valid day was sent to the script. Answer 3 marks a counter that this hit
    // created.
    update.dayKept = !day.empty();
    update.created = r->element[0]->integer == 3;
    // The record keeps the full RecordKey form, not the display name that the keys use.
    update.record.Name = stored;
    update.record.Since = ReplyText(r->element[2]);
    update.ok = true;
    return update;
}

StoreResult RedisStore::ReadAll(std::vector<CounterRecord>& records) {
    records.clear();
    const StoreResult read = ForEachCounter(false, [&](std::span<const WalkedCounter> slice) {
        for (const WalkedCounter& counter : slice) records.push_back(counter.record);
        return true;
    });
    // On failure nothing partial is returned: the records gathered so far are cleared.
    if (!read.ok) records.clear();
    return read;
}

StoreResult RedisStore::ForEachCounter(bool withHistory, const CounterSlices& take) {
    // The per-counter step fills `slice`. The after-slice step then reads each counter's history,
    // hands the slice on and empties it, so `slice` never holds more than one walk slice.
    std::vector<WalkedCounter> slice;
    StoreResult history{true, "", ""};
    const StoreResult read = WalkCounters(
        *connection_, prefix_, {}, "list",
        [&](redisReply* const* fields) {
            CounterRecord record;
            if (!IsString(fields[0]) || !IsString(fields[2]) ||
                !ParseHits(fields[1], record.Hits)) {
                return false;
            }
            record.Name = RecordKey(ReplyText(fields[0]));
            record.Since = ReplyText(fields[2]);
            slice.push_back({std::move(record), {}});
            return true;
        },
        [&] {
            for (WalkedCounter& counter : slice) {
                // Without history the loop is left at once, and the slice goes straight on to
                // `take`.
                if (!withHistory) break;
                history = ReadHistory(counter.record.Name, counter.history);
                // A history failure stops the walk through the after-slice step's false, which the
                // walk reports as done, so it is kept apart in `history`.
                if (!history.ok) return false;
            }
            const bool more = take(slice);
            slice.clear();
            return more;
        });
    // A history failure wins over the walk's result, because the walk counts an early stop as
    // done.
    return history.ok ? read : history;
}

StoreResult RedisStore::ReplaceAll(const std::vector<CounterRecord>& records) {
    RecordTexts texts{records, {}, {}};
    if (StoreResult refused = TextsOf(records, texts); !refused.ok) return refused;
    RedisReply reply;
    // One script call covers every record, from index 0 to the end, after the names have been
    // checked for duplicates.
    return RunRecordsScript(*connection_, prefix_, kReplaceAllScript, "replace", {}, texts, 0,
                            records.size(), reply);
}

CounterChange RedisStore::Set(std::string_view key, std::int32_t hits, std::string_view since,
                              std::string_view today, bool create) {
    RedisConnection& c = *connection_;
    const std::string name(DisplayName(RecordKey(key)));
    const std::string counterKey = CounterKeyPrefix(prefix_) + name;
    const std::string sequenceKey = prefix_ + "seq";
    const std::string orderKey = prefix_ + "order";
    const std::string count = std::to_string(hits);
    // Three keys: the counter, the sequence and the order. Then come the name, the count, since,
    // today, and the create flag.
    std::vector<std::string_view> arguments{
        "",   "",    "3",   counterKey, sequenceKey,       orderKey,
        name, count, since, today,      create ? "1" : "0"};
    CounterChange change;
    RedisReply reply;
    if (!RunChangeScript(c, kSetScript, arguments, "set", reply, change)) return change;
    return TakeChangedCounter(c, reply.get(), "set", name, change);
}

CounterChange RedisStore::Rename(std::string_view oldKey, std::string_view newKey) {
    RedisConnection& c = *connection_;
    const std::string oldName(DisplayName(RecordKey(oldKey)));
    const std::string newName(DisplayName(RecordKey(newKey)));
    const std::string oldCounter = CounterKeyPrefix(prefix_) + oldName;
    const std::string newCounter = CounterKeyPrefix(prefix_) + newName;
    const std::string orderKey = prefix_ + "order";
    const std::string oldHistory = HistoryKeyPrefix(prefix_) + oldName;
    const std::string newHistory = HistoryKeyPrefix(prefix_) + newName;
    std::vector<std::string_view> arguments{
        "", "", "5", oldCounter, newCounter, orderKey, oldHistory, newHistory, oldName, newName};
    CounterChange change;
    RedisReply reply;
    if (!RunChangeScript(c, kRenameScript, arguments, "rename", reply, change)) return change;
    const redisReply* r = reply.get();
    // A one-element answer of 2 is no record: it comes back as ok and taken, with no record filled
    // in.
    if (r->type == REDIS_REPLY_ARRAY && r->elements == 1 &&
        r->element[0]->type == REDIS_REPLY_INTEGER && r->element[0]->integer == 2) {
        change.ok = change.taken = true;
        return change;
    }
    return TakeChangedCounter(c, r, "rename", newName, change);
}

CounterChange RedisStore::Delete(std::string_view key) {
    RedisConnection& c = *connection_;
    const std::string name(DisplayName(RecordKey(key)));
    const std::string counterKey = CounterKeyPrefix(prefix_) + name;
    const std::string orderKey = prefix_ + "order";
    const std::string historyKey = HistoryKeyPrefix(prefix_) + name;
    // Three keys and only the name. DeleteUnchanged sends the same script the count and date as
    // well.
    std::vector<std::string_view> arguments{"", "", "3", counterKey, orderKey, historyKey, name};
    CounterChange change;
    RedisReply reply;
    if (!RunChangeScript(c, kDeleteScript, arguments, "delete", reply, change)) return change;
    return TakeChangedCounter(c, reply.get(), "delete", name, change);
}

StoreResult RedisStore::DeleteUnchanged(const std::vector<CounterRecord>& records,
                                        std::vector<CounterRecord>& removed) {
    removed.clear();
    RedisConnection& c = *connection_;
    const std::string orderKey = prefix_ + "order";
    // One script call per record. On failure the loop stops, and counters already deleted stay
    // deleted and stay listed in `removed`.
    for (const CounterRecord& record : records) {
        const std::string name(DisplayName(RecordKey(record.Name)));
        const std::string counterKey = CounterKeyPrefix(prefix_) + name;
        const std::string historyKey = HistoryKeyPrefix(prefix_) + name;
        const std::string hits = std::to_string(record.Hits);
        std::vector<std::string_view> arguments{"",         "",   "3",  counterKey,  orderKey,
                                                historyKey, name, hits, record.Since};
        CounterChange change;
        RedisReply reply;
        if (!RunChangeScript(c, kDeleteScript, arguments, "prune", reply, change)) {
            return StoreResult::Failed(std::move(change.failure));
        }
        const redisReply* r = reply.get();
        if (r->type == REDIS_REPLY_ARRAY && r->elements == 1 &&
            r->element[0]->type == REDIS_REPLY_INTEGER && r->element[0]->integer == 2) {
            // Skipped without counting as missing or as removed.
            continue;  // changed since it was chosen: it stays
        }
        change = TakeChangedCounter(c, r, "prune", name, change);
        if (!change.ok) return StoreResult::Failed(std::move(change.failure));
        // A counter that was already gone is not listed as removed.
        if (!change.missing) removed.push_back(std::move(change.record));
    }
    return StoreResult::Done();
}

StoreResult RedisStore::Import(const ImportRows& rows, std::string_view today, std::uint64_t& added,
                               std::uint64_t& changed) {
    added = changed = 0;
    std::vector<CounterRecord> records;
    records.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const ImportRow row = rows.At(i);
        records.push_back({RecordKey(row.name), row.hits, std::string(row.since)});
    }
    RedisConnection& c = *connection_;
    RecordTexts texts{records, {}, {}};
    // Duplicate names refuse the import before any call is made.
    if (StoreResult refused = TextsOf(records, texts); !refused.ok) return refused;
    // Every slice's keys checked first, so a key of the wrong type leaves every counter as it was.
    for (const bool checkOnly : {true, false}) {
        for (std::size_t first = 0; first < records.size(); first += kRedisSliceCounters) {
            const std::size_t last = std::min(records.size(), first + kRedisSliceCounters);
            // `extra` goes between the counters' prefix and the record triples: today first, then
            // the check-only flag.
            const std::string_view extra[] = {today, checkOnly ? "1" : "0"};
            RedisReply reply;
            StoreResult ran = RunRecordsScript(c, prefix_, kImportScript, "import", extra, texts,
                                               first, last, reply);
            const redisReply* r = reply.get();
            // The answer is looked at only when the run succeeded.
            if (ran.ok && (r->type != REDIS_REPLY_ARRAY || r->elements != 2 ||
                           r->element[0]->type != REDIS_REPLY_INTEGER ||
                           r->element[1]->type != REDIS_REPLY_INTEGER ||
                           r->element[0]->integer < 0 || r->element[1]->integer < 0)) {
                ran = StoreResult::Failed(c.where() + ": import: an answer that is not two counts");
            }
            if (!ran.ok) {
                // The note appears only in the setting pass, after at least one slice went
                // through. With slices of S counters, a failure on the third slice says the first
                // 2S were set.
                if (!checkOnly && first > 0) {
                    ran.failure += " (the first " + std::to_string(first) + " of " +
                                   std::to_string(records.size()) +
                                   " counters were set, the others not: import again to set them)";
                }
                return ran;
            }
            added += static_cast<std::uint64_t>(r->element[0]->integer);
            changed += static_cast<std::uint64_t>(r->element[1]->integer);
        }
    }
    return StoreResult::Done();
}

StoreResult RedisStore::ImportDays(const std::vector<CounterDates>& counters,
                                   std::string& missing) {
    missing.clear();
    std::set<std::string> names;
    // Every stored name is gathered first, so an unknown counter is found before any day is
    // written.
    const StoreResult read = ForEachCounter(false, [&](std::span<const WalkedCounter> slice) {
        for (const WalkedCounter& counter : slice) names.insert(counter.record.Name);
        return true;
    });
    if (!read.ok) return read;
    for (const CounterDates& counter : counters) {
        // Keys are compared as given against the stored names, which are in RecordKey form.
        if (!names.contains(counter.key)) {
            missing = counter.key;
            // Not a failure: `missing` names the first unknown counter, and nothing has been
            // written.
            return StoreResult::Done();
        }
    }
    for (const CounterDates& counter : counters) {
        // Written counter by counter, so a failure leaves the earlier counters' days set.
        if (StoreResult set = SetDays(counter.key, counter.dates); !set.ok) return set;
    }
    return StoreResult::Done();
}

StoreResult RedisStore::CheckKeys(bool mend, std::vector<std::string>& left,
                                  std::vector<std::string>& mendable) {
    left.clear();
    mendable.clear();
    RedisConnection& c = *connection_;
    const std::string sequenceKey = prefix_ + "seq";
    const std::string orderKey = prefix_ + "order";
    const std::string counterPrefix = CounterKeyPrefix(prefix_);
    const std::string_view step = mend ? "repair" : "check";
    const std::string_view mending = mend ? "1" : "0";
    // Only mending writes, so only mending asks replicas to confirm: a 1000 ms timeout gives 500
    // ms, while a plain check waits for none.
    const int waitMs = mend ? std::max(1, c.timeoutMs() / 2) : 0;
    std::set<std::string> leftLines, mendableLines;
    long long top = 0;
    StoreResult walked =
        CheckWalk(c, kCheckOrderScript, {"", "", "1", orderKey, counterPrefix, mending}, step,
                  waitMs, leftLines, mendableLines, top);
    if (walked.ok) {
        walked = CheckWalk(c, kCheckScript, {"", "", "2", sequenceKey, orderKey, prefix_, mending},
                           step, waitMs, leftLines, mendableLines, top);
    }
    if (!walked.ok) return walked;
    const std::string highest = std::to_string(top);
    // The sequence key is checked against the highest creation number that either walk saw.
    std::vector<std::string_view> arguments{"", "", "1", sequenceKey, highest, mending};
    RedisReply reply;
    if (const RedisOutcome outcome = c.Retrying(
            [&] { return c.Eval(kCheckSequenceScript, arguments, reply, step, waitMs); })) {
        return StoreResult::Failed(outcome.detail);
    }
    const redisReply* r = reply.get();
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 2 ||
        r->element[1]->type != REDIS_REPLY_ARRAY) {
        return StoreResult{
            false, c.where() + ": " + std::string(step) + ": an answer that is not two lists", ""};
    }
    // Only the second list is read, and all of its lines are treated as mendable. Element 0 is not
    // looked at.
    for (std::size_t i = 0; i < r->element[1]->elements; ++i) {
        const redisReply* line = r->element[1]->element[i];
        if (!IsString(line)) {
            return StoreResult{
                false, c.where() + ": " + std::string(step) + ": an answer that is not two lists",
                ""};
        }
        mendableLines.insert(ReplyText(line));
    }
    // Taken from the sets, so both lists come out sorted and without repeats.
    left.assign(leftLines.begin(), leftLines.end());
    mendable.assign(mendableLines.begin(), mendableLines.end());
    return StoreResult::Done();
}

StoreResult RedisStore::ReadDays(std::string_view key, std::string_view lastDay, unsigned count,
                                 std::vector<DayViews>& days) {
    days.clear();
    StoreResult refused;
    std::uint32_t last = 0;
    // CheckDays checks `lastDay` and `count` and gives the last day as a number; when it refuses,
    // its result is returned as it stands.
    if (!CheckDays(lastDay, count, last, refused)) return refused;
    RedisConnection& c = *connection_;
    const std::string historyKey =
        HistoryKeyPrefix(prefix_) + std::string(DisplayName(RecordKey(key)));
    const std::vector<std::string> dates = DatesEndingAt(last, count);
    // A plain HMGET with one field per date, in order, and no WAIT. With three dates the answer
    // must hold three elements, and a date with no field reads as 0.
    std::vector<std::string_view> arguments{"HMGET", historyKey};
    arguments.insert(arguments.end(), dates.begin(), dates.end());
    RedisReply reply;
    if (const RedisOutcome outcome = c.Retrying([&] { return c.Run(arguments, reply, "days"); })) {
        return StoreResult::Failed(outcome.detail);
    }
    const redisReply* r = reply.get();
    if (r->type != REDIS_REPLY_ARRAY || r->elements != dates.size()) {
        return StoreResult::Failed(c.where() + ": days: an answer that is not the days");
    }
    for (std::size_t i = 0; i < dates.size(); ++i) {
        DayViews day{dates[i], 0};
        if (!ParseViews(r->element[i], day.views)) {
            days.clear();
            return StoreResult::Failed(c.where() + ": days: views that are not a count");
        }
        days.push_back(std::move(day));
    }
    return StoreResult::Done();
}

StoreResult RedisStore::ReadAllDays(std::string_view lastDay, unsigned count,
                                    std::vector<CounterDays>& counters) {
    counters.clear();
    StoreResult refused;
    std::uint32_t last = 0;
    if (!CheckDays(lastDay, count, last, refused)) return refused;
    const std::vector<std::string> dates = DatesEndingAt(last, count);
    const StoreResult read =
        WalkCounters(*connection_, prefix_, dates, "days", [&](redisReply* const* fields) {
            CounterDays counter;
            if (!IsString(fields[0]) || !IsString(fields[2]) ||
                !ParseHits(fields[1], counter.record.Hits)) {
                return false;
            }
            counter.days.reserve(dates.size());
            for (std::size_t d = 0; d < dates.size(); ++d) {
                counter.days.push_back({dates[d], 0});
                if (!ParseViews(fields[3 + d], counter.days.back().views)) return false;
            }
            counter.record.Name = RecordKey(ReplyText(fields[0]));
            counter.record.Since = ReplyText(fields[2]);
            counters.push_back(std::move(counter));
            return true;
        });
    // As in ReadAll, a failure leaves nothing partial behind.
    if (!read.ok) counters.clear();
    return read;
}

StoreResult RedisStore::ReadHistory(std::string_view key, std::vector<DayViews>& history) {
    history.clear();
    RedisConnection& c = *connection_;
    const std::string historyKey =
        HistoryKeyPrefix(prefix_) + std::string(DisplayName(RecordKey(key)));
    const std::string_view arguments[] = {"HGETALL", historyKey};
    RedisReply reply;
    if (const RedisOutcome outcome =
            c.Retrying([&] { return c.Run(arguments, reply, "history"); })) {
        return StoreResult::Failed(outcome.detail);
    }
    const redisReply* r = reply.get();
    // HGETALL answers with fields and values in turn, so an odd count cannot be a hash.
    if (r->type != REDIS_REPLY_ARRAY || r->elements % 2 != 0) {
        return StoreResult::Failed(c.where() + ": history: an answer that is not a hash");
    }
    for (std::size_t i = 0; i < r->elements; i += 2) {
        DayViews entry;
        if (!IsString(r->element[i]) || !ParseViews(r->element[i + 1], entry.views)) {
            history.clear();
            return StoreResult::Failed(c.where() + ": history: views that are not a count");
        }
        entry.date = ReplyText(r->element[i]);
        // Days with 0 views are dropped. The rest are sorted by the date's text, because Redis
        // gives the fields in no set order.
        if (entry.views != 0) history.push_back(std::move(entry));
    }
    std::sort(history.begin(), history.end(),
              [](const DayViews& a, const DayViews& b) { return a.date < b.date; });
    return StoreResult::Done();
}

StoreResult RedisStore::SetHistory(std::string_view key, const std::vector<DayViews>& history) {
    const std::string stored = RecordKey(key);
    // The same window and folding as the data file's, so a move between the stores keeps the
    // history as it is.
    HistoryPlace place;
    std::string bad;
    // FromEntries refuses any entry that is not a date, naming it in `bad`. Only the entries it
    // keeps, from place.Entries, are sent.
    if (!HistoryPlace::FromEntries(stored, history, place, bad)) {
        return StoreResult::Failed("not a date: \"" + LogValue(bad) + "\"");
    }
    const std::vector<DayViews> entries = place.Entries();
    RedisConnection& c = *connection_;
    const std::string name(DisplayName(stored));
    const std::string counterKey = CounterKeyPrefix(prefix_) + name;
    const std::string historyKey = HistoryKeyPrefix(prefix_) + name;
    std::vector<std::string> views;
    views.reserve(entries.size());
    for (const DayViews& entry : entries) views.push_back(std::to_string(entry.views));
    // Two keys, the counter and the history, followed by date and views pairs.
    std::vector<std::string_view> arguments{"", "", "2", counterKey, historyKey};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        arguments.push_back(entries[i].date);
        arguments.push_back(views[i]);
    }
    RedisReply reply;
    if (const RedisOutcome outcome = c.Retrying([&] {
            return c.Eval(kSetHistoryScript, arguments, reply, "set history",
                          std::max(1, c.timeoutMs() / 2));
        })) {
        return StoreResult::Failed(outcome.detail);
    }
    const redisReply* r = reply.get();
    if (r->type != REDIS_REPLY_INTEGER) {
        return StoreResult::Failed(c.where() + ": set history: an answer that is not a number");
    }
    // An answer of 0 means the counter does not exist.
    if (r->integer == 0) {
        return StoreResult::Failed("no counter \"" + LogValue(name) + "\"");
    }
    return StoreResult::Done();
}

StoreResult RedisStore::SetDays(std::string_view key, const std::vector<DayViews>& dates) {
    // The dates are checked, and the rows of one date added up, as the data file does.
    HistoryPlace checked;
    std::string bad;
    // Used only to check the dates; the object itself is not used afterwards.
    if (!checked.SetDates(dates, bad)) {
        return StoreResult::Failed("not a date: \"" + LogValue(bad) + "\"");
    }
    std::map<std::string, std::uint64_t> given;
    // Rows of one date are added up: two rows with 5 and 7 send 12. The map also orders the dates.
    for (const DayViews& date : dates) given[date.date] += date.views;
    RedisConnection& c = *connection_;
    const std::string name(DisplayName(RecordKey(key)));
    const std::string counterKey = CounterKeyPrefix(prefix_) + name;
    const std::string historyKey = HistoryKeyPrefix(prefix_) + name;
    const std::string kept = std::to_string(kKeptDays);
    std::vector<std::string> views;
    views.reserve(given.size());
    for (const auto& [date, count] : given) {
        // A sum above UINT32_MAX is sent as UINT32_MAX.
        views.push_back(std::to_string(std::min<std::uint64_t>(count, UINT32_MAX)));
    }
    // kKeptDays goes before the pairs. Both loops walk the same map in the same order, so views[i]
    // belongs to the i-th date.
    std::vector<std::string_view> arguments{"", "", "2", counterKey, historyKey, kept};
    std::size_t i = 0;
    for (const auto& [date, count] : given) {
        arguments.push_back(date);
        arguments.push_back(views[i++]);
    }
    RedisReply reply;
    // One counter's days: a short script, within the command timeout as a hit is.
    if (const RedisOutcome outcome = c.Retrying([&] {
            return c.Eval(kSetDaysScript, arguments, reply, "set days",
                          std::max(1, c.timeoutMs() / 2));
        })) {
        return StoreResult::Failed(outcome.detail);
    }
    const redisReply* r = reply.get();
    if (r->type != REDIS_REPLY_INTEGER) {
        return StoreResult::Failed(c.where() + ": set days: an answer that is not a number");
    }
    if (r->integer == 0) {
        return StoreResult::Failed("no counter \"" + LogValue(name) + "\"");
    }
    return StoreResult::Done();
}

StoreResult RedisStore::Probe() {
    RedisConnection& c = *connection_;
    const std::string_view ping[] = {"PING"};
    RedisReply reply;
    // Goes through Retrying like any operation, so it passes the breaker and may connect or
    // reconnect. Only whether an answer came matters: its contents are not checked.
    if (const RedisOutcome outcome = c.Retrying([&] { return c.Run(ping, reply, "PING"); })) {
        return StoreResult::Failed(outcome.detail);
    }
    return StoreResult::Done();
}

}  // namespace wickerbell
