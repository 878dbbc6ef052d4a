/*
 * Unit tests for the text helpers: ASCII-only upper-casing and blank trimming, UTF-8 decoding one
 * code point at a time, XML and JSON escaping, hex digit values and percent decoding. Each test
 * drives a table of inputs and exact expected bytes, so the tables state the contract. In XML,
 * ill-formed bytes and unusable characters become U+FFFD, while JSON reads such bytes as Latin-1.
 * A "%" without two hex digits makes percent decoding fail.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wickerbell {
namespace {

TEST(AsciiUpper, ChangesOnlyAsciiLetters) {
    EXPECT_EQ(AsciiUpper("home page/d 7"), "HOME PAGE/D 7");
    EXPECT_EQ(AsciiUpper("caf\xC3\xA9"), "CAF\xC3\xA9");  // UTF-8 é survives intact
    EXPECT_EQ(AsciiUpper("\xE4\xF6"), "\xE4\xF6");        // Latin-1 bytes are not touched
}

TEST(TrimBlanks, RemovesSpacesOnly) {
    EXPECT_EQ(TrimBlanks("  a b  "), "a b");
    // Only the space character counts as a blank; tabs at either end are kept.
    EXPECT_EQ(TrimBlanks("\ta\t"), "\ta\t");
    EXPECT_EQ(TrimBlanks("   "), "");
    EXPECT_EQ(TrimBlanks(""), "");
}

}  // namespace
}  // namespace wickerbell

namespace wickerbell {
namespace {

// Each call takes one code point off the front of the view. An ill-formed sequence yields U+FFFD
// for a single byte, so "\xE2\x82A" gives two replacements and then 'A'.
TEST(TakeCodePoint, DecodesWellFormedUtf8AndRejectsOneByteOfAnythingElse) {
    const struct {
        const char* bytes;
        std::vector<char32_t> codePoints;
    } cases[] = {
        {"a", {U'a'}},
        {"\xC3\xBC", {0xFC}},
        {"\xE2\x9C\x93", {0x2713}},
        {"\xF0\x9F\x90\x9D", {0x1F41D}},
        {"\xF4\x8F\xBF\xBF", {0x10FFFF}},
        {"\xC0\x80", {0xFFFD, 0xFFFD}},                          // overlong NUL
        {"\xE0\x80\xAF", {0xFFFD, 0xFFFD, 0xFFFD}},              // overlong "/"
        {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},              // a surrogate
        {"\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},  // past U+10FFFF
        {"\xE2\x82"
         "A",
         {0xFFFD, 0xFFFD, U'A'}},  // cut short
        {"\xFF\xBF", {0xFFFD, 0xFFFD}},
    };
    for (const auto& c : cases) {
        std::string_view rest = c.bytes;
        std::vector<char32_t> got;
        while (!rest.empty()) got.push_back(TakeCodePoint(rest));
        EXPECT_EQ(got, c.codePoints) << c.bytes;
    }
}

// "&amp;" becomes "&amp;amp;", so escaping is applied once with no decoding. Tab, CR and LF become
// character references, other controls and U+FFFE/U+FFFF become U+FFFD, and DEL and a leading BOM
// pass through.
TEST(XmlEscape, LeavesOnlyWellFormedText) {
    const struct {
        std::string text;
        std::string escaped;
    } cases[] = {
        {"visitors", "visitors"},
        {"<script>\"'&amp;", "&lt;script&gt;&quot;&apos;&amp;amp;"},
        {"a\tb\r\nc", "a&#9;b&#13;&#10;c"},
        {std::string("nul\0\x01\x1b", 6), "nul\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xEF\xBF\xBE\xEF\xBF\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // U+FFFE, U+FFFF
        {"caf\xC3\xA9 \xE2\x9C\x93 \x7F", "caf\xC3\xA9 \xE2\x9C\x93 \x7F"},
        {"\xE9t\xE9", "\xEF\xBF\xBDt\xEF\xBF\xBD"},  // Latin-1, not UTF-8
        {"\xEF\xBB\xBF"
         "bom",
         "\xEF\xBB\xBF"
         "bom"},
    };
    for (const auto& c : cases) EXPECT_EQ(XmlEscape(c.text), c.escaped) << c.text;
}

// Always valid JSON and valid UTF-8: what is not well-formed UTF-8 is read as Latin-1.
TEST(JsonString, EscapesForJsonAndKeepsOnlyWellFormedUtf8) {
    const struct {
        std::string text;
        std::string json;
    } cases[] = {
        {"", R"("")"},
        {"HOME", R"("HOME")"},
        {"a\"b\\c/</script>", R"("a\"b\\c/</script>")"},
        {std::string("\0\x01\n\x1F\x7F", 5), R"("\u0000\u0001\u000A\u001F\u007F")"},
        {"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x94\x94",
         "\"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x94\x94\""},
        {"\xE9t\xE9", R"("\u00E9t\u00E9")"},          // Latin-1
        {"\xC0\x80", R"("\u00C0\u0080")"},            // an overlong NUL
        {"\xED\xA0\x80", R"("\u00ED\u00A0\u0080")"},  // a surrogate
        {"\xE2\x9C", R"("\u00E2\u009C")"},            // a cut sequence
    };
    for (const auto& c : cases) EXPECT_EQ(JsonString(c.text), c.json) << c.text;
}

// Every byte value: the sixteen digits in both cases have their values, nothing else has one.
TEST(HexDigitValue, KnowsTheSixteenDigitsInBothCasesOnly) {
    const std::string digits = "0123456789abcdef";
    for (int byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        // The expected value lowers 'A' to 'F' by 32 and looks the byte up in the digit string, so
        // 'C' (67) becomes 'c' at index 12 and any other byte gets -1.
        const auto lower =
            digits.find(static_cast<char>(byte >= 'A' && byte <= 'F' ? byte + 32 : byte));
        const int expected = lower == std::string::npos ? -1 : static_cast<int>(lower);
        EXPECT_EQ(HexDigitValue(c), expected) << byte;
    }
}

// Well-formed escapes only: a "%" without two hex digits after it is refused, "+" stays.
TEST(PercentDecode, DecodesEscapesAndRefusesBrokenOnes) {
    // "+" is not turned into a space. Every refused case has a "%" lacking two hex digits,
    // including a trailing one.
    const struct {
        std::string text;
        bool ok;
        std::string decoded;
    } cases[] = {
        {"", true, ""},
        {"plain+text", true, "plain+text"},
        {"p%40ss%3A%2f", true, "p@ss:/"},
        {"%00nul", true, std::string("\0nul", 4)},
        {"%FF%fe", true, "\xFF\xFE"},
        {"%252F", true, "%2F"},  // decoded once
        {"%", false, ""},
        {"a%4", false, ""},
        {"%4g", false, ""},
        {"% 41", false, ""},
        {"100%", false, ""},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(PercentDecode(c.text, out), c.ok) << c.text;
        // The output is compared only when decoding succeeded; what a refused input leaves in out
        // is not checked.
        if (c.ok) {
            EXPECT_EQ(out, c.decoded) << c.text;
        }
    }
}

}  // namespace
}  // namespace wickerbell
