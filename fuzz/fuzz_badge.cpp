// Badge texts of any bytes (label, then a NUL, then the count text), in every badge style: the
// markup never depends on them, the result is well-formed UTF-8 without control bytes, and its size
// stays bounded however long the input.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/text.h"
#include "render/svg.h"

namespace {

// Every text of at most kBadgeTextMax characters (4 bytes each), escaped at most 6 times its
// size, appears twice (title and text); the first badge's markup stays under 1,000 bytes, the
// richest style's under 1,500.
constexpr std::size_t kMaxTexts = 2 * 2 * 6 * 4 * wickerbell::kBadgeTextMax;

bool WellFormedWithoutControls(std::string_view svg) {
    while (!svg.empty()) {
        const std::string_view before = svg;
        const char32_t c = wickerbell::TakeCodePoint(svg);
        if (c == 0xFFFD && before.substr(0, 3) != "\xEF\xBF\xBD") return false;
        if (c < 0x20 && !(c == U'\n' && svg.empty())) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = std::min(input.find('\0'), input.size());
    const std::string_view label = input.substr(0, split);
    const std::string_view count = split < input.size() ? input.substr(split + 1) : "42";
    // Every style, the upper-case one included, with the dark switch and chosen colours.
    for (const wickerbell::BadgeStyleName& style : wickerbell::kBadgeStyles) {
        for (const bool colours : {false, true}) {
            const wickerbell::BadgeLook look{
                .style = style.style,
                .color = colours ? std::optional(wickerbell::Rgb{1, 2, 3}) : std::nullopt,
                .labelColor = std::nullopt,
                .darkMode = wickerbell::DarkMode::kDefault};
            const std::string svg = wickerbell::RenderSvgBadge(label, count, look);
            // The same markup with plain texts: an empty text has no textLength, any other one
            // has.
            const std::string plain = wickerbell::RenderSvgBadge(label.empty() ? "" : "a",
                                                                 count.empty() ? "" : "1", look);
            for (const char markup : {'<', '>', '"'}) {
                if (std::count(svg.begin(), svg.end(), markup) !=
                    std::count(plain.begin(), plain.end(), markup))
                    std::abort();
            }
            if (!svg.starts_with("<svg ") || !svg.ends_with("</svg>\n")) std::abort();
            const std::size_t markup = style.style == wickerbell::BadgeStyle::kBadge ? 1000 : 1500;
            if (!WellFormedWithoutControls(svg) || svg.size() > markup + kMaxTexts) std::abort();
        }
    }
    return 0;
}
