/*
 * Checks ParseArguments against a table of command texts. Each row gives the text, the counter
 * name expected and the five switch values expected. One parameterised test compares the name and
 * every switch of the parsed result with its row.
 */
#include "counter/arguments.h"

#include <gtest/gtest.h>

namespace wickerbell {
namespace {

struct ArgumentCase {
    const char* text;
    const char* name;
    // ShowCount, CountHit, ResetCount, ShowSince, TextOnly
    RunOptions options;
    // Makes gtest print a failing row as its quoted input text rather than as raw struct bytes.
    friend void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
};

class ParseArgumentsTest : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(ParseArgumentsTest, FindsSwitchesAndName) {
    const ArgumentCase& c = GetParam();
    // The parse result is compared field by field, so a failure names the one switch that differs.
    const ParsedArguments parsed = ParseArguments(c.text);
    EXPECT_EQ(parsed.CounterName, c.name) << c.text;
    EXPECT_EQ(parsed.options.ShowCount, c.options.ShowCount) << c.text;
    EXPECT_EQ(parsed.options.CountHit, c.options.CountHit) << c.text;
    EXPECT_EQ(parsed.options.ResetCount, c.options.ResetCount) << c.text;
    EXPECT_EQ(parsed.options.ShowSince, c.options.ShowSince) << c.text;
    EXPECT_EQ(parsed.options.TextOnly, c.options.TextOnly) << c.text;
}

// With no switch, the count is shown and the hit is counted. Per the rows, /s and /i turn those
// off, /d and /t set ShowSince and TextOnly, and /r and /c both reset. A switch is found in either
// case, even inside a word, and only its first time; its two bytes become blanks, so "my/site"
// leaves "MY  ITE". The name is upper-cased and trimmed at both ends but keeps inner blanks,
// repeats and unknown switches, and other bytes pass through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseArgumentsTest,
    ::testing::Values(ArgumentCase{"home", "HOME", {true, true, false, false, false}},
                      ArgumentCase{"/d /t home", "HOME", {true, true, false, true, true}},
                      ArgumentCase{"home /s", "HOME", {false, true, false, false, false}},
                      ArgumentCase{"/i home", "HOME", {true, false, false, false, false}},
                      ArgumentCase{"/R HOME", "HOME", {true, true, true, false, false}},
                      ArgumentCase{"/C HOME", "HOME", {true, true, true, false, false}},
                      ArgumentCase{"/C /R HOME", "/R HOME", {true, true, true, false, false}},
                      ArgumentCase{"/S /S HOME", "/S HOME", {false, true, false, false, false}},
                      ArgumentCase{"HOME PAGE", "HOME PAGE", {true, true, false, false, false}},
                      ArgumentCase{"HOME  PAGE", "HOME  PAGE", {true, true, false, false, false}},
                      ArgumentCase{"my/site", "MY  ITE", {false, true, false, false, false}},
                      ArgumentCase{"/d/t/i x", "X", {true, false, false, true, true}},
                      ArgumentCase{"/s /i /r /d /t", "", {false, false, true, true, true}},
                      ArgumentCase{"", "", {true, true, false, false, false}},
                      ArgumentCase{"//s home", "/   HOME", {false, true, false, false, false}},
                      ArgumentCase{"home/", "HOME/", {true, true, false, false, false}},
                      ArgumentCase{"/x/i home", "/X   HOME", {true, false, false, false, false}},
                      ArgumentCase{
                          "caf\xC3\xA9", "CAF\xC3\xA9", {true, true, false, false, false}}));

}  // namespace
}  // namespace wickerbell
