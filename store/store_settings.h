// Which store holds the counts, from the settings file's [Wickerbell] section:
//
//   Store=           absent or blank: the data file counter.dat in DataPath, as always;
//                    redis://[[USER]:PASSWORD@]HOST[:PORT][/DB]
//                    unix:///path/to/redis.sock[?db=N]
//                    redis-sentinel://[[USER]:PASSWORD@]HOST:PORT[,HOST:PORT...]/MASTERNAME[/DB]
//   KeyPrefix=       put before every Redis key, so several sites share one Redis
//                    (default "wickerbell:")
//   StoreTimeoutMs=  the bound on each connect and each command, 1 to 60000 (default 250)
//   StoreWaitReplicas=  how many replicas must hold a hit before it is shown, 0 to 16
//                    (default 0: shown once the primary has it; see docs/reliability.md)
//   VisitorStore=    where the visitor filter keeps its recent visitors: absent, in the Redis of
//                    Store= (or, on the data file, on this machine); "local" on this machine
//                    always; a Redis URL as for Store= (one that does not persist, say) there
//   StorePasswordFile=  a file whose one line is the Redis password for a URL of Store= or
//                    VisitorStore= that names none: the password kept out of the settings, as a
//                    Kubernetes Secret or a systemd credential mounts it. Read with the settings,
//                    so a new password takes a reload (SIGHUP) or a restart.
//
// A password is written %-encoded where it holds "@", "/", ":", "," or "%". Error texts from
// here never quote the URL, so they never show a password.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/profile.h"

namespace wickerbell {

inline constexpr std::string_view kDefaultKeyPrefix = "wickerbell:";
inline constexpr int kDefaultStoreTimeoutMs = 250;
inline constexpr int kMaxStoreTimeoutMs = 60000;
inline constexpr int kMaxWaitReplicas = 16;
inline constexpr int kDefaultRedisPort = 6379;
inline constexpr int kDefaultSentinelPort = 26379;

struct StoreSettings {
    std::string Store;  // Store= trimmed; "" for the data file
    std::string KeyPrefix{kDefaultKeyPrefix};
    int TimeoutMs = kDefaultStoreTimeoutMs;
    int WaitReplicas = 0;
    std::string error;         // a bad StoreTimeoutMs or StoreWaitReplicas, naming it; "" when fine
    std::string VisitorStore;  // VisitorStore= trimmed; "" when absent
    // A VisitorStore= that is neither "local" nor a store URL, naming the key (never the
    // value); "" when fine. It costs the visitor filter its table, not the counter its store.
    std::string visitorStoreError;
    // The password StorePasswordFile= names; "" when it is absent (or could not be read, which
    // `error` then says).
    std::string filePassword;
};

inline constexpr std::string_view kLocalVisitorStore = "local";
inline constexpr std::size_t kMaxPasswordFile = 1024;

// Store, KeyPrefix, StoreTimeoutMs, StoreWaitReplicas, VisitorStore and StorePasswordFile (the
// file read now) of section [Wickerbell].
StoreSettings ParseStoreSettings(const ProfileSection& section);
StoreSettings ParseStoreSettings(std::string_view profileText);  // of the INI text

struct HostPort {
    std::string host;  // a name, an IPv4 address, or an IPv6 address without its brackets
    int port = 0;
    bool operator==(const HostPort&) const = default;
};

struct StoreAddress {
    enum class Kind { DataFile, Redis, RedisUnix, RedisSentinel };
    Kind kind = Kind::DataFile;
    HostPort server;                  // Redis: the server
    std::string socketPath;           // RedisUnix
    std::vector<HostPort> sentinels;  // RedisSentinel, in the order to ask them
    std::string masterName;           // RedisSentinel
    std::string user;                 // "" for the default user
    std::string password;             // "" for none
    int database = 0;
    bool operator==(const StoreAddress&) const = default;
};

// Reads a Store= value ("" is the data file). Returns false with `error` saying which part is
// wrong (never quoting the value) on a bad URL; `key` names the setting in it.
[[nodiscard]] bool ParseStoreUrl(std::string_view url, StoreAddress& address, std::string& error,
                                 std::string_view key = "Store");

// settings.Store read by ParseStoreUrl, given the password of StorePasswordFile= when the URL
// names none (a password in the URL is used as written).
[[nodiscard]] bool ParseStoreAddress(const StoreSettings& settings, StoreAddress& address,
                                     std::string& error);

// The address for the error log: the URL with any password shown as "***".
std::string DescribeStoreAddress(const StoreAddress& address);

}  // namespace wickerbell
