// The count as an SVG image: the seven-segment digits in a theme, or a two-part badge in a style.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "render/looks.h"

namespace wickerbell {

// The count in seven-segment digits drawn from render/digit_geometry.h, the same colours and
// proportions as the GIF digits: CountText(hits, minDigits) (a negative count starts with a
// minus glyph) between two blank cells, at the GIF's natural pixel size (width
// 2 * kSpaceWidth + kDigitWidth per character, height kHeight), scalable. The count is also the
// image's title. About 700 bytes, plus 22 per digit and 150 per distinct digit (1 kB for "42",
// 2.6 kB at most); one line, ending in "\n". Same inputs, same bytes.
[[nodiscard]] std::string RenderSvgDigits(std::int32_t hits, int minDigits);

// The same digits in `theme`'s colours (the amber theme with no darkmode asked is the image
// above, byte for byte). With darkmode kAuto (ResolveDigitDarkMode) a theme with a dark variant
// carries a <style> whose prefers-color-scheme rule switches to it; kOn draws the dark variant,
// kOff the light one. About 180 bytes more for the switch.
[[nodiscard]] std::string RenderSvgDigits(std::int32_t hits, int minDigits, const DigitTheme& theme,
                                          DarkMode darkMode);

// Each badge text keeps at most this many characters (code points); the rest is cut off.
inline constexpr std::size_t kBadgeTextMax = 64;

// A flat badge 20 pixels high: `label` in white on grey at the left, `countText` (normally
// CountText(...)) in the digits' background colour on their amber at the right, both centred in
// 11px DejaVu Sans (Verdana, Geneva and sans-serif after it). Each part is as wide as its text
// plus 5 pixels on either side (rounded up to a whole pixel), the text width taken from DejaVu
// Sans's advance widths for printable ASCII (tools/badge_widths.py), a blank's for tab and line
// ends, and one em (11px) for any other character (U+FFFD for what XmlEscape replaces included);
// the text is fitted to that width (textLength), so another font cannot overflow its part. Both
// texts are XML-escaped (invalid UTF-8 and control bytes become U+FFFD); "label: count" is also the
// title. About 500 bytes plus twice the escaped texts. Same inputs, same bytes.
[[nodiscard]] std::string RenderSvgBadge(std::string_view label, std::string_view countText);

// What a page chose for its badge: the style, each side's colour (none: the label's grey and the
// count's amber) and the darkmode.
struct BadgeLook {
    BadgeStyle style = BadgeStyle::kBadge;
    std::optional<Rgb> color = std::nullopt;       // the count's side
    std::optional<Rgb> labelColor = std::nullopt;  // the label's side
    DarkMode darkMode = DarkMode::kDefault;
};

// The badge above in `look`. kBadge with no colours and no darkmode is the badge above, byte for
// byte; kFlatSquare is its shape; kFlat and kPlastic round the ends (3 and 4 pixels) and shade
// both parts with a light gradient; kForTheBadge is 28 pixels high, in 10px upper case (ASCII
// letters) spaced by 1 pixel, with 9 pixels each side. Widths are measured as above, scaled to
// the font size and rounded up, plus the spacing once per character. Each text's colour is
// InkOn its side's colour; a side in its default colour follows the resolved darkmode
// (ResolveBadgeDarkMode): kAuto switches it with prefers-color-scheme inside the SVG, kOn draws
// its dark colour. A side whose colour was chosen keeps it on any page. At most about 500 bytes
// more than the first badge (the rounded ends, the shading and the dark switch).
[[nodiscard]] std::string RenderSvgBadge(std::string_view label, std::string_view countText,
                                         const BadgeLook& look);

}  // namespace wickerbell
