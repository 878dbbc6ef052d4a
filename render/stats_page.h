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
};

// "name", "total" or "today" (the values of ?sort=) to the order; false for anything else.
[[nodiscard]] bool StatsOrderOf(std::string_view text, StatsOrder& order);

// The whole page, "<!DOCTYPE html>" to "</html>\n": a table of the rows in `order`, its column
// headings links to "?sort=name", "?sort=total" and "?sort=today" (the current one marked with
// aria-sort), each row's days a 90 x 20 bar sparkline scaled to its own busiest day with a
// <title> (the dates are said once, above the table). Every name is XML-escaped (invalid UTF-8 and
// control bytes become U+FFFD), so the page is also well-formed XML. About 250 bytes per row.
[[nodiscard]] std::string RenderStatsPage(const StatsPageInput& input);

}  // namespace wickerbell
