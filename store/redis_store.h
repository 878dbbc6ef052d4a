// The counters in Redis, behind the CounterStore interface.
//
// Layout, under the site's key prefix P (KeyPrefix=):
//   P c:NAME   a hash per counter: hits (decimal), since ("mm-dd-yyyy"), seq (creation number)
//   P seq      the last creation number handed out (INCR)
//   P order    a sorted set of NAME scored by seq: the creation order for ReadAll
//   P h:NAME   a hash per counter of its views: field "yyyy-mm-dd" (a kept day) or "yyyy-mm" (a
//              month the days left the kept window into), value the views (decimal)
// NAME is the stored name without its fill blanks, DisplayName(RecordKey(name)); any bytes.
// A hit is one EVALSHA of a script that applies the rules of counter_store.h on the server, so
// no concurrent hit is lost. Each counter has one key, but the order index is shared by all and
// ReplaceAll touches every counter in one script: for Redis Cluster the hit would put the index
// in its own step and the list would read each slot on its own.
//
// Redis runs one script at a time and every hit waits behind it, so what walks every counter or
// key (ReadAll, ReadAllDays, Import, CheckKeys) goes in slices of kRedisSliceCounters, each one
// script that holds Redis for about a millisecond; each counter is still read or changed whole.
// Every connect and command waits at most the timeout (StoreTimeoutMs), slices included. A host
// name is looked up by the system's resolver, which the timeout does not bound: give addresses.
// The stores of one StorePool share a StoreBreaker (store_breaker.h): while Redis is known to be
// down, a hit fails at once, with "" as its failure once the log has been told.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "store/counter_store.h"
#include "store/store_breaker.h"
#include "store/store_settings.h"

namespace wickerbell {

// Counters (or keys) a slice: about a millisecond of Redis's time on the test machine (an import
// slice of 200 rows ran in 1.1 ms, one of 1,000 in 12 ms).
inline constexpr std::size_t kRedisSliceCounters = 200;

class RedisConnection;

class RedisStore final : public CounterStore {
public:
    // Connects on first use, not here. `address` is a Redis, RedisUnix or RedisSentinel one.
    // With `waitReplicas` above 0, each hit is followed in the same round trip by WAIT, and is
    // shown only when that many replicas hold it (within half the timeout); otherwise the hit
    // fails, although the primary has counted it. `breaker`, when given, outlives the store.
    RedisStore(StoreAddress address, std::string keyPrefix, int timeoutMs, int waitReplicas = 0,
               StoreBreaker* breaker = nullptr);
    ~RedisStore() override;
    RedisStore(const RedisStore&) = delete;
    RedisStore& operator=(const RedisStore&) = delete;

    // The connection made on first use is kept for the next call. When a kept connection fails,
    // or a Sentinel-found server turns out not to be the primary any more (READONLY), the store
    // connects (asking the Sentinels again) and tries once more. For a hit whose reply was lost
    // with the connection, that second try may count it twice; it never loses one. A hit that
    // succeeds carries the breaker's note that Redis answers again, when there is one, as its
    // warning.
    CounterUpdate Hit(const CounterRequest& request) override;
    // The creation order a slice at a time: each counter as it was when its slice was read, so
    // a counter created meanwhile may be listed and one renamed meanwhile may show under its
    // old name (it keeps its place in the order, which the walk may have passed).
    StoreResult ReadAll(std::vector<CounterRecord>& records) override;
    StoreResult ForEachCounter(bool withHistory, const CounterSlices& take) override;
    // One script over every counter (all or nothing, as the interface says), so Redis is held
    // for the whole of it: for tests and empty stores, not for a live site.
    StoreResult ReplaceAll(const std::vector<CounterRecord>& records) override;
    // One script each, so a hit at the same moment is never lost within the change. Like a hit,
    // a change whose reply was lost with the connection is tried once more, which then finds
    // its own work done (Delete: no such counter).
    CounterChange Set(std::string_view key, std::int32_t hits, std::string_view since,
                      std::string_view today, bool create) override;
    CounterChange Rename(std::string_view oldKey, std::string_view newKey) override;
    CounterChange Delete(std::string_view key) override;
    // One delete script a counter, which leaves it when its hits or date differ from those
    // given; a failure part of the way leaves the counters before it removed (`removed`).
    StoreResult DeleteUnchanged(const std::vector<CounterRecord>& records,
                                std::vector<CounterRecord>& removed) override;
    // In slices: first every slice's keys are checked, so a key of the wrong type changes
    // nothing; then each slice is set in one script, so no hit is lost and each counter is
    // old or new, never half. Unlike the data file's, the whole is not one step: a failure
    // part of the way (Redis gone) leaves the slices before it set, and says how many
    // counters that is; the same import run again sets the rest.
    StoreResult Import(const ImportRows& rows, std::string_view today, std::uint64_t& added,
                       std::uint64_t& changed) override;
    // Every counter's name read first (a walk), then one SetDays each.
    StoreResult ImportDays(const std::vector<CounterDates>& counters,
                           std::string& missing) override;

    // The days live in P h:NAME, a hash of date ("yyyy-mm-dd", or "yyyy-mm" for a folded
    // month) to views, which the hit script keeps. ReadAllDays walks the counters in slices, as
    // ReadAll does; ReadDays is one HMGET.
    StoreResult ReadDays(std::string_view key, std::string_view lastDay, unsigned count,
                         std::vector<DayViews>& days) override;
    StoreResult ReadAllDays(std::string_view lastDay, unsigned count,
                            std::vector<CounterDays>& counters) override;
    StoreResult ReadHistory(std::string_view key, std::vector<DayViews>& history) override;
    StoreResult SetHistory(std::string_view key, const std::vector<DayViews>& history) override;
    StoreResult SetDays(std::string_view key, const std::vector<DayViews>& dates) override;

    // Looks at every key under the prefix, in slices (ZSCAN over the creation order, SCAN over
    // the keys, then the sequence; each slice one script): `left` names what is wrong and
    // stays for a person (a key of the wrong type, a counter with no hits field, hits that are
    // no count, a date that is not mm-dd-yyyy, a key that is not one of the counters' or the
    // visitor table's); `mendable` names what can be mended without losing a count (a counter
    // missing from the creation order, an order entry with no counter, a creation sequence
    // behind the numbers in use), which `mend` mends in the slice that finds it. Lines name
    // keys and names as stored (raw bytes: escape them for a terminal), sorted, each once.
    StoreResult CheckKeys(bool mend, std::vector<std::string>& left,
                          std::vector<std::string>& mendable);

    // What CheckKeys finds, sorted; Repair mends it when something is mendable.
    StoreResult Check(const ReportLines& say, bool& damaged) override;
    StoreResult Repair(const BackupText& backupText, const ReportLines& say,
                       bool& damaged) override;

    // Connects (asking the Sentinels for the primary and checking its ROLE), signs in, PINGs.
    StoreResult Probe() override;

    // The store's connection and key prefix, lent to the visitor filter's marks in Redis
    // (visitors/redis_visitor_marks.h), so that they share the connection.
    RedisConnection& connection() { return *connection_; }
    const std::string& keyPrefix() const { return prefix_; }

private:
    std::unique_ptr<RedisConnection> connection_;
    std::string prefix_;
};

}  // namespace wickerbell
