#include "platform/profile.h"

#include <algorithm>
#include <cstdint>

#include "platform/text.h"

namespace wickerbell {

namespace {

bool IsSpaceOrTab(char c) {
    return c == ' ' || c == '\t';
}

// A plain loop: find_first_not_of with a set of two looks each byte up in the set.
std::string_view TrimSpaceAndTab(std::string_view text) {
    while (!text.empty() && IsSpaceOrTab(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsSpaceOrTab(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view Unquote(std::string_view value) {
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

}  // namespace

void FindProfileValues(std::string_view fileText, std::string_view section,
                       std::span<const std::string_view> keys, std::span<std::string_view> values) {
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (fileText.starts_with(kByteOrderMark)) fileText.remove_prefix(kByteOrderMark.size());
    // At most 64 keys: one bit each says whether the key was found.
    const std::size_t count = std::min({keys.size(), values.size(), std::size_t{64}});
    std::uint64_t found = 0;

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
        const std::string_view name = TrimSpaceAndTab(line.substr(0, equals));
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t bit = std::uint64_t{1} << i;
            if ((found & bit) != 0 || !EqualsIgnoringAsciiCase(name, keys[i])) continue;
            found |= bit;
            const std::string_view value = Unquote(TrimSpaceAndTab(line.substr(equals + 1)));
            values[i] = value.substr(0, kProfileValueMax);
            break;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        if ((found & (std::uint64_t{1} << i)) == 0) values[i] = {};
    }
}

std::string FindProfileValue(std::string_view fileText, std::string_view section,
                             std::string_view key) {
    std::string_view value;
    FindProfileValues(fileText, section, {&key, 1}, {&value, 1});
    return std::string(value);
}

}  // namespace wickerbell
