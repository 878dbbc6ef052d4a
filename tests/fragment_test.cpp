/*
 * Checks the exact HTML that RenderCount makes for a counter record, in image and text modes, with
 * and without the since date, plus the exact description META lines. In image mode each decimal
 * digit becomes an image named "<digit>a.gif", and a space image sits on each side; every file
 * name is prefixed by the base path passed in.
 */
#include "counter/fragment.h"

#include <gtest/gtest.h>

#include <climits>

namespace wickerbell {
namespace {

// Builds one image tag exactly as RenderCount writes it: upper-case tag and attribute, with base
// and file joined and no separator.
std::string Img(const std::string& base, const std::string& file) {
    return "<IMG SRC=\"" + base + file + "\">";
}

struct RenderCase {
    std::int32_t hits;
    bool textOnly;
    bool showSince;
    std::string expected;
    friend void PrintTo(const RenderCase& c, std::ostream* os) {
        *os << c.hits << (c.textOnly ? " /t" : "") << (c.showSince ? " /d" : "");
    }
};

class RenderCountTest : public ::testing::TestWithParam<RenderCase> {};

// Only hits and the two options vary; the name is fixed, and the since text comes from the
// record's date.
TEST_P(RenderCountTest, GivesTheExactCounterText) {
    const RenderCase& c = GetParam();
    RunOptions options;
    options.TextOnly = c.textOnly;
    options.ShowSince = c.showSince;
    const CounterRecord record{"HOME", c.hits, "07-04-1998"};
    EXPECT_EQ(RenderCount(record, options, "/digits/"), c.expected);
}

const std::string kSpace = Img("/digits/", "spacea.gif");

// A negative count draws only its digits (-7 as one 7 image), while text mode keeps the minus
// sign. INT_MAX prints in full, with no grouping or width limit. The since text follows the
// closing space image.
INSTANTIATE_TEST_SUITE_P(
    Cases, RenderCountTest,
    ::testing::Values(
        RenderCase{42, false, false,
                   kSpace + Img("/digits/", "4a.gif") + Img("/digits/", "2a.gif") + kSpace},
        RenderCase{0, false, false, kSpace + Img("/digits/", "0a.gif") + kSpace},
        RenderCase{-7, false, false, kSpace + Img("/digits/", "7a.gif") + kSpace},
        RenderCase{1234567890, false, false,
                   kSpace + Img("/digits/", "1a.gif") + Img("/digits/", "2a.gif") +
                       Img("/digits/", "3a.gif") + Img("/digits/", "4a.gif") +
                       Img("/digits/", "5a.gif") + Img("/digits/", "6a.gif") +
                       Img("/digits/", "7a.gif") + Img("/digits/", "8a.gif") +
                       Img("/digits/", "9a.gif") + Img("/digits/", "0a.gif") + kSpace},
        RenderCase{42, true, false, "42"}, RenderCase{-7, true, false, "-7"},
        RenderCase{INT_MAX, true, true, "2147483647 since 07-04-1998"},
        RenderCase{5, false, true,
                   kSpace + Img("/digits/", "5a.gif") + kSpace + " since 07-04-1998"}));

// DescriptionTag escapes the double quote, less-than, greater-than and ampersand as entities in
// the content value. The two fixed lines wrap its output in newlines: one before the first line,
// and one on each side of the second.
TEST(DescriptionTags, AreTheTwoExactLines) {
    EXPECT_EQ(DescriptionTag("x y"), "<META name=\"description\" content=\"x y\">");
    EXPECT_EQ(FirstDescriptionLine(),
              "\n<META name=\"description\" content=\"Wickerbell by Hollowmere\">");
    EXPECT_EQ(SecondDescriptionLine(),
              "\n<META name=\"description\" content=\"" WICKERBELL_HOMEPAGE_URL "\">\n");
    // The fixed lines are what DescriptionTag makes of their texts, escaping included.
    EXPECT_EQ(FirstDescriptionLine(), "\n" + DescriptionTag("Wickerbell by Hollowmere"));
    EXPECT_EQ(SecondDescriptionLine(), "\n" + DescriptionTag(WICKERBELL_HOMEPAGE_URL) + "\n");
    EXPECT_EQ(DescriptionTag("a\"<b>&"),
              "<META name=\"description\" content=\"a&quot;&lt;b&gt;&amp;\">");
}

}  // namespace
}  // namespace wickerbell
