#include "visitors/redis_visitors.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "platform/failure.h"
#include "platform/text.h"
#include "visitors/redis_visitor_marks.h"

namespace wickerbell {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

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

// `text` passed IsVisitorKeyText.
VisitorKey KeyFromText(std::string_view text) {
    VisitorKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(HexDigitValue(text[2 * i]) * 16 +
                                           HexDigitValue(text[2 * i + 1]));
    }
    return key;
}

// A part of the site's name, with its length first so that no two sites give the same bytes.
void AppendPart(std::string& name, std::string_view part) {
    name += std::to_string(part.size());
    name += ':';
    name += part;
}

// The working folder, for a relative data file's path; "" with the failure when it cannot be
// read.
std::string WorkingFolder(FileFailure& failure) {
    const std::unique_ptr<char, decltype(&std::free)> folder(::getcwd(nullptr, 0), &std::free);
    if (folder == nullptr) {
        failure = FailWithErrno("getcwd, for the site's name");
        return {};
    }
    return folder.get();
}

// No note when `why` is "": a Redis known to be down, logged once already (store_breaker.h).
TableAnswer Failed(std::string_view why) {
    if (why.empty()) return {TableAnswer::kFailed, {}};
    return {TableAnswer::kFailed, "recent visitors: " + std::string(why)};
}

}  // namespace

RedisRecentVisitors::RedisRecentVisitors(std::shared_ptr<StorePool> stores, std::string failure)
    : stores_(std::move(stores)), failure_(std::move(failure)) {}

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
    const std::string token = Hex(tokenBytes.data(), 8);
    std::optional<VisitorKey> key = KeyOf(day);
    // The key kept may be one Redis lost since; the mark says so and names the key it holds.
    // Three rounds cover a key lost (fetch, mark) after one kept; more means it keeps changing.
    for (int round = 0; round < 3; ++round) {
        if (!key) {
            const VisitorKeyReply fetched = FetchVisitorDayKey(
                store, day, KeyText(NewVisitorKey()), dayEnds - now + kVisitorKeyGraceSeconds);
            if (!fetched.ok) return Failed(fetched.failure);
            key = KeyFromText(fetched.key);
            Keep(day, *key);
        }
        const std::uint64_t hash = HashVisitor(*key, visitor);
        const VisitorMarkReply mark = MarkVisitor(store, day, KeyText(*key), hash, token, window);
        switch (mark.outcome) {
            case VisitorMarkReply::kNew: {
                TableAnswer answer{TableAnswer::kNew, {}, {}};
                answer.mark.set = true;
                answer.mark.hash = hash;
                answer.mark.token = token;
                return answer;
            }
            case VisitorMarkReply::kRepeat:
                return {TableAnswer::kRepeat, {}};
            case VisitorMarkReply::kFailed:
                return Failed(mark.failure);
            case VisitorMarkReply::kOtherKey:
                key.reset();
                if (!mark.key.empty()) {
                    key = KeyFromText(mark.key);
                    Keep(day, *key);
                }
                break;
        }
    }
    return Failed("the day's key in Redis changed at every try");
}

std::string RedisRecentVisitors::Forget(const VisitorMark& mark) {
    if (!mark.set) return {};
    const auto failed = [](std::string_view why) {
        if (why.empty()) return std::string();  // the breaker's own line has said it
        return "recent visitors: " + std::string(why) +
               "; a view whose hit was not counted stays marked";
    };
    if (stores_ == nullptr) return failed("no store");
    const StorePool::Lease lease = stores_->Borrow();
    if (lease.get() == nullptr) return failed(stores_->error());
    const StoreResult forgotten = ForgetVisitorMark(*lease.get(), mark.hash, mark.token);
    if (forgotten.ok) return {};
    return failed(forgotten.failure);
}

std::unique_ptr<RecentVisitors> OpenRedisVisitors(const std::shared_ptr<StorePool>& stores) {
    const StoreSettings& settings = stores->settings();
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
    if (!stores->redis()) return nullptr;
    return std::make_unique<RedisRecentVisitors>(stores);
}

SiteName VisitorSiteName(const StoreSettings& store, std::string_view dataPath) {
    SiteName site;
    if (store.Store.empty()) {
        AppendPart(site.name, "file");
        if (dataPath.starts_with('/')) {
            AppendPart(site.name, dataPath);
            return site;
        }
        FileFailure failure;
        const std::string folder = WorkingFolder(failure);
        if (failure) {
            // The data file's path as the settings give it, as the store's own lines name it.
            site.failure = DescribeFailure(std::string(dataPath), failure);
            return site;
        }
        AppendPart(site.name, folder + "/" + std::string(dataPath));
        return site;
    }
    StoreAddress address;
    std::string error;
    if (!ParseStoreUrl(store.Store, address, error)) {
        site.failure = "the site's store: " + error;
        return site;
    }
    AppendPart(site.name, "redis");
    AppendPart(site.name, std::to_string(static_cast<int>(address.kind)));
    AppendPart(site.name, address.server.host);
    AppendPart(site.name, std::to_string(address.server.port));
    AppendPart(site.name, address.socketPath);
    AppendPart(site.name, std::to_string(address.sentinels.size()));
    for (const HostPort& sentinel : address.sentinels) {
        AppendPart(site.name, sentinel.host);
        AppendPart(site.name, std::to_string(sentinel.port));
    }
    AppendPart(site.name, address.masterName);
    AppendPart(site.name, address.user);
    AppendPart(site.name, std::to_string(address.database));
    AppendPart(site.name, store.KeyPrefix);
    return site;
}

}  // namespace wickerbell
