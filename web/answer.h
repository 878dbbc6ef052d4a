// The counter on the web: one request in, one HTTP answer out.
//
// Every web entry (wickerbell.cgi once per request, wickerbell-fcgi for many) hands its request
// here as plain values and writes back what comes out, so the rules for the web are written
// once. Nothing here reads the environment or writes to a descriptor: the caller reads the
// settings and writes the answer and the log lines.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/request.h"
#include "counter/arguments.h"
#include "counter/run_counter.h"
#include "counter/site.h"
#include "platform/clock.h"

namespace wickerbell {

// A request as the web server describes it (CGI variables, or FastCGI parameters of the same
// names). Unset values are "".
struct WebRequest {
    std::string method;         // REQUEST_METHOD
    std::string path;           // PATH_INFO: which answer; "" or "/" is the HTML fragment
    std::string scriptName;     // SCRIPT_NAME: where the server mounted the program
    std::string query;          // QUERY_STRING: the argument text, as "/d+home"
    std::string requestUri;     // REQUEST_URI: as sent, still encoded (LastPathSegment)
    std::string remoteAddress;  // REMOTE_ADDR: never stored, logged or written anywhere
    std::string userAgent;      // HTTP_USER_AGENT: never stored, logged or written anywhere
    std::string forwardedFor;   // HTTP_X_FORWARDED_FOR: believed only from TrustProxies
    // wickerbell.cgi only: the arguments a server passed on the command line (Apache does so
    // for a query without "="), joined with blanks; they stand for the query when present.
    std::optional<std::string> argumentText;
};

// The last segment of the request's path, the one that names an image's counter or the stats
// page: the path is split on "/" as sent, then that segment alone is decoded (DecodePathText),
// so an encoded slash ("A%2FB.json") stays inside the segment and "/..%2Fhome.json" never names
// HOME. Servers hand over PATH_INFO and SCRIPT_NAME decoded, where "%2F" and "/" look alike, so
// the segment is taken from REQUEST_URI (as sent) when that is set and agrees with them:
//   - PATH_INFO (else SCRIPT_NAME) is what the server decoded; with neither, REQUEST_URI's
//     segment is taken;
//   - REQUEST_URI's segment, decoded, that ends the server's path (or equals its last segment
//     decoded once more, as Apache's "AllowEncodedSlashes NoDecode" leaves it) is taken;
//   - a server that rewrote the path (REQUEST_URI keeps the visitor's) disagrees: its own last
//     segment is taken, unless REQUEST_URI holds an encoded slash: then which counter is meant
//     cannot be told, and the answer is nullopt;
//   - without REQUEST_URI (not every CGI server sets it), the server's last segment is taken:
//     "/A%2FB.json" then reads as "B.json", as the server decoded it.
[[nodiscard]] std::optional<std::string> LastPathSegment(const WebRequest& request);

// `text` with each "%HH" (two hex digits) replaced by its byte, as a web server decodes a path:
// "+" stays a plus sign, a "%" without two hex digits stays as it is, and "%00" is kept as
// written, so no decoded path holds a NUL.
[[nodiscard]] std::string DecodePathText(std::string_view text);

// The request from the variables of its CGI names, each looked up once (an unset one is "").
// Nothing else is looked up: a WICKERBELL_INI among a FastCGI request's parameters is never read.
WebRequest WebRequestFromVariables(const EnvironmentLookup& lookup);

// A query, path or argument text longer than this is answered 414: a page's counter needs a
// name of at most 50 bytes and a few switches.
inline constexpr std::size_t kMaxRequestText = 2048;

inline constexpr std::string_view kMethodRefusedMessage = "Only GET and HEAD are answered!";
inline constexpr std::string_view kTooLongMessage = "Wickerbell request too long!";

struct WebHeader {
    std::string name;
    std::string value;
};

// Which answer a request got, for the metrics (web/metrics.h). kOther: refused before its kind
// was known (a method, a length, a front's own refusal), or a path that names no answer.
enum class AnswerKind : std::uint8_t {
    kOther,
    kFragment,
    kSvg,
    kGif,
    kJson,
    kChart,
    kStats,
    kHealth,
    kMetrics,
};
inline constexpr std::size_t kAnswerKinds = 9;

struct WebResponse {
    int status = 200;                   // the HTTP status code
    std::vector<WebHeader> headers;     // in the order they are written
    std::string body;                   // empty for HEAD
    int exitStatus = kExitOk;           // wickerbell.cgi's exit status (an ExitStatus)
    std::vector<std::string> logLines;  // for the error log, in order
    AnswerKind kind = AnswerKind::kOther;
};

class WebMetrics;  // web/metrics.h

// A lasting condition of the store (a torn tail in the data file) is met by every hit until
// someone mends it: a resident program logs it once per settings reading, again when it
// changes, and again when it comes back after going away, not at every hit. Safe for several
// threads at once.
class LastingWarnings {
public:
    // Whether `warning` (not "") differs from the one last logged; it is remembered as logged.
    [[nodiscard]] bool IsNew(const std::string& warning);
    // A hit without a warning: the condition is gone.
    void Clear();

private:
    std::mutex mutex_;
    std::string last_;
    std::atomic<bool> any_{false};  // last_ is not empty; read without the lock at every hit
};

// What answering needs besides the request; a resident program keeps one per settings reading.
struct WebContext {
    // The settings, the store, the visitor filter and the record places (counter/site.h): a
    // Site of kind kPerView for a program started per request, kResident for a resident one.
    Site* site = nullptr;
    TodayFunction today = TodayText;
    // Where a resident program remembers the store's lasting warning; nullptr logs it each time.
    LastingWarnings* lastingWarnings = nullptr;
    // A resident program (wickerbell-fcgi, wickerbell-http): it may answer the stats page.
    bool resident = false;
    // Where a resident program with Metrics=on counts its answers, views and the store's times;
    // nullptr counts nothing (and /metrics is off).
    WebMetrics* metrics = nullptr;
};

// Answers one request. Every answer has Content-Type text/html and a Cache-Control that stops
// caching, so every view reaches the counter. Statuses:
//   200  the fragment (a HEAD shows the count without adding the hit); a path ending in an image
//        name ("home.svg", see web/count_image.h) is answered by AnswerCountImage instead, and
//        a resident program's "/stats" by AnswerStatsPage (web/history_answers.h) when the
//        settings offer it, and its "/metrics" by AnswerMetrics (web/metrics.h)
//   400  no counter name (empty body)
//   403  a reset switch                        kResetRefusedMessage
//   404  a counter without a record (WebCreate=on: one the settings do not let the web
//        create, counter/web_create.h, whose refusals are 400, 403 and 429 with Retry-After),
//        or a path that names no answer                              kUnknownCounterMessage;
//        "stats" where the stats page is not shown          StatsPageRefusal (the reason)
//   405  a method other than GET and HEAD, with "Allow: GET, HEAD"   kMethodRefusedMessage
//   414  a query, path or argument text beyond kMaxRequestText       kTooLongMessage
//   503  no DataPath setting (nor Store=), a bad store setting, or the store failed (details,
//        never a password, in logLines)
// A refused request changes and creates nothing. A HEAD answer has the headers of the GET
// answer and no body. The answer's kind is set, and counted in the context's metrics if any.
WebResponse AnswerWebRequest(const WebRequest& request, const WebContext& context);

// The answer as a CGI program writes it: "Status: CODE REASON" first unless the status is 200,
// the headers, a blank line, the body. Lines end in CR LF.
std::string CgiResponseText(const WebResponse& response);

// The HTTP status of a counter's answer: 200; 400 no counter name; 403 a refused reset; 404 a
// counter the web may not create; 503 no settings or a failed store; a refused creation's own
// (CreationRefusal: 400, 403, 404, 429).
int HttpStatusOf(const CounterAnswer& answer);

// The counter's rules for a request from the web: the web's policy (no reset; nothing counted
// unless `countHit`; no new counter unless `mayCreate` and the site's WebCreate=on), the
// request's visitor, and the context's site.
CounterAnswer AnswerCounterForWeb(const ParsedArguments& arguments, const WebRequest& request,
                                  const WebContext& context, bool countHit, bool mayCreate = true);

// The answer's "Retry-After" for a creation refused until the next day (429), when there is one.
void AddRetryAfter(const CounterAnswer& answer, WebResponse& response);

// Whether PATH_INFO asks for the HTML fragment: "" or "/".
[[nodiscard]] bool IsFragmentPath(std::string_view path);

// The reason phrase of the statuses above ("Not Found"); "Unknown" for others.
std::string_view StatusReason(int status);

}  // namespace wickerbell
