/*
 * Starts a private redis-server for one test and talks to it over loopback. The constructor asks
 * FreeLoopbackPort for a port, launches the server through StartProcess with saving and
 * append-only logging off and its files in its own folder, then polls PING through RedisCommand
 * until it answers, moving to a new port up to five times. Each Command call opens a fresh
 * connection, sends AUTH when a password is set, and flattens the reply to text, which AllKeys and
 * AdvanceRedisClock parse. The destructor stops the server with SIGTERM, Kill with SIGKILL, and
 * both reap it.
 */
#include "redis_support.h"

#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace wickerbell::testing {

namespace {

// Integers become decimal text, nil becomes "(nil)", arrays become their elements' text joined by
// newlines (nested arrays flattened the same way), and any other type its raw bytes, such as
// "PONG" or an error message; an empty array gives "".
std::string ReplyToText(const redisReply* reply) {
    switch (reply->type) {
        case REDIS_REPLY_INTEGER:
            return std::to_string(reply->integer);
        case REDIS_REPLY_NIL:
            return "(nil)";
        case REDIS_REPLY_ARRAY: {
            std::string text;
            for (std::size_t i = 0; i < reply->elements; ++i) {
                text += (i == 0 ? "" : "\n") + ReplyToText(reply->element[i]);
            }
            return text;
        }
        default:
            return std::string(reply->str, reply->len);
    }
}

}  // namespace

// A zero exit status from command -v means redis-server is on the PATH.
bool RedisServerInstalled() {
    return std::system("command -v redis-server >/dev/null 2>&1") == 0;
}

// Binding port 0 lets the kernel pick a free port, read back by getsockname. The socket is closed
// before returning, so another process may take the port first; the constructor's retry covers
// that.
int FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

pid_t StartProcess(const std::vector<std::string>& argv, const std::string& logPath) {
    // Made before the fork: the child allocates nothing (tests may run threads meanwhile).
    std::vector<char*> pointers;
    for (const std::string& argument : argv)
        pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    // The child gets its own process group and appends stdout and stderr to the log when it opens,
    // keeping the parent's otherwise; 127 is its exit status if execvp fails.
    if (pid == 0) {
        ::setpgid(0, 0);
        const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (log >= 0) {
            ::dup2(log, 1);
            ::dup2(log, 2);
        }
        ::execvp(pointers[0], pointers.data());
        ::_exit(127);
    }
    return pid;
}

std::string RedisCommand(int port, const std::vector<std::string>& arguments,
                         const std::string& password) {
    // A failed connection returns text instead of throwing, so the PING loop just sees something
    // other than "PONG".
    redisContext* context = redisConnectWithTimeout("127.0.0.1", port, timeval{5, 0});
    if (context == nullptr || context->err != 0) {
        const std::string error = context != nullptr ? context->errstr : "out of memory";
        redisFree(context);
        return "(connect failed: " + error + ")";
    }
    if (!password.empty()) {
        // AUTH's reply is freed unchecked.
        freeReplyObject(redisCommand(context, "AUTH %b", password.data(), password.size()));
    }
    std::vector<const char*> pointers;
    std::vector<std::size_t> sizes;
    // Passing sizes with the pointers keeps arguments binary-safe, empty strings included.
    for (const std::string& argument : arguments) {
        pointers.push_back(argument.data());
        sizes.push_back(argument.size());
    }
    auto* reply = static_cast<redisReply*>(redisCommandArgv(
        context, static_cast<int>(arguments.size()), pointers.data(), sizes.data()));
    const std::string text = reply != nullptr ? ReplyToText(reply) : "(no reply)";
    freeReplyObject(reply);
    redisFree(context);
    return text;
}

RedisServer::RedisServer(std::vector<std::string> options, const std::string& password)
    : password_(password) {
    // Up to five ports are tried before giving up.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = FreeLoopbackPort();
        std::vector<std::string> argv{"redis-server",
                                      "--port",
                                      std::to_string(port_),
                                      "--bind",
                                      "127.0.0.1",
                                      "--save",
                                      "",
                                      "--appendonly",
                                      "no",
                                      "--dir",
                                      dir_.path(),
                                      "--daemonize",
                                      "no"};
        argv.insert(argv.end(), options.begin(), options.end());
        pid_ = StartProcess(argv, dir_.File("redis.log"));
        // 200 polls 25 ms apart give each port roughly five seconds, plus connect time.
        for (int wait = 0; wait < 200; ++wait) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;  // the port was taken meanwhile, or a bad option: try another port
                break;
            }
            if (RedisCommand(port_, {"PING"}, password_) == "PONG") return;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        // A server still running but silent is killed before the next port is tried.
        if (pid_ > 0) Kill();
    }
    throw std::runtime_error("redis-server did not start; see " + dir_.File("redis.log"));
}

RedisServer::~RedisServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // waitpid is retried on EINTR so the child is reaped.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

void RedisServer::Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

std::vector<std::string> AllKeys(const RedisServer& server) {
    std::vector<std::string> keys;
    // With no keys the reply text is "", the loop never runs and the vector stays empty.
    const std::string all = server.Command({"KEYS", "*"});
    std::size_t start = 0;
    while (start < all.size()) {
        const std::size_t end = std::min(all.find('\n', start), all.size());
        keys.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return keys;
}

// Time is simulated by shortening expiries: with milliseconds 2000, a key with PTTL 5000 gets
// PEXPIRE 3000 and one with PTTL 1500 is deleted.
void AdvanceRedisClock(const RedisServer& server, std::int64_t milliseconds) {
    for (const std::string& key : AllKeys(server)) {
        const std::int64_t left = std::stoll(server.Command({"PTTL", key}));
        // PTTL is -1 for a key without expiry and -2 for one already gone; both are left alone.
        if (left < 0) continue;  // no expiry
        if (left <= milliseconds) {
            server.Command({"DEL", key});
        } else {
            server.Command({"PEXPIRE", key, std::to_string(left - milliseconds)});
        }
    }
}

std::string RedisServer::Command(const std::vector<std::string>& arguments) const {
    return RedisCommand(port_, arguments, password_);
}

}  // namespace wickerbell::testing
