// A counter's views per day as pictures: a small bar chart (an SVG of its own) and the stats
// page listing every counter with a sparkline. Pure functions of the numbers given: same
// inputs, same bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace wickerbell {

// `value` in decimal with a comma between each group of three digits: 3456 -> "3,456",
// -1234567 -> "-1,234,567".
[[nodiscard]] std::string GroupedNumber(std::int64_t value);
// The same for a count of views (past the highest int64, that highest).
[[nodiscard]] std::string GroupedViews(std::uint64_t views);

// One day of a chart: its date as the store writes it ("2061-01-30") and its views.
struct ChartDay {
    std::string_view date;
    std::uint64_t views = 0;
};

// What the chart shows.
struct ChartInput {
    std::span<const ChartDay> days;  // oldest first; the last one is today
    std::int64_t total = 0;          // the counter's running total
    std::uint64_t today = 0;         // the views of today
    std::string_view label;          // what is counted ("visitors"); cut to kChartLabelMax
};

inline constexpr std::size_t kChartLabelMax = 64;  // characters (code points)
inline constexpr int kChartWidth = 320;
inline constexpr int kChartHeight = 120;

// A bar chart kChartWidth x kChartHeight (scalable): "LABEL: 12 today, 3,456 in total" at the
// top, one bar per day scaled to the busiest day (a day with views is at least one pixel high),
// each bar with a <title> of its date and views, and the first and last dates below. The
// image's <title> (for screen readers) says the same and how many days it spans. Its colours
// follow the page's scheme (prefers-color-scheme: light or dark). Every text is XML-escaped
// (invalid UTF-8 and control bytes become U+FFFD), so the result is always well-formed XML.
// About 1 kB plus 70 bytes per day with views.
[[nodiscard]] std::string RenderHistoryChart(const ChartInput& input);

}  // namespace wickerbell
