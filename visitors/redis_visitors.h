// The recent-visitor table in Redis, so that a site's web servers on one Redis know the same
// visitors: a visitor seen by one server is a repeat on every other.
//
// It is the visitor filter's table (visitors/recent_visitors.h) on its marks in Redis
// (visitors/redis_visitor_marks.h): the day's key is made by whichever server needs it first and
// read back by all; a visitor is HashVisitor under that key, hashed here, so only the 64-bit
// hash goes to Redis, as a mark that expires with the window. A resident program keeps the
// day's key in memory for the day (one round trip a view), a program started per view fetches
// it on its one view (two round trips); either way each mark is checked against the key Redis
// holds, so a key Redis lost (a restart, an eviction) is made again once and shared again.
//
// The window is measured by the Redis server's clock (the mark's expiry), so a web server whose
// clock is set back changes nothing; the day is the web server's (UTC), as for the other tables.
// Failures (Redis down, a refused password, an error reply) are kFailed with the store's failure
// text: the server and the step, never a password; the view is then counted. A view whose hit
// is not counted after all takes its mark back (Forget), one more round trip.
//
// Sites that share one Redis for their tables, with the same KeyPrefix, keep their visitors
// apart by the site's name in every visitor's hash (VisitorSiteName below).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "store/store_pool.h"
#include "visitors/decide.h"
#include "visitors/recent_visitors.h"

namespace wickerbell {

class RedisRecentVisitors final : public RecentVisitors {
public:
    // Borrows a Redis store from `stores` for each view. When `failure` is not empty the table
    // cannot be used (a bad VisitorStore=), and every view fails with it.
    explicit RedisRecentVisitors(std::shared_ptr<StorePool> stores, std::string failure = "");

    // Safe for several threads at once; each borrows a connection of its own.
    [[nodiscard]] TableAnswer See(const VisitorLookup& visitor, std::int64_t now,
                                  std::int64_t windowSeconds) override;
    // Deletes the view's mark while it still holds the view's token (ForgetVisitorMark); a
    // note naming the server and the cause when Redis cannot be reached or answers an error
    // (none while the store's breaker takes Redis as down: its own line says so).
    [[nodiscard]] std::string Forget(const VisitorMark& mark) override;

private:
    std::optional<VisitorKey> KeyOf(std::int64_t day);
    void Keep(std::int64_t day, const VisitorKey& key);

    std::shared_ptr<StorePool> stores_;
    std::string failure_;
    std::mutex mutex_;
    VisitorKey key_{};
    std::int64_t day_ = -1;  // the day key_ is for; -1 before the first view
};

// The table for a site that filters views, when the settings put it in Redis; nullptr when it
// stays on this machine (the caller's memory table, or the tmpfs file for programs run per
// view), as it always did:
//   VisitorStore=local          on this machine
//   VisitorStore=URL            in that Redis, on connections of its own
//   VisitorStore= bad           in Redis, failing every view with the reason (views count)
//   no VisitorStore, Store=URL  in the counters' Redis, on the counters' connections
//   neither                     on this machine
std::unique_ptr<RecentVisitors> OpenRedisVisitors(const std::shared_ptr<StorePool>& stores);

// The site's name for each visitor's hash (VisitorFacts::site): where its counts live, as
// `store` (the settings' Store= and KeyPrefix) and `dataPath` (the data file) say. On the data
// file: "file" and the file's path, a relative one put after the working folder (getcwd), as
// the store opens it; nothing further is resolved, so two spellings of one folder are two
// sites. On Redis: "redis", the store's address without its password (server, socket or
// Sentinels and primary's name; user; database) and KeyPrefix. Each part goes in with its
// length first. Hashed only, never stored or logged. Fails when the working folder cannot be
// read, or Store= cannot (the counter's own run refuses such a store before asking).
SiteName VisitorSiteName(const StoreSettings& store, std::string_view dataPath);

}  // namespace wickerbell
