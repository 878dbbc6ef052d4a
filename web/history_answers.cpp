#include "web/history_answers.h"

#include <charconv>
#include <limits>

#include "platform/std_io.h"
#include "platform/text.h"
#include "render/count.h"
#include "render/history_chart.h"
#include "render/stats_page.h"
#include "store/history_file.h"

namespace wickerbell {

namespace {

std::optional<unsigned> DayCount(std::string_view text) {
    if (text.empty() || text.size() > 3) return std::nullopt;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::int32_t ClampedViews(std::uint64_t views) {
    constexpr auto kHighest = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(views < kHighest ? views : kHighest);
}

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

// Every counter with its last kStatsDays days, or without days when the site keeps none.
StoreResult ReadStatsCounters(Site& site, bool history, const std::string& lastDay,
                              std::vector<CounterDays>& counters) {
    const StorePool::Lease store = site.stores.Borrow();
    if (store.get() == nullptr) {
        return {.ok = false, .failure = site.stores.error(), .warning = {}};
    }
    if (history) return store.get()->ReadAllDays(lastDay, kStatsDays, counters);
    std::vector<CounterRecord> records;
    StoreResult read = store.get()->ReadAll(records);
    counters.reserve(records.size());
    for (CounterRecord& record : records) counters.push_back({std::move(record), {}});
    return read;
}

}  // namespace

std::optional<OptionProblem> ParseHistoryOptions(const FormFields& fields,
                                                 HistoryOptions& options) {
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
        if (!value || *value < 1 || *value > kKeptDays) return OptionProblem{"days", given->Value};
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
    switch (show) {
        case ShownCount::kToday:
            return FormatCount(ClampedViews(today), minDigits, format);
        case ShownCount::kBoth:
            if (format == NumberFormat::kShort) {
                return FormatCount(ClampedViews(today), 1, format) + " / " +
                       FormatCount(hits, 1, format);
            }
            return GroupedViews(today) + " / " + GroupedNumber(hits);
        case ShownCount::kTotal:
            break;
    }
    return FormatCount(hits, minDigits, format);
}

bool IsChartStem(std::string_view stem) {
    return stem.size() > kChartEnding.size() &&
           EqualsIgnoringAsciiCase(stem.substr(stem.size() - kChartEnding.size()), kChartEnding);
}

StoreResult ReadCounterDays(Site& site, std::string_view key, std::string_view day, unsigned count,
                            std::vector<DayViews>& days) {
    const StorePool::Lease store = site.stores.Borrow();
    if (store.get() == nullptr) return {.ok = false, .failure = site.stores.error(), .warning = {}};
    return store.get()->ReadDays(key, day, count, days);
}

std::string CountJson(const CounterRecord& record, const std::optional<std::uint64_t>& today,
                      std::span<const DayViews> days, bool withDays,
                      const std::optional<std::string>& display) {
    std::string json = "{\"name\":" + JsonString(DisplayName(record.Name)) +
                       ",\"hits\":" + std::to_string(record.Hits) +
                       ",\"since\":" + JsonString(record.Since) +
                       ",\"today\":" + (today ? std::to_string(*today) : std::string("null"));
    if (display) json += ",\"display\":" + JsonString(*display);
    if (withDays) {
        json += ",\"days\":[";
        for (std::size_t i = 0; i < days.size(); ++i) {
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
    return context.resident && context.site != nullptr && OffersStatsPage(*context.site) &&
           NamesStatsPage(request);
}

std::string_view StatsPageRefusal(const WebContext& context) {
    const bool off = context.site == nullptr || !OffersStatsPage(*context.site);
    return off || context.resident ? kStatsPageOffMessage : kStatsPageNotHereMessage;
}

bool NamesStatsPage(const WebRequest& request) {
    return LastPathSegment(request) == "stats";
}

WebResponse AnswerStatsPage(const WebRequest& request, const WebContext& context, bool head) {
    StatsOrder order = StatsOrder::kTotal;
    const FormFields fields = ParseFormData(request.query);
    if (const FormField* given = FirstFormField(fields, "sort");
        given != nullptr && !StatsOrderOf(given->Value, order)) {
        const std::string& sort = given->Value;
        WebResponse response =
            PageResponse(400, kExitRefused,
                         "Bad value for the option sort: &quot;" +
                             HtmlEscape(EscapeControlBytes(LogValue(sort))) + "&quot;");
        response.logLines.push_back("bad value for the option sort: \"" + LogValue(sort) + "\"");
        return response;
    }
    Site& site = *context.site;
    if (const std::string why = site.Unusable(); !why.empty()) {
        WebResponse response = PageResponse(503, kExitNoSettings, std::string(kStoreFailedMessage));
        response.logLines.push_back("the stats page: " + why);
        return response;
    }
    const bool history = KeepsHistory(site);
    const std::string lastDay = SiteDay(context.today);
    std::vector<CounterDays> counters;
    StoreResult read = ReadStatsCounters(site, history, lastDay, counters);
    if (!read.ok) {
        WebResponse response =
            PageResponse(503, kExitDataFileFailed, std::string(kStoreFailedMessage));
        response.logLines.push_back("the stats page: " + read.failure);
        return response;
    }
    std::vector<StatsRow> rows;
    rows.reserve(counters.size());
    for (CounterDays& counter : counters) {
        StatsRow row{.name = std::string(DisplayName(counter.record.Name)),
                     .total = counter.record.Hits,
                     .today = counter.days.empty() ? 0 : counter.days.back().views,
                     .days = {}};
        row.days.reserve(counter.days.size());
        for (const DayViews& day : counter.days) row.days.push_back(day.views);
        rows.push_back(std::move(row));
    }
    const std::string firstDay = counters.empty() || counters.front().days.empty()
                                     ? lastDay
                                     : counters.front().days.front().date;
    WebResponse response = PageResponse(200, kExitOk,
                                        head ? std::string()
                                             : RenderStatsPage({.rows = rows,
                                                                .order = order,
                                                                .firstDay = firstDay,
                                                                .lastDay = lastDay,
                                                                .history = history}));
    if (!read.warning.empty()) response.logLines.push_back("the stats page: " + read.warning);
    return response;
}

}  // namespace wickerbell
