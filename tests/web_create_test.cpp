// The settings and the name rule of counters made by their first view from the web. The views
// themselves, on both stores and through every web entry, are run by tests/e2e/web_create.sh.
#include "counter/web_create.h"

#include <gtest/gtest.h>

#include <string>

namespace wickerbell {
namespace {

ParsedWebCreateSettings Parse(const std::string& lines) {
    return ParseWebCreateSettings(ProfileSection("[Wickerbell]\n" + lines, "Wickerbell"));
}

TEST(ParseWebCreateSettings, TakesEachKeyAndLeavesABadValueAtItsDefaultWithANote) {
    const struct {
        const char* lines;
        bool on;
        std::uint64_t limit;
        unsigned perAddress;
        std::size_t notes;
    } cases[] = {
        {"", false, kDefaultWebCreateLimit, kDefaultWebCreatePerAddress, 0},
        {"WebCreate=on\n", true, kDefaultWebCreateLimit, kDefaultWebCreatePerAddress, 0},
        {"WebCreate= ON \n", true, kDefaultWebCreateLimit, kDefaultWebCreatePerAddress, 0},
        {"WebCreate=off\n", false, kDefaultWebCreateLimit, kDefaultWebCreatePerAddress, 0},
        // Anything but on or off leaves creation off, and says so.
        {"WebCreate=yes please\n", false, kDefaultWebCreateLimit, kDefaultWebCreatePerAddress, 1},
        {"WebCreate=on\nWebCreateLimit=1\nWebCreatePerAddress=0\n", true, 1, 0, 0},
        {"WebCreateLimit=2000000000\nWebCreatePerAddress=1000\n", false, kWebCreateLimitMax,
         kWebCreatePerAddressMax, 0},
        {"WebCreateLimit=0\n", false, kDefaultWebCreateLimit, kDefaultWebCreatePerAddress, 1},
        {"WebCreateLimit=2000000001\n", false, kDefaultWebCreateLimit, kDefaultWebCreatePerAddress,
         1},
        {"WebCreateLimit=-5\n", false, kDefaultWebCreateLimit, kDefaultWebCreatePerAddress, 1},
        {"WebCreateLimit=10k\n", false, kDefaultWebCreateLimit, kDefaultWebCreatePerAddress, 1},
        {"WebCreatePerAddress=1001\n", false, kDefaultWebCreateLimit, kDefaultWebCreatePerAddress,
         1},
        {"WebCreatePerAddress=\n", false, kDefaultWebCreateLimit, kDefaultWebCreatePerAddress, 0},
    };
    for (const auto& c : cases) {
        const ParsedWebCreateSettings parsed = Parse(c.lines);
        EXPECT_EQ(parsed.settings.on, c.on) << c.lines;
        EXPECT_EQ(parsed.settings.limit, c.limit) << c.lines;
        EXPECT_EQ(parsed.settings.perAddress, c.perAddress) << c.lines;
        EXPECT_EQ(parsed.notes.size(), c.notes) << c.lines;
    }
}

// A bad value of any size makes a note of bounded size for the log (LogError escapes its bytes).
TEST(ParseWebCreateSettings, ANoteOfAHugeValueIsCut) {
    const ParsedWebCreateSettings parsed =
        Parse("WebCreateLimit=" + std::string(100000, '9') + "\n");
    ASSERT_EQ(parsed.notes.size(), 1u);
    EXPECT_NE(parsed.notes[0].find("WebCreateLimit"), std::string::npos) << parsed.notes[0];
    EXPECT_LT(parsed.notes[0].size(), 400u);
    EXPECT_EQ(parsed.settings.limit, kDefaultWebCreateLimit);
}

TEST(WebCreateAllows, MatchesTheStoredNameAgainstEachPattern) {
    const WebCreateSettings patterns =
        Parse("WebCreate=on\nWebCreateNames=gh-*  blog/*\n").settings;
    const WebCreateSettings every = Parse("WebCreate=on\n").settings;
    const struct {
        const char* name;
        bool allowed;
    } cases[] = {
        {"GH-WICKERBELL", true}, {"GH-", true},    {"BLOG/2026/NEW", true},  // "*" spans "/"
        {"BLOG", false},         {"XGH-A", false}, {"HOME", false},
        {"gh-lower", false},  // names are matched as stored, upper case
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WebCreateAllows(patterns, c.name), c.allowed) << c.name;
        EXPECT_TRUE(WebCreateAllows(every, c.name)) << c.name;
    }
}

TEST(WebNameRefusal, RefusesWhatAnyoneMayTypeButNoCounterShouldBeNamed) {
    const struct {
        std::string name;
        bool refused;
    } cases[] = {
        {"HOME", false},
        {"GH-PROJECT", false},
        {"BLOG/2026/POST", false},
        {"CAF\xc3\x89", false},         // well-formed UTF-8
        {std::string(50, 'A'), false},  // the record's length
        {std::string(51, 'A'), true},   // would be cut to another counter's name
        {std::string(200, 'B'), true},
        {"", true},
        {"A\nB", true},
        {"A\tB", true},
        {std::string("A\0B", 3), true},
        {"A\x7f", true},
        {"CAF\xc9", true},   // Latin-1, not UTF-8
        {"\xc0\xaf", true},  // an overlong "/"
        {"..", true},
        {".", true},
        {"../HOME", true},
        {"BLOG/../HOME", true},
        {"BLOG//POST", true},
        {"/HOME", true},
        {"HOME/", true},
        {"A/./B", true},
        {"..HOME", false},  // dots inside a part are a name like any other
    };
    for (const auto& c : cases) {
        EXPECT_EQ(!WebNameRefusal(c.name).empty(), c.refused) << "\"" << c.name << "\"";
    }
}

}  // namespace
}  // namespace wickerbell
