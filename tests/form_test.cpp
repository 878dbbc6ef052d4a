/*
 * Tests the form-data parser, the URL decoder, case-insensitive field lookup and the
 * query-to-arguments conversion against fixed cases, a field limit, and lines printed by an
 * external Python script. Parser output is flattened into name/value pairs by AsPairs, so each
 * test checks two things at once: how the text splits into segments, and how each piece decodes.
 * The parameterised cases pin down edge behaviour such as empty segments, segments with no '=',
 * and malformed percent escapes.
 */
#include "cgi/form.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace wickerbell {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Flattens parsed fields into plain pairs so gtest can compare whole vectors and print them on a
// mismatch; order is kept, so segment order is checked too.
Pairs AsPairs(const FormFields& fields) {
    Pairs pairs;
    for (const FormField& field : fields) pairs.emplace_back(field.Name, field.Value);
    return pairs;
}

// One parser case: the raw text and the exact pairs it must give; PrintTo names the case by its
// quoted text in test output.
struct FormCase {
    std::string text;
    Pairs fields;
    friend void PrintTo(const FormCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
};

class ParseFormDataTest : public ::testing::TestWithParam<FormCase> {};

TEST_P(ParseFormDataTest, GivesOneEntryPerSegment) {
    EXPECT_EQ(AsPairs(ParseFormData(GetParam().text)), GetParam().fields);
}

// Every '&'-separated segment gives one entry except a single empty trailing one, so "a=1&" gives
// one pair while "&a=1" gives two. A segment with no '=' ("flag") becomes an empty name and value.
// Only the first '=' splits, so "x=1=2" keeps "1=2" as the value. Even empty text gives one empty
// entry. Names are decoded like values, so '+' in "my+name" becomes a blank.
INSTANTIATE_TEST_SUITE_P(Cases, ParseFormDataTest,
                         ::testing::Values(FormCase{"", {{"", ""}}},
                                           FormCase{"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
                                           FormCase{"a=1&&b=2", {{"a", "1"}, {"", ""}, {"b", "2"}}},
                                           FormCase{"a=1&", {{"a", "1"}}},
                                           FormCase{"&a=1", {{"", ""}, {"a", "1"}}},
                                           FormCase{"flag&a=1", {{"", ""}, {"a", "1"}}},
                                           FormCase{"x=1=2", {{"x", "1=2"}}},
                                           FormCase{"=", {{"", ""}}}, FormCase{"&", {{"", ""}}},
                                           FormCase{"a=", {{"a", ""}}}, FormCase{"=v", {{"", "v"}}},
                                           FormCase{"q=hello+world%21", {{"q", "hello world!"}}},
                                           FormCase{"q=50%25+off", {{"q", "50% off"}}},
                                           FormCase{"my+name=a%26b%3Dc", {{"my name", "a&b=c"}}}));

// Positions and the entry count were once 16-bit; long data must split and decode all the same.
TEST(ParseFormData, HandlesMoreThan32767Segments) {
    // Segment i reads "k<i>=%41+<i>&", so entry i must come out as name "k<i>" and value "A <i>".
    std::string text;
    for (int i = 0; i < 40000; ++i)
        text += "k" + std::to_string(i) + "=%41+" + std::to_string(i) + "&";
    // The second argument raises the limit to 40000, exactly the segment count. All are kept
    // because the trailing '&' adds no entry, and HasMoreFieldsThan with the same limit finds none
    // beyond it.
    const FormFields fields = ParseFormData(text, 40000);
    ASSERT_EQ(fields.size(), 40000u);
    EXPECT_EQ(fields[39999].Name, "k39999");
    EXPECT_EQ(fields[39999].Value, "A 39999");
    EXPECT_FALSE(HasMoreFieldsThan(text, 40000));
}

// A body of a million "&" must not become a million entries: the request keeps the first
// kMaxFormFields and says that there were more.
TEST(ParseFormData, KeepsAtMostTheFieldLimit) {
    // The expected entry count, and whether HasMoreFieldsThan should say the text holds more
    // fields than kMaxFormFields.
    struct Case {
        std::string text;
        std::size_t fields;
        bool more;
    };
    // Holds exactly kMaxFormFields segments, each ending in '&'; its empty trailing segment is
    // dropped, so it reaches the limit without passing it.
    const std::string atLimit = [] {
        std::string text;
        for (std::size_t i = 0; i < kMaxFormFields; ++i) text += "a=" + std::to_string(i) + "&";
        return text;
    }();
    // Empty text still gives its one empty entry. One real segment past the limit, or 2^20 bare
    // '&', both stop at kMaxFormFields with the overflow flagged.
    const Case cases[] = {
        {"", 1, false},
        {atLimit, kMaxFormFields, false},
        {atLimit + "last=1", kMaxFormFields, true},
        {std::string(1 << 20, '&'), kMaxFormFields, true},
    };
    for (const Case& c : cases) {
        const FormFields fields = ParseFormData(c.text);
        EXPECT_EQ(fields.size(), c.fields) << c.text.size();
        EXPECT_EQ(HasMoreFieldsThan(c.text), c.more) << c.text.size();
    }
    // The fields kept are the first ones: the last kept is a=<kMaxFormFields-1>, and "last=1" is
    // dropped.
    EXPECT_EQ(ParseFormData(atLimit + "last=1").back().Value, std::to_string(kMaxFormFields - 1));
}

struct DecodeCase {
    std::string encoded;
    std::string decoded;
    friend void PrintTo(const DecodeCase& c, std::ostream* os) { *os << '"' << c.encoded << '"'; }
};

class UrlDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(UrlDecodeTest, FollowsTheHexRules) {
    EXPECT_EQ(UrlDecode(GetParam().encoded), GetParam().decoded);
}

using namespace std::string_literals;
// By these cases, the two characters after '%' are always consumed. The byte is built from their
// hex digits up to the first non-hex one, so "%4G" gives 0x04 and "%G1" gives a zero byte. A blank
// next to a digit does not stop it, so "%+4" and "%4+" both give 0x04. A '%' at the end, or one
// followed by another '%', gives a zero byte. Digits match in either case, and bytes above 0x7F
// pass through as they are.
INSTANTIATE_TEST_SUITE_P(Cases, UrlDecodeTest,
                         ::testing::Values(DecodeCase{"", ""}, DecodeCase{"plain", "plain"},
                                           DecodeCase{"%41", "A"}, DecodeCase{"%6a%6A", "jj"},
                                           DecodeCase{"a+b", "a b"}, DecodeCase{"%2B", "+"},
                                           DecodeCase{"%", "\0"s}, DecodeCase{"ab%", "ab\0"s},
                                           DecodeCase{"%4", "\x04"s}, DecodeCase{"%G1x", "\0x"s},
                                           DecodeCase{"%4Gx", "\x04x"s},
                                           DecodeCase{"%+4", "\x04"s},  // "+" is a blank by then
                                           DecodeCase{"%4+", "\x04"s}, DecodeCase{"%FFz", "\xFFz"s},
                                           DecodeCase{"%E2%82%AC", "\xE2\x82\xAC"},
                                           DecodeCase{"%%41",
                                                      "\0"
                                                      "1"s}));

// Returns the first match in field order, ignoring ASCII case, or an empty string when no name
// matches.
TEST(FindFormField, FirstFieldOfTheNameInAnyCase) {
    const FormFields fields = ParseFormData("a=1&name=bob&NAME=sue");
    EXPECT_EQ(FindFormField(fields, "NAME"), "bob");
    EXPECT_EQ(FindFormField(fields, "Name"), "bob");
    EXPECT_EQ(FindFormField(fields, "missing"), "");
    // Only ASCII letters fold: "é" (C3 A9) matches itself, not "É" (C3 89).
    const FormFields cafe = ParseFormData("caf%C3%A9=1");
    EXPECT_EQ(FindFormField(cafe, "CAF\xC3\xA9"), "1");
    EXPECT_EQ(FindFormField(cafe, "CAF\xC3\x89"), "");
}

// The query is not split into pairs: each '+' becomes one blank (so "a++b" keeps two), and each
// piece is percent-decoded after the split, so an escaped "%2B" stays a literal '+'.
TEST(ArgumentsFromQuery, SplitsOnPlusAndDecodesEachPiece) {
    EXPECT_EQ(ArgumentsFromQuery("/d+home"), "/d home");
    EXPECT_EQ(ArgumentsFromQuery("%2Fd+my%20page"), "/d my page");
    EXPECT_EQ(ArgumentsFromQuery("a++b"), "a  b");
    EXPECT_EQ(ArgumentsFromQuery("%2B"), "+");
    EXPECT_EQ(ArgumentsFromQuery(""), "");
}

// Data encoded by an encoder nobody here wrote (Python's urllib.parse.urlencode) must decode to
// the pairs it was made from. The script prints, for each case, the encoded line and the pairs
// as hex.
TEST(ParseFormData, DecodesWhatPythonEncodes) {
    // WICKERBELL_TEST_DIR is a string macro joined to "python3 "; the shell started by popen must
    // find python3 on the PATH.
    const std::string command =
        std::string("python3 ") + WICKERBELL_TEST_DIR + "/urlencode_cases.py";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char block[4096];
    std::size_t got;
    while ((got = std::fread(block, 1, sizeof block, pipe)) > 0) output.append(block, got);
    // pclose returns the shell's exit status, so any nonzero status fails the test before the
    // output is parsed, a script error included.
    ASSERT_EQ(::pclose(pipe), 0) << "python3 failed";

    // Turns pairs of hex digits into bytes; an odd last digit is ignored, and an empty piece gives
    // an empty string.
    auto fromHex = [](std::string_view hex) {
        std::string bytes;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            bytes.push_back(
                static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
        }
        return bytes;
    };
    int cases = 0;
    std::size_t start = 0;
    // Each output line is the encoded text, a tab, then comma-separated name:value pairs with both
    // sides in hex.
    while (start < output.size()) {
        const auto end = output.find('\n', start);
        const std::string line = output.substr(start, end - start);
        start = end + 1;
        const auto tab = line.find('\t');
        const std::string encoded = line.substr(0, tab);
        Pairs expected;
        std::size_t at = tab + 1;
        // A line with nothing after the tab expects no pairs, matching encoded text that yields no
        // fields.
        while (at < line.size()) {
            const auto colon = line.find(':', at);
            auto next = line.find(',', colon);
            if (next == std::string::npos) next = line.size();
            expected.emplace_back(fromHex(line.substr(at, colon - at)),
                                  fromHex(line.substr(colon + 1, next - colon - 1)));
            at = next + 1;
        }
        EXPECT_EQ(AsPairs(ParseFormData(encoded)), expected) << encoded;
        ++cases;
    }
    // At least ten lines must be checked, so empty or truncated script output cannot pass.
    EXPECT_GE(cases, 10);
}

}  // namespace
}  // namespace wickerbell
