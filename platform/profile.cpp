#include "platform/profile.h"

#include "platform/text.h"

namespace wickerbell {

namespace {

std::string_view TrimSpaceAndTab(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::string_view Unquote(std::string_view value) {
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

}  // namespace

std::string FindProfileValue(std::string_view fileText, std::string_view section,
                             std::string_view key) {
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (fileText.starts_with(kByteOrderMark)) fileText.remove_prefix(kByteOrderMark.size());

    enum class Place { BeforeSection, InSection, AfterSection } place = Place::BeforeSection;
    std::string_view rest = fileText;
    while (!rest.empty() && place != Place::AfterSection) {
        const std::string_view line = TrimSpaceAndTab(TakeLine(rest));
        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[') {
            const auto close = line.find(']');
            const std::string_view name = TrimSpaceAndTab(line.substr(1, close - 1));
            if (place == Place::InSection) {
                place = Place::AfterSection;
            } else if (EqualsIgnoringAsciiCase(name, section)) {
                place = Place::InSection;
            }
            continue;
        }
        if (place != Place::InSection) continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        if (!EqualsIgnoringAsciiCase(TrimSpaceAndTab(line.substr(0, equals)), key)) continue;
        const std::string_view value = Unquote(TrimSpaceAndTab(line.substr(equals + 1)));
        return std::string(value.substr(0, kProfileValueMax));
    }
    return {};
}

}  // namespace wickerbell
