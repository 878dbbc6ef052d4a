// A counter's days through the web module (AnswerWebRequest, which every web entry calls): JSON
// "today" and "days", show= on the badge and the digits, the chart, refusals that count nothing,
// and a site with History=off, on the data file and on Redis. The clock is fixed to days of 2060
// and 2061.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "redis_support.h"
#include "stats_rows.h"
#include "test_support.h"
#include "web/answer.h"
#include "web/count_image.h"
#include "web/history_answers.h"
#include "web_cases.h"

namespace wickerbell {
namespace {

using testing::ReadFileBytes;
using testing::Record;
using testing::RedisServer;
using testing::TestSite;
using testing::WriteFileBytes;

using testing::kOld;
// Refusals are served as HTML with the same no-cache headers as images. kSvg and kJson add the
// blank line that ends the headers, so a body can follow directly.
const std::string& kNoCache = testing::kImageNoCache;
const std::string kSvg = testing::kSvgHeaders + "\r\n";
const std::string kJson = testing::kJsonHeaders + "\r\n";
const std::string kRefused = "Content-Type: text/html\r\n" + kNoCache;

// The fixed clock values: the two days on which views are seeded, and the later day on which the
// tested requests are answered. The calendar day between the seeded days gets no views.
std::string DayBeforeNewYear() {
    return "12-30-2060";
}
std::string NewYear() {
    return "01-01-2061";
}
std::string Today() {
    return "01-02-2061";
}

std::string GoldenPath(const std::string& name) {
    return std::string(WICKERBELL_TEST_DIR) + "/golden/web/" + name;
}

// Golden files looked at in a browser when committed; WICKERBELL_UPDATE_GOLDEN=1 writes them.
std::string Golden(const std::string& name, const std::string& made) {
    // When the variable is exactly "1", the body after the first blank line of the made answer
    // overwrites the golden file before it is read back, so that run compares the answer with
    // itself. The headers are never stored, which is why the caller prepends kSvg.
    const char* update = std::getenv("WICKERBELL_UPDATE_GOLDEN");
    if (update != nullptr && std::string(update) == "1") {
        const std::size_t body = made.find("\r\n\r\n");
        testing::WriteFileBytes(GoldenPath(name), made.substr(body + 4));
    }
    return ReadFileBytes(GoldenPath(name));
}

// Sets only method, path and query. An empty path with the counter name as the query is the plain
// counter form that SeedHome uses.
WebRequest Get(std::string path, std::string query = "", std::string method = "GET") {
    WebRequest request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.query = std::move(query);
    return request;
}

// Loads the settings again and wires a new per-view site on each call, so every request sees the
// ini and stored data as they are now; the response is rendered as CGI text, headers included.
std::string AnswerOn(const TestSite& site, const WebRequest& request, TodayFunction day) {
    Site wired(SiteKind::kPerView, site.ini, LoadSettings(site.ini));
    return CgiResponseText(AnswerWebRequest(request, {.site = &wired, .today = day}));
}

// HOME at 41 since 1998, then viewed 3 times on 30 December 2060 and twice on New Year's Day:
// 46 views, none yet today (2 January 2061).
void SeedHome(const TestSite& site, bool onRedis = false) {
    // On Redis the record is created by running the admin program as a child; on a data file it is
    // written directly.
    if (onRedis) {
        ASSERT_EQ(site.Run(WICKERBELL_ADMIN_BINARY, {"set", "home", "41", "--since", kOld}).status,
                  0);
    } else {
        WriteFileBytes(site.data, Record("HOME", 41, kOld));
    }
    // A plain view must be answered without a Status header, that is, successfully. Three views on
    // one seeded day and two on the next give 41 + 5 = 46.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(AnswerOn(site, Get("", "home"), DayBeforeNewYear).find("Status:"),
                  std::string::npos);
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(AnswerOn(site, Get("", "home"), NewYear).find("Status:"), std::string::npos);
    // Only the data file can be read back directly; on Redis the totals are checked through the
    // JSON answers.
    if (!onRedis) {
        ASSERT_EQ(ReadFileBytes(site.data), Record("HOME", 46, kOld));
    }
}

// The refusal echoes the rejected value inside HTML-escaped quotes.
std::string Bad(const std::string& option, const std::string& value) {
    return "Status: 400 Bad Request\r\n" + kRefused + "\r\nBad value for the option " + option +
           ": &quot;" + value + "&quot;";
}

// The same at a ".json" path: {"error":"..."}, `value` as written in a JSON string.
std::string BadJson(const std::string& option, const std::string& value) {
    return "Status: 400 Bad Request\r\n" + kJson + R"({"error":"Bad value for the option )" +
           option + R"(: \")" + value + R"(\""})";
}

// hitsAfter is the stored total after the request: 47 when the request counted a view, 46 when it
// was refused, asked with count=0, or was a HEAD.
struct HistoryCase {
    const char* what;
    WebRequest request;
    std::string answer;  // CgiResponseText; a golden file's name after "golden:"
    int hitsAfter;
    friend void PrintTo(const HistoryCase& c, std::ostream* os) { *os << c.what; }
};

// Only requests that show the count add a view. count=0, HEAD, a refused value and an unknown
// counter all leave 46. The JSON days list starts at the oldest day and writes a day without views
// as 0. Option names, show values and the chart path match in any case. days must be a plain
// number from 1 to 400, or 7 to 400 for a chart, with no leading zero or exponent. show=both is
// accepted only with style=badge.
std::vector<HistoryCase> HistoryCases() {
    return {
        {"json today", Get("/home.json"),
         kJson + R"({"name":"HOME","hits":47,"since":"07-04-1998","today":1})", 47},
        {"json days, oldest first, quiet days as 0", Get("/home.json", "days=4"),
         kJson + R"({"name":"HOME","hits":47,"since":"07-04-1998","today":1,"days":[)"
                 R"({"date":"2060-12-30","views":3},{"date":"2060-12-31","views":0},)"
                 R"({"date":"2061-01-01","views":2},{"date":"2061-01-02","views":1}]})",
         47},
        {"json one day, not counted", Get("/home.json", "count=0&DAYS=1"),
         kJson + R"({"name":"HOME","hits":46,"since":"07-04-1998","today":0,"days":[)"
                 R"({"date":"2061-01-02","views":0}]})",
         46},
        {"badge both", Get("/home.svg", "style=badge&show=both"), "golden:badge-both.svg", 47},
        {"badge today", Get("/home.svg", "style=badge&show=Today&count=0"),
         "golden:badge-today.svg", 46},
        {"digits today", Get("/home.svg", "show=today&digits=3"), "golden:digits-today.svg", 47},
        {"badge total", Get("/home.svg", "style=badge&show=total"), "golden:badge-47.svg", 47},
        {"chart of a week, not counted", Get("/home.chart.svg", "days=7&count=0"),
         "golden:chart-week.svg", 46},
        {"chart of 30 days by default", Get("/a/Home.Chart.SVG", "label=views"),
         "golden:chart-30.svg", 47},
        {"chart head", Get("/home.chart.svg", "", "HEAD"), kSvg, 46},
        {"chart of an unknown counter", Get("/newpage.chart.svg"),
         "Status: 404 Not Found\r\n" + kRefused + "\r\nNo such Wickerbell counter!", 46},
        {"days=0", Get("/home.json", "days=0"), BadJson("days", "0"), 46},
        {"days=401", Get("/home.json", "days=401"), BadJson("days", "401"), 46},
        {"days=-1", Get("/home.json", "days=-1"), BadJson("days", "-1"), 46},
        {"days=0400", Get("/home.json", "days=0400"), BadJson("days", "0400"), 46},
        {"days=1e2", Get("/home.json", "days=1e2"), BadJson("days", "1e2"), 46},
        {"days with markup", Get("/home.json", "days=%3Cb%3E"), BadJson("days", "<b>"), 46},
        {"chart days=6", Get("/home.chart.svg", "days=6"), Bad("days", "6"), 46},
        {"chart days=401", Get("/home.chart.svg", "days=401"), Bad("days", "401"), 46},
        {"show=both on digits", Get("/home.svg", "show=both"), Bad("show", "both"), 46},
        {"show=both on a GIF", Get("/home.gif", "show=BOTH"), Bad("show", "BOTH"), 46},
        {"show unknown", Get("/home.svg", "style=badge&show=week"), Bad("show", "week"), 46},
        {"show empty", Get("/home.svg", "style=badge&show="), Bad("show", ""), 46},
        {"json days empty", Get("/home.json", "days="), BadJson("days", ""), 46},
    };
}

// The same site on a data file or on a real redis-server.
struct StoreSite {
    // On a data file the default TestSite settings are kept; on Redis the ini is replaced by one
    // naming the server's URL as the store.
    TestSite site;
    std::unique_ptr<RedisServer> redis;
    explicit StoreSite(bool onRedis) {
        if (!onRedis) return;
        redis = std::make_unique<RedisServer>();
        WriteFileBytes(site.ini, "[Wickerbell]\nStore=" + redis->Url() + "\n");
    }
};

// Each case runs twice: on the data file and on a live redis-server.
class HistoryAnswers : public ::testing::TestWithParam<std::tuple<HistoryCase, bool>> {};

TEST_P(HistoryAnswers, AnswerExactlyAndCountOnlyWhatTheyShow) {
    const auto& [c, onRedis] = GetParam();
    if (onRedis) {
        // The case fails rather than skips when redis-server is not installed.
        ASSERT_TRUE(testing::RedisServerInstalled()) << testing::kNoRedisServer;
    }
    // Built per run, so each case starts from a fresh TestSite and, on Redis, its own RedisServer
    // object.
    const StoreSite store(onRedis);
    const TestSite& site = store.site;
    SeedHome(site, onRedis);
    const std::string answer = AnswerOn(site, c.request, Today);
    const std::string_view golden = "golden:";
    // For a golden answer the headers must equal kSvg and the body the golden file, which Golden
    // may rewrite first.
    if (c.answer.starts_with(golden)) {
        EXPECT_EQ(answer, kSvg + Golden(c.answer.substr(golden.size()), answer)) << c.what;
    } else {
        EXPECT_EQ(answer, c.answer) << c.what;
    }
    if (!onRedis) {
        EXPECT_EQ(ReadFileBytes(site.data), Record("HOME", c.hitsAfter, kOld)) << c.what;
    }
    // A refused request adds nothing to the total, nor to today.
    const std::string after = AnswerOn(site, Get("/home.json", "count=0"), Today);
    // The follow-up asks with count=0, so it adds nothing itself. Today must be hitsAfter - 46
    // because no seeded view fell on the answering day: 47 gives today 1, and 46 gives 0.
    EXPECT_NE(
        after.find("\"hits\":" + std::to_string(c.hitsAfter) +
                   ",\"since\":\"07-04-1998\",\"today\":" + std::to_string(c.hitsAfter - 46) + "}"),
        std::string::npos)
        << c.what << ": " << after;
}

INSTANTIATE_TEST_SUITE_P(Cases, HistoryAnswers,
                         ::testing::Combine(::testing::ValuesIn(HistoryCases()),
                                            ::testing::Values(false, true)));

TEST(HistoryAnswers, ChartIsWellFormedXml) {
    // The test fails rather than skips when xmllint is missing.
    ASSERT_EQ(::access("/usr/bin/xmllint", X_OK), 0)
        << "xmllint is not installed: apt-get install libxml2-utils (scripts/test.sh does)";
    TestSite site;
    SeedHome(site);
    testing::TempDir dir;
    std::vector<std::string> arguments = {"--noout"};
    // The third query puts markup characters, an ampersand, a quote, a zero byte and a high byte
    // into the label; the chart must still be well-formed XML.
    for (const char* query : {"days=7", "days=400", "label=%3Cscript%3E%26%22%00%FF&days=31"}) {
        const std::string answer = AnswerOn(site, Get("/home.chart.svg", query), Today);
        ASSERT_TRUE(answer.starts_with(kSvg)) << answer;
        // Each file is named by the argument count so far, so the three charts get distinct names.
        const std::string path = dir.File("chart" + std::to_string(arguments.size()) + ".svg");
        WriteFileBytes(path, answer.substr(kSvg.size()));
        arguments.push_back(path);
    }
    // xmllint runs once over all files with --noout, so it prints only problems; a clean run has
    // status 0 and no error output.
    const testing::RunResult lint = testing::RunProgram("/usr/bin/xmllint", arguments, {});
    EXPECT_EQ(lint.status, 0) << lint.err;
    EXPECT_EQ(lint.err, "");
}

// History=off: nothing is kept, and what needs the days says so without counting.
TEST(HistoryAnswers, HistoryOffSaysSoAndCountsNothingItCannotShow) {
    TestSite off;
    // History is written "Off", so this also checks that the value matches in any case.
    WriteFileBytes(off.ini, "[Wickerbell]\nDataPath=" + off.dir.path() + "/data\nHistory=Off\n");
    WriteFileBytes(off.data, Record("HOME", 41, kOld));
    const std::string noHistory = "Status: 404 Not Found\r\n" + kRefused +
                                  "\r\nNo views per day are kept on this site (History=off)!";
    // The badge total and the plain JSON still count, adding one view each (42, then 43), and the
    // JSON shows today as null. Every request that needs the days is refused with 404 and counts
    // nothing.
    const struct {
        WebRequest request;
        std::string answer;
        int hitsAfter;
    } cases[] = {
        {Get("/home.svg", "show=total&style=badge"),
         kSvg + ReadFileBytes(GoldenPath("badge-42.svg")), 42},
        {Get("/home.json"),
         kJson + R"({"name":"HOME","hits":43,"since":"07-04-1998","today":null})", 43},
        {Get("/home.json", "days=3"),
         "Status: 404 Not Found\r\n" + kJson +
             R"({"error":"No views per day are kept on this site (History=off)!"})",
         43},
        {Get("/home.chart.svg"), noHistory, 43},
        {Get("/home.svg", "style=badge&show=both"), noHistory, 43},
        {Get("/home.gif", "show=today"), noHistory, 43},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AnswerOn(off, c.request, Today), c.answer)
            << c.request.path << "?" << c.request.query;
        EXPECT_EQ(ReadFileBytes(off.data), Record("HOME", c.hitsAfter, kOld)) << c.request.query;
    }
    // access must fail on history.dat in the data folder, so that file was never created.
    EXPECT_NE(::access((off.dir.path() + "/data/history.dat").c_str(), F_OK), 0)
        << "History=off writes no history";
}

// The stats page through the web module: only a resident program with StatsPage=on answers it;
// with History=off it shows the totals and says why the days are missing.
TEST(HistoryAnswers, StatsPageOnlyWhereOfferedAndWithoutDaysWhenNoneAreKept) {
    TestSite site;
    const std::string folder = site.dir.path() + "/data";
    WriteFileBytes(site.data, Record("HOME", 41, kOld) + Record("<B>", 1234567, kOld));
    // Rewrites the ini and builds a resident site on each call; resident marks whether the
    // answering program is itself resident. The page is served only when that flag is set and
    // StatsPage is on.
    const auto page = [&site](const std::string& settings, bool resident,
                              const std::string& query = "") {
        WriteFileBytes(site.ini, settings);
        Site wired(SiteKind::kResident, site.ini, LoadSettings(site.ini));
        return CgiResponseText(AnswerWebRequest(
            Get("/stats", query),
            {.site = &wired, .today = Today, .lastingWarnings = nullptr, .resident = resident}));
    };
    const std::string refused =
        "Status: 404 Not Found\r\nContent-Type: text/html\r\n"
        "Cache-Control: no-store, no-cache, must-revalidate, max-age=0\r\n\r\n";
    // Where the page is not shown, the answer says why, and how to have it.
    EXPECT_EQ(page("[Wickerbell]\nDataPath=" + folder + "\nStatsPage=on\n", false),
              refused + std::string(kStatsPageNotHereMessage));
    // With StatsPage absent or set to yes, even a resident program gives the off message; only
    // "on", in any case, enables the page.
    EXPECT_EQ(page("[Wickerbell]\nDataPath=" + folder + "\n", false),
              refused + std::string(kStatsPageOffMessage));
    EXPECT_EQ(page("[Wickerbell]\nDataPath=" + folder + "\nStatsPage=yes\n", true),
              refused + std::string(kStatsPageOffMessage));
    EXPECT_NE(kStatsPageOffMessage.find("StatsPage=on"), std::string_view::npos);
    const std::string kept = page("[Wickerbell]\nDataPath=" + folder + "\nStatsPage=ON\n", true);
    // The name is HTML-escaped and the total grouped by thousands; the third cell is today's
    // views, 0 here.
    EXPECT_NE(kept.find("<tr><th scope=\"row\">&lt;B&gt;</th><td>1,234,567</td><td>0</td>"),
              std::string::npos)
        << kept;
    // The days shown are the thirty up to and including the answering day.
    EXPECT_NE(kept.find("views per day from 2060-12-04 to today, 2061-01-02."), std::string::npos);
    const std::string on = "[Wickerbell]\nDataPath=" + folder + "\nStatsPage=on\n";
    // An empty sort value is refused with 400, while sort=name serves the page.
    EXPECT_TRUE(page(on, true, "sort=").starts_with("Status: 400 Bad Request\r\n"));
    EXPECT_TRUE(page(on, true, "sort=name").starts_with("Content-Type: text/html"));
    const std::string off =
        page("[Wickerbell]\nDataPath=" + folder + "\nStatsPage=on\nHistory=off\n", true);
    // With History=off each row holds only the name and total: no today cell, and no chart.
    EXPECT_NE(off.find("<tr><th scope=\"row\">HOME</th><td>41</td></tr>"), std::string::npos)
        << off;
    EXPECT_NE(off.find("(History=off)"), std::string::npos);
    EXPECT_EQ(off.find("<svg"), std::string::npos);
    // Showing the stats page counts nothing.
    EXPECT_EQ(ReadFileBytes(site.data), Record("HOME", 41, kOld) + Record("<B>", 1234567, kOld));
}

// A site of more counters than a page lists: each page lists its share in the order asked
// for, the pages together list every counter once, and the links lead from page to page.
TEST(HistoryAnswers, StatsPageListsManyCountersPageByPage) {
    TestSite site;
    WriteFileBytes(site.ini, ReadFileBytes(site.ini) + "StatsPage=on\n");
    // Names come from (i * 7919) % 2345. Since 7919 shares no factor with 2345 (5 * 7 * 67), every
    // residue appears once, so the 2345 names are distinct but not stored in sorted order.
    constexpr int kCounters = 2345;
    std::string records;
    for (int i = 0; i < kCounters; ++i) {
        records += Record("P" + std::to_string(100000 + (i * 7919) % kCounters), i % 500, kOld);
    }
    WriteFileBytes(site.data, records);
    // One resident site answers every page, so all pages read the same data.
    Site wired(SiteKind::kResident, site.ini, LoadSettings(site.ini));
    const auto ask = [&wired](const std::string& query) {
        return AnswerWebRequest(
            Get("/stats", query),
            {.site = &wired, .today = Today, .lastingWarnings = nullptr, .resident = true});
    };
    std::vector<std::string> names;
    // 2345 counters at 1000 per page make three pages: 1000, 1000 and 345 rows.
    for (int page = 1; page <= 3; ++page) {
        const WebResponse answer = ask("sort=name&page=" + std::to_string(page));
        ASSERT_EQ(answer.status, 200) << page;
        const std::vector<testing::SeenRow> rows = testing::RowsOfStatsPage(answer.body);
        EXPECT_EQ(rows.size(), page < 3 ? 1000u : 345u) << page;
        for (const testing::SeenRow& row : rows) names.push_back(row.name);
        EXPECT_NE(answer.body.find("<p>2,345 counters;"), std::string::npos);
        const char* const listed[] = {"Counters 1 to 1,000 of 2,345, page 1 of 3:",
                                      "Counters 1,001 to 2,000 of 2,345, page 2 of 3:",
                                      "Counters 2,001 to 2,345 of 2,345, page 3 of 3:"};
        const std::string& body = answer.body;
        // The range line must appear twice, above and below the table. A page never links to
        // itself, and only a page with a neighbour carries the next or prev link.
        const auto at = body.find(listed[page - 1]);
        EXPECT_NE(at, std::string::npos) << page;
        EXPECT_NE(body.find(listed[page - 1], at + 1), std::string::npos) << "above and below";
        EXPECT_EQ(answer.body.find("page=" + std::to_string(page) + "\""), std::string::npos)
            << "a page links to itself";
        EXPECT_EQ(answer.body.find("rel=\"next\"") != std::string::npos, page < 3) << page;
        EXPECT_EQ(answer.body.find("rel=\"prev\"") != std::string::npos, page > 1) << page;
    }
    // Together the pages list all 2345 names, sorted and with no repeats, so no counter is skipped
    // or listed twice.
    EXPECT_EQ(names.size(), static_cast<std::size_t>(kCounters));
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "a counter twice";
    // The links keep the order and escape their "&".
    const WebResponse byTotal = ask("sort=total&page=2");
    // The chosen sort is carried into every link, and the '&' between options is written &amp; in
    // the href.
    EXPECT_NE(byTotal.body.find("<a href=\"?sort=total&amp;page=3\" rel=\"next\">next</a>"),
              std::string::npos);
    EXPECT_NE(byTotal.body.find("<a href=\"?sort=total&amp;page=1\">first</a>"), std::string::npos);
    const std::vector<testing::SeenRow> rows = testing::RowsOfStatsPage(byTotal.body);
    ASSERT_EQ(rows.size(), 1000u);
    // sort=total puts larger totals first: the first row on page 2 has at least the total of its
    // last.
    EXPECT_GE(std::stoi(rows.front().total), std::stoi(rows.back().total));
    // A page past the last is 404. A malformed page number is 400: zero, empty, negative, trailing
    // text, a plus sign, or a number too large.
    EXPECT_EQ(ask("page=4").status, 404);
    for (const char* bad :
         {"page=0", "page=", "page=-1", "page=1x", "page=+2", "page=1000000000"}) {
        EXPECT_EQ(ask(bad).status, 400) << bad;
    }
    // When page is given twice, in any case, the first one counts: PAGE=3 wins, and page 9 alone
    // would be 404.
    EXPECT_EQ(ask("PAGE=3&page=9").status, 200);
    // Paging through the list counts nothing.
    EXPECT_EQ(ReadFileBytes(site.data), records) << "the pages counted";
}

TEST(HistoryOptions, ParsesShowAndDays) {
    HistoryOptions options;
    // ParseHistoryOptions returns true on a bad value, so false means success. Names match in any
    // case, and the first of a repeated name counts: SHOW=Both wins over the later show=today.
    EXPECT_FALSE(ParseHistoryOptions(ParseFormData("SHOW=Both&days=400&show=today"), options));
    EXPECT_EQ(options.show, ShownCount::kBoth);
    EXPECT_EQ(options.days, 400u);
    HistoryOptions absent;
    // As ParseFormData turns "show" and "days" without '=' into empty-named entries, the defaults
    // stay: kTotal and 0 days, that is, none asked.
    EXPECT_FALSE(ParseHistoryOptions(ParseFormData("show&days&x=1"), absent));
    EXPECT_EQ(absent.show, ShownCount::kTotal);
    EXPECT_EQ(absent.days, 0u);
    // Each of these is refused: days outside 1 to 400, a sign, a blank, a zero byte, an oversized
    // number, an unknown or empty show, and an empty first days even when a valid one follows it.
    for (const char* query :
         {"days=0", "days=401", "days=+5", "days= 5", "days=5%00", "days=99999999999", "show=all",
          "show=today%20", "show=", "days=", "DAYS=&days=3"}) {
        HistoryOptions any;
        EXPECT_TRUE(ParseHistoryOptions(ParseFormData(query), any)) << query;
    }
}

TEST(HistoryOptions, ShownCountText) {
    struct Case {
        ShownCount show;
        std::int32_t hits;
        std::uint64_t today;
        int minDigits;
        NumberFormat format;
        const char* text;
    };
    // minDigits pads only a single number: kToday with 4 gives 0012, while kBoth ignores it. kBoth
    // writes today, a slash, then the total, and groups thousands even with kPlain. kShort cuts
    // rather than rounds, so 1999 becomes 1.9k and 999999 becomes 999k.
    const Case cases[] = {
        {ShownCount::kTotal, 3456, 12, 1, NumberFormat::kPlain, "3456"},
        {ShownCount::kToday, 3456, 12, 4, NumberFormat::kPlain, "0012"},
        {ShownCount::kBoth, 3456, 12, 4, NumberFormat::kPlain, "12 / 3,456"},
        {ShownCount::kBoth, 1234567, 1000, 1, NumberFormat::kPlain, "1,000 / 1,234,567"},
        {ShownCount::kTotal, 12345, 7, 1, NumberFormat::kComma, "12,345"},
        {ShownCount::kToday, 12345, 1999, 1, NumberFormat::kShort, "1.9k"},
        {ShownCount::kBoth, 999999, 12345, 1, NumberFormat::kShort, "12.3k / 999k"},
        {ShownCount::kBoth, 3456, 12, 1, NumberFormat::kComma, "12 / 3,456"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ShownCountText(c.show, c.hits, c.today, c.minDigits, c.format), c.text)
            << c.hits << " " << c.today;
    }
}

}  // namespace
}  // namespace wickerbell
