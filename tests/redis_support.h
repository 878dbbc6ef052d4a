// A real redis-server for tests: started on a free loopback port in a temporary folder, with no
// persistence, and stopped by its pid.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"

namespace wickerbell::testing {

// True when redis-server can be started. The test command installs it, so a test that needs it
// fails without it, with this message.
bool RedisServerInstalled();
inline constexpr const char* kNoRedisServer =
    "redis-server is not installed: apt-get install redis-server (scripts/test.sh does)";

// A loopback TCP port that nothing listened on a moment ago.
int FreeLoopbackPort();

class RedisServer {
public:
    // Starts redis-server with `options` ("--requirepass", "x", ...) added; waits until it
    // answers PING. Throws when it cannot be started.
    explicit RedisServer(std::vector<std::string> options = {}, const std::string& password = "");
    ~RedisServer();  // SIGTERM to the pid, then waits for it
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::string& folder() const { return dir_.path(); }
    std::string Url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
    void Kill();  // SIGKILL, and wait

    // One command on a fresh connection: the reply as text (integers in decimal, arrays as
    // their elements joined with "\n", nil as "(nil)", errors as "ERR ..."-style text).
    std::string Command(const std::vector<std::string>& arguments) const;

private:
    TempDir dir_;
    int port_ = 0;
    pid_t pid_ = -1;
    std::string password_;
};

// Every key of the server's database 0 (KEYS *), in no order.
std::vector<std::string> AllKeys(const RedisServer& server);

// Lets `milliseconds` pass for every key's expiry on the server, as if its clock had moved on:
// each key with a time to live gets that much less, and is deleted when none is left. Tests of
// windows of minutes use it instead of waiting.
void AdvanceRedisClock(const RedisServer& server, std::int64_t milliseconds);

// One command to the server at 127.0.0.1:`port`, as RedisServer::Command.
std::string RedisCommand(int port, const std::vector<std::string>& arguments,
                         const std::string& password = "");

// Starts a program with arguments in its own process group; returns its pid.
pid_t StartProcess(const std::vector<std::string>& argv, const std::string& logPath);

}  // namespace wickerbell::testing
