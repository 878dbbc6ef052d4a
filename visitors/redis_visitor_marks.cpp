/*
 * Runs the Redis side of the shared visitor table: fetching or setting the day's key, marking a
 * visitor, and taking a mark back. Each call checks that the store it was lent is a RedisStore and
 * builds its key names under that store's prefix. It then sends one script through the
 * connection's retry and checks the reply's shape before using it. A reply of an unexpected type
 * or content becomes a failure naming the server and the step.
 */
#include "visitors/redis_visitor_marks.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "store/redis_connection.h"
#include "store/redis_store.h"
#include "visitors/redis_scripts.h"

namespace wickerbell {

namespace {

constexpr std::string_view kNotRedis = "recent visitors: the store is not Redis";

// The text names the server and the step, never what Redis actually held.
std::string NotAKey(const RedisConnection& connection, std::string_view step) {
    return connection.where() + ": " + std::string(step) +
           ": the day's key in Redis is not 32 hex digits";
}

}  // namespace

// Example: prefix "wb:" and day 19000 give "wb:vkey:19000".
std::string VisitorDayKeyName(std::string_view prefix, std::int64_t day) {
    return std::string(prefix) + "vkey:" + std::to_string(day);
}

std::string VisitorMarkName(std::string_view prefix, std::uint64_t hash) {
    // Sixteen digits plus the terminating null; the zero padding turns hash 0x2a into
    // "000000000000002a", so every mark name under one prefix has the same length.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016" PRIx64, hash);
    return std::string(prefix) + "v:" + hex;
}

bool IsVisitorKeyText(std::string_view text) {
    // Upper-case digits are refused, so a key has only one accepted spelling.
    if (text.size() != 32) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

VisitorKeyReply FetchVisitorDayKey(CounterStore& store, std::int64_t day, std::string_view fresh,
                                   std::int64_t lifeSeconds) {
    VisitorKeyReply answer;
    auto* redis = dynamic_cast<RedisStore*>(&store);
    if (redis == nullptr) {
        answer.failure = kNotRedis;
        return answer;
    }
    RedisConnection& c = redis->connection();
    const std::string name = VisitorDayKeyName(redis->keyPrefix(), day);
    const std::string life = std::to_string(lifeSeconds);
    // The "1" counts the key names that follow: the day's key name, then the fresh key and its
    // lifetime in seconds as arguments.
    std::vector<std::string_view> arguments{"", "", "1", name, fresh, life};
    RedisReply reply;
    if (const RedisOutcome outcome = c.Retrying(
            [&] { return c.Eval(kVisitorKeyScript, arguments, reply, "visitor key"); })) {
        answer.failure = outcome.detail;
        return answer;
    }
    // A reply that is not a string of 32 lower-case hex digits is never returned as a key.
    if (!IsString(reply.get()) || !IsVisitorKeyText(ReplyText(reply.get()))) {
        answer.failure = NotAKey(c, "visitor key");
        return answer;
    }
    answer.ok = true;
    answer.key = ReplyText(reply.get());
    return answer;
}

VisitorMarkReply MarkVisitor(CounterStore& store, std::int64_t day, std::string_view key,
                             std::uint64_t hash, std::string_view token,
                             std::int64_t windowSeconds) {
    VisitorMarkReply answer;
    auto* redis = dynamic_cast<RedisStore*>(&store);
    if (redis == nullptr) {
        answer.failure = kNotRedis;
        return answer;
    }
    RedisConnection& c = redis->connection();
    const std::string dayKey = VisitorDayKeyName(redis->keyPrefix(), day);
    const std::string mark = VisitorMarkName(redis->keyPrefix(), hash);
    const std::string window = std::to_string(windowSeconds);
    // Two key names, the day's key and the visitor's mark, then the key the caller hashed with,
    // this view's token and the window in seconds.
    std::vector<std::string_view> arguments{"", "", "2", dayKey, mark, key, token, window};
    RedisReply reply;
    if (const RedisOutcome outcome = c.Retrying(
            [&] { return c.Eval(kVisitorMarkScript, arguments, reply, "visitor mark"); })) {
        answer.failure = outcome.detail;
        return answer;
    }
    const redisReply* r = reply.get();
    // 1 means the mark was set now and 0 that it already existed; any other integer falls through
    // to the failure below.
    if (r->type == REDIS_REPLY_INTEGER && (r->integer == 0 || r->integer == 1)) {
        answer.outcome = r->integer == 1 ? VisitorMarkReply::kNew : VisitorMarkReply::kRepeat;
        return answer;
    }
    // A one-element array carries the key Redis holds instead; an empty text means it holds none,
    // and the caller must fetch a fresh one.
    if (r->type == REDIS_REPLY_ARRAY && r->elements == 1 && IsString(r->element[0])) {
        const std::string held = ReplyText(r->element[0]);
        if (held.empty() || IsVisitorKeyText(held)) {
            answer.outcome = VisitorMarkReply::kOtherKey;
            answer.key = held;
            return answer;
        }
        answer.failure = NotAKey(c, "visitor mark");
        return answer;
    }
    answer.failure = c.where() + ": visitor mark: an answer that is not a mark's";
    return answer;
}

StoreResult ForgetVisitorMark(CounterStore& store, std::uint64_t hash, std::string_view token) {
    auto* redis = dynamic_cast<RedisStore*>(&store);
    if (redis == nullptr) {
        return StoreResult::Failed(std::string(kNotRedis));
    }
    RedisConnection& c = redis->connection();
    const std::string mark = VisitorMarkName(redis->keyPrefix(), hash);
    std::vector<std::string_view> arguments{"", "", "1", mark, token};
    RedisReply reply;
    // A retry after a lost reply finds the mark gone (0): the same outcome.
    if (RedisOutcome outcome = c.Retrying(
            [&] { return c.Eval(kVisitorForgetScript, arguments, reply, "visitor forget"); })) {
        return StoreResult::Failed(std::move(outcome.detail));
    }
    // Any integer counts as done, whether the mark was deleted or had already gone.
    if (reply.get()->type != REDIS_REPLY_INTEGER) {
        return StoreResult::Failed(c.where() + ": visitor forget: an answer that is not a number");
    }
    return StoreResult::Done();
}

}  // namespace wickerbell
