// The answers about a counter's days, for every web entry: the show= and days= options, "today"
// and "days" in the JSON, the chart (NAME.chart.svg) and the stats page (/stats).
//
// Kept apart from the image answers so that the options of the count's looks and those of its
// history stay separate; web/count_image.cpp calls in here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/form.h"
#include "counter/site.h"
#include "datafile/record.h"
#include "render/looks.h"
#include "store/counter_store.h"
#include "web/answer.h"

namespace wickerbell {

// Which number an image shows: show=total (the default), show=today or show=both ("12 / 3,456",
// today's views then the total, with thousands separated; the badge only).
enum class ShownCount { kTotal, kToday, kBoth };

inline constexpr unsigned kChartDaysFewest = 7;
inline constexpr unsigned kChartDaysDefault = 30;
inline constexpr unsigned kStatsDays = 30;  // the days of each row's sparkline
// The counters one stats page lists (about 440 KB of page); ?page=N shows the others.
inline constexpr std::size_t kStatsPageRows = 1000;

// A chart is asked for as "NAME.chart.svg": a counter whose name ends in ".chart" has no SVG
// image of its own.
inline constexpr std::string_view kChartEnding = ".chart";
[[nodiscard]] bool IsChartStem(std::string_view stem);

inline constexpr std::string_view kNoHistoryMessage =
    "No views per day are kept on this site (History=off)!";

struct HistoryOptions {
    ShownCount show = ShownCount::kTotal;
    unsigned days = 0;  // days=N, 1 to kKeptDays; 0 when not given
};

// A refused option: its name and the value as sent.
struct OptionProblem {
    std::string option;
    std::string value;
};

// Reads show= ("total", "today", "both", either case) and days= (decimal, 1 to kKeptDays, no
// sign or blanks, at most three digits) from `fields`; an option given empty ("days=") is a bad
// value. The first bad one is returned and `options` is then unspecified.
[[nodiscard]] std::optional<OptionProblem> ParseHistoryOptions(const FormFields& fields,
                                                               HistoryOptions& options);

// Whether the site keeps views per day (History=, on unless "off"); the stats page is offered
// only when StatsPage=on.
[[nodiscard]] bool KeepsHistory(const Site& site);
[[nodiscard]] bool OffersStatsPage(const Site& site);

// The site's local date as the store keys days, "yyyy-mm-dd", from `today`'s "mm-dd-yyyy".
[[nodiscard]] std::string SiteDay(TodayFunction today);

// The text an image shows: the total or today's views as `format` writes them (FormatCount), or
// "TODAY / TOTAL", both with thousands separated (both short with NumberFormat::kShort).
[[nodiscard]] std::string ShownCountText(ShownCount show, std::int32_t hits, std::uint64_t today,
                                         int minDigits, NumberFormat format);

// The views of `count` days ending at `day` of the counter whose stored name is `key`, oldest
// first.
[[nodiscard]] StoreResult ReadCounterDays(Site& site, std::string_view key, std::string_view day,
                                          unsigned count, std::vector<DayViews>& days);

// {"name":"HOME","hits":42,"since":"07-04-1998","today":3} and, when `withDays`, then
// "days":[{"date":"2061-01-30","views":0},...]. `today` is null when the site keeps no history
// (or the day could not be kept).
[[nodiscard]] std::string CountJson(const CounterRecord& record,
                                    const std::optional<std::uint64_t>& today,
                                    std::span<const DayViews> days, bool withDays,
                                    const std::optional<std::string>& display);

// The chart of `days` (render/history_chart.h) for the counter `record`.
[[nodiscard]] std::string ChartOf(const CounterRecord& record, std::span<const DayViews> days,
                                  std::string_view label);

// Whether the last segment of `request`'s path (or, behind a FastCGI mount, of SCRIPT_NAME or
// REQUEST_URI) is "stats".
[[nodiscard]] bool NamesStatsPage(const WebRequest& request);

// Whether `request` asks for the stats page: a resident program's request that NamesStatsPage,
// on a site with StatsPage=on. Elsewhere that path stays what it was (a fragment's mount, or a
// 404 that says why, StatsPageRefusal).
[[nodiscard]] bool IsStatsRequest(const WebRequest& request, const WebContext& context);

inline constexpr std::string_view kStatsPageOffMessage =
    "The stats page is off on this site: StatsPage=on in the settings file turns it on "
    "(wickerbell-fcgi and wickerbell-http show it).";
inline constexpr std::string_view kStatsPageNotHereMessage =
    "wickerbell.cgi shows no stats page: wickerbell-fcgi and wickerbell-http show it.";

// The 404's message for a request that NamesStatsPage where the page is not shown: it is off
// (kStatsPageOffMessage), or this program, started once per view, never shows it
// (kStatsPageNotHereMessage).
[[nodiscard]] std::string_view StatsPageRefusal(const WebContext& context);

// The stats page (render/stats_page.h) of every counter, ordered by ?sort=name|total|today
// (total when not given), kStatsPageRows at a time (?page=N, from 1), counting nothing:
//   200  text/html, no caching, X-Robots-Tag: noindex
//   400  a bad or empty sort= or page= (its value escaped; other fields are passed over)
//   404  a page past the last
//   503  no usable store (the cause in logLines)
// Every counter's days are read for each page, one page at a time in the process; after a read
// of more counters than a page lists, the memory freed is given back to the system at once.
[[nodiscard]] WebResponse AnswerStatsPage(const WebRequest& request, const WebContext& context,
                                          bool head);

}  // namespace wickerbell
