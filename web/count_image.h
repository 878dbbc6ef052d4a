// The count as one image (SVG or GIF) or as JSON, for pages on any host: `<img
// src=".../home.svg">`.
//
// The last segment of the request's path names the counter and the form, "home.svg", "home.gif"
// or "home.json"; the options come in the query as form data. Counting goes through the same
// rules as the fragment (AnswerCounter), so the visitor filter, the refusal of resets and
// of new counters from the web apply alike.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "render/looks.h"
#include "web/answer.h"
#include "web/history_answers.h"

namespace wickerbell {

enum class CountFormat { kSvg, kGif, kJson, kChart };
enum class CountStyle { kDigits, kBadge };

// The counter and the form a request's path names.
struct CountImageName {
    std::string counterName;  // NormaliseName of the decoded stem; "" when it names none
    CountFormat format = CountFormat::kSvg;
};

// The image a path segment names (already URL-decoded): the text before its last "." is the
// counter, the text after it ("svg", "gif", "json", in either case) the form. nullopt when the
// segment has no such ending.
[[nodiscard]] std::optional<CountImageName> CountImageOfSegment(std::string_view segment);

// The image a request names, from LastPathSegment (web/answer.h): PATH_INFO
// (wickerbell.cgi/home.svg), else SCRIPT_NAME (a FastCGI program mounted on a prefix, as nginx's
// stock fastcgi_params and lighttpd name it, /any/prefix/home.svg), else REQUEST_URI, whose
// segment is decoded here once; REQUEST_URI also tells "A%2FB.json" from "A/B.json" where the
// server decoded both alike. SCRIPT_NAME and REQUEST_URI are as long as the server lets them be
// (nginx: its header buffers); only the name's first 50 bytes count, as for every name.
// nullopt when that segment names no image, or when which segment is meant cannot be told: the
// fragment answer (or a 404 for a PATH_INFO that is neither "/" nor an image) stays as it was.
[[nodiscard]] std::optional<CountImageName> CountImageOfRequest(const WebRequest& request);

inline constexpr std::string_view kImageFailedMessage = "No Wickerbell image!";
// The JSON refusal of a path that names no counter ("/.json"): a script tests "error" for truth.
inline constexpr std::string_view kNoCounterNameMessage = "No counter name!";
inline constexpr std::string_view kDefaultBadgeLabel = "visitors";

struct CountImageOptions {
    bool count = true;                       // count=0: show without adding the hit
    int minDigits = 1;                       // digits=N, 1 to 16: leading zeros up to N digits
    CountStyle style = CountStyle::kDigits;  // style=digits or a badge (SVG only)
    std::string label = std::string(kDefaultBadgeLabel);  // label=TEXT, the badge's left part
    BadgeStyle badgeStyle = BadgeStyle::kBadge;           // which badge style= named
    const DigitTheme* theme = &kDigitThemes[0];  // theme=NAME, the digits' colours (SVG and GIF)
    std::optional<Rgb> color;                    // color=, the badge's count side
    std::optional<Rgb> labelColor;               // labelColor=, the badge's label side
    DarkMode darkMode = DarkMode::kDefault;      // darkmode=auto, 1 or 0
    NumberFormat format = NumberFormat::kPlain;  // format=plain, comma or short
    bool formatGiven = false;                    // the JSON adds "display" only when asked
    HistoryOptions history;                      // show= and days=
};

struct ParsedCountOptions {
    bool ok = false;
    CountImageOptions options;
    std::string problem;  // when not ok, for the error log: which option and why (LogValue-cut)
    // When not ok, the 400 answer's one line: the same with its control bytes written "\xNN",
    // escaped for the answer's form (HTML or a JSON string) when it is sent.
    std::string refusal;
};

// The options of `query` (form data, decoded with ParseFormData; names in either case, the first
// of a name counts). count is "0" or "1"; digits one or two decimal digits giving 1 to 16; style
// "digits" or a name of kBadgeStyles (either case); label at most kBadgeTextMax characters (code
// points, invalid UTF-8 bytes one each); theme a name of kDigitThemes; color and labelColor a
// ParseColor colour; darkmode "auto", "1" or "0"; format "plain", "comma" or "short" (names in
// either case). An option given empty ("color=") is a bad value; unknown options and segments
// without "=" are ignored; options that do not apply to the style drawn (theme for a badge,
// colours for the digits) are ignored. Any other value makes the whole query bad (not ok).
[[nodiscard]] ParsedCountOptions ParseCountImageOptions(std::string_view query);

// The names of every option above, in the order they are checked (for the README's table).
[[nodiscard]] std::vector<std::string_view> CountImageOptionNames();

// The same, for an image of `format`, refusing what it cannot show (in this order): where the
// digits are drawn (the GIF, the SVG's digits) only format=plain, as the digits have no comma,
// decimal point or unit letters, and one number, not show=both; a chart at least
// kChartDaysFewest days.
[[nodiscard]] ParsedCountOptions ParseCountImageOptions(std::string_view query, CountFormat format);

// The answer for `image`, counted as a GET counts unless `head` or count=0:
//   200  the SVG (image/svg+xml), GIF (image/gif) or JSON (application/json,
//        {"name":"HOME","hits":42,"since":"07-04-1998"}, with Access-Control-Allow-Origin: *;
//        with format= given also "display":"42", the count as that format writes it),
//        with Cache-Control: no-cache, no-store, must-revalidate, max-age=0 and an Expires in
//        1970, so that image proxies fetch it at every view
//   400  a bad or empty option value (nothing counted; the body is one line naming the option
//        and its value, cut), or no counter name
//   404  a counter without a record (never created from the web)
//   503  no DataPath, the data file failed, or giflib could not build the image
//        (kImageFailedMessage; the hit, if any, was counted)
// Refusals carry the messages of AnswerWebRequest with the same caching headers: as text/html
// (the message escaped for HTML), and for JSON as application/json {"error":"MESSAGE"} (a JSON
// string; kNoCounterNameMessage for no name) with the Access-Control-Allow-Origin, so that a
// script on any site reads the refusal as it reads the count.
[[nodiscard]] WebResponse AnswerCountImage(const WebRequest& request, const WebContext& context,
                                           bool head, const CountImageName& image);

}  // namespace wickerbell
