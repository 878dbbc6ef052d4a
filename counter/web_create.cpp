#include "counter/web_create.h"

#include <fnmatch.h>

#include <charconv>

#include "counter/run_counter.h"
#include "counter/site.h"
#include "datafile/record.h"
#include "platform/std_io.h"
#include "platform/text.h"
#include "visitors/creators.h"
#include "visitors/decide.h"
#include "visitors/redis_visitors.h"

namespace wickerbell {

namespace {

std::string BadValue(std::string_view key, std::string_view value, std::string_view why) {
    return "settings: " + std::string(key) + "=\"" + LogValue(value) +
           "\" is not used: " + std::string(why);
}

bool ReadOnOff(std::string_view value, bool& on) {
    for (const std::string_view yes : {"on", "yes", "true", "1"}) {
        if (EqualsIgnoringAsciiCase(value, yes)) return on = true;
    }
    for (const std::string_view no : {"off", "no", "false", "0"}) {
        if (EqualsIgnoringAsciiCase(value, no)) return !(on = false);
    }
    return false;
}

template <typename Number>
bool ReadNumber(std::string_view value, Number least, Number most, Number& out) {
    Number number{};
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (error != std::errc{} || end != value.data() + value.size() || number < least ||
        number > most) {
        return false;
    }
    out = number;
    return true;
}

std::vector<std::string> SplitPatterns(std::string_view value) {
    std::vector<std::string> patterns;
    std::size_t at = 0;
    while ((at = value.find_first_not_of(" \t", at)) != std::string_view::npos) {
        const std::size_t end = std::min(value.find_first_of(" \t", at), value.size());
        patterns.push_back(AsciiUpper(value.substr(at, end - at)));
        at = end;
    }
    return patterns;
}

bool IsWellFormedUtf8(std::string_view text) {
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    while (!text.empty()) {
        const std::string_view before = text;
        // TakeCodePoint gives U+FFFD for a bad byte, taking that byte only.
        if (TakeCodePoint(text) == U'\uFFFD' && !before.starts_with(kReplacement)) return false;
    }
    return true;
}

bool HoldsPathPart(std::string_view name) {
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = name.find('/', start);
        const std::string_view part = name.substr(start, slash - start);
        if (part.empty() || part == "." || part == "..") return true;
        if (slash == std::string_view::npos) return false;
        start = slash + 1;
    }
}

}  // namespace

ParsedWebCreateSettings ParseWebCreateSettings(const ProfileSection& section) {
    constexpr std::string_view kKeys[] = {"WebCreate", "WebCreateNames", "WebCreateLimit",
                                          "WebCreatePerAddress"};
    std::string_view values[std::size(kKeys)];
    section.Find(kKeys, values);
    for (std::string_view& value : values) value = TrimBlanks(value);
    ParsedWebCreateSettings parsed;
    WebCreateSettings& settings = parsed.settings;
    if (!values[0].empty() && !ReadOnOff(values[0], settings.on)) {
        parsed.notes.push_back(BadValue(kKeys[0], values[0], "neither on nor off; creation off"));
    }
    settings.names = SplitPatterns(values[1]);
    if (!values[2].empty() &&
        !ReadNumber<std::uint64_t>(values[2], 1, kWebCreateLimitMax, settings.limit)) {
        parsed.notes.push_back(BadValue(kKeys[2], values[2],
                                        "not a whole number from 1 to 2000000000; the limit "
                                        "is 10000"));
    }
    if (!values[3].empty() &&
        !ReadNumber<unsigned>(values[3], 0, kWebCreatePerAddressMax, settings.perAddress)) {
        parsed.notes.push_back(
            BadValue(kKeys[3], values[3], "not a whole number from 0 to 1000; the limit is 10"));
    }
    return parsed;
}

std::string WebNameRefusal(std::string_view name) {
    if (name.size() > kNameSize) {
        return "is longer than the " + std::to_string(kNameSize) + " bytes a counter's name holds";
    }
    if (HoldsControlBytes(name)) {
        return "holds control bytes (such as a tab, a line end or an escape), which a counter "
               "name may not hold";
    }
    if (!FindNameFaults(RecordKey(name)).empty()) return "is not one a counter can have";
    if (!IsWellFormedUtf8(name)) return "is not well-formed UTF-8";
    if (HoldsPathPart(name)) return "has a \"/\" part that is empty, \".\" or \"..\"";
    return "";
}

bool WebCreateAllows(const WebCreateSettings& settings, std::string_view name) {
    if (settings.names.empty()) return true;
    const std::string text(name);  // fnmatch reads a C string; names hold no NUL (checked above)
    for (const std::string& pattern : settings.names) {
        if (::fnmatch(pattern.c_str(), text.c_str(), 0) == 0) return true;
    }
    return false;
}

namespace {

// Takes one of the address's slots for the day; a refusal when none is left.
CreationRefusal TakeSlot(Site& site, const Viewer& viewer, std::string_view name,
                         CreationTicket& ticket, std::vector<std::string>& logLines) {
    const WebCreateSettings& settings = site.webCreate.settings;
    if (settings.perAddress == 0 || site.visitorTable == nullptr) return {};
    // Views without a readable address share one address's slots: the limit still holds.
    const IpAddress address =
        VisitorAddress(site.visitors.settings, viewer.remoteAddr, viewer.forwardedFor)
            .value_or(IpAddress{});
    const Settings& basics = site.loaded.settings;
    const SiteName siteName = VisitorSiteName(
        site.stores.settings(), basics.HasDataPath ? DataFilePath(basics) : std::string());
    if (!siteName.failure.empty()) {
        logLines.push_back("new counters per address: " + siteName.failure + "; creation allowed");
        return {};
    }
    const std::int64_t now = SecondsNow();
    ticket =
        TakeCreation(*site.visitorTable, {address, name, siteName.name}, now, settings.perAddress);
    if (!ticket.note.empty()) logLines.push_back(ticket.note);
    if (ticket.outcome != CreationTicket::kNone) return {};
    logLines.push_back("refused to create the counter \"" + LogValue(name) +
                       "\" from the web: its visitor's address made " +
                       std::to_string(settings.perAddress) + " new counters today");
    return {429, kAddressFullMessage, SecondsToNextDay(now)};
}

}  // namespace

CreationRefusal CreateFromWeb(Site& site, const Viewer& viewer, CounterRequest request,
                              CounterUpdate& update, std::vector<std::string>& logLines) {
    const WebCreateSettings& settings = site.webCreate.settings;
    const std::string_view name = request.name;
    if (const std::string why = WebNameRefusal(name); !why.empty()) {
        logLines.push_back("refused to create the counter \"" + LogValue(name) +
                           "\" from the web: the name " + why + "; nothing written");
        return {400, kBadNewNameMessage};
    }
    if (!WebCreateAllows(settings, name)) {
        logLines.push_back("refused to create the counter \"" + LogValue(name) +
                           "\" from the web: WebCreateNames does not name it");
        return {404, kUnknownCounterMessage};
    }
    CreationTicket ticket;
    if (CreationRefusal refused = TakeSlot(site, viewer, name, ticket, logLines);
        refused.httpStatus != 0) {
        return refused;
    }
    request.create = true;
    request.createLimit = settings.limit;
    {
        const StorePool::Lease store = site.stores.Borrow();
        if (store.get() == nullptr) {
            update = {};
            update.failure = site.settingsPath + ": no store";
        } else {
            update = store.get()->Hit(request);
        }
    }
    if ((!update.ok || update.full) && !ticket.marks.empty()) {
        GiveBackCreation(*site.visitorTable, ticket, logLines);
    }
    if (update.full) {
        logLines.push_back("refused to create the counter \"" + LogValue(name) +
                           "\" from the web: the site holds " + std::to_string(settings.limit) +
                           " counters (WebCreateLimit)");
        return {403, kSiteFullMessage};
    }
    return {};
}

}  // namespace wickerbell
