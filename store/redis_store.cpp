#include "store/redis_store.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <set>
#include <span>

#include "platform/std_io.h"
#include "store/redis_scripts.h"

namespace wickerbell {

namespace {

struct ContextFree {
    void operator()(redisContext* context) const { redisFree(context); }
};
using Context = std::unique_ptr<redisContext, ContextFree>;

struct ReplyFree {
    void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

timeval Milliseconds(int ms) {
    return timeval{ms / 1000, static_cast<suseconds_t>(ms % 1000) * 1000};
}

// Why a step failed: the connection (gone, timed out, refused), an error reply, or a server
// that is no longer the primary; the first and the last are worth one more try elsewhere.
struct Outcome {
    enum class Kind { Ok, Connection, ErrorReply, NotPrimary };
    Kind kind = Kind::Ok;
    std::string detail;      // for the error log
    std::string replyError;  // the server's error text, for Kind::ErrorReply and NotPrimary
    explicit operator bool() const { return kind != Kind::Ok; }
};

Outcome ConnectionFailure(std::string detail) {
    return Outcome{Outcome::Kind::Connection, std::move(detail), ""};
}

std::string ReplyText(const redisReply* reply) {
    return std::string(reply->str, reply->len);
}

bool IsString(const redisReply* reply) {
    return reply->type == REDIS_REPLY_STRING || reply->type == REDIS_REPLY_STATUS;
}

std::string DescribeServer(const HostPort& server) {
    return server.host.find(':') == std::string::npos
               ? server.host + ":" + std::to_string(server.port)
               : "[" + server.host + "]:" + std::to_string(server.port);
}

// Puts one command, its arguments binary-safe, in the output buffer.
void Append(redisContext* context, std::span<const std::string_view> arguments) {
    std::vector<const char*> pointers;
    std::vector<std::size_t> sizes;
    pointers.reserve(arguments.size());
    sizes.reserve(arguments.size());
    for (const std::string_view argument : arguments) {
        pointers.push_back(argument.data());
        sizes.push_back(argument.size());
    }
    // Fails only for want of memory, which the following read then reports.
    static_cast<void>(redisAppendCommandArgv(context, static_cast<int>(arguments.size()),
                                             pointers.data(), sizes.data()));
}

// Sends what is buffered and reads the next reply. `step` names the command in the log.
Outcome Receive(redisContext* context, Reply& reply, const std::string& where,
                std::string_view step) {
    void* received = nullptr;
    const int status = redisGetReply(context, &received);
    reply.reset(static_cast<redisReply*>(received));
    if (status != REDIS_OK || !reply) {
        const std::string cause = context->err != 0 ? context->errstr : "";
        reply.reset();
        return ConnectionFailure(where + ": " + std::string(step) + ": " +
                                 (cause.empty() ? "connection lost" : cause));
    }
    if (reply->type != REDIS_REPLY_ERROR) return {};
    const std::string error = ReplyText(reply.get());
    const bool readOnly = error.starts_with("READONLY");
    return Outcome{readOnly ? Outcome::Kind::NotPrimary : Outcome::Kind::ErrorReply,
                   where + ": " + std::string(step) + ": " + LogValue(error), error};
}

// One command and its reply.
Outcome Send(redisContext* context, std::span<const std::string_view> arguments, Reply& reply,
             const std::string& where, std::string_view step) {
    Append(context, arguments);
    return Receive(context, reply, where, step);
}

Outcome ConnectTcp(const HostPort& server, int timeoutMs, Context& context) {
    const std::string where = "redis " + DescribeServer(server);
    context.reset(
        redisConnectWithTimeout(server.host.c_str(), server.port, Milliseconds(timeoutMs)));
    if (!context) return ConnectionFailure(where + ": connect: out of memory");
    if (context->err != 0) return ConnectionFailure(where + ": connect: " + context->errstr);
    if (redisSetTimeout(context.get(), Milliseconds(timeoutMs)) != REDIS_OK) {
        return ConnectionFailure(where + ": setting the timeout: " + context->errstr);
    }
    return {};
}

Outcome ConnectUnix(const std::string& path, int timeoutMs, Context& context) {
    const std::string where = "redis " + LogValue(path);
    context.reset(redisConnectUnixWithTimeout(path.c_str(), Milliseconds(timeoutMs)));
    if (!context) return ConnectionFailure(where + ": connect: out of memory");
    if (context->err != 0) return ConnectionFailure(where + ": connect: " + context->errstr);
    if (redisSetTimeout(context.get(), Milliseconds(timeoutMs)) != REDIS_OK) {
        return ConnectionFailure(where + ": setting the timeout: " + context->errstr);
    }
    return {};
}

// Asks each Sentinel in turn for the primary of `name`, until one knows it.
Outcome AskSentinels(const StoreAddress& address, int timeoutMs, HostPort& primary) {
    std::string causes;
    for (const HostPort& sentinel : address.sentinels) {
        const std::string where = "sentinel " + DescribeServer(sentinel);
        Context context;
        Outcome outcome = ConnectTcp(sentinel, timeoutMs, context);
        Reply reply;
        if (!outcome) {
            const std::string_view question[] = {"SENTINEL", "get-master-addr-by-name",
                                                 address.masterName};
            outcome = Send(context.get(), question, reply, where, "get-master-addr-by-name");
        }
        if (!outcome && reply->type == REDIS_REPLY_ARRAY && reply->elements == 2 &&
            IsString(reply->element[0]) && IsString(reply->element[1])) {
            primary.host = ReplyText(reply->element[0]);
            const std::string port = ReplyText(reply->element[1]);
            const auto [end, error] =
                std::from_chars(port.data(), port.data() + port.size(), primary.port);
            if (error == std::errc{} && end == port.data() + port.size() && primary.port > 0 &&
                primary.port <= 65535 && !primary.host.empty()) {
                return {};
            }
            outcome = ConnectionFailure(where + ": an address that is not one");
        } else if (!outcome) {
            outcome = ConnectionFailure(where + ": knows no primary named \"" +
                                        LogValue(address.masterName) + "\"");
        }
        causes += (causes.empty() ? "" : "; ") + outcome.detail;
    }
    return ConnectionFailure("no Sentinel named the primary: " + causes);
}

// The counters' hash key prefix: P + "c:".
std::string CounterKeyPrefix(const std::string& prefix) {
    return prefix + "c:";
}

// A count read back from Redis; false when it is not one a record can hold.
bool ParseHits(const redisReply* reply, std::int32_t& hits) {
    long long value = 0;
    if (reply->type == REDIS_REPLY_INTEGER) {
        value = reply->integer;
    } else if (IsString(reply)) {
        const auto [end, error] = std::from_chars(reply->str, reply->str + reply->len, value);
        if (error != std::errc{} || end != reply->str + reply->len) return false;
    } else {
        return false;
    }
    if (value < INT32_MIN || value > INT32_MAX) return false;
    hits = static_cast<std::int32_t>(value);
    return true;
}

}  // namespace

struct RedisStore::Connection {
    StoreAddress address;
    std::string prefix;
    int timeoutMs;
    int waitReplicas;
    Context context;
    std::string where;  // the server in use, for the log

    Outcome Connect();
    Outcome SignIn();
    Outcome Run(std::span<const std::string_view> arguments, Reply& reply, std::string_view step) {
        return Send(context.get(), arguments, reply, where, step);
    }
    // The command and, when replicas are to confirm it, WAIT up to `waitMs` in the same round
    // trip (no WAIT when `waitMs` is 0: a read).
    Outcome RunConfirmed(std::span<const std::string_view> arguments, Reply& reply,
                         std::string_view step, int waitMs);
    // EVALSHA, falling back to EVAL (which also loads the script) when the server lacks it.
    // `arguments` starts with two free places for the command and the script.
    Outcome Eval(const RedisScript& script, std::vector<std::string_view>& arguments, Reply& reply,
                 std::string_view step, int waitMs);
    // Runs `attempt` on a connection, connecting first when there is none, and once more on a
    // fresh connection when a kept one failed or the server is not the primary any more.
    template <typename Attempt>
    Outcome Retrying(Attempt attempt);
    // `attempt` with the bulk timeout instead of the command timeout.
    template <typename Attempt>
    Outcome Bulk(Attempt attempt);
};

Outcome RedisStore::Connection::Connect() {
    context.reset();
    Outcome outcome;
    switch (address.kind) {
        case StoreAddress::Kind::Redis:
            where = "redis " + DescribeServer(address.server);
            outcome = ConnectTcp(address.server, timeoutMs, context);
            break;
        case StoreAddress::Kind::RedisUnix:
            where = "redis " + LogValue(address.socketPath);
            outcome = ConnectUnix(address.socketPath, timeoutMs, context);
            break;
        case StoreAddress::Kind::RedisSentinel: {
            HostPort primary;
            outcome = AskSentinels(address, timeoutMs, primary);
            if (outcome) break;
            where = "redis primary \"" + LogValue(address.masterName) + "\" at " +
                    DescribeServer(primary);
            outcome = ConnectTcp(primary, timeoutMs, context);
            break;
        }
        case StoreAddress::Kind::DataFile:
            outcome = ConnectionFailure("the data file is not a Redis store");
            break;
    }
    if (!outcome) outcome = SignIn();
    if (outcome) context.reset();
    return outcome;
}

Outcome RedisStore::Connection::SignIn() {
    Reply reply;
    if (!address.password.empty()) {
        std::vector<std::string_view> auth{"AUTH"};
        if (!address.user.empty()) auth.push_back(address.user);
        auth.push_back(address.password);
        if (Outcome outcome = Run(auth, reply, "AUTH")) {
            // A refused password is not worth a second try; the text is the server's own.
            if (outcome.kind == Outcome::Kind::NotPrimary) outcome.kind = Outcome::Kind::ErrorReply;
            return outcome;
        }
    }
    if (address.database != 0) {
        const std::string database = std::to_string(address.database);
        const std::string_view select[] = {"SELECT", database};
        if (const Outcome outcome = Run(select, reply, "SELECT")) return outcome;
    }
    if (address.kind != StoreAddress::Kind::RedisSentinel) return {};
    // The Sentinels may still name the old primary, now restarted as a replica.
    const std::string_view role[] = {"ROLE"};
    if (const Outcome outcome = Run(role, reply, "ROLE")) return outcome;
    if (reply->type == REDIS_REPLY_ARRAY && reply->elements > 0 && IsString(reply->element[0]) &&
        ReplyText(reply->element[0]) == "master") {
        return {};
    }
    return Outcome{Outcome::Kind::NotPrimary, where + ": ROLE: not the primary (yet)", ""};
}

Outcome RedisStore::Connection::RunConfirmed(std::span<const std::string_view> arguments,
                                             Reply& reply, std::string_view step, int waitMs) {
    if (waitReplicas == 0 || waitMs == 0) return Run(arguments, reply, step);
    const std::string replicas = std::to_string(waitReplicas);
    const std::string milliseconds = std::to_string(waitMs);
    const std::string_view wait[] = {"WAIT", replicas, milliseconds};
    Append(context.get(), arguments);
    Append(context.get(), wait);
    const Outcome outcome = Receive(context.get(), reply, where, step);
    if (outcome.kind == Outcome::Kind::Connection) return outcome;
    Reply confirmed;
    // Read even after an error reply, so the next command meets its own reply.
    if (Outcome waited = Receive(context.get(), confirmed, where, "WAIT")) return waited;
    if (outcome) return outcome;
    if (confirmed->type == REDIS_REPLY_INTEGER && confirmed->integer >= waitReplicas) return {};
    const long long count = confirmed->type == REDIS_REPLY_INTEGER ? confirmed->integer : 0;
    return Outcome{Outcome::Kind::ErrorReply,
                   where + ": " + std::string(step) + ": only " + std::to_string(count) + " of " +
                       replicas + " replicas confirmed it within " + milliseconds +
                       " ms (the primary has it)",
                   ""};
}

Outcome RedisStore::Connection::Eval(const RedisScript& script,
                                     std::vector<std::string_view>& arguments, Reply& reply,
                                     std::string_view step, int waitMs) {
    arguments[0] = "EVALSHA";
    arguments[1] = script.sha;
    Outcome outcome = RunConfirmed(arguments, reply, step, waitMs);
    if (outcome.kind != Outcome::Kind::ErrorReply || !outcome.replyError.starts_with("NOSCRIPT")) {
        return outcome;
    }
    arguments[0] = "EVAL";
    arguments[1] = script.text;
    return RunConfirmed(arguments, reply, step, waitMs);
}

template <typename Attempt>
Outcome RedisStore::Connection::Retrying(Attempt attempt) {
    for (int round = 0;; ++round) {
        const bool kept = context != nullptr;
        Outcome outcome = kept ? Outcome{} : Connect();
        if (!outcome) outcome = attempt();
        if (!outcome) return outcome;
        if (outcome.kind != Outcome::Kind::ErrorReply) context.reset();
        const bool sentinel = address.kind == StoreAddress::Kind::RedisSentinel;
        const bool again = outcome.kind == Outcome::Kind::NotPrimary ||
                           (outcome.kind == Outcome::Kind::Connection && (kept || sentinel));
        if (round > 0 || !again) return outcome;
    }
}

template <typename Attempt>
Outcome RedisStore::Connection::Bulk(Attempt attempt) {
    return Retrying([&]() -> Outcome {
        if (redisSetTimeout(context.get(), Milliseconds(kRedisBulkTimeoutMs)) != REDIS_OK) {
            return ConnectionFailure(where + ": setting the timeout: " + context->errstr);
        }
        Outcome outcome = attempt();
        if (outcome.kind != Outcome::Kind::Connection &&
            redisSetTimeout(context.get(), Milliseconds(timeoutMs)) != REDIS_OK) {
            return ConnectionFailure(where + ": setting the timeout: " + context->errstr);
        }
        return outcome;
    });
}

RedisStore::RedisStore(StoreAddress address, std::string keyPrefix, int timeoutMs, int waitReplicas)
    : connection_(new Connection{
          std::move(address), std::move(keyPrefix), timeoutMs, waitReplicas, {}, {}}) {}

RedisStore::~RedisStore() = default;

CounterUpdate RedisStore::Hit(const CounterRequest& request) {
    Connection& c = *connection_;
    const std::string stored = RecordKey(request.name);
    const std::string_view name = DisplayName(stored);
    const std::string counterKey = CounterKeyPrefix(c.prefix) + std::string(name);
    const std::string sequenceKey = c.prefix + "seq";
    const std::string orderKey = c.prefix + "order";
    // Asked for on every hit, as the server decides whether it is needed.
    const std::string today = request.today();
    std::vector<std::string_view> arguments{"",
                                            "",
                                            "3",
                                            counterKey,
                                            sequenceKey,
                                            orderKey,
                                            name,
                                            request.reset ? "1" : "0",
                                            request.count ? "1" : "0",
                                            request.create ? "1" : "0",
                                            today};
    CounterUpdate update;
    Reply reply;
    if (const Outcome outcome = c.Retrying([&] {
            return c.Eval(kHitScript, arguments, reply, "hit", std::max(1, c.timeoutMs / 2));
        })) {
        update.failure = outcome.detail;
        return update;
    }
    const redisReply* r = reply.get();
    if (r->type != REDIS_REPLY_ARRAY || r->elements < 1 ||
        r->element[0]->type != REDIS_REPLY_INTEGER) {
        update.failure = c.where + ": hit: an answer that is not a record";
        return update;
    }
    if (r->element[0]->integer == 0) {
        update.ok = update.missing = true;
        return update;
    }
    if (r->elements != 3 || !ParseHits(r->element[1], update.record.Hits) ||
        !IsString(r->element[2])) {
        update.failure = c.where + ": hit: an answer that is not a record";
        return update;
    }
    update.record.Name = stored;
    update.record.Since = ReplyText(r->element[2]);
    update.ok = true;
    return update;
}

StoreResult RedisStore::ReadAll(std::vector<CounterRecord>& records) {
    records.clear();
    Connection& c = *connection_;
    const std::string orderKey = c.prefix + "order";
    const std::string counterPrefix = CounterKeyPrefix(c.prefix);
    std::vector<std::string_view> arguments{"", "", "1", orderKey, counterPrefix};
    Reply reply;
    if (const Outcome outcome =
            c.Bulk([&] { return c.Eval(kReadAllScript, arguments, reply, "list", 0); })) {
        return StoreResult{false, outcome.detail, ""};
    }
    const redisReply* r = reply.get();
    if (r->type != REDIS_REPLY_ARRAY || r->elements % 3 != 0) {
        return StoreResult{false, c.where + ": list: an answer that is not a list", ""};
    }
    records.reserve(r->elements / 3);
    for (std::size_t i = 0; i < r->elements; i += 3) {
        CounterRecord record;
        if (!IsString(r->element[i]) || !IsString(r->element[i + 2]) ||
            !ParseHits(r->element[i + 1], record.Hits)) {
            records.clear();
            return StoreResult{false, c.where + ": list: a counter whose fields are not a record",
                               ""};
        }
        record.Name = RecordKey(ReplyText(r->element[i]));
        record.Since = ReplyText(r->element[i + 2]);
        records.push_back(std::move(record));
    }
    return StoreResult{true, "", ""};
}

StoreResult RedisStore::ReplaceAll(const std::vector<CounterRecord>& records) {
    Connection& c = *connection_;
    // Two stored names that differ only in fill blanks or past 50 bytes are one counter here.
    std::vector<std::string> names, counts;
    names.reserve(records.size());
    counts.reserve(records.size());
    std::set<std::string_view> seen;
    for (const CounterRecord& record : records) {
        names.emplace_back(DisplayName(RecordKey(record.Name)));
        counts.push_back(std::to_string(record.Hits));
    }
    for (const std::string& name : names) {
        if (!seen.insert(name).second) {
            return StoreResult{false, "two counters share the name \"" + LogValue(name) + "\"", ""};
        }
    }
    const std::string sequenceKey = c.prefix + "seq";
    const std::string orderKey = c.prefix + "order";
    const std::string counterPrefix = CounterKeyPrefix(c.prefix);
    std::vector<std::string_view> arguments{"", "", "2", sequenceKey, orderKey, counterPrefix};
    arguments.reserve(arguments.size() + 3 * records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        arguments.push_back(names[i]);
        arguments.push_back(counts[i]);
        arguments.push_back(records[i].Since);
    }
    Reply reply;
    if (const Outcome outcome = c.Bulk([&] {
            return c.Eval(kReplaceAllScript, arguments, reply, "replace", kRedisBulkTimeoutMs / 2);
        })) {
        return StoreResult{false, outcome.detail, ""};
    }
    return StoreResult{true, "", ""};
}

StoreResult RedisStore::Probe() {
    Connection& c = *connection_;
    const std::string_view ping[] = {"PING"};
    Reply reply;
    if (const Outcome outcome = c.Retrying([&] { return c.Run(ping, reply, "PING"); })) {
        return StoreResult{false, outcome.detail, ""};
    }
    return StoreResult{true, "", ""};
}

}  // namespace wickerbell
