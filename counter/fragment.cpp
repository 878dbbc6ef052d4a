#include "counter/fragment.h"

#include <cstring>

#include "platform/text.h"

#ifndef WICKERBELL_HOMEPAGE_URL
#define WICKERBELL_HOMEPAGE_URL "https://wickerbell.example.org/"
#endif

namespace wickerbell {

namespace {

// Appends an image tag whose start ("<IMG SRC=\"" and the escaped image folder) is the
// `startSize` bytes at `startAt` of `out` itself, from the first tag: no copy of it is made.
void AppendImageTag(std::string& out, std::size_t startAt, std::size_t startSize,
                    std::string_view file) {
    constexpr std::string_view kEnd = "\">";
    // Copied in place: appending a part of the string to itself takes the slow, aliasing-safe
    // path, and a count of ten digits makes twelve tags.
    const std::size_t at = out.size();
    out.resize(at + startSize + file.size() + kEnd.size());
    char* const tag = out.data() + at;
    std::memcpy(tag, out.data() + startAt, startSize);
    std::memcpy(tag + startSize, file.data(), file.size());
    std::memcpy(tag + startSize + file.size(), kEnd.data(), kEnd.size());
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
        const std::string base = HtmlEscape(imageBase);
        // Each tag: its start, a file name of at most ten bytes and the end.
        out.reserve(out.size() + (digits.size() + 2) * (base.size() + 22) + 30);
        const std::size_t startAt = out.size();
        out.append("<IMG SRC=\"").append(base);
        const std::size_t startSize = out.size() - startAt;
        out.append("spacea.gif\">");
        for (const char c : digits) {
            if (c < '0' || c > '9') continue;  // the minus sign of a negative count
            const char file[] = {c, 'a', '.', 'g', 'i', 'f'};
            AppendImageTag(out, startAt, startSize, {file, sizeof file});
        }
        AppendImageTag(out, startAt, startSize, "spacea.gif");
    }
    if (options.ShowSince) {
        out += " since ";
        out += HtmlEscape(record.Since);
    }
}

}  // namespace wickerbell
