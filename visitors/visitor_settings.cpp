/*
 * Reads the visitor filter's keys from the [Wickerbell] section into VisitorSettings, with one
 * Read helper per key. Each helper either stores a checked value, or adds one note through
 * BadValue and leaves the setting at its default, so a bad key never stops the other keys from
 * being read.
 */
#include "visitors/visitor_settings.h"

#include <charconv>

#include "platform/profile.h"
#include "platform/std_io.h"
#include "platform/text.h"

namespace wickerbell {

namespace {

constexpr std::string_view kSection = "Wickerbell";

std::string BadValue(std::string_view key, std::string_view value, std::string_view why) {
    return "settings: " + std::string(key) + "=\"" + LogValue(value) +
           "\" is not used: " + std::string(why);
}

void ReadRepeatMinutes(std::string_view value, ParsedVisitorSettings& parsed) {
    int minutes = -1;
    // The whole trimmed value must be consumed. "30m" leaves end short of the end, and "-5" parses
    // but falls below 0. Both leave RepeatMinutes at 0 and add a note.
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), minutes);
    if (error != std::errc{} || end != value.data() + value.size() || minutes < 0 ||
        minutes > kRepeatMinutesMax) {
        parsed.notes.push_back(
            BadValue("RepeatMinutes", value, "not a whole number of minutes from 0 to 1440"));
        return;
    }
    parsed.settings.RepeatMinutes = minutes;
}

void ReadRepeatBy(std::string_view value, ParsedVisitorSettings& parsed) {
    if (EqualsIgnoringAsciiCase(value, "visitor")) {
        parsed.settings.Repeat = RepeatBy::kVisitor;
    } else if (EqualsIgnoringAsciiCase(value, "address")) {
        parsed.settings.Repeat = RepeatBy::kAddress;
    } else {
        parsed.notes.push_back(BadValue("RepeatBy", value, "neither visitor nor address"));
    }
}

void ReadYesNo(std::string_view value, ParsedVisitorSettings& parsed) {
    // Only a yes value sets IgnoreBots. A no value returns without touching it, because the
    // default is already false.
    for (std::string_view yes : {"yes", "true", "on", "1"}) {
        if (EqualsIgnoringAsciiCase(value, yes)) {
            parsed.settings.IgnoreBots = true;
            return;
        }
    }
    for (std::string_view no : {"no", "false", "off", "0"}) {
        if (EqualsIgnoringAsciiCase(value, no)) return;
    }
    parsed.notes.push_back(BadValue("IgnoreBots", value, "neither yes nor no"));
}

void ReadRanges(std::string_view key, std::string_view value, std::vector<AddressRange>& ranges,
                ParsedVisitorSettings& parsed) {
    std::string_view badEntry;
    // ParseRangeList returns either the whole list or nothing, with a bad entry named in badEntry.
    // On failure `ranges` keeps its default, so one bad entry drops the entire list.
    if (auto list = ParseRangeList(value, badEntry)) {
        ranges = std::move(*list);
        return;
    }
    parsed.notes.push_back(BadValue(
        key, value, "\"" + LogValue(badEntry) + "\" is not an IPv4 or IPv6 address or CIDR range"));
}

void ReadFolder(std::string_view value, ParsedVisitorSettings& parsed) {
    if (!value.starts_with('/') || value.find('\0') != std::string_view::npos) {
        parsed.notes.push_back(BadValue("VisitorTableFolder", value, "not an absolute path"));
        return;
    }
    parsed.settings.TableFolder = std::string(value);
    // The slash keeps TableFolder ending in "/" as the table's path expects: "/run/wb" becomes
    // "/run/wb/".
    if (!value.ends_with('/')) parsed.settings.TableFolder += '/';
}

}  // namespace

ParsedVisitorSettings ParseVisitorSettings(const ProfileSection& section) {
    ParsedVisitorSettings parsed;
    // Find fills values[i] for kKeys[i], so the indices below must stay in step with this order.
    // The fixed order of the reads is also the order of the notes.
    constexpr std::string_view kKeys[] = {"RepeatMinutes", "IgnoreAddresses",    "IgnoreBots",
                                          "TrustProxies",  "VisitorTableFolder", "RepeatBy"};
    std::string_view values[std::size(kKeys)];
    section.Find(kKeys, values);
    // After trimming, a value of blanks alone counts as missing and keeps its default with no
    // note.
    for (std::string_view& v : values) v = TrimBlanks(v);
    if (!values[0].empty()) ReadRepeatMinutes(values[0], parsed);
    if (!values[1].empty()) {
        ReadRanges("IgnoreAddresses", values[1], parsed.settings.IgnoreAddresses, parsed);
    }
    if (!values[2].empty()) ReadYesNo(values[2], parsed);
    if (!values[3].empty())
        ReadRanges("TrustProxies", values[3], parsed.settings.TrustProxies, parsed);
    if (!values[4].empty()) ReadFolder(values[4], parsed);
    if (!values[5].empty()) ReadRepeatBy(values[5], parsed);
    return parsed;
}

ParsedVisitorSettings ParseVisitorSettings(std::string_view profileText) {
    // The text is copied into the section, which is read only under the [Wickerbell] heading.
    return ParseVisitorSettings(ProfileSection(std::string(profileText), kSection));
}

}  // namespace wickerbell
