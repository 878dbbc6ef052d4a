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

// The segment paths "a" to "g": the same bytes in every image, so worked out once a process
// rather than once an answer (a resident program's answers spent a tenth of their time here).
const std::string& SegmentPaths() {
    static const std::string paths = [] {
        const auto segments = digits::Segments();
        std::string out;
        for (int s = 0; s < digits::kSegmentCount; ++s) {
            out += "<path id=\"";
            out += static_cast<char>('a' + s);
            out += "\" d=\"";
            AppendSegmentPath(out, segments[static_cast<std::size_t>(s)]);
            out += "\"/>";
        }
        return out;
    }();
    return paths;
}

// Segment paths "a" to "g", then each glyph that `text` uses as group "dN" ("dm" for the minus):
// its unlit segments in the inherited colour, its lit ones in a group of the lit colour.
void AppendDigitDefinitions(std::string& out, std::string_view text, digits::Rgb litColor,
                            bool classed) {
    out += "<defs>";
    out += SegmentPaths();
    std::array<bool, digits::kGlyphCount> used{};
    for (const char c : text) used[static_cast<std::size_t>(GlyphOf(c))] = true;
    for (int glyph = 0; glyph < digits::kGlyphCount; ++glyph) {
        if (!used[static_cast<std::size_t>(glyph)]) continue;
        out += "<g id=\"d";
        out += GlyphName(glyph);
        out += "\">";
        for (const bool lit : {false, true}) {
            if (lit) {
                out += classed ? "<g class=\"t\" fill=\"" : "<g fill=\"";
                AppendColor(out, litColor);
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

// At most kBadgeTextMax characters of `text`, cut between characters, their width at 11px and
// how many they are.
struct BadgeText {
    std::string_view text;
    long tenths = 0;
    long characters = 0;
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
        ++measured.characters;
    }
    measured.text = text.substr(0, text.size() - rest.size());
    return measured;
}

// The shape of one badge style. The widths are DejaVu Sans's at 11px scaled to the font size
// (rounded up), plus the letter spacing once per character, so they stay measured.
struct BadgeGeometry {
    int height;
    int fontSize;
    long paddingTenths;  // each side of a text
    int baseline;
    long spacingTenths;  // letter spacing
    bool upperCase;
    int radius;                      // of the rounded ends; 0 for square ones
    std::string_view gradientStops;  // a light shading over both parts; "" for none
};

BadgeGeometry GeometryOf(BadgeStyle style) {
    switch (style) {
        case BadgeStyle::kFlat:
            return {20,
                    11,
                    50,
                    14,
                    0,
                    false,
                    3,
                    "<stop offset=\"0\" stop-color=\"#fff\" stop-opacity=\".12\"/>"
                    "<stop offset=\"1\" stop-opacity=\".12\"/>"};
        case BadgeStyle::kPlastic:
            return {20,
                    11,
                    50,
                    14,
                    0,
                    false,
                    4,
                    "<stop offset=\"0\" stop-color=\"#fff\" stop-opacity=\".5\"/>"
                    "<stop offset=\".15\" stop-color=\"#fff\" stop-opacity=\".15\"/>"
                    "<stop offset=\".85\" stop-opacity=\".1\"/>"
                    "<stop offset=\"1\" stop-opacity=\".35\"/>"};
        case BadgeStyle::kForTheBadge:
            return {28, 10, 90, 18, 10, true, 0, ""};
        case BadgeStyle::kBadge:
        case BadgeStyle::kFlatSquare:
            break;
    }
    return {20, 11, 50, 14, 0, false, 0, ""};
}

long TextTenths(const BadgeText& text, const BadgeGeometry& geometry) {
    const long scaled = (text.tenths * geometry.fontSize + 10) / 11;
    return scaled + geometry.spacingTenths * text.characters;
}

// One part's colours, and what they turn into on dark pages when the SVG switches (`cls` set).
struct BadgeSide {
    digits::Rgb fill, ink;
    digits::Rgb darkFill, darkInk;
    std::string_view cls;  // "" for a side drawn in one look
};

constexpr digits::Rgb kLabelFill{85, 85, 85};
constexpr digits::Rgb kLabelInk{255, 255, 255};
constexpr digits::Rgb kDarkLabelFill{42, 42, 42};
constexpr digits::Rgb kDarkCountFill{204, 140, 0};

// A side in its default colours follows `mode`; a side in a colour the page chose keeps it.
BadgeSide SideOf(std::optional<digits::Rgb> chosen, digits::Rgb fill, digits::Rgb ink,
                 digits::Rgb darkFill, DarkMode mode, std::string_view cls) {
    if (chosen) return {*chosen, InkOn(*chosen), *chosen, InkOn(*chosen), ""};
    const digits::Rgb darkInk = InkOn(darkFill) == kLightInk ? kLabelInk : digits::kBackground;
    if (mode == DarkMode::kOn) return {darkFill, darkInk, darkFill, darkInk, ""};
    return {fill, ink, darkFill, darkInk, mode == DarkMode::kAuto ? cls : ""};
}

void AppendClass(std::string& out, std::string_view cls, std::string_view suffix) {
    if (cls.empty()) return;
    out += " class=\"";
    out += cls;
    out += suffix;
    out += '"';
}

long PartWidth(const BadgeText& text, const BadgeGeometry& geometry) {
    return (TextTenths(text, geometry) + 2 * geometry.paddingTenths + 9) / 10 * 10;
}

void AppendBadgeRect(std::string& out, long left, long width, const BadgeGeometry& geometry,
                     const BadgeSide& side) {
    out += "<rect";
    AppendClass(out, side.cls, "");
    out += " x=\"";
    AppendScaled(out, left, 10);
    out += "\" width=\"";
    AppendScaled(out, width, 10);
    out += "\" height=\"";
    out += std::to_string(geometry.height);
    out += "\" fill=\"";
    AppendColor(out, side.fill);
    out += "\"/>";
}

void AppendBadgeText(std::string& out, long left, long width, const BadgeText& text,
                     std::string_view shown, const BadgeGeometry& geometry, const BadgeSide& side) {
    out += "<text";
    AppendClass(out, side.cls, "i");
    out += " x=\"";
    AppendScaled(out, left + width / 2, 10);
    out += "\" y=\"" + std::to_string(geometry.baseline) + "\" fill=\"";
    AppendColor(out, side.ink);
    out += '"';
    if (text.tenths > 0) {
        out += " textLength=\"";
        AppendScaled(out, TextTenths(text, geometry), 10);
        out += "\" lengthAdjust=\"spacingAndGlyphs\"";
    }
    out += '>';
    out += XmlEscape(shown);
    out += "</text>";
}

void AppendDarkRules(std::string& out, const BadgeSide& label, const BadgeSide& count) {
    if (label.cls.empty() && count.cls.empty()) return;
    out += "<style>@media (prefers-color-scheme:dark){";
    for (const BadgeSide* side : {&label, &count}) {
        if (side->cls.empty()) continue;
        out += '.';
        out += side->cls;
        out += "{fill:";
        AppendColor(out, side->darkFill);
        out += "}.";
        out += side->cls;
        out += "i{fill:";
        AppendColor(out, side->darkInk);
        out += '}';
    }
    out += "}</style>";
}

std::string UpperAscii(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

// A side that white hardly differs from: on a white page its outer edge would vanish.
bool IsPale(digits::Rgb fill) {
    return ContrastRatio(fill, kLightInk) < 1.5;
}

// A faint line around the whole badge, half a pixel in so that it is drawn whole, following the
// rounded ends; it keeps a pale badge's shape on a white page.
void AppendEdge(std::string& out, long widthTenths, const BadgeGeometry& geometry) {
    out += "<rect x=\".5\" y=\".5\" width=\"";
    AppendScaled(out, widthTenths - 10, 10);
    out += "\" height=\"" + std::to_string(geometry.height - 1) + "\"";
    if (geometry.radius > 0) {
        out += " rx=\"";
        AppendScaled(out, geometry.radius * 10L - 5, 10);
        out += '"';
    }
    out += " fill=\"none\" stroke=\"#000\" stroke-opacity=\".2\"/>";
}

constexpr std::string_view kBadgeFont =
    "<g font-family=\"DejaVu Sans,Verdana,Geneva,sans-serif\" font-size=\"";

}  // namespace

std::string RenderSvgDigits(std::int32_t hits, int minDigits) {
    return RenderSvgDigits(hits, minDigits, kDigitThemes[0], DarkMode::kDefault);
}

std::string RenderSvgDigits(std::int32_t hits, int minDigits, const DigitTheme& theme,
                            DarkMode darkMode) {
    const DarkMode mode = ResolveDigitDarkMode(theme, darkMode);
    const digits::Colors& colors = ThemeColors(theme, mode == DarkMode::kOn);
    // Classes only where a dark look takes over on dark pages; else the bytes stay as they were.
    const bool classed = mode == DarkMode::kAuto && theme.dark.has_value();
    const std::string text = CountText(hits, minDigits);
    const int width = 2 * digits::kSpaceWidth + static_cast<int>(text.size()) * digits::kDigitWidth;
    const std::string widthText = std::to_string(width);
    std::string out;
    out.reserve(1300 + 200 * text.size());
    out += kSvgStart;
    AppendSize(out, widthText, std::to_string(digits::kHeight));
    out += text;
    out += "</title>";
    if (classed) {
        const digits::Colors& dark = *theme.dark;
        out += "<style>@media (prefers-color-scheme:dark){.b{fill:";
        AppendColor(out, dark.background);
        out += "}.r{stroke:";
        AppendColor(out, dark.border);
        out += "}.u{fill:";
        AppendColor(out, dark.unlit);
        out += "}.t{fill:";
        AppendColor(out, dark.lit);
        out += "}}</style>";
    }
    AppendDigitDefinitions(out, text, colors.lit, classed);
    out += classed ? "<rect class=\"b\" width=\"" : "<rect width=\"";
    out += widthText + "\" height=\"" + std::to_string(digits::kHeight) + "\" fill=\"";
    AppendColor(out, colors.background);
    // The border rows: 1px lines through the middle of the first and the last pixel row.
    out += classed ? "\"/><path class=\"r\" d=\"M0 .5H" : "\"/><path d=\"M0 .5H";
    out += widthText + "M0 " + std::to_string(digits::kHeight - 1) + ".5H" + widthText +
           "\" stroke=\"";
    AppendColor(out, colors.border);
    out += classed ? "\"/><g class=\"u\" fill=\"" : "\"/><g fill=\"";
    AppendColor(out, colors.unlit);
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
    return RenderSvgBadge(label, countText, BadgeLook{});
}

std::string RenderSvgBadge(std::string_view label, std::string_view countText,
                           const BadgeLook& look) {
    const BadgeGeometry geometry = GeometryOf(look.style);
    const DarkMode mode = ResolveBadgeDarkMode(look.style, look.darkMode);
    const BadgeSide labelSide =
        SideOf(look.labelColor, kLabelFill, kLabelInk, kDarkLabelFill, mode, "l");
    const BadgeSide countSide =
        SideOf(look.color, digits::kLit, digits::kBackground, kDarkCountFill, mode, "c");
    // Upper case changes no byte count, so the cut and the measure hold for the shown text.
    const std::string labelShown = geometry.upperCase ? UpperAscii(label) : std::string(label);
    const std::string countShown =
        geometry.upperCase ? UpperAscii(countText) : std::string(countText);
    const BadgeText left = MeasureBadgeText(labelShown), right = MeasureBadgeText(countShown);
    const long leftWidth = PartWidth(left, geometry), rightWidth = PartWidth(right, geometry);
    const long end = leftWidth + rightWidth;
    std::string width;
    AppendScaled(width, end, 10);
    const std::string height = std::to_string(geometry.height);

    std::string out;
    out.reserve(900 + 2 * (left.text.size() + right.text.size()));
    out += kSvgStart;
    AppendSize(out, width, height);
    out += XmlEscape(MeasureBadgeText(label).text);
    out += ": ";
    out += XmlEscape(MeasureBadgeText(countText).text);
    out += "</title>";
    AppendDarkRules(out, labelSide, countSide);
    const std::string font = std::string(kBadgeFont) + std::to_string(geometry.fontSize) +
                             "\" text-anchor=\"middle\"" +
                             (geometry.spacingTenths > 0 ? " letter-spacing=\"1\">" : ">");
    if (look.style == BadgeStyle::kBadge) {
        // The first badge, byte for byte as it always was: each rectangle then its text.
        out += font;
        AppendBadgeRect(out, 0, leftWidth, geometry, labelSide);
        AppendBadgeText(out, 0, leftWidth, left, left.text, geometry, labelSide);
        AppendBadgeRect(out, leftWidth, rightWidth, geometry, countSide);
        AppendBadgeText(out, leftWidth, rightWidth, right, right.text, geometry, countSide);
        out += "</g></svg>\n";
        return out;
    }
    if (geometry.radius > 0) {
        out += "<defs><clipPath id=\"r\"><rect width=\"" + width + "\" height=\"" + height +
               "\" rx=\"" + std::to_string(geometry.radius) + "\"/></clipPath>";
        if (!geometry.gradientStops.empty()) {
            out += "<linearGradient id=\"s\" x2=\"0\" y2=\"100%\">";
            out += geometry.gradientStops;
            out += "</linearGradient>";
        }
        out += "</defs><g clip-path=\"url(#r)\">";
    }
    AppendBadgeRect(out, 0, leftWidth, geometry, labelSide);
    AppendBadgeRect(out, leftWidth, rightWidth, geometry, countSide);
    if (!geometry.gradientStops.empty())
        out += "<rect width=\"" + width + "\" height=\"" + height + "\" fill=\"url(#s)\"/>";
    if (IsPale(labelSide.fill) || IsPale(countSide.fill)) AppendEdge(out, end, geometry);
    if (geometry.radius > 0) out += "</g>";
    out += font;
    AppendBadgeText(out, 0, leftWidth, left, left.text, geometry, labelSide);
    AppendBadgeText(out, leftWidth, rightWidth, right, right.text, geometry, countSide);
    out += "</g></svg>\n";
    return out;
}

}  // namespace wickerbell
