#include "render/svg.h"

#include <array>
#include <cmath>
#include <cstdlib>

#include "platform/text.h"
#include "render/count.h"
#include "render/digit_geometry.h"

namespace wickerbell {

namespace {

// SVG 2's plain href, not href: every current browser and librsvg take it, and clients
// too old for it get the GIF.
constexpr std::string_view kSvgStart = "<svg xmlns=\"http://www.w3.org/2000/svg\"";

void AppendColor(std::string& out, digits::Rgb color) {
    constexpr char kHex[] = "0123456789abcdef";
    out += '#';
    for (const int channel : {color.r, color.g, color.b}) {
        out += kHex[(channel >> 4) & 15];
        out += kHex[channel & 15];
    }
}

// A value given in 1/`scale` units, shortest form: 27 -> "2.7" for scale 10, 50 -> ".5" for
// 100. Path data and lengths accept a number without its leading zero.
void AppendScaled(std::string& out, long value, long scale) {
    if (value < 0) out += '-';
    const long magnitude = std::labs(value);
    if (magnitude / scale != 0 || magnitude % scale == 0) out += std::to_string(magnitude / scale);
    long fraction = magnitude % scale;
    if (fraction == 0) return;
    out += '.';
    for (long unit = scale / 10; unit > 0 && fraction != 0; unit /= 10) {
        out += static_cast<char>('0' + fraction / unit);
        fraction %= unit;
    }
}

long Hundredths(double value) {
    return std::lround(value * 100);
}

// Appends `value` to path data, with a blank only where it would join the number before it.
void AppendPathNumber(std::string& out, long hundredths) {
    const char last = out.back();
    if (hundredths >= 0 && (last == '.' || (last >= '0' && last <= '9'))) out += ' ';
    AppendScaled(out, hundredths, 100);
}

// One segment as path data: its first point, then each next point relative to the one before
// (a horizontal or vertical step as "h" or "v").
void AppendSegmentPath(std::string& out, const digits::Polygon& polygon) {
    out += 'M';
    AppendPathNumber(out, Hundredths(polygon[0].x));
    AppendPathNumber(out, Hundredths(polygon[0].y));
    char command = 'M';
    for (std::size_t i = 1; i < polygon.size(); ++i) {
        const long dx = Hundredths(polygon[i].x) - Hundredths(polygon[i - 1].x);
        const long dy = Hundredths(polygon[i].y) - Hundredths(polygon[i - 1].y);
        const char next = dy == 0 ? 'h' : dx == 0 ? 'v' : 'l';
        if (next != command) out += next;
        command = next;
        if (next != 'v') AppendPathNumber(out, dx);
        if (next != 'h') AppendPathNumber(out, dy);
    }
    out += 'z';
}

int GlyphOf(char c) {
    return c == '-' ? digits::kMinusGlyph : c - '0';
}

char GlyphName(int glyph) {
    return glyph == digits::kMinusGlyph ? 'm' : static_cast<char>('0' + glyph);
}

// Segment paths "a" to "g", then each glyph that `text` uses as group "dN" ("dm" for the minus):
// its unlit segments in the inherited colour, its lit ones in a group of the lit colour.
void AppendDigitDefinitions(std::string& out, std::string_view text) {
    const auto segments = digits::Segments();
    out += "<defs>";
    for (int s = 0; s < digits::kSegmentCount; ++s) {
        out += "<path id=\"";
        out += static_cast<char>('a' + s);
        out += "\" d=\"";
        AppendSegmentPath(out, segments[static_cast<std::size_t>(s)]);
        out += "\"/>";
    }
    std::array<bool, digits::kGlyphCount> used{};
    for (const char c : text) used[static_cast<std::size_t>(GlyphOf(c))] = true;
    for (int glyph = 0; glyph < digits::kGlyphCount; ++glyph) {
        if (!used[static_cast<std::size_t>(glyph)]) continue;
        out += "<g id=\"d";
        out += GlyphName(glyph);
        out += "\">";
        for (const bool lit : {false, true}) {
            if (lit) {
                out += "<g fill=\"";
                AppendColor(out, digits::kLit);
                out += "\">";
            }
            for (int s = 0; s < digits::kSegmentCount; ++s) {
                if (digits::SegmentLit(glyph, s) != lit) continue;
                out += "<use href=\"#";
                out += static_cast<char>('a' + s);
                out += "\"/>";
            }
        }
        out += "</g></g>";
    }
    out += "</defs>";
}

void AppendSize(std::string& out, std::string_view width, std::string_view height) {
    out += " width=\"";
    out += width;
    out += "\" height=\"";
    out += height;
    out += "\" viewBox=\"0 0 ";
    out += width;
    out += ' ';
    out += height;
    out += "\" role=\"img\"><title>";
}

// DejaVu Sans's advance widths of characters 32 to 126 at 11px, in tenths of a pixel
// (tools/badge_widths.py /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf). Verdana's are close.
constexpr std::array<unsigned char, 95> kAsciiTenths = {
    35,  44, 51, 92, 70, 105, 86, 30,  43, 43, 55, 92, 35, 40,  35, 37,  //
    70,  70, 70, 70, 70, 70,  70, 70,  70, 70, 37, 37, 92, 92,  92, 58,  //
    110, 75, 75, 77, 85, 70,  63, 85,  83, 32, 32, 72, 61, 95,  82, 87,  //
    66,  87, 76, 70, 67, 81,  75, 109, 75, 67, 75, 43, 37, 43,  92, 55,  //
    55,  67, 70, 60, 70, 68,  39, 70,  70, 31, 31, 64, 31, 107, 70, 67,  //
    70,  70, 45, 57, 43, 70,  65, 90,  65, 65, 58, 70, 37, 70,  92};
constexpr long kEmTenths = 110;
constexpr long kBadgePaddingTenths = 50;
constexpr std::string_view kBadgeHeight = "20";

// At most kBadgeTextMax characters of `text`, cut between characters, and their width.
struct BadgeText {
    std::string_view text;
    long tenths = 0;
};

BadgeText MeasureBadgeText(std::string_view text) {
    BadgeText measured{};
    std::string_view rest = text;
    for (std::size_t count = 0; count < kBadgeTextMax && !rest.empty(); ++count) {
        const char32_t c = TakeCodePoint(rest);
        if (c >= 32 && c <= 126)
            measured.tenths += kAsciiTenths[c - 32];
        else if (c == U'\t' || c == U'\n' || c == U'\r')
            measured.tenths += kAsciiTenths[0];  // shown as a blank
        else
            measured.tenths += kEmTenths;
    }
    measured.text = text.substr(0, text.size() - rest.size());
    return measured;
}

// One part: a rectangle from `left` (tenths) as wide as the text plus padding, rounded up to a
// whole pixel, and its text centred in it. Returns the part's right edge in tenths.
long AppendBadgePart(std::string& out, long left, const BadgeText& text, digits::Rgb fill,
                     digits::Rgb ink) {
    const long width = (text.tenths + 2 * kBadgePaddingTenths + 9) / 10 * 10;
    out += "<rect x=\"";
    AppendScaled(out, left, 10);
    out += "\" width=\"";
    AppendScaled(out, width, 10);
    out += "\" height=\"";
    out += kBadgeHeight;
    out += "\" fill=\"";
    AppendColor(out, fill);
    out += "\"/><text x=\"";
    AppendScaled(out, left + width / 2, 10);
    out += "\" y=\"14\" fill=\"";
    AppendColor(out, ink);
    out += '"';
    if (text.tenths > 0) {
        out += " textLength=\"";
        AppendScaled(out, text.tenths, 10);
        out += "\" lengthAdjust=\"spacingAndGlyphs\"";
    }
    out += '>';
    out += XmlEscape(text.text);
    out += "</text>";
    return left + width;
}

constexpr digits::Rgb kLabelFill{85, 85, 85};
constexpr digits::Rgb kLabelInk{255, 255, 255};

}  // namespace

std::string RenderSvgDigits(std::int32_t hits, int minDigits) {
    const std::string text = CountText(hits, minDigits);
    const int width = 2 * digits::kSpaceWidth + static_cast<int>(text.size()) * digits::kDigitWidth;
    const std::string widthText = std::to_string(width);
    std::string out;
    out.reserve(1200 + 200 * text.size());
    out += kSvgStart;
    AppendSize(out, widthText, std::to_string(digits::kHeight));
    out += text;
    out += "</title>";
    AppendDigitDefinitions(out, text);
    out += "<rect width=\"" + widthText + "\" height=\"" + std::to_string(digits::kHeight) +
           "\" fill=\"";
    AppendColor(out, digits::kBackground);
    // The border rows: 1px lines through the middle of the first and the last pixel row.
    out += "\"/><path d=\"M0 .5H" + widthText + "M0 " + std::to_string(digits::kHeight - 1) +
           ".5H" + widthText + "\" stroke=\"";
    AppendColor(out, digits::kBorder);
    out += "\"/><g fill=\"";
    AppendColor(out, digits::kUnlit);
    out += "\">";
    int x = digits::kSpaceWidth;
    for (const char c : text) {
        out += "<use href=\"#d";
        out += GlyphName(GlyphOf(c));
        out += "\" x=\"" + std::to_string(x) + "\"/>";
        x += digits::kDigitWidth;
    }
    out += "</g></svg>\n";
    return out;
}

std::string RenderSvgBadge(std::string_view label, std::string_view countText) {
    const BadgeText left = MeasureBadgeText(label), right = MeasureBadgeText(countText);
    std::string parts;
    parts.reserve(400 + 2 * (left.text.size() + right.text.size()));
    parts +=
        "<g font-family=\"DejaVu Sans,Verdana,Geneva,sans-serif\" font-size=\"11\" "
        "text-anchor=\"middle\">";
    const long middle = AppendBadgePart(parts, 0, left, kLabelFill, kLabelInk);
    const long end = AppendBadgePart(parts, middle, right, digits::kLit, digits::kBackground);
    parts += "</g></svg>\n";

    std::string width;
    AppendScaled(width, end, 10);
    std::string out;
    out.reserve(200 + parts.size() + 2 * (left.text.size() + right.text.size()));
    out += kSvgStart;
    AppendSize(out, width, kBadgeHeight);
    out += XmlEscape(left.text);
    out += ": ";
    out += XmlEscape(right.text);
    out += "</title>";
    out += parts;
    return out;
}

}  // namespace wickerbell
