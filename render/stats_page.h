// The stats page: every counter with its total, today's views and its last days as a sparkline,
// one plain HTML page (inline SVG, no script) that reads on a phone and in a dark scheme.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wickerbell {

struct StatsRow {
    std::string name;  // as shown (DisplayName): any bytes; escaped on the page
    std::int64_t total = 0;
    std::uint64_t today = 0;
    std::vector<std::uint64_t> days;  // views per day, oldest first, the last is today
};

// The column the rows are ordered by: names in byte order, totals and today's views from the
// highest down (equal ones by name).
enum class StatsOrder { kName, kTotal, kToday };

struct StatsPageInput {
    std::span<const StatsRow> rows;
    StatsOrder order = StatsOrder::kName;
    std::string_view firstDay;  // the date of each row's first day, and of its last (today)
    std::string_view lastDay;
    // False when the site keeps no views per day: the page shows the totals and says why the
    // other columns are missing.
    bool history = true;
    // A site of more counters than one page lists: `rows` are the page'th of `pages` pages of
    // `counters` counters in `order`, the first of them the firstRow'th (from 0). The defaults
    // list every counter on one page.
    std::size_t counters = 0;  // 0: rows.size()
    std::size_t page = 1;
    std::size_t pages = 1;
    std::size_t firstRow = 0;
};

// What a row is ordered by.
struct StatsRowKey {
    std::string_view name;
    std::int64_t total = 0;
    std::uint64_t today = 0;
};

// Whether the row of `a` comes before that of `b` in `order`; false for equal keys.
[[nodiscard]] bool ComesBefore(const StatsRowKey& a, const StatsRowKey& b, StatsOrder order);

// "name", "total" or "today" (the values of ?sort=) to the order; false for anything else.
[[nodiscard]] bool StatsOrderOf(std::string_view text, StatsOrder& order);

// The whole page, "<!DOCTYPE html>" to "</html>\n": a table of the rows in `order`, its column
// headings links to "?sort=name", "?sort=total" and "?sort=today" (the current one marked with
// aria-sort), each row's days a 90 x 20 bar sparkline scaled to its own busiest day with a
// <title> (the dates are said once, above the table). Every name is XML-escaped (invalid UTF-8 and
// control bytes become U+FFFD), so the page is also well-formed XML. About 250 bytes per row.
// With more than one page, a line above and below the table says which counters this page lists
// and links to the first, previous, next and last pages ("?sort=total&amp;page=3").
[[nodiscard]] std::string RenderStatsPage(const StatsPageInput& input);

}  // namespace wickerbell
