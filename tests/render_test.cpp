/*
 * Tests the counter's renderers: the digit text from CountText, the SVG digit strip and badge, the
 * GIF digit strip, and the colour, number-format, badge-style and theme looks. SVG output is
 * compared with golden files and fed to xmllint to check that it is well-formed XML. GIF output is
 * decoded in memory with giflib and compared pixel by pixel with the committed digit images.
 * DecodeGif fills a Decoded, Columns cuts a cell out of one, and SameColors compares two palettes;
 * several tests share these helpers.
 */
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "render/count.h"
#include "render/digit_geometry.h"
#include "render/gif.h"
#include "render/looks.h"
#include "render/svg.h"
#include "test_support.h"

namespace wickerbell {
namespace {

using testing::ReadFileBytes;
using testing::TempDir;
namespace digits = wickerbell::digits;

// Extremes of the 32-bit count; kMin is the one value whose magnitude cannot be negated within
// int32.
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

// Each case gives a count, a requested minimum digit count and the expected text. minDigits is
// clamped to 1..16, and zero padding goes after the minus sign, so -42 with 4 gives "-0042".
TEST(CountText, PadsAndShowsTheSignOfADamagedRecord) {
    const struct {
        std::int32_t hits;
        int minDigits;
        const char* text;
    } cases[] = {
        {0, 1, "0"},
        {42, 1, "42"},
        {42, 6, "000042"},
        {123456, 3, "123456"},
        {kMax, 16, "0000002147483647"},
        {42, 0, "42"},                    // below the range: 1
        {7, 99, "0000000000000007"},      // above the range: 16
        {-42, 4, "-0042"},                // the sign does not count as a digit
        {kMin, 1, "-2147483648"},         // its magnitude does not fit in 32 bits
        {kMin, 16, "-0000002147483648"},  // the longest text
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CountText(c.hits, c.minDigits), c.text) << c.hits << " " << c.minDigits;
    }
}

// Golden SVGs, looked at in a browser when they were committed. WICKERBELL_UPDATE_GOLDEN=1
// rewrites them (then look at them again before committing).
std::string GoldenPath(const std::string& name) {
    // WICKERBELL_TEST_DIR names the tests directory; the golden files live in its golden/render
    // subdirectory.
    return std::string(WICKERBELL_TEST_DIR) + "/golden/render/" + name;
}

void ExpectGolden(const std::string& name, const std::string& svg) {
    // Only the exact value "1" rewrites the files. The comparison still runs afterwards, so an
    // update run passes by reading back what it just wrote.
    const char* update = std::getenv("WICKERBELL_UPDATE_GOLDEN");
    if (update != nullptr && std::string(update) == "1")
        testing::WriteFileBytes(GoldenPath(name), svg);
    EXPECT_EQ(svg, ReadFileBytes(GoldenPath(name))) << name;
}

// Covers a short count, a padded long count, a negative count and three badges: a plain label, one
// whose markup characters must come out escaped, and one with multi-byte UTF-8 text.
TEST(RenderSvg, MatchesTheGoldenImages) {
    ExpectGolden("digits-42.svg", RenderSvgDigits(42, 1));
    ExpectGolden("digits-0001234567890.svg", RenderSvgDigits(1234567890, 13));
    ExpectGolden("digits-negative.svg", RenderSvgDigits(-42, 4));
    ExpectGolden("badge-visitors.svg", RenderSvgBadge("visitors", CountText(1234, 1)));
    ExpectGolden("badge-escaped.svg", RenderSvgBadge("<script>\"'&amp;", CountText(7, 3)));
    ExpectGolden("badge-unicode.svg", RenderSvgBadge("Besucher \xC3\xBC\xE2\x9C\x93", "42"));
}

// Equal inputs give identical bytes, which the golden comparison depends on, and a change of one
// digit in the count changes the output.
TEST(RenderSvg, SameInputsSameBytes) {
    EXPECT_EQ(RenderSvgDigits(90210, 8), RenderSvgDigits(90210, 8));
    EXPECT_EQ(RenderSvgBadge("a&b", "1"), RenderSvgBadge("a&b", "1"));
    EXPECT_NE(RenderSvgDigits(90210, 8), RenderSvgDigits(90211, 8));
}

// For every count and minDigits, the SVG width is two space columns plus one digit cell per
// character of CountText, the same layout as the GIF, and the height is 28. For example, 42 with
// minDigits 5 gives "00042", so the width is 2*kSpaceWidth + 5*kDigitWidth.
TEST(RenderSvg, DigitsHaveTheGifSizeAndStaySmall) {
    for (const std::int32_t hits : {0, 7, 42, 1234567890, kMax, -1, kMin}) {
        for (const int minDigits : {1, 5, 16}) {
            const std::string text = CountText(hits, minDigits);
            const std::string svg = RenderSvgDigits(hits, minDigits);
            const int width =
                2 * digits::kSpaceWidth + static_cast<int>(text.size()) * digits::kDigitWidth;
            EXPECT_NE(svg.find(" width=\"" + std::to_string(width) + "\" height=\"28\""),
                      std::string::npos)
                << text;
            // The exact CountText string must appear as the image's title.
            EXPECT_NE(svg.find("<title>" + text + "</title>"), std::string::npos) << text;
            // A few hundred bytes, a little per digit and once per distinct glyph.
            EXPECT_LE(svg.size(),
                      700 + 30 * text.size() + 160 * std::min<std::size_t>(text.size(), 11))
                << text;
        }
    }
}

// The label as a page author writes it into the query: every piece of markup stays text.
TEST(RenderSvg, BadgeEscapesEveryText) {
    // The label holds script markup, both kinds of quote and an ampersand. The count holds a tag
    // and an already-escaped entity, which must be escaped again rather than passed through.
    const std::string svg = RenderSvgBadge("<script>alert(\"x\")</script>' & \"", "<b>1</b>&amp;");
    EXPECT_EQ(svg.find("<script"), std::string::npos);
    EXPECT_EQ(svg.find("<b>"), std::string::npos);
    // Each of the five XML special characters becomes its named entity, including &apos; for the
    // single quote.
    EXPECT_NE(svg.find("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&apos; &amp; &quot;"),
              std::string::npos);
    // The "&amp;" in the input becomes "&amp;amp;", so every ampersand is escaped without any
    // entity being recognised.
    EXPECT_NE(svg.find("&lt;b&gt;1&lt;/b&gt;&amp;amp;"), std::string::npos);
}

// A 100-character label keeps exactly its first 64 characters: a run of 64 sits between ">" and
// "<", and no run of 65 exists.
TEST(RenderSvg, BadgeCutsLongTextsBetweenCharacters) {
    const std::string ascii = RenderSvgBadge(std::string(100, 'a'), "1");
    EXPECT_NE(ascii.find(">" + std::string(64, 'a') + "<"), std::string::npos);
    EXPECT_EQ(ascii.find(std::string(65, 'a')), std::string::npos);

    // The same limit is counted in characters, not bytes. 100 two-byte sequences are cut to 64 of
    // them (128 bytes) without splitting a sequence, so no 65th copy follows the kept run.
    std::string umlauts;
    for (int i = 0; i < 100; ++i) umlauts += "\xC3\xBC";
    std::string kept;
    for (int i = 0; i < 64; ++i) kept += "\xC3\xBC";
    const std::string wide = RenderSvgBadge(umlauts, "1");
    EXPECT_NE(wide.find(">" + kept + "<"), std::string::npos);
    EXPECT_EQ(wide.find(kept + "\xC3\xBC"), std::string::npos);
}

TEST(RenderSvg, BadgeGrowsWithItsTexts) {
    const auto width = [](const std::string& svg) {
        // Takes the first " width=\"" in the output; adding 8 skips past that marker to the
        // number.
        const auto at = svg.find(" width=\"") + 8;
        return std::stod(svg.substr(at, svg.find('"', at) - at));
    };
    const double empty = width(RenderSvgBadge("", ""));
    const double narrow = width(RenderSvgBadge("iii", "1"));
    const double broad = width(RenderSvgBadge("WWW", "1"));
    const double longer = width(RenderSvgBadge("WWW", "12345678"));
    // With both texts empty only the padding remains, 20 units. Narrow glyphs measure less than
    // wide ones, and a longer count widens the badge further.
    EXPECT_EQ(empty, 20);  // the padding alone
    EXPECT_LT(empty, narrow);
    EXPECT_LT(narrow, broad);
    EXPECT_LT(broad, longer);
}

// Well-formed XML for every count, option and hostile text, checked by libxml2's xmllint.
TEST(RenderSvg, EveryImageIsWellFormedXml) {
    // The test fails outright, rather than being skipped, when xmllint is missing at that path.
    ASSERT_EQ(::access("/usr/bin/xmllint", X_OK), 0)
        << "xmllint is not installed: apt-get install libxml2-utils (scripts/test.sh does)";
    std::vector<std::string> images;
    // minDigits -3 and 40 lie outside 1..16, so the clamped cases are covered too.
    for (const std::int32_t hits : {0, 9, 42, 1234567890, kMax, -42, kMin})
        for (const int minDigits : {-3, 1, 4, 16, 40})
            images.push_back(RenderSvgDigits(hits, minDigits));
    // Texts chosen to break XML: markup, a CDATA end marker, an embedded NUL (hence the explicit
    // length 8), control characters, malformed and noncharacter UTF-8, a byte-order mark,
    // entity-like text and a long run of "<".
    const std::string hostile[] = {
        "",
        "visitors",
        "<script>alert(1)</script>",
        "\"'&<>]]><![CDATA[x",
        std::string("nul\0byte", 8),
        "\x01\x02\x1b[31m\x7f tab\there\r\nline",
        "\xC0\x80 \xED\xA0\x80 \xF4\x90\x80\x80 \xFF\xFE \xE2\x82",  // overlong, surrogate, too
                                                                     // big, cut
        "\xEF\xBF\xBE\xEF\xBF\xBF",                                  // U+FFFE and U+FFFF
        "\xEF\xBB\xBF"
        "bom",
        "&#0; &amp; &nbsp; %3Cscript%3E",
        std::string(300, '<'),
    };
    // Each hostile text is tried both as the label and as the count text.
    for (const std::string& text : hostile) {
        images.push_back(RenderSvgBadge(text, "42"));
        images.push_back(RenderSvgBadge("visitors", text));
    }
    TempDir dir;
    // All images go to a single xmllint run; --noout suppresses the parsed output, so stderr
    // carries only the errors.
    std::vector<std::string> arguments = {"--noout"};
    for (std::size_t i = 0; i < images.size(); ++i) {
        const std::string path = dir.File("image" + std::to_string(i) + ".svg");
        testing::WriteFileBytes(path, images[i]);
        arguments.push_back(path);
    }
    const testing::RunResult result = testing::RunProgram("/usr/bin/xmllint", arguments, {});
    // Success needs both exit status 0 and an empty stderr, because xmllint reports each malformed
    // file on stderr.
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
}

// giflib reading from memory.
struct GifReader {
    // The bytes not yet handed to giflib; ReadFromString consumes them from the front.
    std::string_view rest;
};

// giflib input callback: copies up to length bytes from the remaining view into giflib's buffer
// and returns how many it copied, which is 0 once the data runs out.
int ReadFromString(GifFileType* file, GifByteType* bytes, int length) {
    // UserData is the GifReader that DecodeGif passed to DGifOpen.
    auto* reader = static_cast<GifReader*>(file->UserData);
    const std::size_t size = std::min(reader->rest.size(), static_cast<std::size_t>(length));
    std::copy_n(reader->rest.data(), size, bytes);
    reader->rest.remove_prefix(size);
    return static_cast<int>(size);
}

// A decoded single-frame GIF: its screen size, its global palette and one palette index per pixel,
// row by row.
struct Decoded {
    int width = 0, height = 0;
    std::vector<GifColorType> colors;
    std::vector<std::uint8_t> pixels;
};

// Decodes an in-memory GIF through ReadFromString. It requires exactly one image with a global
// colour map, and that frame must cover the whole screen. Any other shape records a test failure;
// after a failed open or slurp the result is an empty Decoded with width 0.
Decoded DecodeGif(const std::string& gif) {
    // reader must outlive every giflib call on file, because UserData points at it.
    GifReader reader{gif};
    int error = 0;
    GifFileType* file = DGifOpen(&reader, ReadFromString, &error);
    EXPECT_NE(file, nullptr) << GifErrorString(error);
    // The early return keeps a null handle from being dereferenced; the caller then sees width 0.
    if (file == nullptr) return {};
    Decoded decoded;
    if (DGifSlurp(file) == GIF_OK && file->ImageCount == 1 && file->SColorMap != nullptr) {
        decoded.width = file->SWidth;
        decoded.height = file->SHeight;
        decoded.colors.assign(file->SColorMap->Colors,
                              file->SColorMap->Colors + file->SColorMap->ColorCount);
        const SavedImage& image = file->SavedImages[0];
        EXPECT_EQ(image.ImageDesc.Width, file->SWidth);
        EXPECT_EQ(image.ImageDesc.Height, file->SHeight);
        // RasterBits is read as SWidth*SHeight bytes, which rests on the frame-size checks just
        // above.
        decoded.pixels.assign(
            image.RasterBits,
            image.RasterBits + static_cast<std::size_t>(file->SWidth * file->SHeight));
    } else {
        ADD_FAILURE() << "not one image with a global palette: " << GifErrorString(file->Error);
    }
    // The giflib handle is closed on both the success and the failure path.
    EXPECT_EQ(DGifCloseFile(file, &error), GIF_OK);
    return decoded;
}

// Loads a digit image committed in the images directory one level above the tests directory.
Decoded CommittedImage(const std::string& name) {
    return DecodeGif(ReadFileBytes(std::string(WICKERBELL_TEST_DIR) + "/../images/" + name));
}

// The `width` columns from `x` of `image`, as a cell of its own.
std::vector<std::uint8_t> Columns(const Decoded& image, int x, int width) {
    // Row y of the cell is the width pixels starting at column x of row y in the image, so the
    // result is width*height bytes in row order. x+width must not exceed the image width.
    std::vector<std::uint8_t> cell;
    for (int y = 0; y < image.height; ++y) {
        const auto row = image.pixels.begin() + y * image.width + x;
        cell.insert(cell.end(), row, row + width);
    }
    return cell;
}

bool SameColors(const std::vector<GifColorType>& a, const std::vector<GifColorType>& b) {
    // The four-iterator std::equal also requires equal lengths, so the palettes match only if they
    // are the same size and every entry has the same red, green and blue.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](GifColorType x, GifColorType y) {
        return x.Red == y.Red && x.Green == y.Green && x.Blue == y.Blue;
    });
}

// Decoded back, the image is the committed digit images side by side, pixel for pixel.
TEST(RenderGif, IsTheCommittedDigitImagesSideBySide) {
    // The committed images are the reference: spacea.gif gives each side column and the digit
    // images give each cell.
    const Decoded space = CommittedImage("spacea.gif");
    std::vector<Decoded> digitImages;
    for (int digit = 0; digit <= 9; ++digit)
        digitImages.push_back(CommittedImage(std::to_string(digit) + "a.gif"));
    ASSERT_EQ(space.width, digits::kSpaceWidth);
    ASSERT_EQ(digitImages[0].width, digits::kDigitWidth);
    // No committed image exists for the minus sign, so its expected cell is built from
    // digits::SegmentSamples through GlyphCell.
    const auto masks = digits::SegmentSamples();
    const auto minusCell = digits::GlyphCell(masks, digits::kMinusGlyph);
    const std::vector<std::uint8_t> minus(minusCell.begin(), minusCell.end());

    for (const auto& [hits, minDigits] : std::vector<std::pair<std::int32_t, int>>{
             {0, 1}, {42, 1}, {1234567890, 1}, {kMax, 16}, {-42, 4}, {kMin, 1}}) {
        const std::string text = CountText(hits, minDigits);
        std::string gif;
        // RenderGif returns a failure value that tests false on success, with the encoded bytes in
        // gif.
        ASSERT_FALSE(RenderGif(hits, minDigits, gif)) << text;
        const Decoded image = DecodeGif(gif);
        const int cells = static_cast<int>(text.size());
        // One space column on each side and one kDigitWidth cell per character.
        ASSERT_EQ(image.width, 2 * digits::kSpaceWidth + cells * digits::kDigitWidth) << text;
        ASSERT_EQ(image.height, digits::kHeight) << text;
        EXPECT_TRUE(SameColors(image.colors, space.colors)) << text;
        // Both side columns must match the space image pixel for pixel.
        EXPECT_EQ(Columns(image, 0, digits::kSpaceWidth), space.pixels) << text;
        EXPECT_EQ(Columns(image, image.width - digits::kSpaceWidth, digits::kSpaceWidth),
                  space.pixels)
            << text;
        for (int i = 0; i < cells; ++i) {
            const char c = text[static_cast<std::size_t>(i)];
            // Character i's cell starts after the left space column, at kSpaceWidth +
            // i*kDigitWidth.
            const auto cell =
                Columns(image, digits::kSpaceWidth + i * digits::kDigitWidth, digits::kDigitWidth);
            EXPECT_EQ(cell,
                      c == '-' ? minus : digitImages[static_cast<std::size_t>(c - '0')].pixels)
                << text << " character " << i;
        }
        // About 120 bytes plus at most 100 per digit.
        EXPECT_LE(gif.size(), 120 + 100 * text.size()) << text;
    }
}

TEST(RenderGif, MinusIsTheMiddleSegmentAlone) {
    const auto masks = digits::SegmentSamples();
    const auto minus = digits::GlyphCell(masks, digits::kMinusGlyph);
    const auto eight = digits::GlyphCell(masks, 8);
    // Palette indices 2..8 are the lit levels, with 8 fully lit; 0 is the background, 1 the
    // border, and 9 and up the unlit shades, as the theme test's mapping shows.
    const auto isLit = [](std::uint8_t pixel) { return pixel >= 2 && pixel <= 8; };
    int litPixels = 0;
    for (int y = 0; y < digits::kHeight; ++y) {
        for (int x = 0; x < digits::kDigitWidth; ++x) {
            const auto i = static_cast<std::size_t>(y * digits::kDigitWidth + x);
            if (!isLit(minus[i])) continue;
            ++litPixels;
            EXPECT_TRUE(isLit(eight[i])) << x << "," << y;
            EXPECT_GE(y, 12) << x;  // the middle segment spans rows 12.5 to 15.5
            EXPECT_LE(y, 15) << x;
        }
    }
    // More than 20 lit pixels rules out an empty or near-empty glyph.
    EXPECT_GT(litPixels, 20);
    EXPECT_EQ(minus[13 * digits::kDigitWidth + 9], 8);  // fully lit in its middle
}

// Like the SVG renderer, the GIF encoder gives identical bytes for equal inputs and different
// bytes when one digit changes.
TEST(RenderGif, SameInputsSameBytes) {
    std::string a, b, c;
    ASSERT_FALSE(RenderGif(90210, 8, a));
    ASSERT_FALSE(RenderGif(90210, 8, b));
    ASSERT_FALSE(RenderGif(90211, 8, c));
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
}

TEST(EncodeDigitStrip, RefusesPixelsOfTheWrongSize) {
    std::string gif = "old";
    // One byte short of a 10-column strip. EncodeDigitStrip must refuse it, name the "pixels" step
    // and clear the output string it was given.
    const std::vector<std::uint8_t> pixels(static_cast<std::size_t>(10 * digits::kHeight - 1));
    const GifFailure failure = EncodeDigitStrip(10, pixels, gif);
    EXPECT_TRUE(failure);
    EXPECT_STREQ(failure.step, "pixels");
    EXPECT_EQ(gif, "");
    // A zero-width strip with no pixels is refused as well.
    EXPECT_TRUE(EncodeDigitStrip(0, {}, gif));
}

// The text on a badge side is whichever of the two inks reads better on it, for every colour a
// page may name and for a sweep of greys and hues; dark text lands on light colours.
TEST(Looks, TextColourContrastsWithEveryNamedColour) {
    // The fills are every named colour plus a sweep in steps of 15: greys, and a ramp with red
    // rising as green falls at blue 128.
    std::vector<Rgb> fills;
    for (const NamedColor& named : kNamedColors) fills.push_back(named.rgb);
    for (int v = 0; v <= 255; v += 15) {
        fills.push_back({v, v, v});
        fills.push_back({v, 255 - v, 128});
    }
    for (const Rgb fill : fills) {
        const Rgb ink = InkOn(fill);
        // other is the ink not chosen, so the comparison below proves InkOn picks the
        // higher-contrast ink of the two.
        const Rgb other = ink == kLightInk ? kDarkInk : kLightInk;
        EXPECT_TRUE(ink == kLightInk || ink == kDarkInk);
        EXPECT_GE(ContrastRatio(fill, ink), ContrastRatio(fill, other))
            << fill.r << "," << fill.g << "," << fill.b;
        // The better ink always reaches 4.3; blue (4.4 with white) is the lowest named colour.
        EXPECT_GE(ContrastRatio(fill, ink), 4.3) << fill.r << "," << fill.g << "," << fill.b;
    }
    EXPECT_TRUE(InkOn({255, 255, 255}) == kDarkInk);
    EXPECT_TRUE(InkOn({0, 0, 0}) == kLightInk);
    EXPECT_TRUE(InkOn(*ParseColor("yellow")) == kDarkInk);
    EXPECT_TRUE(InkOn(*ParseColor("blue")) == kLightInk);
    // Black against white gives 21, the top of the contrast-ratio scale.
    EXPECT_NEAR(ContrastRatio({0, 0, 0}, {255, 255, 255}), 21.0, 1e-9);
}

// Names match without regard to case ("Critical", "INACTIVE"). Hex takes 3 or 6 digits with at
// most one leading "#", and each short digit is doubled ("#0a0" gives 0,170,0). Whitespace, other
// lengths, non-hex digits or unknown names give nullopt.
TEST(Looks, ParsesColoursByNameAndHex) {
    const struct {
        const char* text;
        std::optional<Rgb> rgb;
    } cases[] = {
        {"brightgreen", Rgb{68, 204, 17}},
        {"Critical", Rgb{224, 93, 68}},
        {"INACTIVE", Rgb{159, 159, 159}},
        {"fff", Rgb{255, 255, 255}},
        {"#0a0", Rgb{0, 170, 0}},
        {"#1E90fF", Rgb{30, 144, 255}},
        {"123456", Rgb{18, 52, 86}},
        {"", std::nullopt},
        {"#", std::nullopt},
        {"ff", std::nullopt},
        {"ffff", std::nullopt},
        {"1234567", std::nullopt},
        {"##fff", std::nullopt},
        {"fgf", std::nullopt},
        {" fff", std::nullopt},
        {"red ", std::nullopt},
        {"purple", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<Rgb> parsed = ParseColor(c.text);
        // ASSERT stops on a presence mismatch before *c.rgb could be read from an empty optional.
        ASSERT_EQ(parsed.has_value(), c.rgb.has_value()) << c.text;
        if (parsed) {
            EXPECT_TRUE(*parsed == *c.rgb) << c.text;
        }
    }
    // An embedded NUL is rejected even though both outer characters are hex, so parsing uses the
    // view's full length.
    EXPECT_FALSE(ParseColor(std::string_view("f\0f", 3)));
}

// kPlain zero-pads to minDigits, while kComma and kShort ignore it. kShort truncates rather than
// rounds: 1999 gives "1.9k" and 4567890 gives "4.5M". It shows one decimal below 100 of a unit and
// none from 100 up ("100k", "999k").
TEST(Looks, FormatsNumbers) {
    const struct {
        std::int32_t hits;
        int minDigits;
        NumberFormat format;
        const char* text;
    } cases[] = {
        {42, 5, NumberFormat::kPlain, "00042"},
        {0, 1, NumberFormat::kComma, "0"},
        {999, 1, NumberFormat::kComma, "999"},
        {12345, 8, NumberFormat::kComma, "12,345"},
        {1234567, 1, NumberFormat::kComma, "1,234,567"},
        {kMax, 1, NumberFormat::kComma, "2,147,483,647"},
        {-1234, 1, NumberFormat::kComma, "-1,234"},
        {kMin, 1, NumberFormat::kComma, "-2,147,483,648"},
        {999, 6, NumberFormat::kShort, "999"},
        {1000, 1, NumberFormat::kShort, "1.0k"},
        {1999, 1, NumberFormat::kShort, "1.9k"},
        {12345, 1, NumberFormat::kShort, "12.3k"},
        {99999, 1, NumberFormat::kShort, "99.9k"},
        {100000, 1, NumberFormat::kShort, "100k"},
        {999999, 1, NumberFormat::kShort, "999k"},
        {1000000, 1, NumberFormat::kShort, "1.0M"},
        {4567890, 1, NumberFormat::kShort, "4.5M"},
        {999999999, 1, NumberFormat::kShort, "999M"},
        {kMax, 1, NumberFormat::kShort, "2.1B"},
        {-12345, 1, NumberFormat::kShort, "-12.3k"},
        {kMin, 1, NumberFormat::kShort, "-2.1B"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatCount(c.hits, c.minDigits, c.format), c.text) << c.hits;
    }
}

// Every badge style keeps its height and grows with its texts; the upper-case style is as wide
// as its upper-case text measures.
TEST(Looks, BadgeStylesHaveTheirSizes) {
    const auto size = [](const std::string& svg, const char* attribute) {
        // Reads the first value of the named attribute; the offset adds 3 to the name's length,
        // one for the leading space and two for "=\"".
        const auto at = svg.find(std::string(" ") + attribute + "=\"") + std::strlen(attribute) + 3;
        return std::stod(svg.substr(at, svg.find('"', at) - at));
    };
    for (const BadgeStyleName& style : kBadgeStyles) {
        // Only the style is set; every other look field keeps its default.
        const BadgeLook look{.style = style.style};
        const std::string narrow = RenderSvgBadge("iii", "1", look);
        const std::string broad = RenderSvgBadge("WWW", "12345", look);
        EXPECT_EQ(size(narrow, "height"), style.height) << style.name;
        EXPECT_EQ(size(broad, "height"), style.height) << style.name;
        EXPECT_LT(size(narrow, "width"), size(broad, "width")) << style.name;
    }
    // The for-the-badge style upper-cases the label, so "abc" measures the same as "ABC" and comes
    // out wider than "abc" in the default style.
    const BadgeLook tall{.style = BadgeStyle::kForTheBadge};
    const std::string lower = RenderSvgBadge("abc", "1", tall);
    EXPECT_EQ(size(lower, "width"), size(RenderSvgBadge("ABC", "1", tall), "width"));
    EXPECT_LT(size(RenderSvgBadge("abc", "1", {}), "width"), size(lower, "width"));
    // The label appears in the output in its upper-cased form.
    EXPECT_NE(RenderSvgBadge("abc", "1", tall).find(">ABC</text>"), std::string::npos);
}

// Each theme's GIF, decoded by giflib, shows the committed digit cells pixel for pixel in the
// theme's own colours: background, border, lit and unlit segments and their blends.
TEST(Looks, GifThemesDrawEachCellInTheirColours) {
    // Blends two colours over seven steps: level 0 is from and level 7 is to, in truncating
    // integer arithmetic. For example, from 0 toward 70 at level 3 gives 0 + 70*3/7 = 30.
    const auto blend = [](Rgb from, Rgb to, int level) {
        const auto mix = [level](int a, int b) { return a + (b - a) * level / 7; };
        return Rgb{mix(from.r, to.r), mix(from.g, to.g), mix(from.b, to.b)};
    };
    std::vector<Decoded> committed;
    for (int digit = 0; digit <= 9; ++digit)
        committed.push_back(CommittedImage(std::to_string(digit) + "a.gif"));
    const Decoded space = CommittedImage("spacea.gif");
    for (const DigitTheme& theme : kDigitThemes) {
        for (const bool dark : {false, true}) {
            const digits::Colors& colors = ThemeColors(theme, dark);
            // What index i of the committed images stands for in this theme.
            const auto expected = [&](std::uint8_t index) {
                if (index == 0) return colors.background;
                if (index == 1) return colors.border;
                // Index 2 is one seventh of the way to lit and index 8 is fully lit; from index 9
                // the blend goes toward unlit, starting at level 1.
                if (index <= 8) return blend(colors.background, colors.lit, index - 1);
                return blend(colors.background, colors.unlit, index - 8);
            };
            std::string gif;
            // 9876543 padded to ten digits is "0009876543": ten 18-pixel cells between two 5-pixel
            // space columns, 190 pixels wide.
            ASSERT_FALSE(RenderGif(9876543, 10, gif, colors)) << theme.name;
            const Decoded image = DecodeGif(gif);
            const std::string text = "0009876543";
            ASSERT_EQ(image.width, 10 + 18 * 10) << theme.name;
            // Looks up a pixel's palette entry and returns it as Rgb.
            const auto color = [&](int x, int y) {
                const GifColorType c =
                    image.colors[image.pixels[static_cast<std::size_t>(y * image.width + x)]];
                return Rgb{c.Red, c.Green, c.Blue};
            };
            // Cells -1 and 10 stand for the left and right space columns; 0..9 are the digit
            // cells.
            for (int cell = -1; cell <= 10; ++cell) {
                const bool blank = cell < 0 || cell == 10;
                const Decoded& source = blank ? space
                                              : committed[static_cast<std::size_t>(
                                                    text[static_cast<std::size_t>(cell)] - '0')];
                // The left edge is 0 for the left space, width-5 for the right space, and
                // otherwise 5 + 18*cell.
                const int left = cell < 0 ? 0 : cell == 10 ? image.width - 5 : 5 + 18 * cell;
                for (int y = 0; y < source.height; ++y) {
                    for (int x = 0; x < source.width; ++x) {
                        const std::uint8_t index =
                            source.pixels[static_cast<std::size_t>(y * source.width + x)];
                        ASSERT_TRUE(color(left + x, y) == expected(index))
                            << theme.name << (dark ? " dark" : "") << " cell " << cell << " at "
                            << x << "," << y;
                    }
                }
            }
            // A fully lit pixel is the theme's own lit colour, the eight's middle segment.
            EXPECT_TRUE(color(5 + 18 * 3 + 9, 13) == colors.lit) << theme.name;
        }
    }
}

// Each theme is its own: its name, and lit segments that stand out from its background.
TEST(Looks, ThemesAreDistinctAndReadable) {
    // Every theme must be found by its own name, reach 4.5 contrast between lit and background in
    // both modes, and keep unlit below lit. It must also differ from every earlier theme in name
    // and in light lit colour.
    for (std::size_t i = 0; i < kDigitThemes.size(); ++i) {
        const DigitTheme& theme = kDigitThemes[i];
        EXPECT_EQ(DigitThemeNamed(theme.name), &theme);
        for (const bool dark : {false, true}) {
            const digits::Colors& c = ThemeColors(theme, dark);
            EXPECT_GE(ContrastRatio(c.lit, c.background), 4.5) << theme.name;
            EXPECT_LT(ContrastRatio(c.unlit, c.background), ContrastRatio(c.lit, c.background));
        }
        for (std::size_t j = 0; j < i; ++j) {
            EXPECT_NE(theme.name, kDigitThemes[j].name);
            EXPECT_FALSE(theme.light.lit == kDigitThemes[j].light.lit) << theme.name;
        }
    }
    EXPECT_TRUE(kDigitThemes[0].light.lit == digits::kLit);  // amber, as the committed images
    // An unknown theme name yields nullptr.
    EXPECT_EQ(DigitThemeNamed("pink"), nullptr);
}

// The number after ` attribute="` in each element of `svg` that starts with `element` and has
// that attribute (and `required`, when named), in order.
std::vector<double> AttributeValues(const std::string& svg, const std::string& element,
                                    const std::string& attribute,
                                    const std::string& required = "") {
    std::vector<double> found;
    // Visits each occurrence of element; an attribute counts only if it starts before that
    // element's closing ">".
    for (auto at = svg.find(element); at != std::string::npos; at = svg.find(element, at + 1)) {
        const auto end = svg.find('>', at);
        const auto key = svg.find(" " + attribute + "=\"", at);
        if (key == std::string::npos || key > end) continue;
        // When required is named, an element without it before its ">" is skipped. This keeps the
        // side rectangles, which carry an x, apart from the other rects.
        if (!required.empty() && svg.find(" " + required + "=\"", at) > end) continue;
        // std::stod reads the leading number after the space, the name, "=" and the quote.
        found.push_back(std::stod(svg.substr(key + attribute.size() + 3)));
    }
    return found;
}

// Every badge text fits its side: its fitted length (textLength) plus the padding on both sides
// within the side's rectangle, centred on it, in every style and for wide and narrow texts.
TEST(Looks, BadgeTextsFitTheirSides) {
    // The texts cover wide, narrow, multi-byte, 64-character and comma-grouped labels.
    const std::string texts[] = {
        "visitors",           "WWWWWWWW",  "iiii", "\xE2\x9C\x93\xE2\x9C\x93 ok",
        std::string(64, 'm'), "12,345,678"};
    for (const BadgeStyleName& style : kBadgeStyles) {
        // The padding each side needs: 9 units for the for-the-badge style, 5 for the others.
        const double padding = style.style == BadgeStyle::kForTheBadge ? 9 : 5;
        for (const std::string& label : texts) {
            const std::string svg = RenderSvgBadge(label, "2.1B", BadgeLook{.style = style.style});
            // The sides are the rectangles with an x; a clip or a shading has none.
            const std::vector<double> sideX = AttributeValues(svg, "<rect", "x");
            // Widths come only from rects that have an x, so sideWidth lines up with sideX.
            const std::vector<double> sideWidth = AttributeValues(svg, "<rect", "width", "x");
            const std::vector<double> lengths = AttributeValues(svg, "<text", "textLength");
            const std::vector<double> centres = AttributeValues(svg, "<text", "x");
            ASSERT_EQ(sideX.size(), 2u) << style.name << " " << label;
            ASSERT_EQ(lengths.size(), 2u) << style.name << " " << label;
            ASSERT_EQ(centres.size(), 2u) << style.name << " " << label;
            for (std::size_t i = 0; i < 2; ++i) {
                // 1e-9 absorbs floating-point rounding in the fitted length.
                EXPECT_LE(lengths[i] + 2 * padding, sideWidth[i] + 1e-9) << style.name << label;
                // Each text's x must lie within 0.051 of its side's midpoint.
                EXPECT_NEAR(centres[i], sideX[i] + sideWidth[i] / 2, 0.051) << style.name << label;
            }
            // The value side starts exactly where the label side ends.
            EXPECT_DOUBLE_EQ(sideX[1], sideX[0] + sideWidth[0]) << style.name << label;
        }
    }
}

}  // namespace
}  // namespace wickerbell
