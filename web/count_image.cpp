/*
 * Turns a request whose last path segment ends in ".svg", ".gif" or ".json" into a counter image
 * or a JSON answer. CountImageOfSegment takes the counter name and format from the segment.
 * ParseCountImageOptions reads the query through the kCountImageOptions table, then refuses what
 * the chosen format cannot draw. AnswerCountImage checks that the site keeps history when the
 * answer needs it, counts the hit through AnswerCounterForWeb, reads past days after the hit, and
 * draws the body with DrawCount. Every answer, success or refusal, is built by RespondImage and so
 * carries the same no-cache headers.
 */
#include "web/count_image.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "cgi/form.h"
#include "datafile/record.h"
#include "platform/std_io.h"
#include "platform/text.h"
#include "render/count.h"
#include "render/gif.h"
#include "render/svg.h"
#include "web/history_answers.h"

namespace wickerbell {

namespace {

// Image proxies (a code host's, a mail service's) cache what they may; these stop every cache
// the header rules know, so each view of the page reaches the counter.
constexpr std::string_view kNoCache = "no-cache, no-store, must-revalidate, max-age=0";
// A date in the past makes every cache that goes by Expires treat the answer as stale at once.
constexpr std::string_view kExpiredLongAgo = "Thu, 01 Jan 1970 00:00:00 GMT";

// The chart is an SVG too, so both share one type; the fallback after the switch is reached only
// by a value outside the named cases.
std::string_view ContentTypeOf(CountFormat format) {
    switch (format) {
        case CountFormat::kSvg:
        case CountFormat::kChart:
            return "image/svg+xml";
        case CountFormat::kGif:
            return "image/gif";
        case CountFormat::kJson:
            return "application/json";
    }
    return "application/octet-stream";
}

// Takes the type apart from the format, so Refuse can send text/html for an SVG or GIF request
// while the JSON-only header still follows the format.
WebResponse RespondImage(int status, int exitStatus, CountFormat format, std::string_view type,
                         std::string body) {
    WebResponse response;
    response.status = status;
    response.exitStatus = exitStatus;
    // Built in place: a list assigned would copy each header once more.
    response.headers.reserve(4);
    response.headers.push_back({"Content-Type", std::string(type)});
    response.headers.push_back({"Cache-Control", std::string(kNoCache)});
    response.headers.push_back({"Expires", std::string(kExpiredLongAgo)});
    // Only JSON needs the cross-origin header, and it goes on JSON refusals as well, so a script
    // on another site reads an error the same way it reads a count.
    if (format == CountFormat::kJson)
        response.headers.push_back({"Access-Control-Allow-Origin", "*"});
    response.body = std::move(body);
    return response;
}

WebResponse RespondImage(int status, int exitStatus, CountFormat format, std::string body) {
    return RespondImage(status, exitStatus, format, ContentTypeOf(format), std::move(body));
}

// A refusal in the form asked for: a script that fetched JSON reads JSON, a page gets text.
WebResponse Refuse(int status, int exitStatus, CountFormat format, std::string_view message,
                   std::vector<std::string> logLines) {
    // Only the JSON branch swaps an empty message for kNoCounterNameMessage: an empty message
    // asked as JSON gives {"error":"No counter name!"}, while the HTML branch escapes the message
    // as it is.
    WebResponse response =
        format == CountFormat::kJson
            ? RespondImage(status, exitStatus, format, "application/json",
                           "{\"error\":" +
                               JsonString(message.empty() ? kNoCounterNameMessage : message) + "}")
            : RespondImage(status, exitStatus, format, "text/html", HtmlEscape(message));
    response.logLines = std::move(logLines);
    return response;
}

// Strict decimal: no sign, no blanks, no leading "+", at most two digits.
std::optional<int> SmallNumber(std::string_view text) {
    // The length check comes before parsing, so "007" or "123" fail here; two digits can never
    // overflow an int.
    if (text.empty() || text.size() > 2) return std::nullopt;
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The parse must use up the whole text, so "1x" is refused rather than read as 1.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Builds the log line and the refusal from one text: the log keeps "bad value…", and the person
// sees it with a capital letter and control bytes escaped.
ParsedCountOptions Bad(std::string_view name, std::string_view value, std::string_view why = {}) {
    std::string problem =
        "bad value for the option " + std::string(name) + ": \"" + LogValue(value) + "\"";
    if (!why.empty()) problem += " (" + std::string(why) + ")";
    // Upper case first: the line is the whole body a person sees.
    std::string refusal = EscapeControlBytes("B" + problem.substr(1));
    return {
        .ok = false, .options = {}, .problem = std::move(problem), .refusal = std::move(refusal)};
}

// What an answer reads of the counter's days.
struct HistoryNeed {
    unsigned days = 0;   // a run of days to read after the hit (the chart, JSON's days=)
    bool today = false;  // today's views, which the hit gives
};

// Chart with days=0 reads kChartDaysDefault days; JSON reads days only when days= asks and never
// demands today; SVG and GIF need today unless show= is the total. For example,
// home.svg?show=today gives {0, true}, so a site without history answers 404.
HistoryNeed HistoryNeedOf(CountFormat format, const HistoryOptions& asked) {
    switch (format) {
        case CountFormat::kChart:
            return {.days = asked.days == 0 ? kChartDaysDefault : asked.days, .today = false};
        case CountFormat::kJson:  // "today" always: null when it is not kept
            return {.days = asked.days, .today = false};
        case CountFormat::kSvg:
        case CountFormat::kGif:
            return {.days = 0, .today = asked.show != ShownCount::kTotal};
    }
    return {};
}

bool ParseCountOption(std::string_view value, CountImageOptions& options) {
    // Only the exact texts "0" and "1"; "true" or "01" are bad values.
    if (value != "0" && value != "1") return false;
    options.count = value == "1";
    return true;
}

bool ParseDigitsOption(std::string_view value, CountImageOptions& options) {
    const std::optional<int> number = SmallNumber(value);
    // Both an unparsable text and a number outside kMinDigitsLowest to kMinDigitsHighest leave
    // minDigits unchanged and fail.
    if (!number || *number < kMinDigitsLowest || *number > kMinDigitsHighest) return false;
    options.minDigits = *number;
    return true;
}

bool ParseStyleOption(std::string_view value, CountImageOptions& options) {
    if (EqualsIgnoringAsciiCase(value, "digits")) {
        options.style = CountStyle::kDigits;
        return true;
    }
    // Badge names are matched in table order without regard to case; the first match sets both the
    // style and the badge look.
    for (const BadgeStyleName& badge : kBadgeStyles) {
        if (!EqualsIgnoringAsciiCase(value, badge.name)) continue;
        options.style = CountStyle::kBadge;
        options.badgeStyle = badge.style;
        return true;
    }
    return false;
}

bool ParseLabelOption(std::string_view value, CountImageOptions& options) {
    // The limit counts code points, not bytes, so a label of multi-byte characters may be longer
    // in bytes than kBadgeTextMax.
    if (CodePoints(value) > kBadgeTextMax) return false;
    options.label = std::string(value);
    return true;
}

bool ParseThemeOption(std::string_view value, CountImageOptions& options) {
    // An unknown name leaves theme null and fails; a failed parse discards these options, so
    // DrawCount never dereferences a null theme.
    options.theme = DigitThemeNamed(value);
    return options.theme != nullptr;
}

bool ParseColorOption(std::string_view value, CountImageOptions& options) {
    options.color = ParseColor(value);
    return options.color.has_value();
}

bool ParseLabelColorOption(std::string_view value, CountImageOptions& options) {
    options.labelColor = ParseColor(value);
    return options.labelColor.has_value();
}

bool ParseDarkModeOption(std::string_view value, CountImageOptions& options) {
    if (EqualsIgnoringAsciiCase(value, "auto"))
        options.darkMode = DarkMode::kAuto;
    else if (value == "1")
        options.darkMode = DarkMode::kOn;
    else if (value == "0")
        options.darkMode = DarkMode::kOff;
    else
        return false;
    return true;
}

bool ParseFormatOption(std::string_view value, CountImageOptions& options) {
    // Set before the name is checked; a bad name fails the whole query, so formatGiven only
    // matters when the value was good.
    options.formatGiven = true;
    if (EqualsIgnoringAsciiCase(value, "plain"))
        options.format = NumberFormat::kPlain;
    else if (EqualsIgnoringAsciiCase(value, "comma"))
        options.format = NumberFormat::kComma;
    else if (EqualsIgnoringAsciiCase(value, "short"))
        options.format = NumberFormat::kShort;
    else
        return false;
    return true;
}

// Every option of the images, in the order they are checked: the first bad one is named.
struct CountImageOption {
    std::string_view name;
    bool (*parse)(std::string_view value, CountImageOptions& options);
};
// The table order is the check order, so the first bad option in this order is the one named;
// CountImageOptionNames lists it as is.
constexpr CountImageOption kCountImageOptions[] = {
    {"count", ParseCountOption},           {"digits", ParseDigitsOption},
    {"style", ParseStyleOption},           {"label", ParseLabelOption},
    {"theme", ParseThemeOption},           {"color", ParseColorOption},
    {"labelColor", ParseLabelColorOption}, {"darkmode", ParseDarkModeOption},
    {"format", ParseFormatOption},
};

// The options of `fields`, before what the image drawn can show is asked.
ParsedCountOptions ParseCountImageFields(const FormFields& fields) {
    // Starts from the CountImageOptions defaults; each option found overwrites only its own
    // fields.
    ParsedCountOptions parsed{.ok = true, .options = {}, .problem = {}, .refusal = {}};
    for (const CountImageOption& option : kCountImageOptions) {
        const FormField* given = FirstFormField(fields, option.name);
        if (given == nullptr) continue;
        // "color=" is a mistake in a page's address, not a wish for the default: said at once.
        if (given->Value.empty() || !option.parse(given->Value, parsed.options)) {
            return Bad(option.name, given->Value);
        }
    }
    // Show and days are checked after every table option, so a bad table option is named before a
    // bad show= or days=.
    if (const std::optional<OptionProblem> problem =
            ParseHistoryOptions(fields, parsed.options.history)) {
        return Bad(problem->option, problem->value);
    }
    return parsed;
}

// The count drawn in `format` into `body`; only giflib can fail.
GifFailure DrawCount(CountFormat format, const CountImageOptions& options,
                     const CounterAnswer& answer, const std::vector<DayViews>& days,
                     std::string& body) {
    const CounterRecord& record = answer.record;
    const std::uint64_t today = answer.today;
    // The digits show one number: the total, or today's views.
    const std::int32_t shown = options.history.show == ShownCount::kToday
                                   ? static_cast<std::int32_t>(std::min<std::uint64_t>(
                                         today, std::numeric_limits<std::int32_t>::max()))
                                   : record.Hits;
    switch (format) {
        case CountFormat::kSvg:
            // The badge shows ShownCountText, which may carry both counts and the chosen number
            // format; the digits show only `shown`.
            body =
                options.style == CountStyle::kBadge
                    ? RenderSvgBadge(options.label,
                                     ShownCountText(options.history.show, record.Hits, today,
                                                    options.minDigits, options.format),
                                     BadgeLook{.style = options.badgeStyle,
                                               .color = options.color,
                                               .labelColor = options.labelColor,
                                               .darkMode = options.darkMode})
                    : RenderSvgDigits(shown, options.minDigits, *options.theme, options.darkMode);
            break;
        case CountFormat::kChart:
            body = ChartOf(record, days, options.label);
            break;
        case CountFormat::kGif:
            // The only case that returns a failure; it picks dark colours only for darkmode=1, so
            // auto and the default draw light colours.
            return RenderGif(shown, options.minDigits, body,
                             ThemeColors(*options.theme, options.darkMode == DarkMode::kOn));
        case CountFormat::kJson:
            // Today is passed only when the day's views are kept, else nullopt; "display" is
            // written only when format= was given.
            body = CountJson(
                record, answer.dayKept ? std::optional<std::uint64_t>(today) : std::nullopt, days,
                options.history.days > 0,
                options.formatGiven ? std::optional<std::string>(FormatCount(
                                          record.Hits, options.minDigits, options.format))
                                    : std::nullopt);
            break;
    }
    return {};
}

}  // namespace

std::optional<CountImageName> CountImageOfSegment(std::string_view segment) {
    // The last dot splits, so "a.b.svg" names the counter "a.b" with the SVG format.
    const auto dot = segment.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view ending = segment.substr(dot + 1);
    CountImageName image;
    if (EqualsIgnoringAsciiCase(ending, "svg")) {
        image.format = CountFormat::kSvg;
    } else if (EqualsIgnoringAsciiCase(ending, "gif")) {
        image.format = CountFormat::kGif;
    } else if (EqualsIgnoringAsciiCase(ending, "json")) {
        image.format = CountFormat::kJson;
    } else {
        return std::nullopt;
    }
    std::string_view stem = segment.substr(0, dot);
    // A chart is only ever an SVG whose stem ends in the chart ending; that ending is cut off
    // before the name is normalised.
    if (image.format == CountFormat::kSvg && IsChartStem(stem)) {
        image.format = CountFormat::kChart;
        stem.remove_suffix(kChartEnding.size());
    }
    // "/.json" leaves an empty stem, which gives an empty counter name.
    image.counterName = NormaliseName(stem);
    return image;
}

std::optional<CountImageName> CountImageOfRequest(const WebRequest& request) {
    const std::optional<std::string> segment = LastPathSegment(request);
    // No usable segment means nullopt, so the caller keeps the fragment answer.
    if (!segment) return std::nullopt;
    return CountImageOfSegment(*segment);
}

ParsedCountOptions ParseCountImageOptions(std::string_view query) {
    return ParseCountImageFields(ParseFormData(query));
}

std::vector<std::string_view> CountImageOptionNames() {
    std::vector<std::string_view> names;
    for (const CountImageOption& option : kCountImageOptions) names.push_back(option.name);
    return names;
}

ParsedCountOptions ParseCountImageOptions(std::string_view query, CountFormat format) {
    // No query, no option: the defaults, which every image can show.
    if (query.empty()) return {.ok = true, .options = {}, .problem = {}, .refusal = {}};
    const FormFields fields = ParseFormData(query);
    ParsedCountOptions parsed = ParseCountImageFields(fields);
    if (!parsed.ok) return parsed;
    const CountImageOptions& options = parsed.options;
    // Digits are drawn for every GIF and for an SVG in the digits style; badge, chart and JSON
    // write text instead.
    const bool digitsDrawn = format == CountFormat::kGif ||
                             (format == CountFormat::kSvg && options.style == CountStyle::kDigits);
    // For example, home.gif?format=comma is refused with the option named, its value and the
    // reason.
    if (digitsDrawn && options.format != NumberFormat::kPlain) {
        return Bad("format", FindFormField(fields, "format"),
                   "the digits show every digit; comma and short are for the badge and the JSON");
    }
    if (digitsDrawn && options.history.show == ShownCount::kBoth) {
        return Bad("show", FindFormField(fields, "show"));
    }
    // days=0 means the chart's default; only a nonzero value below kChartDaysFewest is refused.
    if (format == CountFormat::kChart && options.history.days != 0 &&
        options.history.days < kChartDaysFewest) {
        return Bad("days", FindFormField(fields, "days"));
    }
    return parsed;
}

WebResponse AnswerCountImage(const WebRequest& request, const WebContext& context, bool head,
                             const CountImageName& image) {
    // Options are checked before the counter is touched, so a bad query counts nothing.
    const ParsedCountOptions parsed = ParseCountImageOptions(request.query, image.format);
    if (!parsed.ok)
        return Refuse(400, kExitRefused, image.format, parsed.refusal, {parsed.problem});
    const CountImageOptions& options = parsed.options;
    const HistoryNeed need = HistoryNeedOf(image.format, options.history);
    // Also refused before counting: a 404 when the answer needs days or today's views and the site
    // keeps no history.
    if (!KeepsHistory(*context.site) && (need.days > 0 || need.today)) {
        return Refuse(404, kExitRefused, image.format, kNoHistoryMessage, {});
    }
    ParsedArguments arguments;
    arguments.CounterName = image.counterName;
    arguments.options.CountHit = options.count;
    arguments.options.ShowCount = false;  // the fragment's text goes unused: keep it short
    // A chart or the days read a counter's past, which a new one has none of: they never make one.
    const bool mayCreate = image.format != CountFormat::kChart && need.days == 0;
    // The fourth argument is false for HEAD.
    CounterAnswer answer = AnswerCounterForWeb(arguments, request, context, !head, mayCreate);
    // A counter refusal keeps its own exit status, takes its HTTP status from HttpStatusOf, and
    // may add Retry-After.
    if (answer.status != kExitOk) {
        WebResponse response = Refuse(HttpStatusOf(answer), answer.status, image.format,
                                      answer.text, std::move(answer.logLines));
        AddRetryAfter(answer, response);
        return response;
    }
    std::vector<DayViews> days;
    // The days are read after the hit, so a failed read answers 503 although the hit was counted,
    // as the log line says.
    if (need.days > 0 && !head) {  // a HEAD answer has no body to draw them in
        const StoreResult read = ReadCounterDays(*context.site, answer.record.Name,
                                                 SiteDay(context.today), need.days, days);
        AddStoreLogLines(read,
                         "the days of the count (the hit itself was counted): ", answer.logLines);
        if (!read.ok) {
            return Refuse(503, kExitDataFileFailed, image.format, kStoreFailedMessage,
                          std::move(answer.logLines));
        }
    }
    std::string body;
    // Only a GIF can fail here; the 503 also comes after the hit was counted.
    if (const GifFailure failure = DrawCount(image.format, options, answer, days, body)) {
        answer.logLines.push_back("the GIF of the count: " + DescribeGifFailure(failure));
        return Refuse(503, kExitInternalError, image.format, kImageFailedMessage,
                      std::move(answer.logLines));
    }
    WebResponse response = RespondImage(200, kExitOk, image.format, std::move(body));
    response.logLines = std::move(answer.logLines);
    return response;
}

}  // namespace wickerbell
