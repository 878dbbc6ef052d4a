/*
 * Draws a counter's daily views as a standalone SVG bar chart, built as one string in a fixed
 * order: title, style, background, heading, bars, baseline, dates. RenderHistoryChart finds the
 * busiest day once and hands it to AppendBars, which scales every bar against it. Lengths are kept
 * as integer hundredths of a pixel and written as short decimals by Pixels, so the same input
 * always gives the same bytes.
 */
#include "render/history_chart.h"

#include <algorithm>
#include <limits>

#include "platform/text.h"

namespace wickerbell {

namespace {

// The drawing area, in pixels: bars stand on the baseline at kBottom and reach kTop at most.
constexpr int kMargin = 8;
constexpr int kTop = 28;
constexpr int kBottom = 100;
// 304 pixels, shared by the bars, the baseline and a squeezed heading; a heading fits at 304 / 7 =
// 43 code points.
constexpr int kPlotWidth = kChartWidth - 2 * kMargin;
// A heading longer than this (at about 7 pixels a character in 12px type) is squeezed to fit.
constexpr std::size_t kHeadingFits = static_cast<std::size_t>(kPlotWidth / 7);

// Colours for light pages, then for dark ones: the digits' amber on the page's background.
constexpr std::string_view kStyle =
    "<style>.bg{fill:#fdfaf4}.bar{fill:#b86200}.t{fill:#222}.a{stroke:#8a8a8a}"
    "@media (prefers-color-scheme:dark){.bg{fill:#1c1b19}.bar{fill:#ffb000}.t{fill:#eee}"
    ".a{stroke:#777}}</style>";

// `value` hundredths of a pixel in the shortest form: 1250 -> "12.5", 7 -> "0.07".
std::string Pixels(long hundredths) {
    std::string text = std::to_string(hundredths / 100);
    const long fraction = hundredths % 100;
    // The tenths digit is always written and the hundredths only when not zero: 1205 gives
    // "12.05", 1250 gives "12.5".
    if (fraction != 0) {
        text += '.';
        text += static_cast<char>('0' + fraction / 10);
        if (fraction % 10 != 0) text += static_cast<char>('0' + fraction % 10);
    }
    return text;
}

// Keeps the leading bytes that kChartLabelMax steps of TakeCodePoint consume, so a long label is
// cut between characters; a shorter label comes back whole.
std::string CutLabel(std::string_view label) {
    std::string_view rest = label;
    std::size_t kept = 0;
    while (!rest.empty() && kept < kChartLabelMax) {
        (void)TakeCodePoint(rest);
        ++kept;
    }
    return std::string(label.substr(0, label.size() - rest.size()));
}

// One bar per day, its height in hundredths of a pixel; a day with views is at least a pixel.
void AppendBars(std::string& out, std::span<const ChartDay> days, std::uint64_t busiest) {
    // With no views, or no days (busiest stays 0), no bar is drawn and the division by the day
    // count below is never reached.
    if (busiest == 0) return;
    const long count = static_cast<long>(days.size());
    // Each day gets a slot of step hundredths and its bar fills three quarters of it, centred: for
    // 30 days, step = 1013, width = 759, and the first bar starts at 800 + (1013 - 759) / 2 = 927,
    // "9.27".
    const long step = kPlotWidth * 100 / count;
    const long width = std::max(step * 3 / 4, 1L);
    const long fullHeight = (kBottom - kTop) * 100;
    for (long i = 0; i < count; ++i) {
        const ChartDay& day = days[static_cast<std::size_t>(i)];
        if (day.views == 0) continue;
        // Scaled in floating point: views may be any 64-bit number.
        const double share = static_cast<double>(day.views) / static_cast<double>(busiest);
        // The full 72-pixel height is 7200; a day with half the busiest day's views is 3600 high,
        // its top at 10000 - 3600 = 6400, "64".
        const long height =
            std::max(static_cast<long>(share * static_cast<double>(fullHeight)), 100L);
        out += "<rect class=\"bar\" x=\"" + Pixels(kMargin * 100 + i * step + (step - width) / 2) +
               "\" y=\"" + Pixels(kBottom * 100 - height) + "\" width=\"" + Pixels(width) +
               "\" height=\"" + Pixels(height) + "\"><title>" + XmlEscape(day.date) + ": " +
               GroupedViews(day.views) + "</title></rect>";
    }
}

}  // namespace

std::string GroupedNumber(std::int64_t value) {
    // Through the unsigned magnitude: the lowest value has no positive counterpart.
    const std::uint64_t magnitude =
        value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    // For 1234567 a comma goes before index 1 and index 4, where 6 and 3 digits remain:
    // "1,234,567".
    const std::string digits = std::to_string(magnitude);
    std::string text = value < 0 ? "-" : "";
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    return text;
}

std::string GroupedViews(std::uint64_t views) {
    constexpr auto kHighest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Counts above the largest int64 show as that value instead of turning negative in the cast.
    return GroupedNumber(static_cast<std::int64_t>(std::min(views, kHighest)));
}

std::string RenderHistoryChart(const ChartInput& input) {
    const std::string label = CutLabel(input.label);
    const std::string heading = label + ": " + GroupedViews(input.today) + " today, " +
                                GroupedNumber(input.total) + " in total";
    std::uint64_t busiest = 0;
    for (const ChartDay& day : input.days) busiest = std::max(busiest, day.views);
    // With no days both dates are empty and the title leaves out the span.
    const std::string_view first = input.days.empty() ? "" : input.days.front().date;
    const std::string_view last = input.days.empty() ? "" : input.days.back().date;
    std::string title = heading + "; views per day";
    if (!input.days.empty()) {
        title += " over " + std::to_string(input.days.size()) + " days from " + std::string(first) +
                 " to " + std::string(last) + ", at most " + GroupedViews(busiest) + " a day";
    }

    const std::string width = std::to_string(kChartWidth);
    const std::string height = std::to_string(kChartHeight);
    std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + width +
                      "\" height=\"" + height + "\" viewBox=\"0 0 " + width + " " + height +
                      "\" role=\"img\" font-family=\"DejaVu Sans,Verdana,Geneva,sans-serif\">";
    out += "<title>" + XmlEscape(title) + "</title>";
    out += kStyle;
    out += "<rect class=\"bg\" width=\"" + width + "\" height=\"" + height + "\" rx=\"4\"/>";
    out += "<text class=\"t\" x=\"" + std::to_string(kMargin) + "\" y=\"18\" font-size=\"12\"";
    // Past 43 code points the heading is fitted to exactly the plot width.
    if (CodePoints(heading) > kHeadingFits) {
        out +=
            " textLength=\"" + std::to_string(kPlotWidth) + "\" lengthAdjust=\"spacingAndGlyphs\"";
    }
    out += ">" + XmlEscape(heading) + "</text>";
    AppendBars(out, input.days, busiest);
    // The 1-pixel axis is centred at y 100.5, filling the pixel row just under the bars, which end
    // at 100.
    out += "<path class=\"a\" d=\"M" + std::to_string(kMargin) + " " + Pixels(kBottom * 100 + 50) +
           "h" + std::to_string(kPlotWidth) + "\"/>";
    out += "<text class=\"t\" y=\"114\" font-size=\"10\"><tspan x=\"" + std::to_string(kMargin) +
           "\">" + XmlEscape(first) + "</tspan><tspan x=\"" +
           std::to_string(kChartWidth - kMargin) + "\" text-anchor=\"end\">" + XmlEscape(last) +
           "</tspan></text>";
    out += "</svg>\n";
    return out;
}

}  // namespace wickerbell
