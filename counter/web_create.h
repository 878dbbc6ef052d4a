// Counters created by their first view from the web, and the guardrails around it.
//
// Off unless the settings say so; then a counted view of a counter that has no record makes it,
// that view being its first hit, when all of these let it:
//   WebCreate=on|off           off by default: an unknown counter is 404, as a page view never
//                              made one
//   WebCreateNames=PATTERNS    shell patterns (fnmatch without FNM_PATHNAME, so "*" also spans
//                              "/"), blanks between them, matched against the name as stored
//                              (upper case, so "gh-*" reads as "GH-*"); default every name
//   WebCreateLimit=N           counters the site may hold before the web makes no more
//                              (1 to 2,000,000,000; default 10,000); the admin tool still does
//   WebCreatePerAddress=N      new counters one address (an IPv6 address by its /64) may make a
//                              day, 0 to 1,000; 0 lifts the limit; default 10
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/profile.h"
#include "store/counter_store.h"
#include "visitors/creators.h"

namespace wickerbell {

inline constexpr std::uint64_t kDefaultWebCreateLimit = 10000;
inline constexpr std::uint64_t kWebCreateLimitMax = 2000000000;
inline constexpr unsigned kDefaultWebCreatePerAddress = 10;
// Each slot is one look in the visitor table for the address's last new counter of the day.
inline constexpr unsigned kWebCreatePerAddressMax = 1000;

struct WebCreateSettings {
    bool on = false;
    std::vector<std::string> names;  // upper-cased patterns; empty: every name
    std::uint64_t limit = kDefaultWebCreateLimit;
    unsigned perAddress = kDefaultWebCreatePerAddress;  // 0: no limit per address
};

struct ParsedWebCreateSettings {
    WebCreateSettings settings;
    // One line per bad value, naming its key and (LogValue-cut) its value, for LogError. A bad
    // value leaves its setting at its default; a bad WebCreate= leaves creation off.
    std::vector<std::string> notes;
};

// Reads the keys above from section [Wickerbell] (FindProfileValue rules, blanks trimmed).
ParsedWebCreateSettings ParseWebCreateSettings(const ProfileSection& section);

// Why `name` (NormaliseName'd) may not be a new counter's from the web, or "" when it may. The
// admin tool's rule (FindNameFaults: no control bytes, no leading blank), and more, as anyone
// may type it: at most the record's 50 bytes (a longer name would be cut to another's), well-
// formed UTF-8 (so it shows the same in every page, badge and export), and none of its
// "/"-separated parts empty, "." or ".." (so that no name reads as a path another name also
// reaches).
[[nodiscard]] std::string WebNameRefusal(std::string_view name);

// Whether `name` (as stored, upper case) matches WebCreateNames.
[[nodiscard]] bool WebCreateAllows(const WebCreateSettings& settings, std::string_view name);

inline constexpr std::string_view kBadNewNameMessage = "Not a name for a new Wickerbell counter!";
inline constexpr std::string_view kSiteFullMessage =
    "This site's limit of counters is reached: no new counter is made from the web.";
inline constexpr std::string_view kAddressFullMessage =
    "Enough new counters from your address today: try again tomorrow.";

struct Site;    // counter/site.h
struct Viewer;  // counter/run_counter.h

// Why a creation from the web was refused, as the web answers it.
struct CreationRefusal {
    int httpStatus = 0;                  // 0: not refused; 400, 403, 404 or 429
    std::string_view message;            // the answer's body; kUnknownCounterMessage for 404
    std::int64_t retryAfterSeconds = 0;  // 429: until the next day (UTC)
};

// The guardrails of one view that may create its counter from the web (the caller checked
// WebCreate=on and that the view counts). Approve() is asked only once the store found no
// record of the name, under the data file's lock where it can (CounterRequest::approveCreate),
// so a view of an existing counter pays for none of it. In order: the name (WebNameRefusal:
// 400), WebCreateNames (404), the address's day (WebCreatePerAddress: 429); then the store's
// locked step checks WebCreateLimit (403).
class WebCreation {
public:
    WebCreation(Site& site, const Viewer& viewer, std::string_view name)
        : site_(site), viewer_(viewer), name_(name) {}

    // Whether the counter may be made; when not, refusal() says why. Once per view.
    bool Approve();

    // After the store's hit with approveCreate set (`update`): makes the counter in a second
    // step when the store could not ask (Redis, no data file yet), gives the address's slot back
    // when nothing was made (the store failed or was full), and says what the web answers:
    // httpStatus 0 when the view counted (on the counter made, or on one a parallel view made
    // meanwhile). `request` is the hit's; lines for the error log (never the address) go to
    // `logLines`.
    CreationRefusal Finish(CounterRequest request, CounterUpdate& update,
                           std::vector<std::string>& logLines);

private:
    void GiveBack(std::vector<std::string>& logLines);

    Site& site_;
    const Viewer& viewer_;
    std::string_view name_;
    bool asked_ = false;
    CreationRefusal refusal_;
    CreationTicket ticket_;
    std::vector<std::string> notes_;  // of Approve(), for the log
};

}  // namespace wickerbell
