/*
 * Turns a page author's choices into drawing inputs: colour names or hex to RGB, the WCAG contrast
 * that picks a badge's text colour, the theme and dark mode an image is drawn with, and the count
 * in one of three number formats. Lookups walk the tables of looks.h by value, or by name with
 * ASCII case ignored. No function keeps state between calls.
 */
#include "render/looks.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/text.h"
#include "render/count.h"

namespace wickerbell {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<Rgb> ParseHex(std::string_view hex) {
    // Three digits stretch each one, so "f80" is 255, 136, 0; six digits read two per channel. Any
    // other length, or any non-hex character, gives no colour.
    if (hex.size() != 3 && hex.size() != 6) return std::nullopt;
    int channels[3] = {};
    const std::size_t per = hex.size() / 3;
    for (std::size_t i = 0; i < 3; ++i) {
        int value = 0;
        for (std::size_t j = 0; j < per; ++j) {
            const int digit = HexValue(hex[i * per + j]);
            if (digit < 0) return std::nullopt;
            value = value * 16 + digit;
        }
        channels[i] = per == 1 ? value * 17 : value;  // "f" is "ff"
    }
    return Rgb{channels[0], channels[1], channels[2]};
}

// WCAG's relative luminance.
double Luminance(Rgb color) {
    const auto linear = [](int channel) {
        const double c = channel / 255.0;
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(color.r) + 0.7152 * linear(color.g) + 0.0722 * linear(color.b);
}

std::string GroupThousands(const std::string& digits) {
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0) grouped += ',';
        grouped += digits[i];
    }
    return grouped;
}

std::string ShortNumber(long long magnitude) {
    constexpr struct {
        long long size;
        char letter;
    } kUnits[] = {{1'000'000'000, 'B'}, {1'000'000, 'M'}, {1'000, 'k'}};
    for (const auto& unit : kUnits) {
        if (magnitude < unit.size) continue;
        // Tenths of the unit, cut: 999,999 is 9999 tenths of a thousand, "999k".
        const long long tenths = magnitude * 10 / unit.size;
        std::string text = std::to_string(tenths / 10);
        // Below 100 units one decimal is kept: 12,345 is 123 tenths, "12.3k"; exactly 1,000,000 is
        // 10 tenths, "1.0M".
        if (tenths < 1000) text += "." + std::to_string(tenths % 10);
        return text + unit.letter;
    }
    return std::to_string(magnitude);
}

}  // namespace

const BadgeStyleName& BadgeStyleOf(BadgeStyle style) {
    for (const BadgeStyleName& entry : kBadgeStyles) {
        if (entry.style == style) return entry;
    }
    // A style not in the table falls back to the first entry, "badge".
    return kBadgeStyles[0];
}

DarkMode ResolveBadgeDarkMode(BadgeStyle style, DarkMode asked) {
    if (asked != DarkMode::kDefault) return asked;
    return style == BadgeStyle::kBadge ? DarkMode::kOff : DarkMode::kAuto;
}

std::optional<Rgb> ParseColor(std::string_view text) {
    for (const NamedColor& named : kNamedColors) {
        if (EqualsIgnoringAsciiCase(text, named.name)) return named.rgb;
    }
    if (text.starts_with('#')) text.remove_prefix(1);
    return ParseHex(text);
}

double ContrastRatio(Rgb a, Rgb b) {
    const double la = Luminance(a), lb = Luminance(b);
    // The 0.05 added to both keeps the divisor above zero: black on black gives 1, white on black
    // 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

Rgb InkOn(Rgb fill) {
    // Ties go to kLightInk, as the comparison is strict.
    return ContrastRatio(fill, kDarkInk) > ContrastRatio(fill, kLightInk) ? kDarkInk : kLightInk;
}

const DigitTheme* DigitThemeNamed(std::string_view name) {
    for (const DigitTheme& theme : kDigitThemes) {
        if (EqualsIgnoringAsciiCase(name, theme.name)) return &theme;
    }
    return nullptr;
}

const digits::Colors& ThemeColors(const DigitTheme& theme, bool dark) {
    // A theme without a dark variant draws its light colours even when dark is asked for.
    return dark && theme.dark ? *theme.dark : theme.light;
}

DarkMode ResolveDigitDarkMode(const DigitTheme& theme, DarkMode asked) {
    if (asked != DarkMode::kDefault) return asked;
    return theme.dark ? DarkMode::kAuto : DarkMode::kOff;
}

std::string FormatCount(std::int32_t hits, int minDigits, NumberFormat format) {
    if (format == NumberFormat::kPlain) return CountText(hits, minDigits);
    // Widened first: the magnitude of INT32_MIN does not fit in 32 bits.
    const long long magnitude = std::llabs(static_cast<long long>(hits));
    // The sign is put back in front, so -12345 with kShort gives "-12.3k", and INT32_MIN gives
    // "-2.1B".
    const std::string sign = hits < 0 ? "-" : "";
    if (format == NumberFormat::kComma) return sign + GroupThousands(std::to_string(magnitude));
    return sign + ShortNumber(magnitude);
}

}  // namespace wickerbell
