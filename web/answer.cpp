/*
 * Turns one web request, held as plain values, into one WebResponse. AnswerWebRequest first
 * refuses a wrong method or over-long text, then routes by path to a count image, the stats page,
 * the metrics, the HTML fragment, or a 404. The fragment runs the counter through
 * AnswerCounterForWeb, which applies the web's policy, the request's visitor and the metrics, and
 * logs a lasting store warning only when LastingWarnings finds it new. LastPathSegment and
 * DecodePathText pick a counter's segment from the path as sent, and CgiResponseText writes a
 * finished answer in CGI form.
 */
#include "web/answer.h"

#include "cgi/form.h"
#include "counter/arguments.h"
#include "platform/std_io.h"
#include "platform/text.h"
#include "web/count_image.h"
#include "web/history_answers.h"
#include "web/metrics.h"

namespace wickerbell {

namespace {

// Every answer starts from these two headers. Later steps only append to them, such as Allow or
// Retry-After.
WebResponse Respond(int status, int exitStatus, std::string_view body) {
    WebResponse response;
    response.status = status;
    response.exitStatus = exitStatus;
    response.headers = {{"Content-Type", "text/html"},
                        {"Cache-Control", "no-store, no-cache, must-revalidate, max-age=0"}};
    response.body = body;
    return response;
}

// The counter as an HTML fragment, the argument text from the query (or the command line).
WebResponse AnswerFragment(const WebRequest& request, const WebContext& context, bool head) {
    // When the server passed command-line arguments, they stand for the query.
    const std::string argumentText =
        request.argumentText ? *request.argumentText : ArgumentsFromQuery(request.query);
    CounterAnswer answer =
        AnswerCounterForWeb(ParseArguments(argumentText), request, context, !head);
    WebResponse response = Respond(HttpStatusOf(answer), answer.status, answer.text);
    AddRetryAfter(answer, response);
    response.logLines = std::move(answer.logLines);
    return response;
}

AnswerKind KindOf(CountFormat format) {
    switch (format) {
        case CountFormat::kSvg:
            return AnswerKind::kSvg;
        case CountFormat::kGif:
            return AnswerKind::kGif;
        case CountFormat::kJson:
            return AnswerKind::kJson;
        case CountFormat::kChart:
            return AnswerKind::kChart;
    }
    // Reached only for a value outside the listed formats.
    return AnswerKind::kOther;
}

std::string_view LastSegment(std::string_view path) {
    // Takes the text after the last slash, or the whole path when there is none: "/a/b.json" gives
    // "b.json", and "/a/" gives "".
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool HoldsEncodedSlash(std::string_view text) {
    for (auto at = text.find('%'); at != std::string_view::npos; at = text.find('%', at + 1)) {
        // A '%' near the end yields fewer than two characters from substr, so it cannot match.
        if (text.substr(at + 1, 2) == "2F" || text.substr(at + 1, 2) == "2f") return true;
    }
    return false;
}

}  // namespace

bool IsFragmentPath(std::string_view path) {
    return path.empty() || path == "/";
}

int HttpStatusOf(const CounterAnswer& answer) {
    // A refused creation carries its own status, which wins over the exit status.
    if (answer.creationRefusal != 0) return answer.creationRefusal;
    switch (answer.status) {
        case kExitOk:
            return 200;
        case kExitNoCounterName:
            return 400;
        case kExitRefused:
            // A refused reset and a counter the web may not create both exit kExitRefused. Only
            // the message tells them apart.
            return answer.text == kResetRefusedMessage ? 403 : 404;
        default:
            return 503;  // no settings, the store failed: the site's fault, not the visitor's
    }
}

CounterAnswer AnswerCounterForWeb(const ParsedArguments& arguments, const WebRequest& request,
                                  const WebContext& context, bool countHit, bool mayCreate) {
    // Anyone can type a request: no reset, and a new counter only within the site's guardrails.
    RunPolicy policy = kWebRequestPolicy;
    policy.CountHits = countHit;
    // A new counter needs both the caller's consent and the site's WebCreate=on.
    policy.WebCreate = mayCreate && context.site->webCreate.settings.on;
    WebMetrics* const metrics = context.metrics;
    CounterAnswer answer = AnswerCounter({.arguments = arguments,
                                          .site = *context.site,
                                          .policy = policy,
                                          .viewer = {.named = !request.remoteAddress.empty(),
                                                     .remoteAddr = request.remoteAddress,
                                                     .forwardedFor = request.forwardedFor,
                                                     .userAgent = request.userAgent},
                                          .today = context.today,
                                          .timeStore = metrics != nullptr});
    if (metrics != nullptr) metrics->CountView(answer.view, answer.storeNanoseconds);
    LastingWarnings* const memory = context.lastingWarnings;
    // A warning-free OK answer means the lasting condition is gone, so the memory is cleared and a
    // returning warning logs again. A failed answer without a warning clears nothing.
    if (answer.warning.empty()) {
        if (memory != nullptr && answer.status == kExitOk) memory->Clear();
    } else if (memory == nullptr || memory->IsNew(answer.warning)) {
        answer.logLines.push_back(std::move(answer.warning));
    }
    // Cleared so that the warning leaves only through logLines.
    answer.warning.clear();
    return answer;
}

void AddRetryAfter(const CounterAnswer& answer, WebResponse& response) {
    if (answer.retryAfterSeconds > 0) {
        response.headers.push_back({"Retry-After", std::to_string(answer.retryAfterSeconds)});
    }
}

bool LastingWarnings::IsNew(const std::string& warning) {
    const std::lock_guard lock(mutex_);
    if (warning == last_) return false;
    last_ = warning;
    any_ = true;
    return true;
}

void LastingWarnings::Clear() {
    // Read without the lock, so that a hit with nothing remembered takes no lock at all.
    if (!any_.load(std::memory_order_relaxed)) return;
    const std::lock_guard lock(mutex_);
    last_.clear();
    any_ = false;
}

std::string DecodePathText(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        // The test at + 2 < size ensures both digits exist. A negative digit value marks a
        // character that is not hex.
        const int high = text[at] == '%' && at + 2 < text.size() ? HexDigitValue(text[at + 1]) : -1;
        const int low = high >= 0 ? HexDigitValue(text[at + 2]) : -1;
        // The (high | low) != 0 test keeps "%00" as three characters. "A%2fB" gives "A/B", while
        // "%4" and "%zz" stay as written.
        if (low >= 0 && (high | low) != 0) {
            decoded.push_back(static_cast<char>(high * 16 + low));
            at += 2;
        } else {
            decoded.push_back(text[at]);
        }
    }
    return decoded;
}

std::optional<std::string> LastPathSegment(const WebRequest& request) {
    const std::string_view decoded =
        !request.path.empty() ? std::string_view(request.path) : request.scriptName;
    const std::string_view uri = request.requestUri;
    // The query is dropped, so that only the path as sent is split.
    const std::string_view sent = uri.substr(0, uri.find('?'));
    if (sent.empty()) return std::string(LastSegment(decoded));
    std::string segment = DecodePathText(LastSegment(sent));
    if (decoded.empty()) return segment;
    const std::string_view serversLast = LastSegment(decoded);
    // The equality test runs first, so in the ends_with test decoded is longer than segment and
    // the index before it is in range. Example: REQUEST_URI "/wb/A%2FB.json" with PATH_INFO
    // "/A/B.json" gives "A/B.json", which ends the server's path after a '/', so it is taken.
    const bool agrees =
        decoded == segment ||
        (decoded.ends_with(segment) && decoded[decoded.size() - segment.size() - 1] == '/') ||
        DecodePathText(serversLast) == segment;
    if (agrees) return segment;
    if (HoldsEncodedSlash(sent)) return std::nullopt;
    // Example: PATH_INFO "/home.json" against REQUEST_URI "/main.json" gives "home.json".
    return std::string(serversLast);
}

WebRequest WebRequestFromVariables(const EnvironmentLookup& lookup) {
    const auto value = [&lookup](const char* name) {
        const char* found = lookup(name);
        // A null from the lookup, meaning an unset variable, becomes "".
        return std::string(found != nullptr ? found : "");
    };
    WebRequest request;
    request.method = value("REQUEST_METHOD");
    request.path = value("PATH_INFO");
    request.scriptName = value("SCRIPT_NAME");
    request.query = value("QUERY_STRING");
    request.requestUri = value("REQUEST_URI");
    request.remoteAddress = value("REMOTE_ADDR");
    request.userAgent = value("HTTP_USER_AGENT");
    request.forwardedFor = value("HTTP_X_FORWARDED_FOR");
    return request;
}

WebResponse AnswerWebRequest(const WebRequest& request, const WebContext& context) {
    const bool head = request.method == "HEAD";
    WebResponse response;
    if (!head && request.method != "GET") {
        response = Respond(405, kExitRefused, kMethodRefusedMessage);
        response.headers.push_back({"Allow", "GET, HEAD"});
        response.logLines.push_back("refused the method \"" + LogValue(request.method) + "\"");
    } else if (request.query.size() > kMaxRequestText || request.path.size() > kMaxRequestText ||
               (request.argumentText && request.argumentText->size() > kMaxRequestText)) {
        response = Respond(414, kExitRefused, kTooLongMessage);
        response.logLines.push_back("refused a request longer than " +
                                    std::to_string(kMaxRequestText) + " bytes");
    } else if (const std::optional<CountImageName> image = CountImageOfRequest(request)) {
        response = AnswerCountImage(request, context, head, *image);
        response.kind = KindOf(image->format);
    } else if (IsStatsRequest(request, context)) {
        response = AnswerStatsPage(request, context, head);
        response.kind = AnswerKind::kStats;
    } else if (IsMetricsRequest(request, context)) {
        response = AnswerMetrics(context, head);
        response.kind = AnswerKind::kMetrics;
    } else if (IsFragmentPath(request.path)) {
        response = AnswerFragment(request, context, head);
        response.kind = AnswerKind::kFragment;
    } else if (NamesStatsPage(request)) {
        response = Respond(404, kExitRefused, StatsPageRefusal(context));
        response.kind = AnswerKind::kStats;
    } else {
        response = Respond(404, kExitRefused, kUnknownCounterMessage);
        response.logLines.push_back("no answer at the path \"" + LogValue(request.path) + "\"");
    }
    // The body is cleared after every branch, so a HEAD gets the GET's status and headers with no
    // body.
    if (head) response.body.clear();
    // Counted after the body is cleared, so the metrics see the answer as it is sent.
    if (context.metrics != nullptr) context.metrics->CountAnswer(response);
    return response;
}

std::string CgiResponseText(const WebResponse& response) {
    std::string text;
    // A 200 answer has no Status line. A 404 answer starts with "Status: 404 Not Found\r\n".
    if (response.status != 200) {
        text = "Status: " + std::to_string(response.status) + " " +
               std::string(StatusReason(response.status)) + "\r\n";
    }
    for (const WebHeader& header : response.headers) {
        text += header.name + ": " + header.value + "\r\n";
    }
    // A blank line separates the headers from the body, even when the body is empty.
    return text + "\r\n" + response.body;
}

std::string_view StatusReason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 414:
            return "URI Too Long";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 503:
            return "Service Unavailable";
        default:
            return "Unknown";
    }
}

}  // namespace wickerbell
