// The visitor filter's recent visitors in Redis, as Redis holds them: one secret a day and one
// mark with an expiry for each visitor, under the site's key prefix P (KeyPrefix=):
//
//   P vkey:DAY   the day's key (DAY: days since 1970, UTC): 32 hex digits, 128 random bits that
//                the first server to need them made; it lives until kVisitorKeyGraceSeconds
//                after the day ends (by that server's clock)
//   P v:HASH     a visitor's mark (HASH: the visitor's 64-bit keyed hash, 16 hex digits): a
//                random token, expiring when the visitor's window ends, at the latest when the
//                day does; taken back when the view's hit was not counted
//
// What a visitor is and how it is hashed is redis_visitors' business: only the key and the hash
// reach Redis, never an address or a User-Agent. Each call takes a RedisStore, borrowed from a
// StorePool, and runs its script (visitors/scripts/) on the connection that store lends: the
// same bounded timeouts, sign-in, Sentinel look-up and one retry as a hit, and the pool's
// breaker (store/store_breaker.h): while Redis is known to be down they fail at once, with ""
// as the failure text once the log has been told. Each is one round trip (EVALSHA).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/counter_store.h"

namespace wickerbell {

// How long the day's key outlives its day: a server whose clock is a little behind still
// finds the key the others made.
inline constexpr std::int64_t kVisitorKeyGraceSeconds = 600;

// The keys' names under `prefix`.
std::string VisitorDayKeyName(std::string_view prefix, std::int64_t day);
std::string VisitorMarkName(std::string_view prefix, std::uint64_t hash);

// Whether `text` is a day's key as stored: 32 lower-case hex digits.
bool IsVisitorKeyText(std::string_view text);

// When not ok, the failure names the server, the step and the cause.
struct VisitorKeyReply : StoreResult {
    std::string key;  // when ok: the day's key Redis holds (IsVisitorKeyText)
};

// The key of `day`: the one Redis holds, or else `fresh` (IsVisitorKeyText), stored to live
// `lifeSeconds`. Fails when `store` is not a RedisStore, on any trouble with Redis, and when
// what Redis holds is not a key.
VisitorKeyReply FetchVisitorDayKey(CounterStore& store, std::int64_t day, std::string_view fresh,
                                   std::int64_t lifeSeconds);

struct VisitorMarkReply {
    enum Outcome {
        kNew,       // not marked: marked now, to expire in windowSeconds
        kRepeat,    // marked already: nothing changed
        kOtherKey,  // the day's key in Redis is not `key`: nothing changed; hash again with `key`
        kFailed,
    } outcome = kFailed;
    std::string key;      // kOtherKey: the key Redis holds now, "" when it holds none
    std::string failure;  // kFailed: for the error log
};

// One view by the visitor whose hash under the day's `key` is `hash`. `token` (any bytes, new
// for each view) is the mark's value, so that a retry after a lost reply knows its own mark.
VisitorMarkReply MarkVisitor(CounterStore& store, std::int64_t day, std::string_view key,
                             std::uint64_t hash, std::string_view token,
                             std::int64_t windowSeconds);

// Takes back the mark of the visitor whose hash is `hash`, set by the view whose token is
// `token`, when the mark still holds that token (its view's hit was not counted); a mark that
// is gone or holds another view's token stays as it is. Fails when Redis could not be asked,
// the failure naming the server, the step and the cause ("" when the store's breaker has
// logged the store as down already).
StoreResult ForgetVisitorMark(CounterStore& store, std::uint64_t hash, std::string_view token);

}  // namespace wickerbell
