#include "counter/fragment.h"

#include "platform/text.h"

#ifndef WICKERBELL_HOMEPAGE_URL
#define WICKERBELL_HOMEPAGE_URL "https://wickerbell.example.org/"
#endif

namespace wickerbell {

namespace {

// `tagStart` is "<IMG SRC=\"" and the image folder, already escaped for the attribute.
void AppendImageTag(std::string& out, std::string_view tagStart, std::string_view file) {
    out.append(tagStart).append(file).append("\">");
}

}  // namespace

std::string DescriptionTag(std::string_view content) {
    std::string tag = "<META name=\"description\" content=\"";
    tag += HtmlEscape(content);
    tag += "\">";
    return tag;
}

// The home page address comes from the build and holds no character that HTML escapes; a test
// checks that these equal what DescriptionTag makes.
std::string_view FirstDescriptionLine() {
    return "\n<META name=\"description\" content=\"Wickerbell by Hollowmere\">";
}

std::string_view SecondDescriptionLine() {
    return "\n<META name=\"description\" content=\"" WICKERBELL_HOMEPAGE_URL "\">\n";
}

std::string RenderCount(const CounterRecord& record, const RunOptions& options,
                        std::string_view imageBase) {
    std::string text;
    AppendCount(text, record, options, imageBase);
    return text;
}

void AppendCount(std::string& out, const CounterRecord& record, const RunOptions& options,
                 std::string_view imageBase) {
    const std::string digits = std::to_string(record.Hits);
    if (options.TextOnly) {
        out += digits;
    } else {
        const std::string tagStart = "<IMG SRC=\"" + HtmlEscape(imageBase);
        // Each tag: the start, a file name of at most ten bytes and the end.
        out.reserve(out.size() + (digits.size() + 2) * (tagStart.size() + 12) + 30);
        AppendImageTag(out, tagStart, "spacea.gif");
        for (const char c : digits) {
            if (c < '0' || c > '9') continue;  // the minus sign of a negative count
            const char file[] = {c, 'a', '.', 'g', 'i', 'f'};
            AppendImageTag(out, tagStart, {file, sizeof file});
        }
        AppendImageTag(out, tagStart, "spacea.gif");
    }
    if (options.ShowSince) {
        out += " since ";
        out += HtmlEscape(record.Since);
    }
}

}  // namespace wickerbell
