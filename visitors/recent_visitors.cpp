/*
 * Keeps recent visitors as keyed 64-bit hashes in a fixed array of buckets. HashVisitor joins
 * length-prefixed fields and hashes them with libsodium's crypto_shorthash. The key is one that
 * MemoryRecentVisitors replaces on each new day, when it also clears every entry. See picks the
 * bucket from the hash and lets SeeInBucket find a repeat or overwrite a slot, returning a mark
 * that records the overwritten entry. Forget hands that mark to TakeBackEntry to restore the
 * entry.
 */
#include "visitors/recent_visitors.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace wickerbell {

namespace {

void AppendField(std::string& message, std::string_view field) {
    const auto length = static_cast<std::uint32_t>(field.size());
    for (int shift = 0; shift < 32; shift += 8) {
        // Each field carries its length as four little-endian bytes, so ("ab","c") and ("a","bc")
        // hash differently; a length of 5 gives 05 00 00 00.
        message.push_back(static_cast<char>((length >> shift) & 0xffu));
    }
    message.append(field);
}

}  // namespace

bool StartSodium() {
    // sodium_init returns 1 when already started and -1 on failure, so repeat calls still count as
    // success.
    return ::sodium_init() >= 0;
}

VisitorKey NewVisitorKey() {
    static_assert(sizeof(VisitorKey) == crypto_shorthash_KEYBYTES);
    VisitorKey key;
    ::randombytes_buf(key.data(), key.size());
    return key;
}

std::int64_t DayOf(std::int64_t now) {
    // Floor division for negative times: now = -1 gives day -1, not 0.
    return now >= 0 ? now / kSecondsPerDay : (now + 1) / kSecondsPerDay - 1;
}

std::uint64_t HashVisitor(const VisitorKey& key, const VisitorLookup& visitor) {
    std::string message;
    const std::string_view userAgent =
        visitor.withUserAgent ? visitor.userAgent.substr(0, kHashedUserAgentMax) : "";
    message.reserve(16 + visitor.address.bytes.size() + userAgent.size() +
                    visitor.counterName.size() + visitor.site.size());
    AppendField(message,
                std::string_view(reinterpret_cast<const char*>(visitor.address.bytes.data()),
                                 visitor.address.bytes.size()));
    // Without the User-Agent, its field is left out rather than written empty.
    if (visitor.withUserAgent) AppendField(message, userAgent);
    AppendField(message, visitor.counterName);
    AppendField(message, visitor.site);
    unsigned char out[crypto_shorthash_BYTES];
    ::crypto_shorthash(out, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       key.data());
    ::sodium_memzero(message.data(), message.size());
    std::uint64_t hash = 0;
    std::memcpy(&hash, out, sizeof hash);
    return hash;
}

std::size_t BucketOf(std::uint64_t hash, std::uint32_t bucketCount) {
    return static_cast<std::size_t>(hash % bucketCount);
}

int SeeInBucket(Bucket bucket, std::uint64_t hash, std::int64_t now, std::int64_t windowSeconds,
                TableEntry* replaced) {
    std::size_t chosen = 0;
    for (std::size_t slot = 0; slot < bucket.size(); ++slot) {
        const TableEntry& entry = bucket[slot];
        // A lastCounted of 0 marks an empty entry, which never matches.
        if (entry.lastCounted != 0 && entry.hash == hash) {
            const std::int64_t since = now - entry.lastCounted;
            // A match older than the window, or stamped later than `now`, reuses its own slot.
            if (since >= 0 && since < windowSeconds) return -1;
            chosen = slot;
            break;
        }
        // Otherwise the oldest entry is replaced, empty ones first since they hold 0; on a tie the
        // earlier slot stays chosen.
        if (entry.lastCounted < bucket[chosen].lastCounted) chosen = slot;
    }
    if (replaced != nullptr) *replaced = bucket[chosen];
    bucket[chosen] = {hash, now};
    return static_cast<int>(chosen);
}

bool TakeBackEntry(TableEntry& entry, const VisitorMark& mark) {
    // Undoes only while the entry still holds this mark's hash and time; once another visitor has
    // taken the slot, nothing changes.
    if (entry.hash != mark.hash || entry.lastCounted != mark.time) return false;
    entry = mark.replaced;
    return true;
}

MemoryRecentVisitors::MemoryRecentVisitors(std::uint32_t bucketCount)
    : bucketCount_(std::max<std::uint32_t>(bucketCount, 1)),
      entries_(std::size_t{bucketCount_} * kSlotsPerBucket) {}

TableAnswer MemoryRecentVisitors::See(const VisitorLookup& visitor, std::int64_t now,
                                      std::int64_t windowSeconds) {
    if (!StartSodium()) return {TableAnswer::kFailed, "recent visitors: libsodium did not start"};
    const std::lock_guard<std::mutex> hold(mutex_);
    // A new key each day means that no hash from an earlier day can match.
    if (DayOf(now) != day_) {
        key_ = NewVisitorKey();
        day_ = DayOf(now);
        std::fill(entries_.begin(), entries_.end(), TableEntry{});
    }
    const std::uint64_t hash = HashVisitor(key_, visitor);
    const std::size_t bucketAt = BucketOf(hash, bucketCount_) * kSlotsPerBucket;
    const Bucket bucket(entries_.data() + bucketAt, kSlotsPerBucket);
    TableAnswer answer{TableAnswer::kNew, {}, {}};
    const int slot = SeeInBucket(bucket, hash, now, windowSeconds, &answer.mark.replaced);
    if (slot < 0) return {TableAnswer::kRepeat, {}, {}};
    answer.mark.set = true;
    answer.mark.hash = hash;
    answer.mark.time = now;
    answer.mark.index = bucketAt + static_cast<std::size_t>(slot);
    return answer;
}

std::string MemoryRecentVisitors::Forget(const VisitorMark& mark) {
    if (!mark.set) return {};
    const std::lock_guard<std::mutex> hold(mutex_);
    // Another day's table holds none of today's entries; TakeBackEntry finds none to undo.
    if (mark.index < entries_.size()) TakeBackEntry(entries_[mark.index], mark);
    return {};
}

}  // namespace wickerbell
