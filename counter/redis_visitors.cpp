/*
 * Tells whether a visitor's view is new or a repeat within a window, keeping the marks in Redis
 * under a secret key for each day. See borrows a store lease and takes the day's key from a
 * mutex-guarded cache (KeyOf, Keep), or else fetches or creates it in Redis. It then hashes the
 * visitor with that key and asks Redis to mark the hash. A reply naming another key replaces the
 * cached one and the mark is retried. OpenRedisVisitors chooses the store: none, a failing
 * instance carrying a settings error, a separate pool for VisitorStore, or the shared Redis pool.
 */
#include "counter/redis_visitors.h"

#include <algorithm>

#include "platform/text.h"
#include "store/redis_visitor_marks.h"

namespace wickerbell {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Two lowercase digits per byte, high nibble first: the byte 0xa5 gives "a5".
std::string Hex(const std::uint8_t* bytes, std::size_t size) {
    std::string text;
    text.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        text.push_back(kHexDigits[bytes[i] >> 4]);
        text.push_back(kHexDigits[bytes[i] & 0xf]);
    }
    return text;
}

std::string KeyText(const VisitorKey& key) {
    return Hex(key.data(), key.size());
}

// Expects only '0'-'9' and 'a'-'f': '9' gives 9 and 'a' gives 10.
int HexValue(char c) {
    return c <= '9' ? c - '0' : c - 'a' + 10;
}

// `text` passed IsVisitorKeyText.
VisitorKey KeyFromText(std::string_view text) {
    VisitorKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        // Each key byte comes from two characters: "a5" gives 10 * 16 + 5 = 165.
        key[i] = static_cast<std::uint8_t>(HexValue(text[2 * i]) * 16 + HexValue(text[2 * i + 1]));
    }
    return key;
}

TableAnswer Failed(std::string_view why) {
    return {TableAnswer::kFailed, "recent visitors: " + std::string(why)};
}

}  // namespace

RedisRecentVisitors::RedisRecentVisitors(std::shared_ptr<StorePool> stores, std::string failure)
    : stores_(std::move(stores)), failure_(std::move(failure)) {}

// A key kept for another day gives nullopt, so See fetches the current day's key instead.
std::optional<VisitorKey> RedisRecentVisitors::KeyOf(std::int64_t day) {
    const std::lock_guard hold(mutex_);
    if (day != day_) return std::nullopt;
    return key_;
}

void RedisRecentVisitors::Keep(std::int64_t day, const VisitorKey& key) {
    const std::lock_guard hold(mutex_);
    day_ = day;
    key_ = key;
}

TableAnswer RedisRecentVisitors::See(const VisitorLookup& visitor, std::int64_t now,
                                     std::int64_t windowSeconds) {
    // A failure given at construction fails every call with that text before any store is touched.
    if (!failure_.empty()) return Failed(failure_);
    if (stores_ == nullptr) return Failed("no store");
    if (!StartSodium()) return Failed("libsodium did not start");
    const StorePool::Lease lease = stores_->Borrow();
    if (lease.get() == nullptr) return Failed(stores_->error());
    CounterStore& store = *lease.get();
    const std::int64_t day = DayOf(now);
    const std::int64_t dayEnds = (day + 1) * kSecondsPerDay;
    // A mark need not outlive its day: tomorrow's key hashes every visitor anew.
    const std::int64_t window = std::min(windowSeconds, dayEnds - now);
    const VisitorKey tokenBytes = NewVisitorKey();
    // The first 8 random bytes, as 16 hex characters.
    const std::string token = Hex(tokenBytes.data(), 8);
    std::optional<VisitorKey> key = KeyOf(day);
    // The key kept may be one Redis lost since; the mark says so and names the key it holds.
    // Three rounds cover a key lost (fetch, mark) after one kept; more means it keeps changing.
    for (int round = 0; round < 3; ++round) {
        if (!key) {
            // Offers a new random key; the reply carries the key Redis holds for the day, which
            // may be another caller's. It lives for the rest of the day plus the grace period.
            const VisitorKeyReply fetched = FetchVisitorDayKey(
                store, day, KeyText(NewVisitorKey()), dayEnds - now + kVisitorKeyGraceSeconds);
            if (!fetched.ok) return Failed(fetched.failure);
            key = KeyFromText(fetched.key);
            Keep(day, *key);
        }
        const std::uint64_t hash = HashVisitor(*key, visitor);
        const VisitorMarkReply mark = MarkVisitor(store, day, KeyText(*key), hash, token, window);
        switch (mark.outcome) {
            case VisitorMarkReply::kNew:
                return {TableAnswer::kNew, {}};
            case VisitorMarkReply::kRepeat:
                return {TableAnswer::kRepeat, {}};
            case VisitorMarkReply::kFailed:
                return Failed(mark.failure);
            case VisitorMarkReply::kOtherKey:
                key.reset();
                // An empty key in the reply leaves `key` unset, so the next round fetches one.
                if (!mark.key.empty()) {
                    key = KeyFromText(mark.key);
                    Keep(day, *key);
                }
                break;
        }
    }
    return Failed("the day's key in Redis changed at every try");
}

std::unique_ptr<RecentVisitors> OpenRedisVisitors(const std::shared_ptr<StorePool>& stores) {
    const StoreSettings& settings = stores->settings();
    // The setting is compared without regard to ASCII case; the local store needs no Redis object.
    if (EqualsIgnoringAsciiCase(settings.VisitorStore, kLocalVisitorStore)) return nullptr;
    if (!settings.visitorStoreError.empty()) {
        return std::make_unique<RedisRecentVisitors>(nullptr, settings.visitorStoreError);
    }
    if (!settings.VisitorStore.empty()) {
        StoreSettings own = settings;
        own.Store = settings.VisitorStore;
        own.WaitReplicas = 0;  // a mark lost with a failed primary costs a repeat view, no hit
        return std::make_unique<RedisRecentVisitors>(std::make_shared<StorePool>(own, ""));
    }
    // With no VisitorStore and no Redis in the shared pool, no Redis visitor table is made.
    if (!stores->redis()) return nullptr;
    return std::make_unique<RedisRecentVisitors>(stores);
}

}  // namespace wickerbell
