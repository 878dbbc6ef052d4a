// Queries of any bytes through the image options: a query is either refused with a note or gives
// options within their limits that draw one SVG in every style, theme and number format, and the
// image path's segment never yields a name with a blank at either end or a letter in lower case.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "render/count.h"
#include "render/looks.h"
#include "render/svg.h"
#include "web/count_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const wickerbell::ParsedCountOptions parsed = wickerbell::ParseCountImageOptions(text);
    if (parsed.ok != parsed.problem.empty()) std::abort();
    if (parsed.ok) {
        const wickerbell::CountImageOptions& options = parsed.options;
        if (options.minDigits < wickerbell::kMinDigitsLowest ||
            options.minDigits > wickerbell::kMinDigitsHighest || options.label.empty() ||
            options.label.size() > 4 * wickerbell::kBadgeTextMax) {
            std::abort();
        }
        if (options.theme == nullptr) std::abort();
        // What the options draw is always one SVG element, whatever the label holds.
        const wickerbell::BadgeLook look{.style = options.badgeStyle,
                                         .color = options.color,
                                         .labelColor = options.labelColor,
                                         .darkMode = options.darkMode};
        for (const std::int32_t hits : {2147483647, -2147483647 - 1, 999999}) {
            const std::string count =
                wickerbell::FormatCount(hits, options.minDigits, options.format);
            if (count.empty() || count.size() > 17) std::abort();
            const std::string svg = wickerbell::RenderSvgBadge(options.label, count, look);
            if (!svg.starts_with("<svg ") || !svg.ends_with("</svg>\n")) std::abort();
        }
        const std::string digits = wickerbell::RenderSvgDigits(2147483647, options.minDigits,
                                                               *options.theme, options.darkMode);
        if (!digits.starts_with("<svg ") || !digits.ends_with("</svg>\n")) std::abort();
    }
    // Where the digits are drawn, only plain numbers pass; the JSON takes every format.
    const wickerbell::ParsedCountOptions gif =
        wickerbell::ParseCountImageOptions(text, wickerbell::CountFormat::kGif);
    const wickerbell::ParsedCountOptions json =
        wickerbell::ParseCountImageOptions(text, wickerbell::CountFormat::kJson);
    if (json.ok != parsed.ok || (gif.ok && gif.options.format != wickerbell::NumberFormat::kPlain))
        std::abort();
    if (const auto image = wickerbell::CountImageOfSegment(text)) {
        const std::string& name = image->counterName;
        if (name.starts_with(' ') || name.ends_with(' ')) std::abort();
        for (const char c : name) {
            if (c >= 'a' && c <= 'z') std::abort();
        }
    }
    return 0;
}
