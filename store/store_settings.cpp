/*
 * Reads the store keys of the [Wickerbell] section and turns a store URL into a StoreAddress.
 * ParseStoreSettings trims and checks each key; VisitorStore problems go to their own field so
 * that they do not block the counter's store. ParseStoreUrl picks a parser by scheme, and all
 * three share TakeUserInfo, ParseHostPort and ParseDatabase; on any failure the setting's name is
 * put before the error and the address is cleared. ParseStoreAddress then fills in the file
 * password when the URL names none, and DescribeStoreAddress rebuilds the URL for logs with the
 * password masked.
 */
#include "store/store_settings.h"

#include <charconv>
#include <climits>

#include "platform/profile.h"
#include "platform/std_io.h"
#include "platform/text.h"

namespace wickerbell {

namespace {

// The section the text overload of ParseStoreSettings reads.
constexpr std::string_view kSection = "Wickerbell";
// Checked after each sentinel is added, so 16 pass and a 17th fails.
constexpr std::size_t kMaxSentinels = 16;
// A longer host fails with the same error as a missing one.
constexpr std::size_t kMaxHostName = 253;

// The size test comes first, so substr never yields a shorter piece that could match by accident.
bool StartsWithIgnoringCase(std::string_view text, std::string_view start) {
    return text.size() >= start.size() &&
           EqualsIgnoringAsciiCase(text.substr(0, start.size()), start);
}

// A whole decimal number from `low` to `high`, nothing else.
bool ParseNumber(std::string_view text, long long low, long long high, int& value) {
    // Ten characters cap the value far below the long long limit, so from_chars cannot overflow,
    // yet they still admit INT_MAX (2147483647, ten digits). A leading "-" is parsed and then
    // fails the range check.
    if (text.empty() || text.size() > 10) return false;
    long long number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // Trailing bytes fail, so "250ms" is rejected rather than read as 250.
    if (error != std::errc{} || end != text.data() + text.size()) return false;
    if (number < low || number > high) return false;
    // Every caller's high is at most INT_MAX, so the cast keeps the value.
    value = static_cast<int>(number);
    return true;
}

// Any other byte, such as "%", "@" or a blank, fails the host.
bool IsHostNameByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

// "HOST[:PORT]" or "[IPV6][:PORT]".
bool ParseHostPort(std::string_view text, int defaultPort, HostPort& out, std::string& error) {
    std::string_view portText;
    bool hasPort = false;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) {
            error = "an IPv6 address lacks its closing \"]\"";
            return false;
        }
        // "[]" yields an empty host, which fails the length check below.
        out.host = std::string(text.substr(1, close - 1));
        const std::string_view after = text.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                error = "only \":PORT\" may follow an IPv6 address";
                return false;
            }
            hasPort = true;
            portText = after.substr(1);
        }
        // Only hex digits (HexDigitValue not below zero), ":" and "." for an IPv4 tail are let
        // through.
        for (const char c : out.host) {
            if (HexDigitValue(c) < 0 && c != ':' && c != '.') {
                error = "the IPv6 address holds a byte it cannot";
                return false;
            }
        }
    } else {
        // Splits at the first colon, so an unbracketed "::1" leaves an empty host and fails, and
        // "a:b:c" fails on the port "b:c".
        const auto colon = text.find(':');
        out.host = std::string(text.substr(0, colon));
        if (colon != std::string_view::npos) {
            hasPort = true;
            portText = text.substr(colon + 1);
        }
        for (const char c : out.host) {
            if (!IsHostNameByte(c)) {
                error = "the host name holds a byte it cannot";
                return false;
            }
        }
    }
    if (out.host.empty() || out.host.size() > kMaxHostName) {
        error = "the host is missing or longer than 253 bytes";
        return false;
    }
    // With no ":PORT", the caller's default applies: "cache" becomes cache:6379 for Redis, or port
    // 26379 for a sentinel.
    out.port = defaultPort;
    if (hasPort && !ParseNumber(portText, 1, 65535, out.port)) {
        error = "the port is not a number from 1 to 65535";
        return false;
    }
    return true;
}

// Splits "[[USER]:PASSWORD@]REST" off `authority`, leaving REST.
bool TakeUserInfo(std::string_view& authority, StoreAddress& address, std::string& error) {
    // The last "@" splits, so a host never holds one. The first ":" of the part before it then
    // divides user from password, so the password may hold ":" but the user cannot.
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return true;
    const std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const auto colon = info.find(':');
    // "user@host" is refused: a user alone, without a password, is not accepted.
    if (colon == std::string_view::npos) {
        error = "the password must follow a \":\" before the \"@\"";
        return false;
    }
    if (!PercentDecode(info.substr(0, colon), address.user) ||
        !PercentDecode(info.substr(colon + 1), address.password)) {
        error = "the user or password holds a broken %-escape";
        return false;
    }
    // ":pw@host" is accepted with the default user, while "user:@host" is refused.
    if (address.password.empty()) {
        error = "the password is empty";
        return false;
    }
    return true;
}

bool ParseDatabase(std::string_view text, StoreAddress& address, std::string& error) {
    if (text.empty()) return true;
    if (!ParseNumber(text, 0, INT_MAX, address.database)) {
        error = "the database is not a whole number from 0";
        return false;
    }
    return true;
}

bool ParseRedis(std::string_view rest, StoreAddress& address, std::string& error) {
    address.kind = StoreAddress::Kind::Redis;
    // Without a "/", all of rest is the authority and there is no database.
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    const std::string_view path =
        slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (!TakeUserInfo(authority, address, error)) return false;
    if (!ParseHostPort(authority, kDefaultRedisPort, address.server, error)) return false;
    return ParseDatabase(path, address, error);
}

bool ParseUnix(std::string_view rest, StoreAddress& address, std::string& error) {
    address.kind = StoreAddress::Kind::RedisUnix;
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) {
        error = "the socket path must start with \"/\"";
        return false;
    }
    std::string_view authority = rest.substr(0, slash);
    if (!TakeUserInfo(authority, address, error)) return false;
    if (!authority.empty()) {
        error = "a socket URL names no host: unix:///path/to/redis.sock";
        return false;
    }
    // The path keeps its leading "/", unlike the Redis database path.
    std::string_view path = rest.substr(slash);
    const auto query = path.find('?');
    if (query != std::string_view::npos) {
        const std::string_view parameters = path.substr(query + 1);
        path = path.substr(0, query);
        // "db=" matches in any case; "?db=" with no number leaves database 0.
        if (!StartsWithIgnoringCase(parameters, "db=")) {
            error = "the only parameter of a socket URL is \"?db=N\"";
            return false;
        }
        if (!ParseDatabase(parameters.substr(3), address, error)) return false;
    }
    if (path.size() >= 108) {  // sockaddr_un's sun_path holds 108 bytes with the terminator
        error = "the socket path is longer than 107 bytes";
        return false;
    }
    for (const char c : path) {
        if (static_cast<unsigned char>(c) < 0x20) {
            error = "the socket path holds a control byte";
            return false;
        }
    }
    address.socketPath = std::string(path);
    return true;
}

bool ParseSentinel(std::string_view rest, StoreAddress& address, std::string& error) {
    address.kind = StoreAddress::Kind::RedisSentinel;
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) {
        error = "the master's name is missing: redis-sentinel://HOST:PORT,.../MASTERNAME";
        return false;
    }
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = rest.substr(slash + 1);
    if (!TakeUserInfo(authority, address, error)) return false;
    // Each comma-separated item is one sentinel with port 26379 by default: "a,b:1" gives a:26379
    // then b:1, while an empty item, such as the one after a trailing comma, fails as a missing
    // host.
    while (true) {
        const auto comma = authority.find(',');
        HostPort sentinel;
        if (!ParseHostPort(authority.substr(0, comma), kDefaultSentinelPort, sentinel, error)) {
            // Numbers the failing sentinel from 1, as in "sentinel 2: the port is not a number
            // from 1 to 65535".
            error = "sentinel " + std::to_string(address.sentinels.size() + 1) + ": " + error;
            return false;
        }
        address.sentinels.push_back(sentinel);
        if (address.sentinels.size() > kMaxSentinels) {
            error = "more than 16 sentinels";
            return false;
        }
        if (comma == std::string_view::npos) break;
        authority = authority.substr(comma + 1);
    }
    // "mymaster/2" gives master mymaster and database 2; "mymaster/" gives database 0.
    const auto nameEnd = path.find('/');
    address.masterName = std::string(path.substr(0, nameEnd));
    if (address.masterName.empty()) {
        error = "the master's name is empty";
        return false;
    }
    for (const char c : address.masterName) {
        // Blanks, control bytes and DEL are refused.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) {
            error = "the master's name holds a blank or a control byte";
            return false;
        }
    }
    if (nameEnd == std::string_view::npos) return true;
    return ParseDatabase(path.substr(nameEnd + 1), address, error);
}

// The password in the file StorePasswordFile= names: its one line, without the line end a
// Secret or an editor may leave. "" with `error` set when the file holds none.
std::string ReadPasswordFile(std::string_view path, std::string& error) {
    const std::string file(path);
    std::string text;
    // Asking for one byte past the limit lets the size check below catch a file that is too long.
    if (const FileFailure failure = ReadWholeFile(file, kMaxPasswordFile + 1, text)) {
        error = "StorePasswordFile: " + DescribeFailure(LogValue(file), failure);
        return "";
    }
    if (text.size() > kMaxPasswordFile) {
        error = "StorePasswordFile: " + LogValue(file) + " is longer than 1024 bytes";
        return "";
    }
    // Exactly one "\n" and then one "\r" are stripped: "pw\r\n" gives "pw", while "pw\n\n" keeps a
    // "\n" and fails the control-byte check.
    if (text.ends_with('\n')) text.pop_back();
    if (text.ends_with('\r')) text.pop_back();
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            error = "StorePasswordFile: " + LogValue(file) +
                    " holds more than one line or a control byte";
            return "";
        }
    }
    // An empty password is still returned as "", with the error set for the caller.
    if (text.empty()) error = "StorePasswordFile: " + LogValue(file) + " holds no password";
    return text;
}

std::string DescribeHostPort(const HostPort& server) {
    // A host holding ":" can only be IPv6, so it gets its brackets back: ::1 on 6379 becomes
    // "[::1]:6379".
    const bool v6 = server.host.find(':') != std::string::npos;
    return (v6 ? "[" + server.host + "]" : server.host) + ":" + std::to_string(server.port);
}

}  // namespace

StoreSettings ParseStoreSettings(const ProfileSection& section) {
    // values[i] holds the value of kKeys[i], and the indices below depend on this order.
    constexpr std::string_view kKeys[] = {"Store",          "KeyPrefix",
                                          "StoreTimeoutMs", "StoreWaitReplicas",
                                          "VisitorStore",   "StorePasswordFile"};
    std::string_view values[std::size(kKeys)];
    section.Find(kKeys, values);
    StoreSettings settings;
    settings.Store = std::string(TrimBlanks(values[0]));
    // KeyPrefix is taken untrimmed, unlike the other keys, and an empty value keeps "wickerbell:".
    if (!values[1].empty()) settings.KeyPrefix = values[1];
    const std::string_view timeout = TrimBlanks(values[2]);
    if (!timeout.empty() && !ParseNumber(timeout, 1, kMaxStoreTimeoutMs, settings.TimeoutMs)) {
        settings.error = "StoreTimeoutMs is not a whole number of milliseconds from 1 to 60000";
        settings.TimeoutMs = kDefaultStoreTimeoutMs;
    }
    const std::string_view replicas = TrimBlanks(values[3]);
    if (!replicas.empty() && !ParseNumber(replicas, 0, kMaxWaitReplicas, settings.WaitReplicas)) {
        // When both numbers are bad, this message replaces the StoreTimeoutMs one.
        settings.error = "StoreWaitReplicas is not a whole number from 0 to 16";
        settings.WaitReplicas = 0;
    }
    settings.VisitorStore = std::string(TrimBlanks(values[4]));
    // An empty value or "local" in any case needs no parse. Otherwise the URL is parsed only to
    // check it and the address is discarded; a failure goes to visitorStoreError, so the counter
    // still gets its store.
    if (!settings.VisitorStore.empty() &&
        !EqualsIgnoringAsciiCase(settings.VisitorStore, kLocalVisitorStore)) {
        StoreAddress visitorAddress;
        std::string visitorError;
        if (!ParseStoreUrl(settings.VisitorStore, visitorAddress, visitorError, "VisitorStore")) {
            settings.visitorStoreError = visitorError;
        }
    }
    const std::string_view passwordFile = TrimBlanks(values[5]);
    // The file is read only when no earlier error is set, so a failed read never hides a bad
    // number. Its own failure lands in settings.error.
    if (!passwordFile.empty() && settings.error.empty()) {
        settings.filePassword = ReadPasswordFile(passwordFile, settings.error);
    }
    return settings;
}

StoreSettings ParseStoreSettings(std::string_view profileText) {
    return ParseStoreSettings(ProfileSection(std::string(profileText), kSection));
}

bool ParseStoreUrl(std::string_view url, StoreAddress& address, std::string& error,
                   std::string_view key) {
    // Both outputs are cleared first, so nothing from an earlier call survives.
    address = StoreAddress{};
    error.clear();
    url = TrimBlanks(url);
    bool ok = true;
    if (url.empty()) {
        address.kind = StoreAddress::Kind::DataFile;
    } else if (StartsWithIgnoringCase(url, "redis://")) {
        ok = ParseRedis(url.substr(8), address, error);
    } else if (StartsWithIgnoringCase(url, "unix://")) {
        ok = ParseUnix(url.substr(7), address, error);
    } else if (StartsWithIgnoringCase(url, "redis-sentinel://")) {
        ok = ParseSentinel(url.substr(17), address, error);
    } else {
        error = "the store is none of redis://, unix:// and redis-sentinel://";
        ok = false;
    }
    if (!ok) {
        // Gives messages such as "VisitorStore: the password is empty"; clearing the address keeps
        // a half-filled one from being used.
        error = std::string(key) + ": " + error;
        address = StoreAddress{};
    }
    return ok;
}

bool ParseStoreAddress(const StoreSettings& settings, StoreAddress& address, std::string& error) {
    if (!ParseStoreUrl(settings.Store, address, error)) return false;
    // A password written in the URL wins, and the data file never takes one.
    if (address.kind != StoreAddress::Kind::DataFile && address.password.empty()) {
        address.password = settings.filePassword;
    }
    return true;
}

std::string DescribeStoreAddress(const StoreAddress& address) {
    std::string user;
    // The user is shown only along with a masked password, so a URL without a password prints no
    // user info.
    if (!address.password.empty()) user = LogValue(address.user) + ":***@";
    // Database 0 is left out, so the text matches a URL written without a database.
    const std::string database =
        address.database == 0 ? "" : "/" + std::to_string(address.database);
    switch (address.kind) {
        case StoreAddress::Kind::DataFile:
            return "the data file";
        case StoreAddress::Kind::Redis:
            return "redis://" + user + DescribeHostPort(address.server) + database;
        case StoreAddress::Kind::RedisUnix:
            return "unix://" + user + LogValue(address.socketPath) +
                   (address.database == 0 ? "" : "?db=" + std::to_string(address.database));
        case StoreAddress::Kind::RedisSentinel: {
            std::string text = "redis-sentinel://" + user;
            for (std::size_t i = 0; i < address.sentinels.size(); ++i) {
                text += (i == 0 ? "" : ",") + DescribeHostPort(address.sentinels[i]);
            }
            return text + "/" + address.masterName + database;
        }
    }
    // Reached only for a kind outside the four the switch covers.
    return "";
}

}  // namespace wickerbell
