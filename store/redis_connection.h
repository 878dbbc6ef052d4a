// One connection to the Redis server that a StoreAddress names, shared by everything of store/
// that talks to Redis: the counters (redis_store) and the visitor filter's recent visitors
// (redis_visitor_marks).
//
// It connects on first use: over TCP, a Unix socket, or to the primary that Sentinels name
// (asked in turn, then checked with ROLE); signs in (AUTH, SELECT); bounds every connect and
// command by the timeout, whatever the command (work too large for it goes in slices, so no
// caller needs a longer one); and runs an operation once more on a fresh connection when a
// kept one failed or the server is no longer the primary (READONLY). Failure texts name the
// server ("redis HOST:PORT", the socket's path, or the Sentinels' primary) and the step, never
// a password; a wait that ran out says "no answer within N ms (StoreTimeoutMs)". Not for two
// threads at once: each thread borrows a store of its own (StorePool). The stores of one pool
// share a StoreBreaker: every operation (Retrying) passes through it, so that a Redis known to
// be down fails the operation at once (store_breaker.h).
//
// Only store/ includes this header (it brings hiredis and the generated scripts with it).
#pragma once

#include <hiredis/hiredis.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/redis_scripts.h"
#include "store/store_breaker.h"
#include "store/store_settings.h"

namespace wickerbell {

struct RedisReplyFree {
    void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using RedisReply = std::unique_ptr<redisReply, RedisReplyFree>;
struct RedisContextFree {
    void operator()(redisContext* context) const { redisFree(context); }
};
using RedisContext = std::unique_ptr<redisContext, RedisContextFree>;

// Why a step failed: the connection (gone, timed out, refused), an error reply, or a server
// that is no longer the primary; the first and the last are worth one more try elsewhere.
struct RedisOutcome {
    enum class Kind { Ok, Connection, ErrorReply, NotPrimary };
    Kind kind = Kind::Ok;
    std::string detail;      // for the error log
    std::string replyError;  // the server's error text, for Kind::ErrorReply and NotPrimary
    explicit operator bool() const { return kind != Kind::Ok; }
};

// A string or status reply's bytes.
std::string ReplyText(const redisReply* reply);
bool IsString(const redisReply* reply);

class RedisConnection {
public:
    // Connects on first use, not here. `address` is a Redis, RedisUnix or RedisSentinel one.
    // With `waitReplicas` above 0, RunConfirmed follows its command with WAIT. `breaker`, when
    // given, is shared with the other connections to the same store and outlives this one.
    RedisConnection(StoreAddress address, int timeoutMs, int waitReplicas = 0,
                    StoreBreaker* breaker = nullptr);
    ~RedisConnection();
    RedisConnection(const RedisConnection&) = delete;
    RedisConnection& operator=(const RedisConnection&) = delete;

    // The server in use, for the log ("redis 127.0.0.1:6379"); "" before the first connect.
    const std::string& where() const { return where_; }
    int timeoutMs() const { return timeoutMs_; }

    // One command and its reply, on the connection made already (inside Retrying).
    RedisOutcome Run(std::span<const std::string_view> arguments, RedisReply& reply,
                     std::string_view step);
    // The command and, when replicas are to confirm it, WAIT up to `waitMs` in the same round
    // trip (no WAIT when `waitMs` is 0: a read, or a write nobody waits for).
    RedisOutcome RunConfirmed(std::span<const std::string_view> arguments, RedisReply& reply,
                              std::string_view step, int waitMs);
    // EVALSHA, falling back to EVAL (which also loads the script) when the server lacks it.
    // `arguments` starts with two free places for the command and the script.
    RedisOutcome Eval(const RedisScript& script, std::vector<std::string_view>& arguments,
                      RedisReply& reply, std::string_view step, int waitMs = 0);

    // Runs `attempt` on a connection, connecting first when there is none, and once more on a
    // fresh connection when a kept one failed or the server is not the primary any more (with
    // Sentinels, also when the first connect failed). An error reply keeps the connection.
    // While the breaker takes the store as down, fails at once (Kind::Connection) without
    // trying; a failure's detail is then "" when the breaker has had it logged already.
    template <typename Attempt>
    RedisOutcome Retrying(Attempt attempt);

    // The breaker's line saying the store answers again, once, for the next operation that
    // succeeds to log; "" mostly.
    std::string TakeBreakerNote() { return breaker_ != nullptr ? breaker_->TakeNote() : ""; }

private:
    RedisOutcome Connect();
    RedisOutcome SignIn();
    bool connected() const { return context_ != nullptr; }
    void Disconnect();
    bool WorthAnotherTry(const RedisOutcome& outcome, bool kept) const;
    // `outcome` told to the breaker: a failure to reach the server opens it (its detail then as
    // the breaker says), any answer closes it.
    RedisOutcome Settle(BreakerPass& pass, RedisOutcome outcome) const;

    StoreAddress address_;
    int timeoutMs_;
    int waitReplicas_;
    StoreBreaker* breaker_;
    RedisContext context_;
    std::string where_;
};

template <typename Attempt>
RedisOutcome RedisConnection::Retrying(Attempt attempt) {
    BreakerPass pass(breaker_);
    if (pass.refused()) return RedisOutcome{RedisOutcome::Kind::Connection, pass.TakeRefusal(), ""};
    for (int round = 0;; ++round) {
        const bool kept = connected();
        RedisOutcome outcome = kept ? RedisOutcome{} : Connect();
        if (!outcome) outcome = attempt();
        if (!outcome) return Settle(pass, std::move(outcome));
        if (outcome.kind != RedisOutcome::Kind::ErrorReply) Disconnect();
        if (round > 0 || !WorthAnotherTry(outcome, kept)) return Settle(pass, std::move(outcome));
    }
}

}  // namespace wickerbell
