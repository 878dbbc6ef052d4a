// The pictures of a counter's days: the chart SVG and the stats page, against golden files
// (looked at in a browser when committed; WICKERBELL_UPDATE_GOLDEN=1 writes them anew), checked
// by xmllint (and the page by HTML Tidy), and with hostile names and labels.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "render/history_chart.h"
#include "render/stats_page.h"
#include "test_support.h"

namespace wickerbell {
namespace {

using testing::ReadFileBytes;
using testing::TempDir;

// Golden files live under the directory given by the WICKERBELL_TEST_DIR macro, in golden/render,
// so the tests find them wherever the build runs from.
std::string GoldenPath(const std::string& name) {
    return std::string(WICKERBELL_TEST_DIR) + "/golden/render/" + name;
}

// The golden file is rewritten only when WICKERBELL_UPDATE_GOLDEN is exactly "1"; a value such as
// "true" or "yes" leaves it alone and just compares. In update mode the comparison reads back the
// bytes just written, so it passes.
void ExpectGolden(const std::string& name, const std::string& text) {
    const char* update = std::getenv("WICKERBELL_UPDATE_GOLDEN");
    if (update != nullptr && std::string(update) == "1")
        testing::WriteFileBytes(GoldenPath(name), text);
    // Streaming the name makes a failing comparison say which golden file differed.
    EXPECT_EQ(text, ReadFileBytes(GoldenPath(name))) << name;
}

// `count` days ending on `last`, ISO dates, with the views given (repeated to fill).
struct Days {
    std::vector<std::string> dates;
    std::vector<ChartDay> days;
    Days(std::chrono::year_month_day last, std::size_t count,
         const std::vector<std::uint64_t>& views) {
        // Counting back from the last day makes index 0 the earliest date. With count 7 and
        // kLastDay, the dates run from 2061-02-23 to 2061-03-01.
        const std::chrono::sys_days end{last};
        for (std::size_t i = 0; i < count; ++i) {
            const std::chrono::year_month_day day{end - std::chrono::days(count - 1 - i)};
            char text[16];
            // The format gives ten characters, such as "2061-02-23", which fits the 16-byte buffer
            // with its terminating NUL.
            std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()),
                          static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
            dates.emplace_back(text);
        }
        // Views repeat cyclically: with 5 values and 10 days, day 7 takes views[2]. An empty list
        // gives every day 0.
        for (std::size_t i = 0; i < count; ++i)
            days.push_back({dates[i], views.empty() ? 0 : views[i % views.size()]});
    }
};

// A fixed last day keeps the golden output stable. March 1 of a non-leap year makes each range
// cross the end of a 28-day February.
constexpr std::chrono::year_month_day kLastDay{std::chrono::year(2061), std::chrono::March,
                                               std::chrono::day(1)};

// The search restarts one character past each match, so overlapping matches count: "aa" occurs
// twice in "aaa".
std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
}

// All documents go to xmllint in one run, each in its own temporary file with the given ending.
// Passing means exit status 0 and nothing at all on stderr, so warnings fail too.
void ExpectWellFormed(const std::vector<std::string>& documents, const std::string& ending) {
    // A missing xmllint stops the test with a failure instead of letting it pass untested.
    ASSERT_EQ(::access("/usr/bin/xmllint", X_OK), 0)
        << "xmllint is not installed: apt-get install libxml2-utils (scripts/test.sh does)";
    TempDir dir;
    std::vector<std::string> arguments = {"--noout"};
    for (std::size_t i = 0; i < documents.size(); ++i) {
        const std::string path = dir.File("document" + std::to_string(i) + ending);
        testing::WriteFileBytes(path, documents[i]);
        arguments.push_back(path);
    }
    const testing::RunResult result = testing::RunProgram("/usr/bin/xmllint", arguments, {});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
}

// Each string is used as a chart label, a chart date and a stats row name. They hold markup,
// quotes and CDATA delimiters, control characters, raw high bytes, entity-like text and 300 '<'.
// The NUL entry is built with an explicit length of 8 so the embedded NUL stays in the string.
const std::vector<std::string> kHostile = {
    "<script>alert(1)</script>",
    "\"'&<>]]><![CDATA[x",
    std::string("nul\0byte", 8),
    "\x01\x1b[31m\x7f tab\there\r\nline",
    "\xC0\x80 \xED\xA0\x80 \xF4\x90\x80\x80 \xFF\xFE \xE2\x82",
    "\xEF\xBF\xBE\xEF\xBF\xBF",
    "&#0; &amp; &nbsp; %3Cscript%3E",
    std::string(300, '<'),
};

// The minimum int64 is included because its magnitude has no positive int64, so formatting it by
// negating first cannot work.
TEST(GroupedNumber, PutsACommaBetweenThousands) {
    const struct {
        std::int64_t value;
        const char* text;
    } cases[] = {{0, "0"},
                 {999, "999"},
                 {1000, "1,000"},
                 {3456, "3,456"},
                 {100000, "100,000"},
                 {1234567, "1,234,567"},
                 {-1234, "-1,234"},
                 {-999, "-999"},
                 {std::numeric_limits<std::int64_t>::min(), "-9,223,372,036,854,775,808"}};
    for (const auto& c : cases) EXPECT_EQ(GroupedNumber(c.value), c.text) << c.value;
    // A view count above the signed range comes out as the largest int64, so GroupedViews clamps
    // instead of wrapping to a negative number.
    EXPECT_EQ(GroupedViews(std::numeric_limits<std::uint64_t>::max()), "9,223,372,036,854,775,807");
}

TEST(HistoryChart, MatchesTheGoldenCharts) {
    const Days week(kLastDay, 7, {3, 0, 12, 7, 1, 0, 5});
    ExpectGolden(
        "chart-week.svg",
        RenderHistoryChart({.days = week.days, .total = 3456, .today = 5, .label = "visitors"}));
    // Twelve values repeated over 30 days. The label needs escaping for <, & and double quotes.
    const Days month(kLastDay, 30, {0, 2, 4, 8, 16, 32, 64, 40, 20, 0, 0, 1});
    ExpectGolden(
        "chart-month.svg",
        RenderHistoryChart(
            {.days = month.days, .total = 1234567, .today = 40, .label = "<page> & \"friends\""}));
    // An empty view list makes every day 0, so the quiet chart shows the all-zero case.
    const Days quiet(kLastDay, 7, {});
    ExpectGolden("chart-quiet.svg",
                 RenderHistoryChart({.days = quiet.days, .total = 0, .today = 0, .label = "new"}));
}

TEST(HistoryChart, DrawsOneBarPerDayWithViewsScaledToTheBusiest) {
    // The values repeat to 0,1,50,100,0,0,1,50,100,0 over 2061-02-20 to 2061-03-01, so index 3,
    // 2061-02-23, carries 100.
    const Days days(kLastDay, 10, {0, 1, 50, 100, 0});
    const std::string svg =
        RenderHistoryChart({.days = days.days, .total = 302, .today = 0, .label = "visitors"});
    // Days 2, 3, 4, 7, 8, 9 have views; the zeros draw nothing.
    EXPECT_EQ(Occurrences(svg, "<rect class=\"bar\""), 6u);
    // The busiest days reach the top (72 pixels over the baseline at 100), the smallest is
    // still a pixel high, half as many views half as high.
    EXPECT_EQ(Occurrences(svg, "y=\"28\" width=\"22.8\" height=\"72\"><title>"), 2u) << svg;
    // 50 is half of the maximum 100 and gets 36 of the 72 pixels.
    EXPECT_EQ(Occurrences(svg, "height=\"36\"><title>"), 2u) << svg;
    // One view would scale to 0.72 pixels, yet it is drawn 1 pixel high so it stays visible.
    EXPECT_EQ(Occurrences(svg, "height=\"1\"><title>"), 2u) << svg;
    EXPECT_NE(svg.find("<title>2061-02-23: 100</title>"), std::string::npos) << svg;
    // The chart's accessible title names the label, today, the total, the number of days, the
    // first and last dates and the daily maximum.
    EXPECT_NE(svg.find("<title>visitors: 0 today, 302 in total; views per day over 10 days from "
                       "2061-02-20 to 2061-03-01, at most 100 a day</title>"),
              std::string::npos)
        << svg;
    // The chart carries its own dark-colour-scheme styles.
    EXPECT_NE(svg.find("@media (prefers-color-scheme:dark)"), std::string::npos);
}

TEST(HistoryChart, IsWellFormedXmlForEveryLengthAndHostileText) {
    std::vector<std::string> charts;
    // Lengths span a single day, a week, a month, a year and beyond. The largest uint64 as a day's
    // views and a negative total test extreme numbers.
    for (const std::size_t count : {1u, 7u, 30u, 31u, 365u, 400u}) {
        const Days days(kLastDay, count, {std::numeric_limits<std::uint64_t>::max(), 0, 1, 7});
        charts.push_back(
            RenderHistoryChart({.days = days.days, .total = -42, .today = 1, .label = "visitors"}));
    }
    for (const std::string& text : kHostile) {
        // A hostile string in the date slot checks that per-day titles are escaped like the label.
        const std::vector<ChartDay> days = {{text, 3}, {"2061-03-01", 1}};
        charts.push_back(RenderHistoryChart({.days = days, .total = 4, .today = 1, .label = text}));
        EXPECT_EQ(charts.back().find("<script"), std::string::npos);
    }
    // No days and an empty label must still give a well-formed document.
    charts.push_back(RenderHistoryChart({.days = {}, .total = 0, .today = 0, .label = ""}));
    ExpectWellFormed(charts, ".svg");
}

TEST(HistoryChart, SqueezesALongLabelIntoTheWidth) {
    const Days days(kLastDay, 7, {1});
    const std::string shortLabel =
        RenderHistoryChart({.days = days.days, .total = 7, .today = 1, .label = "visitors"});
    const std::string longLabel = RenderHistoryChart(
        {.days = days.days, .total = 7, .today = 1, .label = std::string(200, 'W')});
    EXPECT_EQ(shortLabel.find("textLength"), std::string::npos);
    // A too-long label gets a textLength of 304 so it fits the width; a short label gets none.
    EXPECT_NE(longLabel.find("textLength=\"304\""), std::string::npos);
    // Cut to 64 characters.
    EXPECT_NE(longLabel.find(std::string(64, 'W') + ": 1 today"), std::string::npos);
    EXPECT_EQ(longLabel.find(std::string(65, 'W')), std::string::npos);
}

std::vector<StatsRow> SampleRows() {
    std::vector<std::uint64_t> busy(30, 0);
    // Every seventh day, from index 0, is quiet; the others get three times their index, up to 87
    // at index 29.
    for (std::size_t i = 0; i < busy.size(); ++i) busy[i] = i % 7 == 0 ? 0 : i * 3;
    // The rows are chosen so each order differs. The script row and the CAF row tie on a total of
    // 7, so sorting by total needs the name as a tie-break.
    return {
        {.name = "HOME", .total = 3456, .today = 12, .days = busy},
        {.name = "<script>alert(1)</script>",
         .total = 7,
         .today = 30,
         .days = std::vector<std::uint64_t>(30, 1)},
        {.name = "ABOUT US",
         .total = 1234567,
         .today = 0,
         .days = std::vector<std::uint64_t>(30, 0)},
        {.name = "CAF\xC3\x89 \xFF",
         .total = 7,
         .today = 2,
         .days = std::vector<std::uint64_t>(30, 2)},
    };
}

std::vector<std::string> NamesInOrder(const std::string& page) {
    std::vector<std::string> names;
    const std::string open = "<tr><th scope=\"row\">";
    // The name is the text between the row-header opening tag and the next closing th, so names
    // come back escaped as the page shows them.
    for (auto at = page.find(open); at != std::string::npos; at = page.find(open, at + 1)) {
        const std::size_t start = at + open.size();
        names.push_back(page.substr(start, page.find("</th>", start) - start));
    }
    return names;
}

TEST(StatsPage, MatchesTheGoldenPage) {
    const std::vector<StatsRow> rows = SampleRows();
    ExpectGolden("stats-by-total.html", RenderStatsPage({.rows = rows,
                                                         .order = StatsOrder::kTotal,
                                                         .firstDay = "2061-01-31",
                                                         .lastDay = "2061-03-01",
                                                         .history = true}));
}

TEST(StatsPage, OrdersByTheChosenColumnWithNamesBreakingTies) {
    const std::vector<StatsRow> rows = SampleRows();
    // The script name must show up entity-escaped.
    const std::string script = "&lt;script&gt;alert(1)&lt;/script&gt;";
    // The CAF name's final byte is rewritten to the three bytes shown here; the rest passes
    // through unchanged.
    const std::string cafe = "CAF\xC3\x89 \xEF\xBF\xBD";
    const struct {
        const char* sort;
        std::vector<std::string> names;
    } cases[] = {
        {"name", {script, "ABOUT US", cafe, "HOME"}},
        {"total", {"ABOUT US", "HOME", script, cafe}},
        {"today", {script, "HOME", cafe, "ABOUT US"}},
    };
    for (const auto& c : cases) {
        StatsOrder order = StatsOrder::kName;
        ASSERT_TRUE(StatsOrderOf(c.sort, order)) << c.sort;
        const std::string page = RenderStatsPage(
            {.rows = rows, .order = order, .firstDay = "2061-01-31", .lastDay = "2061-03-01"});
        EXPECT_EQ(NamesInOrder(page), c.names) << c.sort;
        // The chosen column's header link carries aria-sort: ascending for name, descending for
        // total and today.
        EXPECT_NE(page.find(std::string("aria-sort=\"") +
                            (c.sort == std::string("name") ? "ascending" : "descending") +
                            "\"><a href=\"?sort=" + c.sort + "\">"),
                  std::string::npos)
            << c.sort;
        // Exactly one header is marked as sorted.
        EXPECT_EQ(Occurrences(page, "aria-sort"), 1u);
    }
    StatsOrder order = StatsOrder::kToday;
    // Parsing is exact: case, a trailing space, unknown words and an empty string are all refused.
    for (const char* bad : {"", "Name", "total ", "hits", "<x>"}) {
        EXPECT_FALSE(StatsOrderOf(bad, order)) << bad;
    }
    // A refused parse leaves the output variable as it was.
    EXPECT_EQ(order, StatsOrder::kToday);
}

TEST(StatsPage, EscapesEveryNameAndStaysWellFormed) {
    std::vector<StatsRow> rows;
    for (const std::string& name : kHostile)
        rows.push_back({.name = name, .total = 1, .today = 1, .days = {1}});
    std::vector<std::string> pages;
    for (const bool history : {true, false}) {
        // Hostile day strings "<a>" and "&" check that the date range is escaped, with history on
        // and off.
        pages.push_back(RenderStatsPage({.rows = rows,
                                         .order = StatsOrder::kName,
                                         .firstDay = "<a>",
                                         .lastDay = "&",
                                         .history = history}));
        EXPECT_EQ(pages.back().find("<script"), std::string::npos);
        EXPECT_EQ(pages.back().find("<a>"), std::string::npos);
    }
    // An empty table with empty dates must still parse.
    pages.push_back(
        RenderStatsPage({.rows = {}, .order = StatsOrder::kName, .firstDay = "", .lastDay = ""}));
    // Page 2 of 3 of 2500 counters, starting at row 1000, must offer a next link to page 3. The
    // query parameters are joined with an escaped ampersand.
    pages.push_back(RenderStatsPage({.rows = rows,
                                     .order = StatsOrder::kToday,
                                     .firstDay = "<a>",
                                     .lastDay = "&",
                                     .counters = 2500,
                                     .page = 2,
                                     .pages = 3,
                                     .firstRow = 1000}));
    EXPECT_NE(pages.back().find("<a href=\"?sort=today&amp;page=3\" rel=\"next\">"),
              std::string::npos);
    // The pages are checked as XHTML so xmllint parses them as XML.
    ExpectWellFormed(pages, ".xhtml");
}

// Valid HTML as HTML Tidy (HTML5) reads it: no error and no warning, for hostile names too.
TEST(StatsPage, IsValidHtml) {
    ASSERT_EQ(::access("/usr/bin/tidy", X_OK), 0)
        << "tidy is not installed: apt-get install tidy (scripts/test.sh does)";
    std::vector<StatsRow> rows = SampleRows();
    for (const std::string& name : kHostile)
        rows.push_back({.name = name, .total = 1, .today = 1, .days = {1}});
    TempDir dir;
    // A page number of 0 means unpaged: 0 counters, page 1 of 1. Numbers 1 to 3 cover the first,
    // middle and last of three pages of 2500 counters.
    const struct {
        std::span<const StatsRow> rows;
        bool history;
        std::size_t page;  // of 3, when not 0
    } pages[] = {{rows, true, 0}, {rows, false, 0}, {{}, true, 0},
                 {rows, true, 1}, {rows, false, 2}, {rows, true, 3}};
    for (const auto& page : pages) {
        // One file path serves every case; each pass overwrites the previous page.
        const std::string path = dir.File("page.html");
        testing::WriteFileBytes(path, RenderStatsPage({.rows = page.rows,
                                                       .order = StatsOrder::kToday,
                                                       .firstDay = "2061-01-31",
                                                       .lastDay = "2061-03-01",
                                                       .history = page.history,
                                                       .counters = page.page == 0 ? 0u : 2500u,
                                                       .page = std::max<std::size_t>(1, page.page),
                                                       .pages = page.page == 0 ? 1u : 3u,
                                                       .firstRow = 0}));
        // Tidy exits non-zero on warnings as well as errors, and both checks below require a clean
        // run.
        const testing::RunResult tidy =
            testing::RunProgram("/usr/bin/tidy", {"-errors", "-quiet", path}, {});
        EXPECT_EQ(tidy.status, 0) << tidy.err;
        EXPECT_EQ(tidy.err, "");
    }
}

TEST(StatsPage, WithoutHistoryShowsTotalsAndSaysWhy) {
    const std::vector<StatsRow> rows = SampleRows();
    const std::string page = RenderStatsPage({.rows = rows,
                                              .order = StatsOrder::kTotal,
                                              .firstDay = "2061-01-31",
                                              .lastDay = "2061-03-01",
                                              .history = false});
    // Without history, the page names the History=off setting, draws no sparklines and offers no
    // sort by today.
    EXPECT_NE(page.find("History=off"), std::string::npos);
    EXPECT_EQ(page.find("<svg"), std::string::npos);
    EXPECT_EQ(page.find("?sort=today"), std::string::npos);
    // Totals are still shown, grouped with commas.
    EXPECT_NE(page.find("<td>1,234,567</td></tr>"), std::string::npos);
}

TEST(StatsPage, SparklineRisesWithTheViews) {
    // Three days with 0, 1 and 2 views against a daily maximum of 2.
    const std::vector<StatsRow> rows = {{.name = "A", .total = 3, .today = 2, .days = {0, 1, 2}}};
    const std::string page = RenderStatsPage({.rows = rows,
                                              .order = StatsOrder::kName,
                                              .firstDay = "2061-02-27",
                                              .lastDay = "2061-03-01"});
    // The quiet first day draws nothing; the busiest reaches the top.
    EXPECT_NE(page.find("<path d=\"M4 20v-10M7 20v-19\"/>"), std::string::npos) << page;
    EXPECT_NE(page.find("<title>at most 2 a day</title>"), std::string::npos);
}

}  // namespace
}  // namespace wickerbell
