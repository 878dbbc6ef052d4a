/*
 * Reads one section of INI text in a single forward pass in ForEachEntry. A leading UTF-8 byte
 * order mark, blank lines and comment lines are skipped, each key line of the matching section
 * goes to a callback, and the pass ends at the next header. FindProfileValues marks found keys in
 * a 64-bit mask and stops once all are found. ProfileSection runs the pass once and keeps each
 * entry as offsets into its own text.
 */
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

// Calls onEntry(name, value) for each key line of `section` in file order, with the name
// trimmed and the value trimmed, unquoted and cut to kProfileValueMax; stops early when onEntry
// returns false.
template <typename OnEntry>
void ForEachEntry(std::string_view fileText, std::string_view section, OnEntry onEntry) {
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (fileText.starts_with(kByteOrderMark)) fileText.remove_prefix(kByteOrderMark.size());
    enum class Place { BeforeSection, InSection, AfterSection } place = Place::BeforeSection;
    std::string_view rest = fileText;
    // Once the section has ended, the rest of the file is not read.
    while (!rest.empty() && place != Place::AfterSection) {
        const std::string_view line = TrimSpaceAndTab(TakeLine(rest));
        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[') {
            const auto close = line.find(']');
            // With no ']' on the line, close is npos, and close - 1 wraps, so substr takes the
            // rest of the line as the name.
            const std::string_view name = TrimSpaceAndTab(line.substr(1, close - 1));
            // Any header after the matched section ends it, even one naming the same section
            // again, so only the first matching section is read.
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
        // The value is trimmed first and then unquoted, so spaces inside the quotes stay; the cut
        // to kProfileValueMax comes after both.
        const std::string_view value = Unquote(TrimSpaceAndTab(line.substr(equals + 1)));
        if (!onEntry(TrimSpaceAndTab(line.substr(0, equals)), value.substr(0, kProfileValueMax))) {
            return;
        }
    }
}

}  // namespace

void FindProfileValues(std::string_view fileText, std::string_view section,
                       std::span<const std::string_view> keys, std::span<std::string_view> values) {
    // At most 64 keys: one bit each says whether the key was found.
    const std::size_t count = std::min({keys.size(), values.size(), std::size_t{64}});
    // Shifting a 64-bit 1 by 64 is undefined, so a full set is written as all ones; with count 3,
    // all is 0b111.
    const std::uint64_t all = count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
    std::uint64_t found = 0;
    ForEachEntry(fileText, section, [&](std::string_view name, std::string_view value) {
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t bit = std::uint64_t{1} << i;
            // Skipping keys already found keeps the first line of each key.
            if ((found & bit) != 0 || !EqualsIgnoringAsciiCase(name, keys[i])) continue;
            found |= bit;
            values[i] = value;
            break;
        }
        // Returning false once every key is found ends the pass early; with count 0, all is 0, and
        // the pass stops at the first entry.
        return found != all;
    });
    for (std::size_t i = 0; i < count; ++i) {
        // Keys that were not found are cleared, so no value the caller left there survives.
        if ((found & (std::uint64_t{1} << i)) == 0) values[i] = {};
    }
}

std::string FindProfileValue(std::string_view fileText, std::string_view section,
                             std::string_view key) {
    std::string_view value;
    FindProfileValues(fileText, section, {&key, 1}, {&value, 1});
    return std::string(value);
}

ProfileSection::ProfileSection(std::string fileText, std::string_view section)
    : text_(std::move(fileText)) {
    entries_.reserve(8);  // a site's section holds a few keys: one allocation
    // Entries store offsets, not views, so a copied or moved object still finds them in its own
    // string.
    const char* const start = text_.data();
    const auto at = [start](std::string_view part) {
        return static_cast<std::uint32_t>(part.data() - start);
    };
    ForEachEntry(text_, section, [&](std::string_view name, std::string_view value) {
        entries_.push_back({at(name), static_cast<std::uint32_t>(name.size()), at(value),
                            static_cast<std::uint32_t>(value.size())});
        return true;
    });
}

void ProfileSection::Find(std::span<const std::string_view> keys,
                          std::span<std::string_view> values) const {
    const std::size_t count = std::min(keys.size(), values.size());
    const char* const text = text_.data();
    for (std::size_t i = 0; i < count; ++i) {
        values[i] = {};
        for (const Entry& entry : entries_) {
            // Comparing sizes first skips the case-blind compare for names that cannot match.
            if (entry.nameSize == keys[i].size() &&
                EqualsIgnoringAsciiCase({text + entry.nameAt, entry.nameSize}, keys[i])) {
                values[i] = {text + entry.valueAt, entry.valueSize};
                break;
            }
        }
    }
}

}  // namespace wickerbell
