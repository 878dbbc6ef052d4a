// The count as an SVG image: the amber digits, or a flat two-part badge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wickerbell {

// The count in seven-segment digits drawn from render/digit_geometry.h, the same colours and
// proportions as the GIF digits: CountText(hits, minDigits) (a negative count starts with a
// minus glyph) between two blank cells, at the GIF's natural pixel size (width
// 2 * kSpaceWidth + kDigitWidth per character, height kHeight), scalable. The count is also the
// image's title. About 700 bytes, plus 22 per digit and 150 per distinct digit (1 kB for "42",
// 2.6 kB at most); one line, ending in "\n". Same inputs, same bytes.
[[nodiscard]] std::string RenderSvgDigits(std::int32_t hits, int minDigits);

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

}  // namespace wickerbell
