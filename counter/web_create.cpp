/*
 * Reads the web-creation settings into WebCreateSettings with one note per bad value, judges
 * whether a name may become a new counter from the web, and runs the guardrails of one view in
 * WebCreation. Approve() checks the name, then WebCreateNames, then takes a slot for the visitor's
 * address for the day from the site's visitor table, keeping the ticket and any refusal in the
 * object. Finish() runs after the store's hit: when the store reported the counter missing without
 * having asked, it calls Approve() itself and hits again with creation on. It then moves the notes
 * to the log lines, gives the slot back when nothing was made, and turns the outcome into the
 * web's answer.
 */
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

// Example: key WebCreate, value "maybe" gives settings: WebCreate="maybe" is not used: followed by
// the reason, with the value passed through LogValue first.
std::string BadValue(std::string_view key, std::string_view value, std::string_view why) {
    return "settings: " + std::string(key) + "=\"" + LogValue(value) +
           "\" is not used: " + std::string(why);
}

// Returns true only for one of the eight spellings, compared ignoring ASCII case; "on = true"
// yields true and "!(on = false)" yields true as well. An unknown word leaves `on` untouched, so a
// bad WebCreate= keeps the default off.
bool ReadOnOff(std::string_view value, bool& on) {
    for (const std::string_view yes : {"on", "yes", "true", "1"}) {
        if (EqualsIgnoringAsciiCase(value, yes)) return on = true;
    }
    for (const std::string_view no : {"off", "no", "false", "0"}) {
        if (EqualsIgnoringAsciiCase(value, no)) return !(on = false);
    }
    return false;
}

// The whole value must be the number: from_chars takes no leading blank or "+", and "12x" stops
// early, so end differs from the value's end and it fails. Out-of-range values fail as well; `out`
// is written only on success, so the caller's default stays.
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

// A U+FFFD result is a bad byte unless the text at that point begins with kReplacement, the
// character written out in its own encoded bytes.
bool IsWellFormedUtf8(std::string_view text) {
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    while (!text.empty()) {
        const std::string_view before = text;
        // TakeCodePoint gives U+FFFD for a bad byte, taking that byte only.
        if (TakeCodePoint(text) == U'\uFFFD' && !before.starts_with(kReplacement)) return false;
    }
    return true;
}

// When no slash is left, substr takes the rest of the name as the last part. Example: "A/B" gives
// false; "A//B", "/A", "A/" and "A/./B" each give true.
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

// values[i] belongs to kKeys[i]; a key that is absent or blank stays empty and keeps its default.
// The names are always set, empty when no patterns are given.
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

// The first check that fails gives the reason, and the length and control-byte checks run before
// RecordKey is built from the name.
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

// Flags 0: "*" and "?" also match "/" and a leading ".", so "GH-*" matches "GH-A/B".
bool WebCreateAllows(const WebCreateSettings& settings, std::string_view name) {
    if (settings.names.empty()) return true;
    const std::string text(name);  // fnmatch reads a C string; names hold no NUL (checked above)
    for (const std::string& pattern : settings.names) {
        if (::fnmatch(pattern.c_str(), text.c_str(), 0) == 0) return true;
    }
    return false;
}

namespace {

std::string Refused(std::string_view name, std::string_view why) {
    return "refused to create the counter \"" + LogValue(name) +
           "\" from the web: " + std::string(why);
}

}  // namespace

// asked_ is set first so that Finish() never runs these guardrails a second time for this view,
// even after a refusal. Each refusal stores the status and body the web answers with.
bool WebCreation::Approve() {
    asked_ = true;
    const WebCreateSettings& settings = site_.webCreate.settings;
    if (const std::string why = WebNameRefusal(name_); !why.empty()) {
        notes_.push_back(Refused(name_, "the name " + why + "; nothing written"));
        refusal_ = {400, kBadNewNameMessage};
        return false;
    }
    if (!WebCreateAllows(settings, name_)) {
        notes_.push_back(Refused(name_, "WebCreateNames does not name it"));
        refusal_ = {404, kUnknownCounterMessage};
        return false;
    }
    // With no per-address limit, or no table to count in, the name checks are enough.
    if (settings.perAddress == 0 || site_.visitorTable == nullptr) return true;
    // Views without a readable address share one address's slots: the limit still holds.
    const IpAddress address =
        VisitorAddress(site_.visitors.settings, viewer_.remoteAddr, viewer_.forwardedFor)
            .value_or(IpAddress{});
    const Settings& basics = site_.loaded.settings;
    const SiteName siteName = VisitorSiteName(
        site_.stores.settings(), basics.HasDataPath ? DataFilePath(basics) : std::string());
    // When the site name cannot be worked out, the address's day cannot be counted, so creation
    // goes ahead and only a note is logged.
    if (!siteName.failure.empty()) {
        notes_.push_back("new counters per address: " + siteName.failure + "; creation allowed");
        return true;
    }
    const std::int64_t now = SecondsNow();
    ticket_ = TakeCreation(*site_.visitorTable, {address, name_, siteName.name}, now,
                           settings.perAddress);
    if (!ticket_.note.empty()) notes_.push_back(ticket_.note);
    // kNone means every slot of this address for the day is taken; the 429 answer asks the visitor
    // to retry once the day ends.
    if (ticket_.outcome != CreationTicket::kNone) return true;
    notes_.push_back(Refused(name_, "its visitor's address made " +
                                        std::to_string(settings.perAddress) +
                                        " new counters today"));
    refusal_ = {429, kAddressFullMessage, SecondsToNextDay(now)};
    return false;
}

// marks are cleared in every case, so a second call gives nothing back twice.
void WebCreation::GiveBack(std::vector<std::string>& logLines) {
    if (site_.visitorTable != nullptr && !ticket_.marks.empty()) {
        GiveBackCreation(*site_.visitorTable, ticket_, logLines);
    }
    ticket_.marks.clear();
}

CreationRefusal WebCreation::Finish(CounterRequest request, CounterUpdate& update,
                                    std::vector<std::string>& logLines) {
    // ok, missing and not full while Approve() never ran means the store counted nothing and could
    // not ask; a refused Approve() leaves update missing, so the refusal below answers.
    if (update.ok && update.missing && !update.full && !asked_) {
        // The store could not ask: the guardrails now, then the counter in a second step.
        if (Approve()) {
            request.create = true;
            // The guardrails have run, so the second hit creates without asking again.
            request.approveCreate = nullptr;
            const StorePool::Lease store = site_.stores.Borrow();
            // With no store to borrow, the update is reset to a failure, so the slot taken above
            // is given back below.
            if (store.get() == nullptr) {
                update = {};
                update.failure = site_.settingsPath + ": no store";
            } else {
                update = store.get()->Hit(request);
            }
        }
    }
    for (std::string& note : notes_) logLines.push_back(std::move(note));
    notes_.clear();
    // A failed or full store made no counter, so the address's slot returns to the day.
    if (!update.ok || update.full) GiveBack(logLines);
    if (update.ok && update.full) {
        logLines.push_back(Refused(name_, "the site holds " +
                                              std::to_string(site_.webCreate.settings.limit) +
                                              " counters (WebCreateLimit)"));
        return {403, kSiteFullMessage};
    }
    // Still missing after a successful hit means the view made no counter; refusal_ holds the
    // reason Approve() gave.
    if (update.ok && update.missing) return refusal_;
    return {};
}

}  // namespace wickerbell
