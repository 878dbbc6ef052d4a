// The table of recent visitors: who viewed which counter lately, kept so that nobody can read an
// address or a User-Agent back out of it.
//
// A visitor is the keyed hash (libsodium's crypto_shorthash, SipHash-2-4) of its address, its
// User-Agent and the counter's name, under a random 128-bit key made fresh each day (UTC) and
// never written to a disk. When the day changes, the key and with it the whole table are thrown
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
};

// The keyed hash of the visitor; each field goes in with its length first, so no two different
// visitors give the same input bytes.
std::uint64_t HashVisitor(const VisitorKey& key, const VisitorLookup& visitor);

// One slot: 0 in lastCounted marks an empty slot.
struct TableEntry {
    std::uint64_t hash = 0;
    std::int64_t lastCounted = 0;  // seconds since 1970
};
static_assert(sizeof(TableEntry) == 16);

using Bucket = std::span<TableEntry, kSlotsPerBucket>;

// The bucket of a hash in a table of `bucketCount` buckets.
std::size_t BucketOf(std::uint64_t hash, std::uint32_t bucketCount);

// Looks `hash` up in its bucket. A repeat is a view less than `windowSeconds` after the
// visitor's last counted view (an entry dated after `now`, from a clock set back, is no repeat).
// Otherwise `now` is written into the visitor's slot, or the oldest slot when it has none, and
// that slot's index is returned; a repeat changes nothing and returns -1.
int SeeInBucket(Bucket bucket, std::uint64_t hash, std::int64_t now, std::int64_t windowSeconds);

struct TableAnswer {
    enum Outcome { kNew, kRepeat, kFailed } outcome = kFailed;
    std::string note;  // why kFailed, for LogError; never holds the visitor's data
};

// A store of the table. See() decides whether this view repeats one counted less than
// `windowSeconds` before `now`, and when it does not, records it as counted.
class RecentVisitors {
public:
    virtual ~RecentVisitors() = default;
    [[nodiscard]] virtual TableAnswer See(const VisitorLookup& visitor, std::int64_t now,
                                          std::int64_t windowSeconds) = 0;
};

// The table in this process's memory, for a resident responder serving many views; safe for
// several threads at once. Its 2 MiB are taken when it is made.
class MemoryRecentVisitors final : public RecentVisitors {
public:
    explicit MemoryRecentVisitors(std::uint32_t bucketCount = kBucketCount);
    [[nodiscard]] TableAnswer See(const VisitorLookup& visitor, std::int64_t now,
                                  std::int64_t windowSeconds) override;

private:
    std::mutex mutex_;
    std::uint32_t bucketCount_;
    std::vector<TableEntry> entries_;
    VisitorKey key_{};
    std::int64_t day_ = -1;  // the day key_ is for; -1 before the first view
};

}  // namespace wickerbell
