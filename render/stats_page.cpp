/*
 * Writes the whole stats page as one HTML string: a fixed head with inline CSS, a summary line,
 * the paging line, the table and the paging line again. The rows are never moved; Ordered sorts
 * their positions with ComesBefore and the table is written in that order. Each row adds its
 * escaped name and grouped total and, when history is kept, today's views and an inline SVG
 * sparkline written straight into the output. The number of columns follows input.history, and the
 * empty-table row's colspan matches it.
 */
#include "render/stats_page.h"

#include <algorithm>
#include <charconv>
#include <numeric>

#include "platform/text.h"
#include "render/history_chart.h"

namespace wickerbell {

namespace {

// Thirty strokes 3 units apart fit the 90-unit width; 20 is the baseline's y, and the page CSS
// shows each SVG at this same 90 by 20.
constexpr int kSparkWidth = 90;
constexpr int kSparkHeight = 20;

// Small type on a phone, a table that scrolls sideways rather than squeezing names, and the
// chart's amber in either scheme.
constexpr std::string_view kPageStart =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"/>"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"/>"
    "<meta name=\"robots\" content=\"noindex\"/>"
    "<meta name=\"color-scheme\" content=\"light dark\"/><title>Wickerbell counters</title>"
    "<style>body{font-family:DejaVu Sans,Verdana,sans-serif;margin:1em;background:#fdfaf4;"
    "color:#222}div{overflow-x:auto}table{border-collapse:collapse}th,td{padding:.3em .6em;"
    "border-bottom:1px solid #ddd;text-align:right;white-space:nowrap}th[scope=row]{text-align:"
    "left;white-space:normal;overflow-wrap:anywhere;font-weight:normal}thead "
    "th:first-child{text-align:left}a{color:#8a4a00}"
    "svg{width:90px;height:20px;fill:none;stroke:#b86200;stroke-width:2;vertical-align:middle}"
    "@media (prefers-color-scheme:dark){body{background:#1c1b19;color:#eee}"
    "th,td{border-color:#444}a{color:#ffb000}svg{stroke:#ffb000}}</style></head>\n<body>\n"
    "<h1>Counters</h1>\n";

void AppendHeading(std::string& out, std::string_view text, std::string_view key, bool current,
                   std::string_view direction) {
    out += "<th scope=\"col\"";
    if (current) out += " aria-sort=\"" + std::string(direction) + "\"";
    out += "><a href=\"?sort=" + std::string(key) + "\">" + std::string(text);
    // The arrow shows the order to the eye; aria-sort says it to a screen reader.
    if (current) out += direction == "ascending" ? " &#8593;" : " &#8595;";
    out += "</a></th>";
}

void AppendNumber(std::string& out, std::uint64_t value) {
    // The largest uint64 has 20 digits, so 24 bytes always hold it and to_chars cannot run out of
    // room.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// Vertical strokes, one per day with views, from the baseline up; nothing for a quiet day.
// Written straight into the page: it is the bulk of a page of thousands of rows.
void AppendSparkline(std::string& out, const StatsRow& row) {
    const std::uint64_t busiest =
        row.days.empty() ? 0 : *std::max_element(row.days.begin(), row.days.end());
    out += "<svg viewBox=\"0 0 90 20\" role=\"img\"><title>at most ";
    out += GroupedViews(busiest);
    out += " a day</title>";
    // A row with no days or no views gets an empty image titled "at most 0 a day".
    if (busiest == 0) {
        out += "</svg>";
        return;
    }
    out += "<path d=\"";
    const std::size_t count = std::min<std::size_t>(row.days.size(), kSparkWidth / 3);
    for (std::size_t i = 0; i < count; ++i) {
        // Only the last 30 days are drawn, oldest on the left: with 45 days, i = 0 reads day 15 at
        // x 1, and i = 29 reads today at x 88.
        const std::uint64_t views = row.days[row.days.size() - count + i];
        if (views == 0) continue;
        const double share = static_cast<double>(views) / static_cast<double>(busiest);
        // Rounded over a 19-unit range, at least 1: busiest 200 and views 50 give 0.25 * 19 + 0.5
        // = 5.25, so a stroke "M1 20v-5".
        const int height = std::max(1, static_cast<int>(share * (kSparkHeight - 1) + 0.5));
        out += 'M';
        AppendNumber(out, 1 + 3 * i);
        out += " 20v-";
        AppendNumber(out, static_cast<std::uint64_t>(height));
    }
    out += "\"/></svg>";
}

// stable_sort keeps rows with equal keys, such as duplicate names, in their input order.
std::vector<std::size_t> Ordered(std::span<const StatsRow> rows, StatsOrder order) {
    std::vector<std::size_t> places(rows.size());
    std::iota(places.begin(), places.end(), std::size_t{0});
    const auto key = [&rows](std::size_t place) {
        return StatsRowKey{rows[place].name, rows[place].total, rows[place].today};
    };
    std::stable_sort(places.begin(), places.end(), [&](std::size_t a, std::size_t b) {
        return ComesBefore(key(a), key(b), order);
    });
    return places;
}

std::string_view OrderName(StatsOrder order) {
    switch (order) {
        case StatsOrder::kName:
            return "name";
        case StatsOrder::kToday:
            return "today";
        case StatsOrder::kTotal:
            break;
    }
    // kTotal, and any value outside the enum, is written as "total".
    return "total";
}

void AppendPageLink(std::string& out, StatsOrder order, std::size_t page, std::string_view text,
                    std::string_view rel) {
    out += " <a href=\"?sort=";
    out += OrderName(order);
    out += "&amp;page=";
    AppendNumber(out, page);
    out += '"';
    if (!rel.empty()) out += " rel=\"" + std::string(rel) + "\"";
    out += '>';
    out += text;
    out += "</a>";
}

// Which counters this page lists, and the way to the others.
void AppendPaging(std::string& out, const StatsPageInput& input, std::size_t counters) {
    // A single page shows no paging line at all.
    if (input.pages <= 1) return;
    const auto grouped = [](std::size_t n) { return GroupedNumber(static_cast<std::int64_t>(n)); };
    // For firstRow 100, 50 rows, 1234 counters, page 3 of 25: "Counters 101 to 150 of 1,234, page
    // 3 of 25:". The first page has no first and previous links, the last page no next and last.
    out += "<nav><p>Counters " + grouped(input.firstRow + 1) + " to " +
           grouped(input.firstRow + input.rows.size()) + " of " + grouped(counters) + ", page " +
           grouped(input.page) + " of " + grouped(input.pages) + ":";
    if (input.page > 1) {
        AppendPageLink(out, input.order, 1, "first", "");
        AppendPageLink(out, input.order, input.page - 1, "previous", "prev");
    }
    if (input.page < input.pages) {
        AppendPageLink(out, input.order, input.page + 1, "next", "next");
        AppendPageLink(out, input.order, input.pages, "last", "");
    }
    out += "</p></nav>\n";
}

}  // namespace

bool ComesBefore(const StatsRowKey& a, const StatsRowKey& b, StatsOrder order) {
    switch (order) {
        case StatsOrder::kTotal:
            if (a.total != b.total) return a.total > b.total;
            break;
        case StatsOrder::kToday:
            if (a.today != b.today) return a.today > b.today;
            break;
        case StatsOrder::kName:
            break;
    }
    // Totals and today's views run from highest down; a tie falls through to the name in byte
    // order, and fully equal keys give false both ways.
    return a.name < b.name;
}

// On false `order` is left as it was, so the caller's default stays.
bool StatsOrderOf(std::string_view text, StatsOrder& order) {
    if (text == "name") {
        order = StatsOrder::kName;
    } else if (text == "total") {
        order = StatsOrder::kTotal;
    } else if (text == "today") {
        order = StatsOrder::kToday;
    } else {
        return false;
    }
    return true;
}

std::string RenderStatsPage(const StatsPageInput& input) {
    std::string out(kPageStart);
    // About 400 bytes a row are reserved up front, so a page of thousands of rows is not
    // reallocated again and again as it grows.
    out.reserve(out.size() + 400 * input.rows.size() + 600);
    const std::size_t counters = input.counters == 0 ? input.rows.size() : input.counters;
    // One counter takes the singular: "1 counter", but "1,234 counters".
    out += "<p>" + GroupedNumber(static_cast<std::int64_t>(counters)) +
           (counters == 1 ? " counter" : " counters");
    if (input.history) {
        out += "; views per day from " + XmlEscape(input.firstDay) + " to today, " +
               XmlEscape(input.lastDay) + ".</p>\n";
    } else {
        out += ". Views per day are not kept on this site (History=off).</p>\n";
    }
    AppendPaging(out, input, counters);
    out += "<div><table>\n<thead><tr>";
    AppendHeading(out, "Counter", "name", input.order == StatsOrder::kName, "ascending");
    AppendHeading(out, "Total", "total", input.order == StatsOrder::kTotal, "descending");
    if (input.history) {
        AppendHeading(out, "Today", "today", input.order == StatsOrder::kToday, "descending");
        out += "<th scope=\"col\">Per day</th>";
    }
    out += "</tr></thead>\n<tbody>\n";
    for (const std::size_t place : Ordered(input.rows, input.order)) {
        const StatsRow& row = input.rows[place];
        out += "<tr><th scope=\"row\">";
        out += XmlEscape(row.name);
        out += "</th><td>";
        out += GroupedNumber(row.total);
        out += "</td>";
        if (input.history) {
            out += "<td>";
            out += GroupedViews(row.today);
            out += "</td><td>";
            AppendSparkline(out, row);
            out += "</td>";
        }
        out += "</tr>\n";
    }
    // The message spans every column: four with history, two without.
    if (input.rows.empty()) {
        out += input.history ? "<tr><td colspan=\"4\">No counters yet.</td></tr>\n"
                             : "<tr><td colspan=\"2\">No counters yet.</td></tr>\n";
    }
    out += "</tbody></table></div>\n";
    AppendPaging(out, input, counters);
    out += "</body></html>\n";
    return out;
}

}  // namespace wickerbell
