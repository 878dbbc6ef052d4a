// The visitor filter's rules: addresses and ranges, crawlers, its settings, and which views
// count, on every store of the recent-visitor table (memory, the shared file, Redis) with a
// clock the test sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cgi/request.h"
#include "redis_support.h"
#include "visitors/address.h"
#include "visitors/bots.h"
#include "visitors/decide.h"
#include "visitors/redis_visitors.h"
#include "visitors/table_file.h"
#include "visitors/visitor_settings.h"

namespace wickerbell {
namespace {

IpAddress Address(const char* text) {
    const std::optional<IpAddress> address = ParseAddress(text);
    EXPECT_TRUE(address) << text;
    return address.value_or(IpAddress{});
}

// --- addresses as servers and proxies hand them on ---

struct HostCase {
    const char* text;
    const char* same;  // the plain address it reads as, or nullptr when it is refused
};

TEST(ParseHostAddress, ReadsWhatServersAndProxiesWrite) {
    const HostCase cases[] = {
        {"192.0.2.1", "192.0.2.1"},
        {" 192.0.2.1\t", "192.0.2.1"},
        {"::ffff:192.0.2.1", "192.0.2.1"},  // an IPv4 visitor on a dual-stack socket
        {"::FFFF:c000:0201", "192.0.2.1"},
        {"192.0.2.1:8080", "192.0.2.1"},
        {"[2001:db8::1]", "2001:db8::1"},
        {"[2001:db8::1]:443", "2001:db8::1"},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"fe80::1%eth0", "fe80::1"},
        {"[fe80::1%2]:80", "fe80::1"},
        {"", nullptr},
        {"unix:", nullptr},  // nginx behind a Unix socket
        {"unknown", nullptr},
        {"1.2.3", nullptr},
        {"01.2.3.4", nullptr},
        {"256.1.1.1", nullptr},
        {"192.0.2.1%eth0", nullptr},
        {"fe80::1%", nullptr},
        {"192.0.2.1:", nullptr},
        {"192.0.2.1:65536", nullptr},
        {"192.0.2.1:080", nullptr},
        {"[::1", nullptr},
        {"[::1]x", nullptr},
        {"[::1]:99999", nullptr},
        {"1::2::3", nullptr},
        {"2001:db8::1:80", "2001:db8::1:80"},  // a bare IPv6 text has no port: all of it is address
        {std::string_view("192.0.2.1\0", 10).data(), "192.0.2.1"},
    };
    for (const HostCase& c : cases) {
        const std::optional<IpAddress> read = ParseHostAddress(c.text);
        if (c.same == nullptr) {
            EXPECT_FALSE(read) << c.text;
        } else {
            ASSERT_TRUE(read) << c.text;
            EXPECT_EQ(*read, Address(c.same)) << c.text;
        }
    }
    EXPECT_FALSE(ParseHostAddress(std::string_view("192.0.2.1\0x", 11)));
    EXPECT_FALSE(ParseHostAddress(std::string(100, '1')));
}

// --- ranges ---

struct RangeCase {
    const char* range;
    const char* address;
    bool contains;
};

TEST(RangeContains, HoldsAtEveryEdge) {
    const RangeCase cases[] = {
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "255.255.255.255", true},
        {"0.0.0.0/0", "::1", false},  // every IPv4 address, and no IPv6 one
        {"0.0.0.0/0", "2001:db8::1", false},
        {"::/0", "2001:db8::1", true},
        {"::/0", "203.0.113.9", true},  // every address of both kinds
        {"10.0.0.0/8", "10.0.0.0", true},
        {"10.0.0.0/8", "10.255.255.255", true},
        {"10.0.0.0/8", "11.0.0.0", false},
        {"10.0.0.0/8", "9.255.255.255", false},
        {"10.1.2.3/8", "10.200.0.1", true},  // bits after the prefix are ignored
        {"192.0.2.128/25", "192.0.2.128", true},
        {"192.0.2.128/25", "192.0.2.255", true},
        {"192.0.2.128/25", "192.0.2.127", false},
        {"192.0.2.7/31", "192.0.2.6", true},
        {"192.0.2.7/31", "192.0.2.8", false},
        {"192.0.2.1/32", "192.0.2.1", true},
        {"192.0.2.1/32", "192.0.2.0", false},
        {"192.0.2.1", "192.0.2.1", true},
        {"192.0.2.1", "192.0.2.2", false},
        {"192.0.2.1", "::ffff:192.0.2.1", true},
        {"::ffff:192.0.2.1", "192.0.2.1", true},
        {"::ffff:10.0.0.0/104", "10.9.9.9", true},  // the IPv6 spelling of 10.0.0.0/8
        {"::ffff:10.0.0.0/104", "11.0.0.0", false},
        {"2001:db8::/32", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", true},
        {"2001:db8::/32", "2001:db9::", false},
        {"2001:db8::/32", "2001:db7:ffff::", false},
        {"2001:db8::/127", "2001:db8::1", true},
        {"2001:db8::/127", "2001:db8::2", false},
        {"2001:db8::1/128", "2001:db8::1", true},
        {"2001:db8::1/128", "2001:db8::", false},
        {"2001:db8:8000::/33", "2001:db8:7fff::", false},
        {"2001:db8:8000::/33", "2001:db8:8000::", true},
        {"::1", "::1", true},
        {"::1", "127.0.0.1", false},
        {"::/128", "0.0.0.0", false},
    };
    for (const RangeCase& c : cases) {
        const std::optional<AddressRange> range = ParseRange(c.range);
        ASSERT_TRUE(range) << c.range;
        EXPECT_EQ(RangeContains(*range, Address(c.address)), c.contains)
            << c.range << " " << c.address;
    }
}

TEST(ParseRange, RefusesWhatIsNotARange) {
    for (const char* bad :
         {"", "/8", "10.0.0.0/", "10.0.0.0/33", "10.0.0.0/08", "10.0.0.0/-1", "10.0.0.0/+8",
          "10.0.0.0/8/8", "10.0.0.0/ 8", "::/129", "[::1]", "[::1]/128", "fe80::1%eth0",
          "10.0.0.0:80", "10.0.0", "example.org", "10.0.0.0/4294967304"}) {
        EXPECT_FALSE(ParseRange(bad)) << bad;
    }
}

TEST(ParseRangeList, SplitsAtBlanksAndCommasAndNamesTheFirstBadEntry) {
    std::string_view bad;
    const auto list = ParseRangeList(" 192.0.2.1,2001:db8::/32\t, ,10.0.0.0/8 ", bad);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    EXPECT_TRUE(AnyRangeContains(*list, Address("10.3.3.3")));
    EXPECT_TRUE(AnyRangeContains(*list, Address("2001:db8::5")));
    EXPECT_FALSE(AnyRangeContains(*list, Address("192.0.2.2")));
    EXPECT_FALSE(ParseRangeList("192.0.2.1 192.0.2.300/24 nope", bad));
    EXPECT_EQ(bad, "192.0.2.300/24");
    const auto empty = ParseRangeList(" , ", bad);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

// --- crawlers, and the image proxies that must never be taken for one ---

TEST(LooksLikeBot, NamesCrawlersButNeverAViewersImageProxy) {
    const struct {
        const char* userAgent;
        bool bot;
    } cases[] = {
        {"", true},
        {"   ", true},
        {"Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)", true},
        {"Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)", true},
        {"Mozilla/5.0 (compatible; Baiduspider/2.0; +http://www.baidu.com/search/spider.html)",
         true},
        {"Mozilla/5.0 (compatible; Yahoo! Slurp; http://help.yahoo.com/help/us/ysearch/slurp)",
         true},
        {"Mozilla/5.0 (en-us) AppleWebKit/525.13 (KHTML, like Gecko; Google Web Preview)", true},
        {"facebookexternalhit/1.1 (+http://www.facebook.com/externalhit_uatext.php)", true},
        {"ia_archiver (+http://www.alexa.com/site/help/webmasters; crawler@alexa.com)", true},
        {"Twitterbot/1.0", true},
        {"SomeCRAWLER/3", true},
        // Image proxies that fetch once per viewer: each fetch is a person.
        {"github-camo (876de43e)", false},
        {"GitHub-Camo/1.0", false},
        {"Mozilla/5.0 (Windows NT 5.1; rv:11.0) Gecko Firefox/11.0 (via ggpht.com "
         "GoogleImageProxy)",
         false},
        {"Slack-ImgProxy (+https://api.slack.com/robots)", false},
        // Browsers.
        {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/120.0.0.0 Safari/537.36",
         false},
        {"Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0", false},
        {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, "
         "like Gecko) Version/17.1 Mobile/15E148 Safari/604.1",
         false},
        {"Mozilla/5.0 (Linux; Android 10; CUBOT X30) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/119.0 Mobile Safari/537.36",
         false},
        {"Mozilla/5.0 (Linux; Android 10; CUBOT X30; Googlebot)", true},
    };
    for (const auto& c : cases) EXPECT_EQ(LooksLikeBot(c.userAgent), c.bot) << c.userAgent;
}

// --- settings ---

TEST(ParseVisitorSettings, ReadsRepeatBy) {
    const struct {
        const char* value;
        RepeatBy repeat;
        bool noted;
    } cases[] = {
        {"", RepeatBy::kVisitor, false},        {"visitor", RepeatBy::kVisitor, false},
        {"address", RepeatBy::kAddress, false}, {" ADDRESS ", RepeatBy::kAddress, false},
        {"ip", RepeatBy::kVisitor, true},       {"address,visitor", RepeatBy::kVisitor, true}};
    for (const auto& c : cases) {
        const ParsedVisitorSettings parsed =
            ParseVisitorSettings(std::string("[Wickerbell]\nRepeatBy=") + c.value + "\n");
        EXPECT_EQ(parsed.settings.Repeat, c.repeat) << c.value;
        EXPECT_EQ(parsed.notes.size(), c.noted ? 1u : 0u) << c.value;
    }
}

// Without the User-Agent the input is another one: not the visitor's with an empty User-Agent.
TEST(HashVisitor, LeavesTheUserAgentOutUnderRepeatByAddress) {
    ASSERT_TRUE(StartSodium());
    const VisitorKey key = NewVisitorKey();
    const IpAddress address = ParseAddress("203.0.113.7").value();
    const std::uint64_t empty = HashVisitor(key, {address, "", "HOME"});
    const std::uint64_t byAddress =
        HashVisitor(key, {address, "Mozilla/5.0 Chrome/120.0", "HOME", "", false});
    EXPECT_NE(byAddress, empty);
    EXPECT_EQ(byAddress, HashVisitor(key, {address, "curl/8.1", "HOME", "", false}));
    EXPECT_NE(HashVisitor(key, {address, "Mozilla/5.0 Chrome/120.0", "HOME"}),
              HashVisitor(key, {address, "curl/8.1", "HOME"}));
}

TEST(ParseVisitorSettings, ReadsEachKeyAndNotesEachBadValue) {
    const struct {
        const char* what;
        std::string ini;
        int repeatMinutes;
        bool ignoreBots;
        std::size_t ignored;
        std::size_t trusted;
        std::string folder;
        std::string note;  // "" when none, else a piece of the single note
    } cases[] = {
        {"nothing set", "[Wickerbell]\nDataPath=/x\n", 0, false, 0, 0, "/dev/shm/", ""},
        {"all set",
         "[Wickerbell]\nRepeatMinutes=30\nIgnoreBots=Yes\nIgnoreAddresses=192.0.2.1, "
         "2001:db8::/32\nTrustProxies=127.0.0.1 ::1\nVisitorTableFolder=/run/wickerbell\n",
         30, true, 2, 2, "/run/wickerbell/", ""},
        {"blank values are defaults", "[Wickerbell]\nRepeatMinutes=  \nIgnoreBots=\n", 0, false, 0,
         0, "/dev/shm/", ""},
        {"the limits", "[Wickerbell]\nRepeatMinutes=1440\nIgnoreBots=off\n", 1440, false, 0, 0,
         "/dev/shm/", ""},
        {"zero minutes", "[Wickerbell]\nRepeatMinutes=0\n", 0, false, 0, 0, "/dev/shm/", ""},
        {"too many minutes", "[Wickerbell]\nRepeatMinutes=1441\n", 0, false, 0, 0, "/dev/shm/",
         "RepeatMinutes=\"1441\""},
        {"negative minutes", "[Wickerbell]\nRepeatMinutes=-5\n", 0, false, 0, 0, "/dev/shm/",
         "RepeatMinutes=\"-5\""},
        {"minutes with a unit", "[Wickerbell]\nRepeatMinutes=30m\n", 0, false, 0, 0, "/dev/shm/",
         "RepeatMinutes=\"30m\""},
        {"huge minutes", "[Wickerbell]\nRepeatMinutes=99999999999999999999\n", 0, false, 0, 0,
         "/dev/shm/", "RepeatMinutes"},
        {"not yes or no", "[Wickerbell]\nIgnoreBots=maybe\n", 0, false, 0, 0, "/dev/shm/",
         "IgnoreBots=\"maybe\""},
        {"one bad address drops the list",
         "[Wickerbell]\nIgnoreAddresses=192.0.2.1 192.0.2.999\nRepeatMinutes=5\n", 5, false, 0, 0,
         "/dev/shm/", "\"192.0.2.999\" is not"},
        {"bad proxy", "[Wickerbell]\nTrustProxies=proxy.local\n", 0, false, 0, 0, "/dev/shm/",
         "TrustProxies=\"proxy.local\""},
        {"relative folder", "[Wickerbell]\nVisitorTableFolder=shm\n", 0, false, 0, 0, "/dev/shm/",
         "VisitorTableFolder=\"shm\""},
        {"control bytes in a value are kept for LogError to escape",
         "[Wickerbell]\nIgnoreBots=y\x1b[2J\n", 0, false, 0, 0, "/dev/shm/", "IgnoreBots="},
    };
    for (const auto& c : cases) {
        const ParsedVisitorSettings parsed = ParseVisitorSettings(c.ini);
        EXPECT_EQ(parsed.settings.RepeatMinutes, c.repeatMinutes) << c.what;
        EXPECT_EQ(parsed.settings.IgnoreBots, c.ignoreBots) << c.what;
        EXPECT_EQ(parsed.settings.IgnoreAddresses.size(), c.ignored) << c.what;
        EXPECT_EQ(parsed.settings.TrustProxies.size(), c.trusted) << c.what;
        EXPECT_EQ(parsed.settings.TableFolder, c.folder) << c.what;
        if (c.note.empty()) {
            EXPECT_TRUE(parsed.notes.empty()) << c.what << ": " << parsed.notes.front();
        } else {
            ASSERT_EQ(parsed.notes.size(), 1u) << c.what;
            EXPECT_NE(parsed.notes[0].find(c.note), std::string::npos)
                << c.what << ": " << parsed.notes[0];
        }
    }
}

// --- which views count ---

VisitorSettings Settings(const char* ini) {
    const ParsedVisitorSettings parsed = ParseVisitorSettings(ini);
    EXPECT_TRUE(parsed.notes.empty()) << ini;
    return parsed.settings;
}

constexpr std::int64_t kNoon = 2'887'704'000;  // 2061-07-04 12:00 UTC
constexpr std::int64_t kMinute = 60;

constexpr const char* kChrome =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120 "
    "Safari/537.36";
constexpr const char* kFirefox = "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Firefox/121.0";
constexpr const char* kCamo = "github-camo (876de43e)";

struct View {
    const char* what;
    const char* settings;  // one of the settings texts below
    const char* remoteAddr;
    const char* forwardedFor;
    const char* userAgent;
    const char* counter;
    std::int64_t time;
    VisitReason reason;
    // Where the table in Redis differs: its window runs on the Redis server's clock, which the
    // test moves forward only (a web server's clock set back does not move it).
    std::optional<VisitReason> onRedis = std::nullopt;
};

constexpr const char* kOff = "[Wickerbell]\n";
constexpr const char* kRepeat30 = "[Wickerbell]\nRepeatMinutes=30\n";
constexpr const char* kAll =
    "[Wickerbell]\nRepeatMinutes=30\nIgnoreBots=yes\n"
    "IgnoreAddresses=198.51.100.0/24 2001:db8:ffff::/48\n"
    "TrustProxies=127.0.0.1, ::1, 10.0.0.0/8\n";
constexpr const char* kBotsOnly = "[Wickerbell]\nIgnoreBots=yes\n";

using R = VisitReason;

// The views run in this order against one table; each row's result depends on the rows before.
const View kViews[] = {
    {"filter off: every view counts", kOff, "203.0.113.1", "", kChrome, "HOME", kNoon,
     R::kFilterOff},
    {"filter off: reload counts too", kOff, "203.0.113.1", "", kChrome, "HOME", kNoon,
     R::kFilterOff},
    {"first view", kRepeat30, "203.0.113.1", "", kChrome, "HOME", kNoon, R::kCounted},
    {"reload at once", kRepeat30, "203.0.113.1", "", kChrome, "HOME", kNoon, R::kRepeat},
    {"reload 29:59 later", kRepeat30, "203.0.113.1", "", kChrome, "HOME", kNoon + 30 * kMinute - 1,
     R::kRepeat},
    {"30 minutes after the last counted view", kRepeat30, "203.0.113.1", "", kChrome, "HOME",
     kNoon + 30 * kMinute, R::kCounted},
    {"a repeat does not move the window", kRepeat30, "203.0.113.1", "", kChrome, "HOME",
     kNoon + 59 * kMinute, R::kRepeat},
    {"another counter is another view", kRepeat30, "203.0.113.1", "", kChrome, "ABOUT",
     kNoon + 59 * kMinute, R::kCounted},
    {"another browser at the same address", kRepeat30, "203.0.113.1", "", kFirefox, "HOME",
     kNoon + 59 * kMinute, R::kCounted},
    {"another address", kRepeat30, "203.0.113.2", "", kChrome, "HOME", kNoon + 59 * kMinute,
     R::kCounted},
    {"the mapped spelling is the same visitor", kRepeat30, "::ffff:203.0.113.2", "", kChrome,
     "HOME", kNoon + 60 * kMinute, R::kRepeat},
    {"a clock set back is no repeat", kRepeat30, "203.0.113.2", "", kChrome, "HOME",
     kNoon + 58 * kMinute, R::kCounted, R::kRepeat},
    {"IPv6 visitor", kRepeat30, "2001:db8::7", "", kChrome, "HOME", kNoon, R::kCounted},
    {"IPv6 visitor reloads, written another way", kRepeat30, "2001:DB8:0::7", "", kChrome, "HOME",
     kNoon + kMinute, R::kRepeat},
    {"X-Forwarded-For is not believed from an untrusted peer", kRepeat30, "2001:db8::7",
     "203.0.113.50", kChrome, "HOME", kNoon + 2 * kMinute, R::kRepeat},
    {"no address: the repeat filter cannot apply", kRepeat30, "", "", kChrome, "HOME", kNoon,
     R::kNoAddress},
    {"no address, again", kRepeat30, "unix:", "", kChrome, "HOME", kNoon, R::kNoAddress},
    {"a new day makes a new key: the visitor counts again", kRepeat30, "2001:db8::7", "", kChrome,
     "HOME", (kNoon / 86400 + 1) * 86400 + 60, R::kCounted},
    {"and is known again within that day", kRepeat30, "2001:db8::7", "", kChrome, "HOME",
     (kNoon / 86400 + 1) * 86400 + 120, R::kRepeat},
    {"back to today: the table was emptied", kRepeat30, "203.0.113.1", "", kChrome, "HOME",
     kNoon + 59 * kMinute, R::kCounted},
    // Everything on.
    {"ignored address", kAll, "198.51.100.77", "", kChrome, "HOME", kNoon, R::kIgnoredAddress},
    {"ignored IPv6 range", kAll, "[2001:db8:ffff:1::2]:5000", "", kChrome, "HOME", kNoon,
     R::kIgnoredAddress},
    {"just outside the IPv6 range", kAll, "2001:db8:fffe::2", "", kChrome, "HOME", kNoon,
     R::kCounted},
    {"ignored address behind a trusted proxy", kAll, "127.0.0.1", "198.51.100.9", kChrome, "HOME",
     kNoon, R::kIgnoredAddress},
    {"right-most untrusted entry is the visitor", kAll, "10.1.1.1",
     "198.51.100.9, 203.0.113.60, 10.2.2.2", kChrome, "HOME", kNoon, R::kCounted},
    {"so a forged left entry cannot hide a reload", kAll, "::1", "198.51.100.1, 203.0.113.60",
     kChrome, "HOME", kNoon + kMinute, R::kRepeat},
    {"nor claim an ignored address", kAll, "::1", "198.51.100.1, 203.0.113.61", kChrome, "HOME",
     kNoon, R::kCounted},
    {"every entry trusted: the left-most is taken", kAll, "127.0.0.1", "10.9.9.9, ::1", kChrome,
     "HOME", kNoon, R::kCounted},
    {"trusted proxy without the header is the visitor", kAll, "127.0.0.1", "", kChrome, "HOME",
     kNoon + kMinute, R::kCounted},
    {"and its next view is a reload", kAll, "127.0.0.1", "", kChrome, "HOME", kNoon + 2 * kMinute,
     R::kRepeat},
    {"unreadable entry where the visitor's should be", kAll, "127.0.0.1", "203.0.113.5, garbage",
     kChrome, "HOME", kNoon, R::kNoAddress},
    {"empty entries are skipped", kAll, "127.0.0.1", "203.0.113.62,  , ", kChrome, "HOME", kNoon,
     R::kCounted},
    {"ported entry", kAll, "127.0.0.1", "[2001:db8::99]:4711", kChrome, "HOME", kNoon, R::kCounted},
    {"crawler", kAll, "203.0.113.70", "", "Googlebot/2.1", "HOME", kNoon, R::kBot},
    {"empty User-Agent", kAll, "203.0.113.70", "", "", "HOME", kNoon, R::kBot},
    {"a crawler's view does not take the visitor's place", kAll, "203.0.113.70", "", kChrome,
     "HOME", kNoon, R::kCounted},
    {"image proxy fetching for a viewer", kAll, "192.0.2.80", "", kCamo, "HOME", kNoon,
     R::kCounted},
    {"the proxy's next fetch is a reload of the proxy", kAll, "192.0.2.80", "", kCamo, "HOME",
     kNoon + kMinute, R::kRepeat},
    {"an ignored crawler is ignored by address first", kAll, "198.51.100.1", "", "", "HOME", kNoon,
     R::kIgnoredAddress},
    {"bots only: the same visitor counts each time", kBotsOnly, "203.0.113.1", "", kChrome, "HOME",
     kNoon, R::kCounted},
    {"bots only: without an address too", kBotsOnly, "", "", kChrome, "HOME", kNoon, R::kCounted},
    {"bots only: a crawler", kBotsOnly, "", "", "msnbot", "HOME", kNoon, R::kBot},
};

// A table made fresh (the file in its own folder on a memory file system, Redis on a server
// of its own), and the clock as that table sees it.
struct TableUnderTest {
    virtual ~TableUnderTest() = default;
    virtual RecentVisitors& table() = 0;
    // The test's clock reads `time` for the next view. The memory and file tables take the time
    // of each view as given; Redis expires marks by its own clock, which this moves forward by
    // the same amount (never back), by taking the time off every key's expiry.
    virtual void ClockAt(std::int64_t) {}
};

struct Store {
    const char* name;
    std::unique_ptr<TableUnderTest> (*make)(const std::string& folder);
    bool redis = false;
};

void PrintTo(const Store& store, std::ostream* out) {
    *out << store.name;
}

template <typename Table>
struct Held : TableUnderTest {
    template <typename... Arguments>
    explicit Held(Arguments&&... arguments) : held(std::forward<Arguments>(arguments)...) {}
    RecentVisitors& table() override { return held; }
    Table held;
};

StoreSettings RedisSettings(const std::string& url) {
    StoreSettings settings;
    settings.Store = url;
    settings.TimeoutMs = 2000;
    return settings;
}

struct RedisUnderTest : TableUnderTest {
    testing::RedisServer server;
    RedisRecentVisitors visitors{std::make_shared<StorePool>(RedisSettings(server.Url()), "")};
    std::int64_t clock = 0;
    RecentVisitors& table() override { return visitors; }
    void ClockAt(std::int64_t time) override {
        if (clock != 0 && time > clock) testing::AdvanceRedisClock(server, (time - clock) * 1000);
        clock = std::max(clock, time);
    }
};

class ShmFolder {
public:
    ShmFolder() {
        std::string pattern = "/dev/shm/wickerbell-visitors-test-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern + "/";
    }
    ~ShmFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

class DecideVisitTest : public ::testing::TestWithParam<Store> {};

TEST_P(DecideVisitTest, CountsPeopleNotReloadsNorCrawlersNorTheOwner) {
    if (GetParam().redis && !testing::RedisServerInstalled()) {
        FAIL() << testing::kNoRedisServer;
    }
    ShmFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::unique_ptr<TableUnderTest> table = GetParam().make(folder.path());
    for (const View& view : kViews) {
        table->ClockAt(view.time);
        const VisitReason expected = GetParam().redis && view.onRedis ? *view.onRedis : view.reason;
        const VisitorVerdict verdict =
            DecideVisit(Settings(view.settings),
                        {view.remoteAddr, view.forwardedFor, view.userAgent, view.counter},
                        view.time, table->table());
        EXPECT_EQ(verdict.reason, expected) << view.what;
        const bool counted =
            expected == R::kFilterOff || expected == R::kCounted || expected == R::kNoAddress;
        EXPECT_EQ(verdict.count, counted) << view.what;
        EXPECT_TRUE(verdict.notes.empty()) << view.what << ": " << verdict.notes.front();
    }
}

// One view of HOME by `address` with RepeatMinutes=30, on the site whose counts are in the data
// file `site` ("" for a table of one site), at `time` on the table's clock.
VisitorVerdict ViewHome(TableUnderTest& table, const char* address, std::int64_t time,
                        const std::string& site = "") {
    table.ClockAt(time);
    const auto name = [&site] {
        return site.empty() ? SiteName{} : VisitorSiteName(StoreSettings{}, site);
    };
    return DecideVisit(Settings(kRepeat30), {address, "", kChrome, "HOME", name}, time,
                       table.table());
}

// A view whose hit was not counted after all (the store failed, the counter is unknown) is
// taken back, so the visitor's next view counts; a mark that is no longer the view's own is
// left alone, and nobody else's entry moves.
TEST_P(DecideVisitTest, ForgetsAViewWhoseHitWasNotCounted) {
    if (GetParam().redis) {
        ASSERT_TRUE(testing::RedisServerInstalled()) << "redis-server is not installed";
    }
    ShmFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::unique_ptr<TableUnderTest> under = GetParam().make(folder.path());
    RecentVisitors& table = under->table();
    ASSERT_TRUE(ViewHome(*under, "203.0.113.2", kNoon).count);  // another visitor, counted

    const VisitorVerdict failed = ViewHome(*under, "203.0.113.1", kNoon + 1);
    ASSERT_TRUE(failed.count);
    ASSERT_TRUE(failed.mark.set);
    EXPECT_EQ(table.Forget(failed.mark), "");
    const VisitorVerdict next = ViewHome(*under, "203.0.113.1", kNoon + kMinute);
    EXPECT_EQ(next.reason, VisitReason::kCounted);
    EXPECT_TRUE(next.mark.set);
    const VisitorVerdict reload = ViewHome(*under, "203.0.113.1", kNoon + 2 * kMinute);
    EXPECT_EQ(reload.reason, VisitReason::kRepeat);
    EXPECT_FALSE(reload.mark.set);  // a repeat marks nothing, so nothing is forgotten

    // The first view's mark again: the entry is the second view's now, and stays.
    EXPECT_EQ(table.Forget(failed.mark), "");
    EXPECT_EQ(ViewHome(*under, "203.0.113.1", kNoon + 3 * kMinute).reason, VisitReason::kRepeat);
    EXPECT_EQ(ViewHome(*under, "203.0.113.2", kNoon + 3 * kMinute).reason, VisitReason::kRepeat);
    EXPECT_EQ(table.Forget(VisitorMark{}), "");
}

// Sites of one user share the table (the file, a resident program's memory, one Redis): the
// same visitor of the same counter on two sites is two visitors, each filtered on its own site.
TEST_P(DecideVisitTest, TwoSitesAreTwoVisitors) {
    if (GetParam().redis) {
        ASSERT_TRUE(testing::RedisServerInstalled()) << "redis-server is not installed";
    }
    ShmFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::unique_ptr<TableUnderTest> under = GetParam().make(folder.path());
    const std::string siteA = "/srv/www/a.example/data/counter.dat";
    const std::string siteB = "/srv/www/b.example/data/counter.dat";
    const struct {
        const char* what;
        const std::string& site;
        VisitReason reason;
    } views[] = {
        {"site A", siteA, VisitReason::kCounted},
        {"the same visitor on site B", siteB, VisitReason::kCounted},
        {"a reload on site A", siteA, VisitReason::kRepeat},
        {"a reload on site B", siteB, VisitReason::kRepeat},
    };
    std::int64_t time = kNoon;
    for (const auto& view : views) {
        const VisitorVerdict verdict = ViewHome(*under, "203.0.113.1", time++, view.site);
        EXPECT_EQ(verdict.reason, view.reason) << view.what;
        EXPECT_TRUE(verdict.notes.empty()) << view.what << ": " << verdict.notes.front();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stores, DecideVisitTest,
    ::testing::Values(Store{"memory",
                            [](const std::string&) -> std::unique_ptr<TableUnderTest> {
                                return std::make_unique<Held<MemoryRecentVisitors>>();
                            }},
                      Store{"file",
                            [](const std::string& folder) -> std::unique_ptr<TableUnderTest> {
                                return std::make_unique<Held<SharedRecentVisitors>>(folder);
                            }},
                      Store{"redis",
                            [](const std::string&) -> std::unique_ptr<TableUnderTest> {
                                return std::make_unique<RedisUnderTest>();
                            },
                            true}),
    [](const ::testing::TestParamInfo<Store>& param) { return std::string(param.param.name); });

// A view of HOME by visitor number `visitor` (address 203.0.113.N), in a window of an hour.
TableAnswer SeeNumbered(RecentVisitors& table, int visitor, std::int64_t time) {
    const IpAddress address = Address(("203.0.113." + std::to_string(visitor)).c_str());
    return table.See({address, kChrome, "HOME"}, time, 3600);
}

// A full bucket gives up its oldest entry first: with one bucket of eight slots, the ninth
// visitor pushes out the first, who then counts again, while the others are still known.
TEST(RecentVisitors, EvictsTheOldestEntryOfAFullBucket) {
    ShmFolder folder;
    MemoryRecentVisitors memory(1);
    SharedRecentVisitors file(folder.path(), 1);
    for (RecentVisitors* table :
         {static_cast<RecentVisitors*>(&memory), static_cast<RecentVisitors*>(&file)}) {
        const auto see = [&](int visitor, std::int64_t time) {
            return SeeNumbered(*table, visitor, time).outcome;
        };
        for (int visitor = 1; visitor <= 9; ++visitor) {
            ASSERT_EQ(see(visitor, kNoon + visitor), TableAnswer::kNew) << visitor;
        }
        EXPECT_EQ(see(1, kNoon + 20), TableAnswer::kNew);  // evicted; now takes 2's slot
        EXPECT_EQ(see(9, kNoon + 21), TableAnswer::kRepeat);
        EXPECT_EQ(see(3, kNoon + 22), TableAnswer::kRepeat);
        EXPECT_EQ(see(2, kNoon + 23), TableAnswer::kNew);
    }
    EXPECT_EQ(std::filesystem::file_size(file.path()), VisitorTableFileSize(1));
}

// Taking a view back puts back the entry it pushed out of a full bucket: the visitor whose
// entry it was is still known.
TEST(RecentVisitors, ForgettingPutsBackTheEntryAViewPushedOut) {
    ShmFolder folder;
    MemoryRecentVisitors memory(1);
    SharedRecentVisitors file(folder.path(), 1);
    for (RecentVisitors* table :
         {static_cast<RecentVisitors*>(&memory), static_cast<RecentVisitors*>(&file)}) {
        const auto see = [&](int visitor, std::int64_t time) {
            return SeeNumbered(*table, visitor, time);
        };
        for (int visitor = 1; visitor <= 8; ++visitor) {
            ASSERT_EQ(see(visitor, kNoon + visitor).outcome, TableAnswer::kNew) << visitor;
        }
        const TableAnswer ninth = see(9, kNoon + 20);  // takes 1's slot
        ASSERT_EQ(ninth.outcome, TableAnswer::kNew);
        EXPECT_EQ(ninth.mark.replaced.lastCounted, kNoon + 1);
        EXPECT_EQ(table->Forget(ninth.mark), "");
        EXPECT_EQ(see(1, kNoon + 21).outcome, TableAnswer::kRepeat);
        EXPECT_EQ(see(9, kNoon + 22).outcome, TableAnswer::kNew);
    }
}

struct ForwardedLinesCase {
    const char* what;
    std::vector<std::string> lines;  // X-Forwarded-For as sent, a line each
    const char* visitor;             // the address believed; "" for none
};

// A header sent on several lines is one list in the order of its lines, however a proxy split
// it: the visitor is the same as for the list on one line. The entries of trusted proxies are
// the right-most, past anything the client wrote, and a client's own line never stands in for
// a proxy's. Here the lines come as a FastCGI server or a CGI wrapper may hand them on, one
// variable each, among variables whose names only start alike.
TEST(JoinedVariable, ReadsEveryLineOfXForwardedForInOrderAsOneList) {
    const ParsedVisitorSettings parsed =
        ParseVisitorSettings("[Wickerbell]\nTrustProxies=127.0.0.1, 10.0.0.0/8\n");
    const ForwardedLinesCase cases[] = {
        {"one line", {"198.51.100.1, 192.0.2.10"}, "192.0.2.10"},
        {"a line each", {"198.51.100.1", "192.0.2.10"}, "192.0.2.10"},
        {"the proxy adds its own line", {"198.51.100.1", "192.0.2.10", "10.0.0.5"}, "192.0.2.10"},
        {"split after a comma", {"198.51.100.1,", "192.0.2.10"}, "192.0.2.10"},
        {"split before a comma", {"198.51.100.1", ", 192.0.2.10"}, "192.0.2.10"},
        {"an empty line among them", {"198.51.100.1", "", "192.0.2.10"}, "192.0.2.10"},
        {"the client's lines first, the proxies' last",
         {"10.0.0.9", "127.0.0.1", "192.0.2.10, 10.0.0.5"},
         "192.0.2.10"},
        {"the client writes a trusted address; the proxy's entry comes after it",
         {"10.0.0.7", "192.0.2.10"},
         "192.0.2.10"},
        {"an unreadable entry where the visitor's should be", {"198.51.100.1", "nonsense"}, ""},
    };
    for (const ForwardedLinesCase& c : cases) {
        std::vector<std::string> entries = {"HTTP_X_FORWARDED_FOR_HOST=203.0.113.66",
                                            "HTTP_X_FORWARDED=203.0.113.67",
                                            "REMOTE_ADDR=127.0.0.1"};
        for (const std::string& line : c.lines) entries.push_back("HTTP_X_FORWARDED_FOR=" + line);
        entries.push_back("HTTP_X_FORWARDED_FORX=203.0.113.68");
        std::vector<const char*> block;
        for (const std::string& entry : entries) block.push_back(entry.c_str());
        block.push_back(nullptr);
        const std::string list = JoinedVariable(block.data(), "HTTP_X_FORWARDED_FOR");
        EXPECT_EQ(list.find("203.0.113.6"), std::string::npos) << c.what << ": " << list;
        const std::optional<IpAddress> address = VisitorAddress(parsed.settings, "127.0.0.1", list);
        EXPECT_EQ(address, ParseHostAddress(c.visitor)) << c.what << ": " << list;
    }
    const char* const none[] = {"HTTP_X_FORWARDED_FORX=a", nullptr};
    EXPECT_EQ(JoinedVariable(none, "HTTP_X_FORWARDED_FOR"), "");
    EXPECT_EQ(JoinedVariable(nullptr, "HTTP_X_FORWARDED_FOR"), "");
}

}  // namespace
}  // namespace wickerbell
