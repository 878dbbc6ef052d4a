// How a count may look: the badge styles, the colours a URL may name, the digit themes, the
// dark-page choice and the number formats. Every table a page author can pick from is here, so
// the option parser, the renderers, the tests and the README's table all read the same lists.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "render/digit_geometry.h"

namespace wickerbell {

using digits::Rgb;

// style=: the digits, or one of the badges. kBadge is the first badge, kept as it always was.
enum class BadgeStyle { kBadge, kFlat, kFlatSquare, kPlastic, kForTheBadge };

struct BadgeStyleName {
    std::string_view name;
    BadgeStyle style;
    int height;  // pixels
};
inline constexpr std::array<BadgeStyleName, 5> kBadgeStyles = {{
    {"badge", BadgeStyle::kBadge, 20},
    {"flat", BadgeStyle::kFlat, 20},
    {"flat-square", BadgeStyle::kFlatSquare, 20},
    {"plastic", BadgeStyle::kPlastic, 20},
    {"for-the-badge", BadgeStyle::kForTheBadge, 28},
}};

[[nodiscard]] const BadgeStyleName& BadgeStyleOf(BadgeStyle style);

// darkmode=: kAuto follows the viewer's prefers-color-scheme inside the SVG; kOn and kOff force
// one look. kDefault is what an image gets when the page names none (see ResolveDarkMode).
enum class DarkMode { kDefault, kAuto, kOn, kOff };

// The darkmode an image is drawn with: a named one as named; else kAuto for the new badge styles
// and the digit themes with a dark variant, kOff for the first badge (so it stays as it was)
// and for themes that look the same on any page.
[[nodiscard]] DarkMode ResolveBadgeDarkMode(BadgeStyle style, DarkMode asked);

// A colour by name (ASCII case ignored) or as 3 or 6 hex digits, with or without "#".
struct NamedColor {
    std::string_view name;
    Rgb rgb;
};
inline constexpr std::array<NamedColor, 14> kNamedColors = {{
    {"brightgreen", {68, 204, 17}},
    {"green", {151, 202, 0}},
    {"yellowgreen", {164, 166, 29}},
    {"yellow", {223, 179, 23}},
    {"orange", {254, 125, 55}},
    {"red", {224, 93, 68}},
    {"blue", {0, 126, 198}},
    {"lightgrey", {159, 159, 159}},
    {"grey", {85, 85, 85}},
    {"success", {68, 204, 17}},
    {"important", {254, 125, 55}},
    {"critical", {224, 93, 68}},
    {"informational", {0, 126, 198}},
    {"inactive", {159, 159, 159}},
}};

[[nodiscard]] std::optional<Rgb> ParseColor(std::string_view text);

// WCAG's contrast ratio of two colours, 1 to 21.
[[nodiscard]] double ContrastRatio(Rgb a, Rgb b);

// The text colours a badge picks between.
inline constexpr Rgb kLightInk{255, 255, 255};
inline constexpr Rgb kDarkInk{17, 17, 17};

// The text colour on `fill`: whichever of kLightInk and kDarkInk contrasts more (dark text on
// light colours).
[[nodiscard]] Rgb InkOn(Rgb fill);

// theme=: one set of colours for the seven-segment digits; a theme drawn for light pages may
// name the theme it turns into on dark ones.
struct DigitTheme {
    std::string_view name;
    std::string_view looksLike;  // for the README's table
    digits::Colors light;
    std::optional<digits::Colors> dark;
};

// The first is amber, the digits as they always were (digits::kAmber).
inline constexpr std::array<DigitTheme, 6> kDigitThemes = {{
    {"amber", "amber LEDs", digits::kAmber, std::nullopt},
    {"green",
     "green LEDs",
     {{12, 20, 14}, {50, 68, 54}, {70, 255, 100}, {22, 56, 28}},
     std::nullopt},
    {"red", "red LEDs", {{22, 12, 12}, {72, 50, 50}, {255, 48, 36}, {62, 20, 18}}, std::nullopt},
    {"blue",
     "a vacuum-fluorescent display",
     {{8, 18, 26}, {44, 64, 78}, {96, 232, 255}, {16, 46, 58}},
     std::nullopt},
    {"white",
     "white on black",
     {{0, 0, 0}, {64, 64, 64}, {255, 255, 255}, {36, 36, 36}},
     std::nullopt},
    {"lcd",
     "black on a grey reflective face; a backlit dark face on dark pages",
     {{176, 184, 166}, {120, 128, 112}, {24, 28, 24}, {160, 168, 150}},
     digits::Colors{{14, 20, 18}, {60, 68, 64}, {176, 220, 196}, {30, 40, 36}}},
}};

[[nodiscard]] const DigitTheme* DigitThemeNamed(std::string_view name);

// The theme's colours as drawn where the dark choice is fixed (a GIF, or darkmode=0/1).
[[nodiscard]] const digits::Colors& ThemeColors(const DigitTheme& theme, bool dark);

// The digits' darkmode: as asked, else kAuto when the theme has a dark variant, else kOff.
[[nodiscard]] DarkMode ResolveDigitDarkMode(const DigitTheme& theme, DarkMode asked);

// format=: how the count's number is written.
enum class NumberFormat { kPlain, kComma, kShort };

// The count as `format` writes it: kPlain is CountText(hits, minDigits); kComma groups the
// digits by thousands ("12,345"; minDigits unused); kShort keeps at most three significant digits
// with a unit: below 1000 as it is, then "k", "M" and "B" with one decimal below 100 units
// ("12.3k", "4.5M") and none from 100 ("999k"), cut, never rounded up. A negative count (only
// a damaged record holds one) keeps its "-".
[[nodiscard]] std::string FormatCount(std::int32_t hits, int minDigits, NumberFormat format);

}  // namespace wickerbell
