// Queries of any bytes through the image options: a query is either refused with a note or gives
// options within their limits, and the image path's segment never yields a name with a blank at
// either end or a letter in lower case.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "render/count.h"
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
        // What the options draw is always one SVG element, whatever the label holds.
        const std::string svg = wickerbell::RenderSvgBadge(
            options.label, wickerbell::CountText(2147483647, options.minDigits));
        if (!svg.starts_with("<svg ") || !svg.ends_with("</svg>\n")) std::abort();
    }
    if (const auto image = wickerbell::CountImageOfSegment(text)) {
        const std::string& name = image->counterName;
        if (name.starts_with(' ') || name.ends_with(' ')) std::abort();
        for (const char c : name) {
            if (c >= 'a' && c <= 'z') std::abort();
        }
    }
    return 0;
}
