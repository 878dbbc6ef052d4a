/*
 * Answers the history options and the stats page. ParseHistoryOptions checks show= and days=,
 * while ShownCountText, CountJson and ChartOf turn a counter's record and its days into image
 * text, JSON or a chart. AnswerStatsPage checks sort= and page= first, then the site, and only
 * then reads. ReadStatsPage borrows one store from the site's pool, reads every counter, and sorts
 * indices by the chosen order. It keeps only one page of kStatsPageRows rows, under a process-wide
 * mutex. After a read larger than one page, freed heap memory is handed back to the system, and
 * the status is chosen from the read's result and the page count.
 */
#include "web/history_answers.h"

#include <malloc.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <mutex>
#include <numeric>

#include "platform/clock.h"
#include "platform/std_io.h"
#include "platform/text.h"
#include "render/count.h"
#include "render/history_chart.h"
#include "render/stats_page.h"
#include "store/counter_store.h"

namespace wickerbell {

namespace {

// At most three characters, so any value fits in unsigned. from_chars accepts no sign or blank and
// must consume the whole text, so "" or "7x" is refused, while "030" reads as 30.
std::optional<unsigned> DayCount(std::string_view text) {
    if (text.empty() || text.size() > 3) return std::nullopt;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Caps a 64-bit day count at the int32 maximum so the narrowing cast never wraps; for example,
// 3,000,000,000 becomes 2,147,483,647.
std::int32_t ClampedViews(std::uint64_t views) {
    constexpr auto kHighest = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(views < kHighest ? views : kHighest);
}

// Every stats page answer, error or not, is HTML that is neither cached nor indexed.
WebResponse PageResponse(int status, int exitStatus, std::string body) {
    WebResponse response;
    response.status = status;
    response.exitStatus = exitStatus;
    response.headers = {{"Content-Type", "text/html; charset=utf-8"},
                        {"Cache-Control", "no-store, no-cache, must-revalidate, max-age=0"},
                        {"X-Robots-Tag", "noindex"}};
    response.body = std::move(body);
    return response;
}

// ?page=: decimal, no sign or blanks, 1 to 999,999,999.
bool PageNumber(std::string_view text, std::size_t& page) {
    // Nine digits keep the value below 1,000,000,000, within even a 32-bit size_t; "0" parses but
    // then fails page >= 1.
    if (text.empty() || text.size() > 9) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), page);
    return error == std::errc() && end == text.data() + text.size() && page >= 1;
}

// Every counter with its last kStatsDays days, or without days when the site keeps none.
StoreResult ReadStatsCounters(Site& site, bool history, const std::string& lastDay,
                              std::vector<CounterDays>& counters) {
    // The lease holds one store of the pool for the whole read; a null lease is reported with the
    // pool's own error.
    const StorePool::Lease store = site.stores.Borrow();
    if (store.get() == nullptr) {
        return StoreResult::Failed(site.stores.error());
    }
    // Without history, each record is wrapped with an empty day list, so later code sees
    // days.empty() and shows today as 0.
    if (history) return store.get()->ReadAllDays(lastDay, kStatsDays, counters);
    std::vector<CounterRecord> records;
    StoreResult read = store.get()->ReadAll(records);
    counters.reserve(records.size());
    for (CounterRecord& record : records) counters.push_back({std::move(record), {}});
    return read;
}

// One page of the stats page's rows, and what the page says of the others.
struct StatsPageRows {
    std::vector<StatsRow> rows;  // the page's, in the order asked for
    std::size_t counters = 0;    // on the site
    // At least 1, so a site with no counters still has a page 1.
    std::size_t pages = 1;
    std::string firstDay;  // of the days shown, "" when none are kept
};

// The rows of the page'th page in `order`. Every counter's days are read (the order may need
// each one's today) but only the page's are kept; one page at a time is read in the process,
// so that several at once never hold every counter's days once each.
StoreResult ReadStatsPage(Site& site, bool history, const std::string& lastDay, StatsOrder order,
                          std::size_t page, StatsPageRows& listed) {
    // Serialises every stats read in the process: a second request waits until the first has read,
    // sorted and copied its page.
    static std::mutex oneAtATime;
    const std::lock_guard lock(oneAtATime);
    std::vector<CounterDays> counters;
    StoreResult read = ReadStatsCounters(site, history, lastDay, counters);
    if (!read.ok) return read;
    listed.counters = counters.size();
    // Ceiling division: 2,500 counters give (2500 + 999) / 1000 = 3 pages, and 0 counters give
    // max(1, 0) = 1.
    listed.pages =
        std::max<std::size_t>(1, (counters.size() + kStatsPageRows - 1) / kStatsPageRows);
    // The page's first date is the oldest day of the first counter read.
    if (!counters.empty() && !counters.front().days.empty()) {
        listed.firstDay = counters.front().days.front().date;
    }
    // A page past the last returns the read's result with no rows; AnswerStatsPage turns it into a
    // 404 from listed.pages.
    if (page > listed.pages) return read;
    // The sort key is the display name, the total, and today as the last of the counter's days, or
    // 0 without days.
    const auto key = [&counters](std::size_t i) {
        const CounterDays& counter = counters[i];
        return StatsRowKey{DisplayName(counter.record.Name), counter.record.Hits,
                           counter.days.empty() ? 0 : counter.days.back().views};
    };
    // Indices are sorted rather than counters, so no CounterDays and its vector is moved;
    // stable_sort keeps the store's order among equal keys.
    std::vector<std::size_t> places(counters.size());
    std::iota(places.begin(), places.end(), std::size_t{0});
    std::stable_sort(places.begin(), places.end(), [&](std::size_t a, std::size_t b) {
        return ComesBefore(key(a), key(b), order);
    });
    // Here page <= pages, so first <= places.size(): page 3 of 2,500 counters gives first 2000,
    // end min(2500, 3000) = 2500, and 500 rows.
    const std::size_t first = (page - 1) * kStatsPageRows;
    const std::size_t end = std::min(places.size(), first + kStatsPageRows);
    listed.rows.reserve(end - first);
    for (std::size_t at = first; at < end; ++at) {
        const CounterDays& counter = counters[places[at]];
        // The row shows the same name, total and today that the sort compared.
        const StatsRowKey shown = key(places[at]);
        StatsRow row{.name = std::string(shown.name),
                     .total = shown.total,
                     .today = shown.today,
                     .days = {}};
        row.days.reserve(counter.days.size());
        // Only the views are copied; every counter's days are freed when `counters` goes out of
        // scope at the return.
        for (const DayViews& day : counter.days) row.days.push_back(day.views);
        listed.rows.push_back(std::move(row));
    }
    return read;
}

// A page over many counters freed many small blocks in its thread's arena, where glibc keeps
// them for that thread alone: each thread that once answered would hold a page's peak for good.
void GiveFreedMemoryBack() {
    static_cast<void>(::malloc_trim(0));  // 0: nothing was there to give back, not a failure
}

}  // namespace

std::optional<OptionProblem> ParseHistoryOptions(const FormFields& fields,
                                                 HistoryOptions& options) {
    // Only the first show= field counts. Any ASCII case matches ("Both"), and anything else,
    // including an empty value, comes back as the problem with its value as sent.
    if (const FormField* given = FirstFormField(fields, "show"); given != nullptr) {
        const std::string& show = given->Value;
        if (EqualsIgnoringAsciiCase(show, "total")) {
            options.show = ShownCount::kTotal;
        } else if (EqualsIgnoringAsciiCase(show, "today")) {
            options.show = ShownCount::kToday;
        } else if (EqualsIgnoringAsciiCase(show, "both")) {
            options.show = ShownCount::kBoth;
        } else {
            return OptionProblem{"show", show};
        }
    }
    if (const FormField* given = FirstFormField(fields, "days"); given != nullptr) {
        const std::optional<unsigned> value = DayCount(given->Value);
        // For example, "days=0" parses to 0 and is refused, as is any value above kKeptDays.
        if (!value || *value < 1 || *value > kKeptDays) return OptionProblem{"days", given->Value};
        // Options not given leave the caller's values as they were.
        options.days = *value;
    }
    return std::nullopt;
}

bool KeepsHistory(const Site& site) {
    return site.loaded.settings.KeepHistory;
}

bool OffersStatsPage(const Site& site) {
    return site.loaded.settings.StatsPage;
}

std::string SiteDay(TodayFunction today) {
    return DayOfSince(today());
}

std::string ShownCountText(ShownCount show, std::int32_t hits, std::uint64_t today, int minDigits,
                           NumberFormat format) {
    // Only kTotal and kToday use minDigits. kTotal, like any value outside the enum, falls through
    // to the total after the switch.
    switch (show) {
        case ShownCount::kToday:
            return FormatCount(ClampedViews(today), minDigits, format);
        case ShownCount::kBoth:
            if (format == NumberFormat::kShort) {
                return FormatCount(ClampedViews(today), 1, format) + " / " +
                       FormatCount(hits, 1, format);
            }
            // This form takes today unclamped as 64 bits, whereas the short form passes it through
            // ClampedViews.
            return GroupedViews(today) + " / " + GroupedNumber(hits);
        case ShownCount::kTotal:
            break;
    }
    return FormatCount(hits, minDigits, format);
}

bool IsChartStem(std::string_view stem) {
    // Must be strictly longer than the ending, so ".chart" alone is no chart stem; "home.CHART"
    // matches in any case.
    return stem.size() > kChartEnding.size() &&
           EqualsIgnoringAsciiCase(stem.substr(stem.size() - kChartEnding.size()), kChartEnding);
}

StoreResult ReadCounterDays(Site& site, std::string_view key, std::string_view day, unsigned count,
                            std::vector<DayViews>& days) {
    const StorePool::Lease store = site.stores.Borrow();
    if (store.get() == nullptr) return StoreResult::Failed(site.stores.error());
    return store.get()->ReadDays(key, day, count, days);
}

std::string CountJson(const CounterRecord& record, const std::optional<std::uint64_t>& today,
                      std::span<const DayViews> days, bool withDays,
                      const std::optional<std::string>& display) {
    // Numbers are unquoted and today is written as null when absent. "display" is added only when
    // given, and "days" only when withDays is true, whatever the span holds.
    std::string json = "{\"name\":" + JsonString(DisplayName(record.Name)) +
                       ",\"hits\":" + std::to_string(record.Hits) +
                       ",\"since\":" + JsonString(record.Since) +
                       ",\"today\":" + (today ? std::to_string(*today) : std::string("null"));
    if (display) json += ",\"display\":" + JsonString(*display);
    if (withDays) {
        json += ",\"days\":[";
        for (std::size_t i = 0; i < days.size(); ++i) {
            // A comma goes before every entry but the first.
            if (i != 0) json += ',';
            json += "{\"date\":" + JsonString(days[i].date) +
                    ",\"views\":" + std::to_string(days[i].views) + "}";
        }
        json += ']';
    }
    return json + "}";
}

std::string ChartOf(const CounterRecord& record, std::span<const DayViews> days,
                    std::string_view label) {
    std::vector<ChartDay> bars;
    bars.reserve(days.size());
    for (const DayViews& day : days) bars.push_back({day.date, day.views});
    return RenderHistoryChart({.days = bars,
                               .total = record.Hits,
                               .today = days.empty() ? 0 : days.back().views,
                               .label = label});
}

bool IsStatsRequest(const WebRequest& request, const WebContext& context) {
    // All four must hold, so a non-resident program never answers the page, whatever the settings.
    return context.resident && context.site != nullptr && OffersStatsPage(*context.site) &&
           NamesStatsPage(request);
}

std::string_view StatsPageRefusal(const WebContext& context) {
    const bool off = context.site == nullptr || !OffersStatsPage(*context.site);
    // With the site present and StatsPage on but not resident, the result is
    // kStatsPageNotHereMessage; a resident program gets here only when the page is off.
    return off || context.resident ? kStatsPageOffMessage : kStatsPageNotHereMessage;
}

bool NamesStatsPage(const WebRequest& request) {
    return LastPathSegment(request) == "stats";
}

WebResponse AnswerStatsPage(const WebRequest& request, const WebContext& context, bool head) {
    StatsOrder order = StatsOrder::kTotal;
    std::size_t page = 1;
    const FormFields fields = ParseFormData(request.query);
    const FormField* sort = FirstFormField(fields, "sort");
    const FormField* pageField = FirstFormField(fields, "page");
    // Sort is checked first, so when both are bad only sort is reported. StatsOrderOf and
    // PageNumber fill order and page on success, and absent fields keep total and 1.
    const FormField* bad = sort != nullptr && !StatsOrderOf(sort->Value, order)          ? sort
                           : pageField != nullptr && !PageNumber(pageField->Value, page) ? pageField
                                                                                         : nullptr;
    if (bad != nullptr) {
        const std::string name = bad == sort ? "sort" : "page";
        WebResponse response =
            PageResponse(400, kExitRefused,
                         "Bad value for the option " + name + ": &quot;" +
                             HtmlEscape(EscapeControlBytes(LogValue(bad->Value))) + "&quot;");
        response.logLines.push_back("bad value for the option " + name + ": \"" +
                                    LogValue(bad->Value) + "\"");
        return response;
    }
    Site& site = *context.site;
    // A non-empty reason means the site cannot be used; the client sees only the generic message,
    // and the reason goes to the log.
    if (const std::string why = site.Unusable(); !why.empty()) {
        WebResponse response = PageResponse(503, kExitNoSettings, std::string(kStoreFailedMessage));
        response.logLines.push_back("the stats page: " + why);
        return response;
    }
    const bool history = KeepsHistory(site);
    const std::string lastDay = SiteDay(context.today);
    StatsPageRows listed;
    const StoreResult read = ReadStatsPage(site, history, lastDay, order, page, listed);
    // Runs after ReadStatsPage has returned, with its lock released and its counters freed; a site
    // of at most one page skips it.
    if (listed.counters > kStatsPageRows) GiveFreedMemoryBack();
    if (!read.ok) {
        WebResponse response =
            PageResponse(503, kExitDataFileFailed, std::string(kStoreFailedMessage));
        AddStoreLogLines(read, "the stats page: ", response.logLines);
        return response;
    }
    if (page > listed.pages) {
        return PageResponse(404, kExitRefused,
                            "The stats page has " + std::to_string(listed.pages) +
                                (listed.pages == 1 ? " page" : " pages") + ", not " +
                                std::to_string(page) + ".");
    }
    // Falls back to lastDay when no days are kept or there are no counters.
    const std::string firstDay = listed.firstDay.empty() ? lastDay : listed.firstDay;
    WebResponse response =
        PageResponse(200, kExitOk,
                     head ? std::string()
                          : RenderStatsPage({.rows = listed.rows,
                                             .order = order,
                                             .firstDay = firstDay,
                                             .lastDay = lastDay,
                                             .history = history,
                                             .counters = listed.counters,
                                             .page = page,
                                             .pages = listed.pages,
                                             .firstRow = (page - 1) * kStatsPageRows}));
    // The store's notes are logged on success too.
    AddStoreLogLines(read, "the stats page: ", response.logLines);
    return response;
}

}  // namespace wickerbell
