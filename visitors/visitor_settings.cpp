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
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), minutes);
    if (error != std::errc{} || end != value.data() + value.size() || minutes < 0 ||
        minutes > kRepeatMinutesMax) {
        parsed.notes.push_back(
            BadValue("RepeatMinutes", value, "not a whole number of minutes from 0 to 1440"));
        return;
    }
    parsed.settings.RepeatMinutes = minutes;
}

void ReadYesNo(std::string_view value, ParsedVisitorSettings& parsed) {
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
    if (!value.ends_with('/')) parsed.settings.TableFolder += '/';
}

}  // namespace

ParsedVisitorSettings ParseVisitorSettings(std::string_view profileText) {
    ParsedVisitorSettings parsed;
    const auto value = [&](std::string_view key) {
        return std::string(TrimBlanks(FindProfileValue(profileText, kSection, key)));
    };
    if (const std::string v = value("RepeatMinutes"); !v.empty()) ReadRepeatMinutes(v, parsed);
    if (const std::string v = value("IgnoreAddresses"); !v.empty()) {
        ReadRanges("IgnoreAddresses", v, parsed.settings.IgnoreAddresses, parsed);
    }
    if (const std::string v = value("IgnoreBots"); !v.empty()) ReadYesNo(v, parsed);
    if (const std::string v = value("TrustProxies"); !v.empty()) {
        ReadRanges("TrustProxies", v, parsed.settings.TrustProxies, parsed);
    }
    if (const std::string v = value("VisitorTableFolder"); !v.empty()) ReadFolder(v, parsed);
    return parsed;
}

}  // namespace wickerbell
