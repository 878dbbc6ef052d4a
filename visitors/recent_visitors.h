// The table of recent visitors: who viewed which counter lately, kept so that nobody can read an
// address or a User-Agent back out of it.
//
// A visitor is the keyed hash (libsodium's crypto_shorthash, SipHash-2-4) of its address, its
// User-Agent, the counter's name and the site's name, under a random 128-bit key made fresh each
// day (UTC) and never written to a disk. The site is in the hash because sites of one user share
// the table (the file, a resident program's memory, a Redis): a visitor of one site's HOME is
// new to another site's HOME. When the day changes, the key and with it the whole table are thrown
// away. The table has a fixed size: kBucketCount buckets of kSlotsPerBucket entries, each entry
// the hash and the time of that visitor's last counted view; a new visitor takes the slot of
// the oldest entry in its bucket.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "visitors/address.h"

namespace wickerbell {

inline constexpr std::size_t kSlotsPerBucket = 8;
inline constexpr std::uint32_t kBucketCount = 16384;  // 131072 visitors in 2 MiB
inline constexpr std::int64_t kSecondsPerDay = 86400;

// The User-Agent is hashed up to this many bytes.
inline constexpr std::size_t kHashedUserAgentMax = 4096;

using VisitorKey = std::array<std::uint8_t, 16>;

// Readies libsodium (safe to call often and from several threads). False when it cannot start;
// no key or hash may be made then.
[[nodiscard]] bool StartSodium();

// A fresh random key from the system's random source.
VisitorKey NewVisitorKey();

// The day of `now` (seconds since 1970, UTC) on which keys change.
std::int64_t DayOf(std::int64_t now);

struct VisitorLookup {
    IpAddress address;
    std::string_view userAgent;
    std::string_view counterName;
    // Where the site's counts live (the data file's absolute path, or the Redis store and key
    // prefix; see VisitorFacts::site); "" for a table that serves one site only.
    std::string_view site = {};
    // False under RepeatBy=address: the User-Agent is left out of the hash (not hashed as
    // empty, so no entry of one way of telling visitors apart ever matches one of the other).
    bool withUserAgent = true;
};

// The keyed hash of the visitor; each field goes in with its length first, so no two different
// visitors give the same input bytes (nor a lookup without the User-Agent the bytes of one with).
std::uint64_t HashVisitor(const VisitorKey& key, const VisitorLookup& visitor);

// One slot: 0 in lastCounted marks an empty slot.
struct TableEntry {
    std::uint64_t hash = 0;
    std::int64_t lastCounted = 0;  // seconds since 1970
};
static_assert(sizeof(TableEntry) == 16);

// What See() changed for a new visitor, so that Forget() can take it back. Kept in memory for
// the one view only; it holds the visitor's keyed hash, never the address or User-Agent.
struct VisitorMark {
    bool set = false;        // See() marked the visitor (kNew)
    std::uint64_t hash = 0;  // the visitor's hash under the day's key
    std::int64_t time = 0;   // memory and file: the time See() wrote
    std::size_t index = 0;   // memory and file: the entry's place among all entries
    TableEntry replaced;     // memory and file: what the entry held before
    std::string token;       // Redis: this view's token, the mark's value
};

using Bucket = std::span<TableEntry, kSlotsPerBucket>;

// The bucket of a hash in a table of `bucketCount` buckets.
std::size_t BucketOf(std::uint64_t hash, std::uint32_t bucketCount);

// Looks `hash` up in its bucket. A repeat is a view less than `windowSeconds` after the
// visitor's last counted view (an entry dated after `now`, from a clock set back, is no repeat).
// Otherwise `now` is written into the visitor's slot, or the oldest slot when it has none, and
// that slot's index is returned, with what the slot held before in `replaced` when given; a
// repeat changes nothing and returns -1.
int SeeInBucket(Bucket bucket, std::uint64_t hash, std::int64_t now, std::int64_t windowSeconds,
                TableEntry* replaced = nullptr);

// Puts back what `mark` replaced when `entry` still holds the mark's hash and time; false (and
// `entry` unchanged) when it holds anything else.
bool TakeBackEntry(TableEntry& entry, const VisitorMark& mark);

struct TableAnswer {
    enum Outcome { kNew, kRepeat, kFailed } outcome = kFailed;
    std::string note;       // why kFailed, for LogError; never holds the visitor's data
    VisitorMark mark = {};  // kNew: what was marked
};

// A store of the table. See() decides whether this view repeats one counted less than
// `windowSeconds` before `now`, and when it does not, records it as counted; the check and the
// mark are one step, so parallel views of one visitor agree. The view's hit comes after: when
// it is not counted after all (the store failed, the counter is unknown), Forget() takes the
// mark back, so the visitor's next view counts.
class RecentVisitors {
public:
    virtual ~RecentVisitors() = default;
    [[nodiscard]] virtual TableAnswer See(const VisitorLookup& visitor, std::int64_t now,
                                          std::int64_t windowSeconds) = 0;
    // Undoes `mark` (from See(), kNew) only while it is still this view's: the entry still holds
    // the visitor's hash and time (the entry it replaced goes back), or the Redis mark still
    // holds this view's token. Anything else (a later view's mark, a new day, an entry taken
    // by another visitor) is left alone. Returns a note for LogError when the mark could not be
    // taken back, "" otherwise; the note never holds the visitor's data.
    [[nodiscard]] virtual std::string Forget(const VisitorMark& mark) = 0;
};

// The table in this process's memory, for a resident responder serving many views; safe for
// several threads at once. Its 2 MiB are taken when it is made.
class MemoryRecentVisitors final : public RecentVisitors {
public:
    explicit MemoryRecentVisitors(std::uint32_t bucketCount = kBucketCount);
    [[nodiscard]] TableAnswer See(const VisitorLookup& visitor, std::int64_t now,
                                  std::int64_t windowSeconds) override;
    [[nodiscard]] std::string Forget(const VisitorMark& mark) override;

private:
    std::mutex mutex_;
    std::uint32_t bucketCount_;
    std::vector<TableEntry> entries_;
    VisitorKey key_{};
    std::int64_t day_ = -1;  // the day key_ is for; -1 before the first view
};

}  // namespace wickerbell
