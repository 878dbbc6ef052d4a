/*
 * Talks to Redis through one hiredis context per RedisConnection: it connects by TCP, by Unix
 * socket or through Sentinels that name the primary, then signs in with AUTH, SELECT and, under
 * Sentinel, a ROLE check. Commands go out through Append and come back through Receive, which
 * turns hiredis status, errno and error replies into a RedisOutcome of kind Connection, NotPrimary
 * or ErrorReply; as used here, an outcome tests true on failure and the default one is success.
 * RunConfirmed pipelines a WAIT after a write, Eval falls back from EVALSHA to EVAL, and
 * WorthAnotherTry and Settle let a caller decide on a retry and report to a breaker pass.
 */
#include "store/redis_connection.h"

#include <sys/time.h>

#include <cerrno>
#include <charconv>

#include "platform/std_io.h"

namespace wickerbell {

namespace {

// Splits milliseconds for timeval: 2500 gives 2 seconds and 500000 microseconds.
timeval Milliseconds(int ms) {
    return timeval{ms / 1000, static_cast<suseconds_t>(ms % 1000) * 1000};
}

RedisOutcome ConnectionFailure(std::string detail) {
    return RedisOutcome{RedisOutcome::Kind::Connection, std::move(detail), ""};
}

// An IPv6 host contains colons, so it is bracketed to keep the port apart, as in "[host]:port".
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

// What the log says of a wait that ran out; hiredis itself says only EAGAIN's text.
std::string NoAnswerWithin(int timeoutMs) {
    return "no answer within " + std::to_string(timeoutMs) + " ms (StoreTimeoutMs)";
}

// Sends what is buffered and reads the next reply, waiting at most `timeoutMs` (the socket's
// timeout, set at the connect) for each. `step` names the command in the log.
RedisOutcome Receive(redisContext* context, RedisReply& reply, const std::string& where,
                     std::string_view step, int timeoutMs) {
    // errno is read straight after redisGetReply, before another call can change it, so a
    // timed-out read can be told from other I/O errors.
    void* received = nullptr;
    errno = 0;
    const int status = redisGetReply(context, &received);
    const int readError = errno;
    reply.reset(static_cast<redisReply*>(received));
    if (status != REDIS_OK || !reply) {
        std::string cause = context->err != 0 ? context->errstr : "";
        // An I/O error with EAGAIN means the socket timeout that Connected set passed with no
        // reply.
        if (context->err == REDIS_ERR_IO && (readError == EAGAIN || readError == EWOULDBLOCK)) {
            cause = NoAnswerWithin(timeoutMs);
        }
        reply.reset();
        return ConnectionFailure(where + ": " + std::string(step) + ": " +
                                 (cause.empty() ? "connection lost" : cause));
    }
    // Any reply other than an error, nil included, counts as success; the caller checks its type.
    if (reply->type != REDIS_REPLY_ERROR) return {};
    const std::string error = ReplyText(reply.get());
    // A READONLY error means a replica answered a write, so it becomes NotPrimary, which
    // WorthAnotherTry always retries; the raw text stays in the third field for checks such as
    // Eval's NOSCRIPT.
    const bool readOnly = error.starts_with("READONLY");
    return RedisOutcome{readOnly ? RedisOutcome::Kind::NotPrimary : RedisOutcome::Kind::ErrorReply,
                        where + ": " + std::string(step) + ": " + LogValue(error), error};
}

// One command and its reply.
RedisOutcome Send(redisContext* context, std::span<const std::string_view> arguments,
                  RedisReply& reply, const std::string& where, std::string_view step,
                  int timeoutMs) {
    Append(context, arguments);
    return Receive(context, reply, where, step, timeoutMs);
}

// The connect's outcome for `where`, with the timeout set on a connection that was made.
RedisOutcome Connected(redisContext* context, const std::string& where, int timeoutMs) {
    // A null context means hiredis could not allocate one; otherwise a failed connect leaves its
    // reason in err and errstr.
    if (context == nullptr) return ConnectionFailure(where + ": connect: out of memory");
    if (context->err != 0) return ConnectionFailure(where + ": connect: " + context->errstr);
    // The connect already used the timeout; this applies it to every later read and write on the
    // socket.
    if (redisSetTimeout(context, Milliseconds(timeoutMs)) != REDIS_OK) {
        return ConnectionFailure(where + ": setting the timeout: " + context->errstr);
    }
    return {};
}

RedisOutcome ConnectTcp(const HostPort& server, int timeoutMs, RedisContext& context) {
    context.reset(
        redisConnectWithTimeout(server.host.c_str(), server.port, Milliseconds(timeoutMs)));
    return Connected(context.get(), "redis " + DescribeServer(server), timeoutMs);
}

RedisOutcome ConnectUnix(const std::string& path, int timeoutMs, RedisContext& context) {
    context.reset(redisConnectUnixWithTimeout(path.c_str(), Milliseconds(timeoutMs)));
    return Connected(context.get(), "redis " + LogValue(path), timeoutMs);
}

// Asks each Sentinel in turn for the primary of `name`, until one knows it.
RedisOutcome AskSentinels(const StoreAddress& address, int timeoutMs, HostPort& primary) {
    std::string causes;
    // Failures are gathered rather than returned, so the final message names why each Sentinel
    // failed; with no Sentinels it names none.
    for (const HostPort& sentinel : address.sentinels) {
        const std::string where = "sentinel " + DescribeServer(sentinel);
        RedisContext context;
        RedisOutcome outcome = ConnectTcp(sentinel, timeoutMs, context);
        RedisReply reply;
        if (!outcome) {
            const std::string_view question[] = {"SENTINEL", "get-master-addr-by-name",
                                                 address.masterName};
            outcome =
                Send(context.get(), question, reply, where, "get-master-addr-by-name", timeoutMs);
        }
        // The answer must be a two-element array of host and port as text; any other successful
        // reply falls to the else branch.
        if (!outcome && reply->type == REDIS_REPLY_ARRAY && reply->elements == 2 &&
            IsString(reply->element[0]) && IsString(reply->element[1])) {
            primary.host = ReplyText(reply->element[0]);
            const std::string port = ReplyText(reply->element[1]);
            const auto [end, error] =
                std::from_chars(port.data(), port.data() + port.size(), primary.port);
            // The port must be all digits of a number from 1 to 65535, and the host must not be
            // empty, before the primary is taken.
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

}  // namespace

std::string ReplyText(const redisReply* reply) {
    return std::string(reply->str, reply->len);
}

bool IsString(const redisReply* reply) {
    return reply->type == REDIS_REPLY_STRING || reply->type == REDIS_REPLY_STATUS;
}

RedisConnection::RedisConnection(StoreAddress address, int timeoutMs, int waitReplicas,
                                 StoreBreaker* breaker)
    : address_(std::move(address)),
      timeoutMs_(timeoutMs),
      waitReplicas_(waitReplicas),
      breaker_(breaker) {}

RedisConnection::~RedisConnection() = default;

void RedisConnection::Disconnect() {
    context_.reset();
}

RedisOutcome RedisConnection::Connect() {
    // The old context goes first, so a failed reconnect never leaves the previous connection in
    // use.
    context_.reset();
    RedisOutcome outcome;
    switch (address_.kind) {
        case StoreAddress::Kind::Redis:
            where_ = "redis " + DescribeServer(address_.server);
            outcome = ConnectTcp(address_.server, timeoutMs_, context_);
            break;
        case StoreAddress::Kind::RedisUnix:
            where_ = "redis " + LogValue(address_.socketPath);
            outcome = ConnectUnix(address_.socketPath, timeoutMs_, context_);
            break;
        // `where_` names the primary only once a Sentinel has named it; if every Sentinel fails,
        // it keeps its earlier text.
        case StoreAddress::Kind::RedisSentinel: {
            HostPort primary;
            outcome = AskSentinels(address_, timeoutMs_, primary);
            if (outcome) break;
            where_ = "redis primary \"" + LogValue(address_.masterName) + "\" at " +
                     DescribeServer(primary);
            outcome = ConnectTcp(primary, timeoutMs_, context_);
            break;
        }
        case StoreAddress::Kind::DataFile:
            outcome = ConnectionFailure("the data file is not a Redis store");
            break;
    }
    if (!outcome) outcome = SignIn();
    // Any failure, including the sign-in's, drops the context so a half-prepared connection is
    // never used.
    if (outcome) context_.reset();
    return outcome;
}

RedisOutcome RedisConnection::SignIn() {
    RedisReply reply;
    if (!address_.password.empty()) {
        std::vector<std::string_view> auth{"AUTH"};
        // With a user, the two-argument AUTH form of Redis ACLs is sent; without one, the password
        // alone.
        if (!address_.user.empty()) auth.push_back(address_.user);
        auth.push_back(address_.password);
        if (RedisOutcome outcome = Run(auth, reply, "AUTH")) {
            // A refused password is not worth a second try; the text is the server's own.
            if (outcome.kind == RedisOutcome::Kind::NotPrimary) {
                outcome.kind = RedisOutcome::Kind::ErrorReply;
            }
            return outcome;
        }
    }
    // A new connection starts on database 0, so SELECT is sent only for another database.
    if (address_.database != 0) {
        const std::string database = std::to_string(address_.database);
        const std::string_view select[] = {"SELECT", database};
        if (const RedisOutcome outcome = Run(select, reply, "SELECT")) return outcome;
    }
    // Only a server found through Sentinel is checked for its role; a fixed address is taken as
    // given.
    if (address_.kind != StoreAddress::Kind::RedisSentinel) return {};
    // The Sentinels may still name the old primary, now restarted as a replica.
    const std::string_view role[] = {"ROLE"};
    if (const RedisOutcome outcome = Run(role, reply, "ROLE")) return outcome;
    if (reply->type == REDIS_REPLY_ARRAY && reply->elements > 0 && IsString(reply->element[0]) &&
        ReplyText(reply->element[0]) == "master") {
        return {};
    }
    return RedisOutcome{RedisOutcome::Kind::NotPrimary, where_ + ": ROLE: not the primary (yet)",
                        ""};
}

// NotPrimary is always worth a retry, a connection failure only when `kept` is set or under
// Sentinel, where a failover can move the primary, and an error reply never.
bool RedisConnection::WorthAnotherTry(const RedisOutcome& outcome, bool kept) const {
    const bool sentinel = address_.kind == StoreAddress::Kind::RedisSentinel;
    return outcome.kind == RedisOutcome::Kind::NotPrimary ||
           (outcome.kind == RedisOutcome::Kind::Connection && (kept || sentinel));
}

RedisOutcome RedisConnection::Settle(BreakerPass& pass, RedisOutcome outcome) const {
    // Only a server that could not be reached is down; an error reply is the server answering.
    if (outcome.kind == RedisOutcome::Kind::Connection) {
        // The breaker's Failed returns the detail to log in place of the plain one.
        outcome.detail = pass.Failed(std::move(outcome.detail));
    } else {
        pass.Answered(where_);
    }
    return outcome;
}

RedisOutcome RedisConnection::Run(std::span<const std::string_view> arguments, RedisReply& reply,
                                  std::string_view step) {
    return Send(context_.get(), arguments, reply, where_, step, timeoutMs_);
}

RedisOutcome RedisConnection::RunConfirmed(std::span<const std::string_view> arguments,
                                           RedisReply& reply, std::string_view step, int waitMs) {
    // With no replicas asked for, or no wait allowed, the command runs alone without a WAIT.
    if (waitReplicas_ == 0 || waitMs == 0) return Run(arguments, reply, step);
    const std::string replicas = std::to_string(waitReplicas_);
    const std::string milliseconds = std::to_string(waitMs);
    const std::string_view wait[] = {"WAIT", replicas, milliseconds};
    // The command and the WAIT go out together, and their replies come back in the same order.
    Append(context_.get(), arguments);
    Append(context_.get(), wait);
    const RedisOutcome outcome = Receive(context_.get(), reply, where_, step, timeoutMs_);
    // After a connection failure the stream cannot be read further, so the WAIT reply is not
    // awaited.
    if (outcome.kind == RedisOutcome::Kind::Connection) return outcome;
    RedisReply confirmed;
    // Read even after an error reply, so the next command meets its own reply.
    if (RedisOutcome waited = Receive(context_.get(), confirmed, where_, "WAIT", timeoutMs_)) {
        return waited;
    }
    if (outcome) return outcome;
    // WAIT replies with how many replicas acknowledged: 1 where 2 were asked gives "only 1 of 2
    // replicas confirmed it", while `reply` still holds the command's own reply.
    if (confirmed->type == REDIS_REPLY_INTEGER && confirmed->integer >= waitReplicas_) return {};
    const long long count = confirmed->type == REDIS_REPLY_INTEGER ? confirmed->integer : 0;
    return RedisOutcome{RedisOutcome::Kind::ErrorReply,
                        where_ + ": " + std::string(step) + ": only " + std::to_string(count) +
                            " of " + replicas + " replicas confirmed it within " + milliseconds +
                            " ms (the primary has it)",
                        ""};
}

RedisOutcome RedisConnection::Eval(const RedisScript& script,
                                   std::vector<std::string_view>& arguments, RedisReply& reply,
                                   std::string_view step, int waitMs) {
    // The caller leaves the first two arguments as slots for the command name and the script; they
    // then point into `script`, which must outlive the call.
    arguments[0] = "EVALSHA";
    arguments[1] = script.sha;
    RedisOutcome outcome = RunConfirmed(arguments, reply, step, waitMs);
    if (outcome.kind != RedisOutcome::Kind::ErrorReply ||
        !outcome.replyError.starts_with("NOSCRIPT")) {
        return outcome;
    }
    // NOSCRIPT means the server has no script cached under that SHA, so EVAL sends the text
    // itself.
    arguments[0] = "EVAL";
    arguments[1] = script.text;
    return RunConfirmed(arguments, reply, step, waitMs);
}

}  // namespace wickerbell
