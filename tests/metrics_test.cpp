// /metrics through the web module: what each answer and each view adds, what the text says, and
// that it stays off (and counts nothing) unless the settings say Metrics=on.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "counter/site.h"
#include "test_support.h"
#include "web/answer.h"
#include "web/metrics.h"

namespace wickerbell {
namespace {

using testing::ReadFileBytes;
using testing::Record;
using testing::TestSite;
using testing::WriteFileBytes;

const std::string kOld = "07-04-1998";

std::string Today() {
    return "01-02-2061";
}

WebRequest Visit(std::string path, std::string query, std::string address = "198.51.100.1",
                 std::string agent = "Visitor-Agent/7") {
    WebRequest request;
    request.method = "GET";
    request.path = std::move(path);
    request.query = std::move(query);
    request.remoteAddress = std::move(address);
    request.userAgent = std::move(agent);
    return request;
}

// The samples of an exposition, "name{labels}" to value; comments left out.
// A resident program's site, as it answers with Metrics=on: the metrics it counts into and the
// context its requests are answered in.
struct CountedSite {
    explicit CountedSite(const TestSite& site)
        : wired(SiteKind::kResident, site.ini, LoadSettings(site.ini)) {}
    WebMetrics metrics;
    Site wired;
    const WebContext context{.site = &wired,
                             .today = Today,
                             .lastingWarnings = nullptr,
                             .resident = true,
                             .metrics = &metrics};
};

std::map<std::string, std::string> Samples(const std::string& text) {
    std::map<std::string, std::string> samples;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (line.empty() || line[0] == '#') continue;
        const std::size_t blank = line.rfind(' ');
        samples[line.substr(0, blank)] = line.substr(blank + 1);
    }
    return samples;
}

TEST(MetricsLabelValue, EscapesAsTheTextFormatReadsItAndStaysUtf8) {
    const struct {
        std::string name;
        std::string written;
    } cases[] = {
        {"HOME", "HOME"},
        {"A\\B", "A\\\\B"},
        {"SAY \"HI\"", "SAY \\\"HI\\\""},
        {"TWO\nLINES", "TWO\\nLINES"},
        {"TAB\tKEPT", "TAB\tKEPT"},
        {"CAF\xC3\xA9", "CAF\xC3\xA9"},        // well-formed UTF-8 as it is
        {"CAF\xE9", "CAF\xC3\xA9"},            // a Latin-1 byte read as Latin-1
        {"\xFF\xC3", "\xC3\xBF\xC3\x83"},      // a cut sequence: each byte on its own
        {"\xE2\x82\xAC 5", "\xE2\x82\xAC 5"},  // three bytes
        {std::string("NUL\0X", 5), std::string("NUL\0X", 5)},
    };
    for (const auto& c : cases) EXPECT_EQ(MetricsLabelValue(c.name), c.written) << c.name;
}

// Every reason a view does not count, each once, and the counted ones; the store's time is
// taken for each view that reached the store.
TEST(Metrics, CountsEachViewByWhatBecameOfIt) {
    TestSite site;
    WriteFileBytes(site.ini, ReadFileBytes(site.ini) +
                                 "Metrics=on\nRepeatMinutes=30\nIgnoreBots=yes\n"
                                 "IgnoreAddresses=203.0.113.7\n");
    WriteFileBytes(site.data, Record("HOME", 41, kOld));
    CountedSite counted(site);
    const WebContext& context = counted.context;
    const struct {
        WebRequest request;
        int status;
    } visits[] = {
        {Visit("", "home"), 200},                       // counted
        {Visit("/home.svg", ""), 200},                  // the same visitor: repeat
        {Visit("/home.gif", "", "198.51.100.2"), 200},  // counted
        {Visit("/home.json", "", "198.51.100.3", "Googlebot/2.1"), 200},  // a crawler
        {Visit("/home.chart.svg", "", "203.0.113.7"), 200},               // an ignored address
        {Visit("/nobody.svg", "", "198.51.100.4"), 404},                  // no such counter
        {Visit("", "/i+home"), 200},                                      // nothing to count
        {Visit("/nowhere", ""), 404},                                     // no answer at that path
    };
    for (const auto& visit : visits) {
        EXPECT_EQ(AnswerWebRequest(visit.request, context).status, visit.status)
            << visit.request.path << "?" << visit.request.query;
    }
    WebRequest head = Visit("", "home", "198.51.100.5");
    head.method = "HEAD";
    EXPECT_EQ(AnswerWebRequest(head, context).status, 200);
    EXPECT_EQ(ReadFileBytes(site.data).substr(0, 64), Record("HOME", 43, kOld));

    const WebResponse scrape = AnswerWebRequest(Visit("/metrics", ""), context);
    ASSERT_EQ(scrape.status, 200) << scrape.body;
    const std::map<std::string, std::string> samples = Samples(scrape.body);
    const std::map<std::string, std::string> expected = {
        {"wickerbell_hits_counted_total", "2"},
        {"wickerbell_views_not_counted_total{reason=\"repeat_visitor\"}", "1"},
        {"wickerbell_views_not_counted_total{reason=\"bot\"}", "1"},
        {"wickerbell_views_not_counted_total{reason=\"ignored_address\"}", "1"},
        {"wickerbell_views_not_counted_total{reason=\"unknown_counter\"}", "1"},
        {"wickerbell_views_not_counted_total{reason=\"store_failure\"}", "0"},
        {"wickerbell_answers_total{kind=\"fragment\",status=\"200\"}", "3"},
        {"wickerbell_answers_total{kind=\"svg\",status=\"200\"}", "1"},
        {"wickerbell_answers_total{kind=\"svg\",status=\"404\"}", "1"},
        {"wickerbell_answers_total{kind=\"gif\",status=\"200\"}", "1"},
        {"wickerbell_answers_total{kind=\"json\",status=\"200\"}", "1"},
        {"wickerbell_answers_total{kind=\"chart\",status=\"200\"}", "1"},
        {"wickerbell_answers_total{kind=\"other\",status=\"404\"}", "1"},
        // Every view that reached the store, the HEAD and /I included.
        {"wickerbell_store_duration_seconds_count", "8"},
        {"wickerbell_store_duration_seconds_bucket{le=\"+Inf\"}", "8"},
        {"wickerbell_store_failures_total", "0"},
        {"wickerbell_store_breaker_open", "0"},
        {"wickerbell_build_info{version=\"" WICKERBELL_TEST_VERSION "\",store=\"datafile\"}", "1"},
    };
    for (const auto& [series, value] : expected) {
        const auto found = samples.find(series);
        ASSERT_NE(found, samples.end()) << series << " missing from\n" << scrape.body;
        EXPECT_EQ(found->second, value) << series;
    }
    EXPECT_EQ(samples.count("wickerbell_page_hits{counter=\"HOME\"}"), 0u)
        << "no counter's name without MetricsCounters=on";
    // The scrape itself is counted after it is written: the next one shows it.
    EXPECT_EQ(Samples(AnswerWebRequest(Visit("/metrics", ""), context).body)
                  .at("wickerbell_answers_total{kind=\"metrics\",status=\"200\"}"),
              "1");
}

TEST(Metrics, AStoreThatFailsCountsTheViewAsNotCountedAndTheFailure) {
    TestSite site;
    WriteFileBytes(site.ini, ReadFileBytes(site.ini) + "Metrics=on\n");
    std::filesystem::create_directories(site.data);  // a folder where the data file should be
    CountedSite counted(site);
    const WebContext& context = counted.context;
    EXPECT_EQ(AnswerWebRequest(Visit("/home.svg", ""), context).status, 503);
    const std::map<std::string, std::string> samples =
        Samples(AnswerWebRequest(Visit("/metrics", ""), context).body);
    EXPECT_EQ(samples.at("wickerbell_views_not_counted_total{reason=\"store_failure\"}"), "1");
    EXPECT_EQ(samples.at("wickerbell_store_failures_total"), "1");
    EXPECT_EQ(samples.at("wickerbell_hits_counted_total"), "0");
}

// MetricsCounters=on: each counter's total and today as labelled series, names escaped; two
// names that read alike once made UTF-8 give one series, never the same series twice.
TEST(Metrics, CountersAsSeriesOnlyWhenAskedAndEachSeriesOnce) {
    TestSite site;
    WriteFileBytes(site.ini, ReadFileBytes(site.ini) + "Metrics=on\nMetricsCounters=on\n");
    WriteFileBytes(site.data, Record("HOME", 41, kOld) + Record("SAY \"HI\"\\", 7, kOld) +
                                  Record("CAF\xC3\xA9", 2, kOld) + Record("CAF\xE9", 3, kOld));
    CountedSite counted(site);
    const WebContext& context = counted.context;
    ASSERT_EQ(AnswerWebRequest(Visit("", "home"), context).status, 200);
    const std::string before = ReadFileBytes(site.data);
    const WebResponse scrape = AnswerWebRequest(Visit("/metrics", ""), context);
    EXPECT_EQ(ReadFileBytes(site.data), before) << "the scrape counted";
    const std::map<std::string, std::string> samples = Samples(scrape.body);
    EXPECT_EQ(samples.at("wickerbell_page_hits{counter=\"HOME\"}"), "42");
    EXPECT_EQ(samples.at("wickerbell_page_views_today{counter=\"HOME\"}"), "1");
    EXPECT_EQ(samples.at("wickerbell_page_hits{counter=\"SAY \\\"HI\\\"\\\\\"}"), "7");
    EXPECT_EQ(samples.at("wickerbell_page_hits{counter=\"CAF\xC3\xA9\"}"), "2");
    std::size_t series = 0;
    for (const auto& [name, value] : samples) series += name.starts_with("wickerbell_page_hits{");
    EXPECT_EQ(series, 3u) << scrape.body;
}

// Off: /metrics is a 404 that says how to turn it on, and nothing is counted; a program started
// per view (wickerbell.cgi) never answers it.
TEST(Metrics, OffUnlessTheSettingsSayOnAndNeverPerView) {
    TestSite site;
    WriteFileBytes(site.ini, ReadFileBytes(site.ini) + "Metrics=yes\n");
    WriteFileBytes(site.data, Record("HOME", 41, kOld));
    Site wired(SiteKind::kResident, site.ini, LoadSettings(site.ini));
    const WebContext resident{
        .site = &wired, .today = Today, .lastingWarnings = nullptr, .resident = true};
    EXPECT_EQ(CgiResponseText(AnswerWebRequest(Visit("/metrics", ""), resident)),
              "Status: 404 Not Found\r\nContent-Type: text/html\r\n"
              "Cache-Control: no-store, no-cache, must-revalidate, max-age=0\r\n\r\n" +
                  std::string(kMetricsOffMessage));
    // A fragment mounted where the path's last segment is "metrics" stays a fragment.
    WebRequest mounted = Visit("", "home");
    mounted.scriptName = "/metrics";
    EXPECT_EQ(AnswerWebRequest(mounted, resident).status, 200);
    const WebContext perView{.site = &wired, .today = Today};
    EXPECT_EQ(AnswerWebRequest(Visit("/metrics", ""), perView).body, "No such Wickerbell counter!");
    EXPECT_EQ(ReadFileBytes(site.data), Record("HOME", 42, kOld));
}

}  // namespace
}  // namespace wickerbell
