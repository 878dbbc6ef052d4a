#include "store/store_settings.h"

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace wickerbell {
namespace {

using Kind = StoreAddress::Kind;

// One accepted URL, the whole address it must parse to, and the exact text DescribeStoreAddress
// must give for it.
struct GoodUrl {
    const char* url;
    StoreAddress expected;
    const char* described;  // as the error log shows it
};

StoreAddress Tcp(std::string host, int port, std::string password = "", int database = 0,
                 std::string user = "") {
    StoreAddress address;
    address.kind = Kind::Redis;
    address.server = {std::move(host), port};
    address.password = std::move(password);
    address.user = std::move(user);
    address.database = database;
    return address;
}

StoreAddress Unix(std::string path, int database = 0, std::string password = "") {
    StoreAddress address;
    address.kind = Kind::RedisUnix;
    address.socketPath = std::move(path);
    address.database = database;
    address.password = std::move(password);
    return address;
}

// Expected address of a sentinel URL: a list of sentinels plus the master's name, with no single
// server.
StoreAddress Sentinel(std::vector<HostPort> sentinels, std::string master,
                      std::string password = "", int database = 0) {
    StoreAddress address;
    address.kind = Kind::RedisSentinel;
    address.sentinels = std::move(sentinels);
    address.masterName = std::move(master);
    address.password = std::move(password);
    address.database = database;
    return address;
}

// A blank or all-blank URL yields the default address, described as the data file. A missing port
// becomes 6379, or 26379 for each sentinel, and the description shows it. The scheme is matched
// without regard to case, and a trailing "/" or database 0 is left out of the description.
// %-escapes in user and password are decoded ("%40" gives "@"), and an IPv6 host keeps its
// brackets only in the description.
TEST(ParseStoreUrl, ReadsEveryForm) {
    const GoodUrl cases[] = {
        {"", StoreAddress{}, "the data file"},
        {"   ", StoreAddress{}, "the data file"},
        {"redis://127.0.0.1", Tcp("127.0.0.1", 6379), "redis://127.0.0.1:6379"},
        {"redis://cache.example:6380", Tcp("cache.example", 6380), "redis://cache.example:6380"},
        {"REDIS://h:1/", Tcp("h", 1), "redis://h:1"},
        {"redis://:s3cret@10.0.0.5:7000/2", Tcp("10.0.0.5", 7000, "s3cret", 2),
         "redis://:***@10.0.0.5:7000/2"},
        {"redis://site:p%40ss%2Fw%3Ard@h", Tcp("h", 6379, "p@ss/w:rd", 0, "site"),
         "redis://site:***@h:6379"},
        {"redis://[::1]:6390/15", Tcp("::1", 6390, "", 15), "redis://[::1]:6390/15"},
        {"redis://[::1]", Tcp("::1", 6379), "redis://[::1]:6379"},
        {"unix:///run/redis/redis.sock", Unix("/run/redis/redis.sock"),
         "unix:///run/redis/redis.sock"},
        {"unix:///tmp/r.sock?db=3", Unix("/tmp/r.sock", 3), "unix:///tmp/r.sock?db=3"},
        {"unix://:pw@/tmp/r.sock", Unix("/tmp/r.sock", 0, "pw"), "unix://:***@/tmp/r.sock"},
        {"redis-sentinel://127.0.0.1:26379/mymaster", Sentinel({{"127.0.0.1", 26379}}, "mymaster"),
         "redis-sentinel://127.0.0.1:26379/mymaster"},
        {"redis-sentinel://:pw@a:1,b:2,[::1]:3/site-1/4",
         Sentinel({{"a", 1}, {"b", 2}, {"::1", 3}}, "site-1", "pw", 4),
         "redis-sentinel://:***@a:1,b:2,[::1]:3/site-1/4"},
        {"redis-sentinel://a/m", Sentinel({{"a", 26379}}, "m"), "redis-sentinel://a:26379/m"},
    };
    for (const GoodUrl& c : cases) {
        StoreAddress address;
        std::string error;
        // ASSERT ends the test at the first URL that fails to parse, because the comparisons below
        // would only repeat that failure.
        ASSERT_TRUE(ParseStoreUrl(c.url, address, error)) << c.url << ": " << error;
        EXPECT_EQ(address, c.expected) << c.url;
        EXPECT_EQ(DescribeStoreAddress(address), c.described) << c.url;
    }
}

// A refused URL and a fragment that its error text must contain, not the whole message.
struct BadUrl {
    const char* url;
    const char* errorHas;
};

// Most bad URLs carry the same password text in front of the faulty part, so the check below
// proves that no error echoes it, even one about the byte right after it.
TEST(ParseStoreUrl, RefusesBadUrlsWithoutShowingThePassword) {
    const BadUrl cases[] = {
        {"http://h", "none of redis://"},
        {"redis:/h", "none of redis://"},
        {"/var/lib/wickerbell", "none of redis://"},
        {"redis://", "host is missing"},
        {"redis://:s3cret@", "host is missing"},
        {"redis://:s3cret@h:0", "port is not a number from 1 to 65535"},
        {"redis://:s3cret@h:65536", "port is not a number"},
        {"redis://:s3cret@h:12x", "port is not a number"},
        {"redis://:s3cret@h:", "port is not a number"},
        {"redis://:s3cret@h/x", "database is not a whole number"},
        {"redis://:s3cret@h/-1", "database is not a whole number"},
        {"redis://:s3cret@h/99999999999", "database is not a whole number"},
        {"redis://s3cret@h", "password must follow a \":\""},
        {"redis://:@h", "password is empty"},
        {"redis://:s3cret%4@h", "broken %-escape"},
        {"redis://:s3cret%zz@h", "broken %-escape"},
        {"redis://:s3cret@bad host", "host name holds a byte"},
        {"redis://:s3cret@h\n:1", "host name holds a byte"},
        {"redis://:s3cret@[::1", "closing \"]\""},
        {"redis://:s3cret@[::1]x", "only \":PORT\""},
        {"redis://:s3cret@[zz]", "IPv6 address holds a byte"},
        {"redis://:s3cret@h?x=1", "host name holds a byte"},
        {"unix://relative.sock", "must start with \"/\""},
        {"unix://host/tmp/r.sock", "names no host"},
        {"unix:///tmp/r.sock?s3cret=1", "only parameter"},
        {"unix:///tmp/\x01.sock", "control byte"},
        {"redis-sentinel://:s3cret@a:1", "master's name is missing"},
        {"redis-sentinel://:s3cret@a:1/", "master's name is empty"},
        {"redis-sentinel://:s3cret@a:1,/m", "sentinel 2: the host is missing"},
        {"redis-sentinel://:s3cret@a:1,b:99999/m", "sentinel 2: the port"},
        {"redis-sentinel://:s3cret@a:1/my master", "blank or a control byte"},
        {"redis-sentinel://a,a,a,a,a,a,a,a,a,a,a,a,a,a,a,a,a/m", "more than 16 sentinels"},
    };
    for (const BadUrl& c : cases) {
        StoreAddress address;
        std::string error;
        EXPECT_FALSE(ParseStoreUrl(c.url, address, error)) << c.url;
        EXPECT_NE(error.find(c.errorHas), std::string::npos) << c.url << " gave: " << error;
        EXPECT_EQ(error.find("s3cret"), std::string::npos) << c.url << " gave: " << error;
        // rfind with position 0 is a starts-with test: every URL error is prefixed with the key
        // name "Store: ".
        EXPECT_EQ(error.rfind("Store: ", 0), 0u) << error;
        // A refused URL leaves the output address at its default, so a caller never holds a
        // half-filled one.
        EXPECT_EQ(address, StoreAddress{}) << c.url;
    }
}

// Without the keys, Store is empty (the data file), KeyPrefix is "wickerbell:", TimeoutMs is 250
// and error is empty. The second parse shows that section and key names match without regard to
// case and that values lose their surrounding blanks.
TEST(ParseStoreSettings, ReadsTheKeysWithTheirDefaults) {
    const StoreSettings none = ParseStoreSettings("[Wickerbell]\nDataPath=/d\n");
    EXPECT_EQ(none.Store, "");
    EXPECT_EQ(none.KeyPrefix, "wickerbell:");
    EXPECT_EQ(none.TimeoutMs, 250);
    EXPECT_EQ(none.error, "");

    const StoreSettings set = ParseStoreSettings(
        "[wickerbell]\nstore = redis://h:1 \nKEYPREFIX=site2:\nStoreTimeoutMs=1500\n");
    EXPECT_EQ(set.Store, "redis://h:1");
    EXPECT_EQ(set.KeyPrefix, "site2:");
    EXPECT_EQ(set.TimeoutMs, 1500);
    EXPECT_EQ(set.error, "");

    // Zero, negatives, values above 60000, units, exponents and overflow each put an error naming
    // StoreTimeoutMs and leave 250 in place. The check after the loop shows that 60000 itself is
    // accepted, so the upper bound is inclusive.
    for (const char* bad : {"0", "-5", "60001", "2s", "1e3", "99999999999"}) {
        const StoreSettings parsed =
            ParseStoreSettings(std::string("[Wickerbell]\nStoreTimeoutMs=") + bad + "\n");
        EXPECT_NE(parsed.error.find("StoreTimeoutMs"), std::string::npos) << bad;
        EXPECT_EQ(parsed.TimeoutMs, 250) << bad;
    }
    EXPECT_EQ(ParseStoreSettings("[Wickerbell]\nStoreTimeoutMs=60000\n").TimeoutMs, 60000);

    EXPECT_EQ(none.WaitReplicas, 0);
    EXPECT_EQ(ParseStoreSettings("[Wickerbell]\nStoreWaitReplicas=2\n").WaitReplicas, 2);
    // -1, 17 and a word are each refused with an error naming the key, and WaitReplicas stays 0,
    // while 2 is taken.
    for (const char* bad : {"-1", "17", "one"}) {
        const StoreSettings parsed =
            ParseStoreSettings(std::string("[Wickerbell]\nStoreWaitReplicas=") + bad + "\n");
        EXPECT_NE(parsed.error.find("StoreWaitReplicas"), std::string::npos) << bad;
        EXPECT_EQ(parsed.WaitReplicas, 0) << bad;
    }
}

// VisitorStore= names where the recent visitors live; a bad one costs the visitor filter its
// table (views then count, with a note), never the counter its store, and never shows the
// password it holds.
TEST(ParseStoreSettings, ReadsVisitorStoreAndKeepsItsErrorApart) {
    // Each case gives the raw VisitorStore value, the text expected to be kept (trimmed, and kept
    // even when it is refused) and the start of visitorStoreError.
    const struct {
        const char* value;
        const char* kept;
        const char* errorHas;  // "" when fine
    } cases[] = {
        {"", "", ""},
        {"local", "local", ""},
        {" LOCAL ", "LOCAL", ""},
        {"redis://:s3cret@10.0.0.6:6380/1", "redis://:s3cret@10.0.0.6:6380/1", ""},
        {"unix:///run/redis-visitors/redis.sock", "unix:///run/redis-visitors/redis.sock", ""},
        {"redis-sentinel://10.0.0.7,10.0.0.8/visitors",
         "redis-sentinel://10.0.0.7,10.0.0.8/visitors", ""},
        {"redis://:s3cret@10.0.0.6:99999", "redis://:s3cret@10.0.0.6:99999",
         "VisitorStore: the port is not a number from 1 to 65535"},
        {"memory", "memory", "VisitorStore: the store is none of"},
    };
    for (const auto& c : cases) {
        const StoreSettings parsed = ParseStoreSettings(
            std::string("[Wickerbell]\nStore=redis://h:1\nVisitorStore=") + c.value + "\n");
        EXPECT_EQ(parsed.VisitorStore, c.kept) << c.value;
        // A bad VisitorStore never touches error or Store: its fault goes only to
        // visitorStoreError, which starts with "VisitorStore: " in place of "Store: ".
        EXPECT_EQ(parsed.error, "") << c.value;
        EXPECT_EQ(parsed.Store, "redis://h:1") << c.value;
        if (*c.errorHas == '\0') {
            EXPECT_EQ(parsed.visitorStoreError, "") << c.value;
        } else {
            EXPECT_TRUE(parsed.visitorStoreError.starts_with(c.errorHas))
                << c.value << " gave: " << parsed.visitorStoreError;
            EXPECT_EQ(parsed.visitorStoreError.find("s3cret"), std::string::npos);
        }
    }
}

// StorePasswordFile= keeps the password out of the settings (a Kubernetes Secret mounted as a
// file): its one line is the password of a URL that names none; a file that holds no usable
// password is the settings' error, naming the file and never its content.
TEST(ParseStoreSettings, TakesThePasswordOfStorePasswordFile) {
    // One TempDir holds a file per case, named password0, password1 and so on by the counter
    // below, so the nullptr case names a file that was never written.
    const testing::TempDir dir;
    const struct {
        const char* content;  // nullptr: no such file
        const char* password;
        const char* errorHas;  // "" when fine
    } cases[] = {
        {"s3cret", "s3cret", ""},
        {"s3cret\n", "s3cret", ""},
        {"s3cret\r\n", "s3cret", ""},
        {"p@ss/w:rd %41", "p@ss/w:rd %41", ""},  // taken as written, no %-decoding
        {"", "", "holds no password"},
        {"\n", "", "holds no password"},
        {"s3cret\nsecond", "", "holds more than one line or a control byte"},
        {"s3cret\n\n", "", "holds more than one line or a control byte"},
        {"s3\tcret", "", "holds more than one line or a control byte"},
        {nullptr, "", "StorePasswordFile: " /* the path, then the system's text */},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string file = dir.File("password" + std::to_string(n++));
        if (c.content != nullptr) testing::WriteFileBytes(file, c.content);
        const StoreSettings parsed = ParseStoreSettings(
            "[Wickerbell]\nStore=redis://h:1\nStorePasswordFile= " + file + " \n");
        const std::string shown = c.content == nullptr ? "(none)" : c.content;
        EXPECT_EQ(parsed.filePassword, c.password) << shown;
        if (*c.errorHas == '\0') {
            EXPECT_EQ(parsed.error, "") << shown;
        } else {
            // Every file error starts with the key and the path, so the reader can tell which file
            // was refused.
            EXPECT_TRUE(parsed.error.starts_with("StorePasswordFile: " + file))
                << shown << " gave: " << parsed.error;
            EXPECT_NE(parsed.error.find(c.errorHas), std::string::npos)
                << shown << " gave: " << parsed.error;
            // Searching for only "s3" catches even a partly shown password, whichever line of the
            // file it came from.
            EXPECT_EQ(parsed.error.find("s3"), std::string::npos) << parsed.error;
        }
    }
    // A missing file's error carries the system's own text after the path.
    const StoreSettings missing =
        ParseStoreSettings("[Wickerbell]\nStorePasswordFile=" + dir.File("none") + "\n");
    EXPECT_NE(missing.error.find("No such file or directory"), std::string::npos) << missing.error;

    // One byte past the bound is refused rather than cut to a wrong password.
    testing::WriteFileBytes(dir.File("long"), std::string(kMaxPasswordFile + 1, 'p'));
    // kMaxPasswordFile + 1 bytes is refused with a message naming the bound as 1024 bytes, and a
    // file of exactly kMaxPasswordFile bytes is taken whole, so the bound is inclusive.
    EXPECT_NE(ParseStoreSettings("[Wickerbell]\nStorePasswordFile=" + dir.File("long") + "\n")
                  .error.find("longer than 1024 bytes"),
              std::string::npos);
    testing::WriteFileBytes(dir.File("full"), std::string(kMaxPasswordFile, 'p'));
    EXPECT_EQ(ParseStoreSettings("[Wickerbell]\nStorePasswordFile=" + dir.File("full") + "\n")
                  .filePassword.size(),
              kMaxPasswordFile);
}

// The file's password reaches every Redis URL without one; a URL's own password is used as
// written; the data file takes none.
TEST(ParseStoreAddress, GivesTheFilePasswordToAUrlWithoutOne) {
    // Each case gives a Store URL, the password the address must end with, and its description,
    // where a password from either source shows as ***.
    const struct {
        const char* store;
        const char* password;
        const char* described;
    } cases[] = {
        {"redis://10.0.0.5:6379/0", "fromfile", "redis://:***@10.0.0.5:6379"},
        {"unix:///run/redis/redis.sock", "fromfile", "unix://:***@/run/redis/redis.sock"},
        {"redis-sentinel://10.0.0.7,10.0.0.8/main", "fromfile",
         "redis-sentinel://:***@10.0.0.7:26379,10.0.0.8:26379/main"},
        {"redis://:inurl@10.0.0.5", "inurl", "redis://:***@10.0.0.5:6379"},
        {"", "", "the data file"},
    };
    for (const auto& c : cases) {
        StoreSettings settings;
        settings.Store = c.store;
        // Every case sets the same file password, so the inurl case shows that the URL's own
        // password wins, and the empty Store shows that the data file gets no password.
        settings.filePassword = "fromfile";
        StoreAddress address;
        std::string error;
        ASSERT_TRUE(ParseStoreAddress(settings, address, error)) << c.store << ": " << error;
        EXPECT_EQ(address.password, c.password) << c.store;
        EXPECT_EQ(DescribeStoreAddress(address), c.described) << c.store;
    }
    // A URL that fails to parse makes ParseStoreAddress fail with the parser's full message,
    // prefixed with the key and without the URL's password.
    StoreSettings bad;
    bad.Store = "redis://:x@h:99999";
    StoreAddress address;
    std::string error;
    EXPECT_FALSE(ParseStoreAddress(bad, address, error));
    EXPECT_EQ(error, "Store: the port is not a number from 1 to 65535");
}

}  // namespace
}  // namespace wickerbell
