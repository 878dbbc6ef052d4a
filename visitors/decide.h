// Whether one view is counted: the one entry the counter asks before it adds a hit.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "visitors/address.h"
#include "visitors/recent_visitors.h"
#include "visitors/visitor_settings.h"

namespace wickerbell {

// The site's name for the visitor's hash (VisitorLookup::site): where its counts live, so that
// two sites sharing a table (one user's sites on one server, sites on one Redis) never share a
// visitor. `failure`, when not empty, says why the site has no name (for the error log).
struct SiteName {
    std::string name;
    std::string failure;
};

// What the request says about the visitor, as the web server hands it on.
struct VisitorFacts {
    std::string_view remoteAddr;    // REMOTE_ADDR
    std::string_view forwardedFor;  // X-Forwarded-For (HTTP_X_FORWARDED_FOR)
    std::string_view userAgent;     // User-Agent (HTTP_USER_AGENT)
    std::string_view counterName;   // the counter being viewed
    // Names the site; asked only when the table is, so a view the other filters settle pays
    // nothing for it. Empty: a table that serves one site only.
    std::function<SiteName()> site = {};
};

enum class VisitReason {
    kFilterOff,       // counted: no setting filters views
    kCounted,         // counted: no filter applied to this view
    kNoAddress,       // counted: the visitor's address is missing or unreadable, so only
                      // IgnoreBots could apply
    kTableFailed,     // counted: the recent-visitor table failed (the note says why)
    kIgnoredAddress,  // not counted: the address is in IgnoreAddresses
    kBot,             // not counted: IgnoreBots and a crawler's User-Agent
    kRepeat,          // not counted: within RepeatMinutes of this visitor's last counted view
};

struct VisitorVerdict {
    bool count = true;
    VisitReason reason = VisitReason::kFilterOff;
    // Lines for LogError on a failed or rebuilt table; they never hold the visitor's address or
    // User-Agent.
    std::vector<std::string> notes;
    // Set when the table marked the visitor: hand it to the table's Forget when the view's hit
    // is not counted after all.
    VisitorMark mark = {};
};

// The visitor's address: REMOTE_ADDR; but when REMOTE_ADDR is one of TrustProxies, the
// right-most X-Forwarded-For entry that is not itself a trusted proxy (the left-most entry when
// all are; REMOTE_ADDR when the header is empty). Entries are separated by commas and read by
// ParseHostAddress; an unreadable entry where the visitor's should be gives no address, since
// anything left of it was written by whoever sent the request. Empty when there is no address.
std::optional<IpAddress> VisitorAddress(const VisitorSettings& settings,
                                        std::string_view remoteAddr, std::string_view forwardedFor);

// Decides whether this view adds a hit. In order: IgnoreAddresses, then IgnoreBots, then
// RepeatMinutes, which asks `table` and so records a counted view there (the verdict's mark);
// views that the first two filters drop never reach the table. `now` is seconds since 1970
// (UTC). Never fails: any trouble with the table, or a site without a name, counts the view and
// adds a note.
VisitorVerdict DecideVisit(const VisitorSettings& settings, const VisitorFacts& facts,
                           std::int64_t now, RecentVisitors& table);

// The system's clock, in seconds since 1970 (UTC), for `now` above.
std::int64_t SecondsNow();

}  // namespace wickerbell
