/*
 * Picks out the visitor's address and runs the view filters. VisitorAddress peels X-Forwarded-For
 * entries from the right for as long as the address in hand is a trusted proxy. DecideVisit checks
 * IgnoreAddresses and IgnoreBots first and asks the recent-visitor table last. It turns each table
 * or site failure into a counted view with a note, and so does a zero clock, which is what
 * SecondsNow returns on a clock error.
 */
#include "visitors/decide.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "visitors/bots.h"

namespace wickerbell {

namespace {

// The entries of X-Forwarded-For from the right: each call cuts the last one off `rest`.
std::string_view TakeLastEntry(std::string_view& rest) {
    const auto comma = rest.rfind(',');
    // Without a comma, the whole rest is the last entry and `rest` empties, which ends
    // VisitorAddress's loop.
    if (comma == std::string_view::npos) {
        const std::string_view entry = rest;
        rest = {};
        return entry;
    }
    const std::string_view entry = rest.substr(comma + 1);
    rest = rest.substr(0, comma);
    return entry;
}

bool IsBlank(std::string_view text) {
    return text.find_first_not_of(" \t") == std::string_view::npos;
}

}  // namespace

std::optional<IpAddress> VisitorAddress(const VisitorSettings& settings,
                                        std::string_view remoteAddr,
                                        std::string_view forwardedFor) {
    std::optional<IpAddress> address = ParseHostAddress(remoteAddr);
    std::string_view rest = forwardedFor;
    while (address && AnyRangeContains(settings.TrustProxies, *address) && !IsBlank(rest)) {
        const std::string_view entry = TakeLastEntry(rest);
        if (IsBlank(entry)) continue;  // "a, , b" as some proxies join headers
        address = ParseHostAddress(entry);
    }
    return address;
}

VisitorVerdict DecideVisit(const VisitorSettings& settings, const VisitorFacts& facts,
                           std::int64_t now, RecentVisitors& table) {
    VisitorVerdict verdict;
    if (!settings.FiltersViews()) return verdict;
    const std::optional<IpAddress> address =
        VisitorAddress(settings, facts.remoteAddr, facts.forwardedFor);
    // A missing address skips this filter but not the bot filter.
    if (address && AnyRangeContains(settings.IgnoreAddresses, *address)) {
        verdict.count = false;
        verdict.reason = VisitReason::kIgnoredAddress;
        return verdict;
    }
    if (settings.IgnoreBots && LooksLikeBot(facts.userAgent)) {
        verdict.count = false;
        verdict.reason = VisitReason::kBot;
        return verdict;
    }
    verdict.reason = VisitReason::kCounted;
    if (settings.RepeatMinutes == 0) return verdict;
    if (!address) {
        verdict.reason = VisitReason::kNoAddress;
        return verdict;
    }
    // A zero here is what SecondsNow gives when clock_gettime fails.
    if (now <= 0) {
        verdict.reason = VisitReason::kTableFailed;
        verdict.notes.push_back("recent visitors: the clock reads before 1970; view counted");
        return verdict;
    }
    SiteName site;
    if (facts.site) site = facts.site();
    if (!site.failure.empty()) {
        verdict.reason = VisitReason::kTableFailed;
        verdict.notes.push_back("recent visitors: " + site.failure + "; view counted");
        return verdict;
    }
    // When repeats are judged by address, the User-Agent is left out of the hash entirely, so one
    // address counts once whatever browser it uses.
    const bool byAddress = settings.Repeat == RepeatBy::kAddress;
    TableAnswer answer = table.See({.address = *address,
                                    .userAgent = byAddress ? std::string_view() : facts.userAgent,
                                    .counterName = facts.counterName,
                                    .site = site.name,
                                    .withUserAgent = !byAddress},
                                   now, settings.RepeatMinutes * 60LL);
    if (!answer.note.empty()) verdict.notes.push_back(std::move(answer.note));
    if (answer.outcome == TableAnswer::kNew) verdict.mark = std::move(answer.mark);
    if (answer.outcome == TableAnswer::kRepeat) {
        verdict.count = false;
        verdict.reason = VisitReason::kRepeat;
    } else if (answer.outcome == TableAnswer::kFailed) {
        verdict.reason = VisitReason::kTableFailed;
        // The table's own note, pushed just above, gets this ending; a failure that came with no
        // note adds no line.
        if (!verdict.notes.empty()) verdict.notes.back() += "; view counted";
    }
    return verdict;
}

std::int64_t SecondsNow() {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return 0;  // DecideVisit notes it
    return now.tv_sec;
}

}  // namespace wickerbell
