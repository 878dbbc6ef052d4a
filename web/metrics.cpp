// The text exposition format is written here rather than with prometheus-cpp: Debian ships that
// library only as shared objects, which the statically linked image's wickerbell-http cannot link.
#include "web/metrics.h"

#include <charconv>
#include <chrono>
#include <unordered_set>
#include <vector>

#include "cgi/form.h"
#include "platform/std_io.h"
#include "platform/text.h"
#include "store/counter_store.h"
#include "web/history_answers.h"

#ifndef WICKERBELL_VERSION
// When the build defines no version, the build_info series carries "unknown" as its version label
// and the file still compiles.
#define WICKERBELL_VERSION "unknown"
#endif

namespace wickerbell {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// Exposition indexes these names by the kind's value, the same index CountAnswer casts from
// response.kind, so their order must follow the values of the answer kinds. A name left out would
// be an empty label.
constexpr std::array<std::string_view, kAnswerKinds> kKindNames = {
    "other", "fragment", "svg", "gif", "json", "chart", "stats", "health", "metrics"};

// In the order of WebMetrics::notCounted_.
constexpr std::array<std::string_view, 5> kNotCountedNames = {
    "repeat_visitor", "bot", "ignored_address", "unknown_counter", "store_failure"};

// The buckets' bounds in whole nanoseconds, so that a hit finds its bucket without a division.
constexpr std::array<std::int64_t, kStoreSecondsBuckets.size()> kBucketNanoseconds = [] {
    std::array<std::int64_t, kStoreSecondsBuckets.size()> bounds{};
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        // The 0.5 rounds to the nearest nanosecond. 0.00005 times 1e9 may come out a hair under
        // 50000 in binary floating point, and truncating it would make the first bound 49999.
        bounds[i] = static_cast<std::int64_t>(kStoreSecondsBuckets[i] * 1e9 + 0.5);
    }
    return bounds;
}();

// This is a linear search over the nine statuses. For example, 404 gives slot 3, and 302 gives
// slot 9, the extra "other" slot that kStatusSlots adds.
std::size_t StatusSlot(int status) {
    for (std::size_t i = 0; i < kCountedStatuses.size(); ++i) {
        if (kCountedStatuses[i] == status) return i;
    }
    return kCountedStatuses.size();
}

// Slot 9 and any slot past the counted statuses read "other". The rest read as the status in
// decimal, as in "404".
std::string StatusName(std::size_t slot) {
    return slot < kCountedStatuses.size() ? std::to_string(kCountedStatuses[slot]) : "other";
}

// A number as the format reads it: the shortest text that reads back as the same double.
std::string Number(double value) {
    // 32 characters are more than the longest shortest-round-trip double needs. For example, 0.25
    // comes out as "0.25" and 5.0 as "5".
    char text[32];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    return error == std::errc() ? std::string(text, end) : std::string("NaN");
}

// The format wants a family's HELP and TYPE lines before its first sample, so callers write this
// once and then the samples.
void Header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// The labels must already be escaped by the caller. Empty labels give "name value" with no braces.
void Sample(std::string& out, std::string_view name, std::string_view labels,
            std::string_view value) {
    out.append(name);
    if (!labels.empty()) out.append("{").append(labels).append("}");
    out.append(" ").append(value).append("\n");
}

// "/stats/metrics" gives "metrics", and a path with no slash is taken whole. A trailing slash
// gives an empty segment, so "/metrics/" does not match.
std::string_view LastSegmentOf(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Only a 200 answer counts as kExitOk. The Cache-Control header keeps a cache between the scraper
// and the program from answering a scrape with old counts.
WebResponse MetricsResponse(int status, std::string_view contentType, std::string body) {
    WebResponse response;
    response.status = status;
    response.exitStatus = status == 200 ? kExitOk : kExitRefused;
    response.headers = {{"Content-Type", std::string(contentType)},
                        {"Cache-Control", "no-store, no-cache, must-revalidate, max-age=0"}};
    response.body = std::move(body);
    return response;
}

// Each counter's total and today's views (MetricsCounters=on). Two names that read alike once
// made valid UTF-8 would be one series twice, which a scraper refuses whole: the second is left
// out.
StoreResult AppendCounterSeries(const WebContext& context, std::string& out) {
    Site& site = *context.site;
    const StorePool::Lease store = site.stores.Borrow();
    // A null lease means no store could be had; the pool's error then becomes the failed result.
    if (store.get() == nullptr) return StoreResult::Failed(site.stores.error());
    const bool history = KeepsHistory(site);
    std::vector<CounterDays> counters;
    StoreResult read;
    // Without history, each record is wrapped with empty days, so the loop below handles one shape
    // either way.
    if (history) {
        read = store.get()->ReadAllDays(SiteDay(context.today), 1, counters);
    } else {
        std::vector<CounterRecord> records;
        read = store.get()->ReadAll(records);
        counters.reserve(records.size());
        for (CounterRecord& record : records) counters.push_back({std::move(record), {}});
    }
    if (!read.ok) return read;
    // Each family goes into its own buffer, because one loop over the counters makes samples for
    // both families, and each family's samples must follow its own header.
    std::string hits;
    std::string today;
    // The set is keyed by the escaped label text. A duplicate is therefore dropped from both
    // families at once, and the counter the store listed first is kept.
    std::unordered_set<std::string> seen;
    for (const CounterDays& counter : counters) {
        std::string label =
            "counter=\"" + MetricsLabelValue(DisplayName(counter.record.Name)) + "\"";
        if (!seen.insert(label).second) continue;
        Sample(hits, "wickerbell_page_hits", label, std::to_string(counter.record.Hits));
        if (history) {
            Sample(today, "wickerbell_page_views_today", label,
                   std::to_string(counter.days.empty() ? 0 : counter.days.back().views));
        }
    }
    // The headers are written only after a good read, so a failed read returns above with nothing
    // appended to `out` and the families are left out whole.
    Header(out, "wickerbell_page_hits", "gauge",
           "Each counter's total, as stored (wickerbell-admin may set it).");
    out += hits;
    if (history) {
        Header(out, "wickerbell_page_views_today", "gauge",
               "Each counter's views of the site's local day.");
        out += today;
    }
    // The read is returned even when it is ok, so that AnswerMetrics can pass its log lines on.
    return read;
}

}  // namespace

// Wall-clock seconds since the epoch, as process_start_time_seconds reports them, are taken at
// construction.
WebMetrics::WebMetrics()
    : startSeconds_(
          std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
              .count()) {}

void WebMetrics::CountAnswer(const WebResponse& response) {
    answers_[static_cast<std::size_t>(response.kind)][StatusSlot(response.status)].fetch_add(
        1, kRelaxed);
    if (response.exitStatus == kExitDataFileFailed) storeFailures_.fetch_add(1, kRelaxed);
}

// The search finds the first bound the time does not exceed, because "le" means less or equal. For
// example, 50000 ns lands in bucket 0 (0.00005 s). Ten seconds passes all 16 bounds and lands in
// slot 16, the +Inf bucket. A negative time skips the histogram but still counts the outcome.
void WebMetrics::CountView(ViewOutcome view, std::int64_t storeNanoseconds) {
    if (storeNanoseconds >= 0) {
        std::size_t bucket = 0;
        while (bucket < kBucketNanoseconds.size() &&
               storeNanoseconds > kBucketNanoseconds[bucket]) {
            ++bucket;
        }
        // Each bucket is counted alone; Exposition adds them up into the cumulative counts the
        // format wants.
        storeBuckets_[bucket].fetch_add(1, kRelaxed);
        storeNanoseconds_.fetch_add(static_cast<std::uint64_t>(storeNanoseconds), kRelaxed);
    }
    // These indices follow the order of kNotCountedNames.
    switch (view) {
        case ViewOutcome::kNoHit:
            return;
        case ViewOutcome::kCounted:
            counted_.fetch_add(1, kRelaxed);
            return;
        case ViewOutcome::kRepeat:
            notCounted_[0].fetch_add(1, kRelaxed);
            return;
        case ViewOutcome::kBot:
            notCounted_[1].fetch_add(1, kRelaxed);
            return;
        case ViewOutcome::kIgnoredAddress:
            notCounted_[2].fetch_add(1, kRelaxed);
            return;
        case ViewOutcome::kUnknownCounter:
            notCounted_[3].fetch_add(1, kRelaxed);
            return;
        case ViewOutcome::kStoreFailed:
            notCounted_[4].fetch_add(1, kRelaxed);
            return;
    }
}

void WebMetrics::CountStoreFailure() {
    storeFailures_.fetch_add(1, kRelaxed);
}

void WebMetrics::CountReading(bool taken) {
    (taken ? readingsTaken_ : readingsRefused_).fetch_add(1, kRelaxed);
}

// The count is signed because a close adds -1.
void WebMetrics::CountConnection(int change) {
    connections_.fetch_add(change, kRelaxed);
}

std::string WebMetrics::Exposition(bool breakerOpen, std::string_view storeKind) const {
    std::string out;
    // Reserving room up front spares the string repeated growth while the usual output is built.
    out.reserve(4096);
    Header(out, "wickerbell_answers_total", "counter", "Answers sent, by kind and HTTP status.");
    for (std::size_t kind = 0; kind < kAnswerKinds; ++kind) {
        for (std::size_t slot = 0; slot < kStatusSlots; ++slot) {
            const std::uint64_t count = answers_[kind][slot].load(kRelaxed);
            // A series appears with its first answer: most pairs of kind and status never occur.
            if (count == 0) continue;
            Sample(out, "wickerbell_answers_total",
                   "kind=\"" + std::string(kKindNames[kind]) + "\",status=\"" + StatusName(slot) +
                       "\"",
                   std::to_string(count));
        }
    }
    Header(out, "wickerbell_hits_counted_total", "counter", "Views that added a hit.");
    Sample(out, "wickerbell_hits_counted_total", "", std::to_string(counted_.load(kRelaxed)));
    Header(out, "wickerbell_views_not_counted_total", "counter",
           "Views that were to add a hit and did not, by reason.");
    // Unlike answers, every reason is written even at 0, so each reason's series exists from the
    // first scrape.
    for (std::size_t reason = 0; reason < kNotCountedReasons; ++reason) {
        Sample(out, "wickerbell_views_not_counted_total",
               "reason=\"" + std::string(kNotCountedNames[reason]) + "\"",
               std::to_string(notCounted_[reason].load(kRelaxed)));
    }
    Header(out, "wickerbell_store_duration_seconds", "histogram",
           "Time the store took for each view's read or hit.");
    // `below` accumulates the buckets. For example, buckets counting 3, 0 and 2 are written as le
    // lines of 3, 3 and 5. After the +Inf bucket it holds every timed view, and that total is
    // reused as _count.
    std::uint64_t below = 0;
    for (std::size_t bucket = 0; bucket < storeBuckets_.size(); ++bucket) {
        below += storeBuckets_[bucket].load(kRelaxed);
        const std::string bound = bucket < kStoreSecondsBuckets.size()
                                      ? Number(kStoreSecondsBuckets[bucket])
                                      : std::string("+Inf");
        Sample(out, "wickerbell_store_duration_seconds_bucket", "le=\"" + bound + "\"",
               std::to_string(below));
    }
    Sample(out, "wickerbell_store_duration_seconds_sum", "",
           Number(static_cast<double>(storeNanoseconds_.load(kRelaxed)) / 1e9));
    Sample(out, "wickerbell_store_duration_seconds_count", "", std::to_string(below));
    Header(out, "wickerbell_store_failures_total", "counter",
           "Answers the store failed, and failed reads of the counters for /metrics.");
    Sample(out, "wickerbell_store_failures_total", "",
           std::to_string(storeFailures_.load(kRelaxed)));
    Header(out, "wickerbell_store_breaker_open", "gauge",
           "1 while Redis is taken as down and every operation fails at once, else 0.");
    Sample(out, "wickerbell_store_breaker_open", "", breakerOpen ? "1" : "0");
    Header(out, "wickerbell_settings_readings_total", "counter",
           "Readings of the settings file, taken into use or refused (the last good one kept).");
    Sample(out, "wickerbell_settings_readings_total", "result=\"taken\"",
           std::to_string(readingsTaken_.load(kRelaxed)));
    Sample(out, "wickerbell_settings_readings_total", "result=\"refused\"",
           std::to_string(readingsRefused_.load(kRelaxed)));
    Header(out, "wickerbell_open_connections", "gauge", "Connections open at this moment.");
    Sample(out, "wickerbell_open_connections", "", std::to_string(connections_.load(kRelaxed)));
    Header(out, "process_start_time_seconds", "gauge",
           "Start time of the process since unix epoch in seconds.");
    Sample(out, "process_start_time_seconds", "", Number(startSeconds_));
    Header(out, "wickerbell_build_info", "gauge",
           "Always 1: the program's version and the kind of store the settings name.");
    // The version and the store kind are label values, so they get the same escaping as counter
    // names.
    Sample(out, "wickerbell_build_info",
           "version=\"" + MetricsLabelValue(WICKERBELL_VERSION) + "\",store=\"" +
               MetricsLabelValue(storeKind) + "\"",
           "1");
    return out;
}

std::string MetricsLabelValue(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const std::size_t before = text.size();
        const std::string_view start = text;
        // TakeCodePoint advances `text`, so the difference in size is the number of bytes this
        // code point took.
        const char32_t point = TakeCodePoint(text);
        const std::size_t taken = before - text.size();
        // Only a U+FFFD that consumed a single byte is taken as an undecodable byte; one that
        // consumed more bytes is copied as those bytes below. For example, byte 0xE9 becomes 0xC3
        // 0xA9, the UTF-8 encoding of é.
        if (point == U'\uFFFD' && taken == 1) {  // a byte that is no UTF-8: read as Latin-1
            const auto byte = static_cast<unsigned char>(start.front());
            out += static_cast<char>(0xC0 | (byte >> 6));
            out += static_cast<char>(0x80 | (byte & 0x3F));
        } else if (point == U'\\') {
            out += "\\\\";
        } else if (point == U'"') {
            out += "\\\"";
        } else if (point == U'\n') {
            out += "\\n";
        } else {
            // Any other code point is copied as its original bytes.
            out.append(start.substr(0, taken));
        }
    }
    return out;
}

bool IsMetricsRequest(const WebRequest& request, const WebContext& context) {
    // A request outside a resident program, or one without a site, is never /metrics.
    if (!context.resident || context.site == nullptr) return false;
    if (context.metrics == nullptr) {
        return !IsFragmentPath(request.path) && LastSegmentOf(request.path) == "metrics";
    }
    std::string_view path = request.path;
    // Behind a FastCGI mount the path may be empty. SCRIPT_NAME comes next, then REQUEST_URI cut
    // at '?' and decoded. For example, "/count/metrics?x=1" gives "/count/metrics". `uriPath` owns
    // that decoded text so `path` can view it.
    if (path.empty()) path = request.scriptName;
    std::string uriPath;
    if (path.empty()) {
        const std::string_view uri = request.requestUri;
        uriPath = UrlDecode(uri.substr(0, uri.find('?')));
        path = uriPath;
    }
    return LastSegmentOf(path) == "metrics";
}

WebResponse AnswerMetrics(const WebContext& context, bool head) {
    if (context.metrics == nullptr) {
        WebResponse response = MetricsResponse(404, "text/html", std::string(kMetricsOffMessage));
        response.logLines.push_back("refused /metrics: Metrics is not on in the settings");
        return response;
    }
    Site& site = *context.site;
    const Settings& settings = site.loaded.settings;
    // A HEAD answer still builds the exposition but never touches the store for the counters'
    // series, and it sends no body.
    std::string body = context.metrics->Exposition(site.stores.breakerOpen(),
                                                   site.stores.redis() ? "redis" : "datafile");
    WebResponse response = MetricsResponse(200, kMetricsContentType, {});
    if (settings.MetricsCounters && !head) {
        const StoreResult read = AppendCounterSeries(context, body);
        // The failed read is counted here because this answer's own status stays 200.
        if (!read.ok) context.metrics->CountStoreFailure();
        AddStoreLogLines(read, "/metrics: the counters: ", response.logLines);
    }
    if (!head) response.body = std::move(body);
    return response;
}

}  // namespace wickerbell
