// What a resident program (wickerbell-http, wickerbell-fcgi) counts for a monitoring system, and
// /metrics, the counts in Prometheus's text exposition format, version 0.0.4.
//
// The counts live as long as the process, across settings readings; a reading with Metrics=on
// hands them to the web module (WebContext::metrics), which counts each answer and each view.
// Every count is one relaxed atomic add: the counts are sums that need no order among
// themselves, and a hit pays no lock and no allocation for them.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "counter/run_counter.h"
#include "web/answer.h"

namespace wickerbell {

// The HTTP statuses the programs answer, each a series of its own; any other is "other".
inline constexpr std::array<int, 9> kCountedStatuses = {200, 400, 403, 404, 405,
                                                        414, 431, 500, 503};

// The upper bounds of the store's time buckets, in seconds: a hit on the data file takes tens of
// microseconds, one on Redis a few hundred, and a store that stops answering its timeout.
inline constexpr std::array<double, 16> kStoreSecondsBuckets = {
    0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
    0.025,   0.05,   0.1,     0.25,   0.5,   1.0,    2.5,   5.0};

inline constexpr std::string_view kMetricsOffMessage =
    "Wickerbell metrics are off: Metrics=on in the settings file turns them on!";

// The content type of the text exposition format.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

class WebMetrics {
public:
    // The process's start is taken as now.
    WebMetrics();
    WebMetrics(const WebMetrics&) = delete;
    WebMetrics& operator=(const WebMetrics&) = delete;

    // An answer sent: its kind and status; one that says the store failed
    // (kExitDataFileFailed) counts a store failure too.
    void CountAnswer(const WebResponse& response);
    // A view that was to add a hit (kNoHit counts nothing), and the store's time for it
    // (CounterAnswer::storeNanoseconds; below 0 when the store was not asked).
    void CountView(ViewOutcome view, std::int64_t storeNanoseconds);
    // A store failure outside any answer's status (the counters' read for /metrics).
    void CountStoreFailure();
    // A reading of the settings file: taken into use, or refused (the last good one kept).
    void CountReading(bool taken);
    // A connection opened or closed (wickerbell-http: HTTP connections; wickerbell-fcgi: the web
    // server's FastCGI connections).
    void CountConnection(int change);

    // The text of every count above (not the per-counter series, see AnswerMetrics) with the
    // breaker's state and the store's kind as given.
    [[nodiscard]] std::string Exposition(bool breakerOpen, std::string_view storeKind) const;

private:
    using Count = std::atomic<std::uint64_t>;
    static constexpr std::size_t kStatusSlots = kCountedStatuses.size() + 1;  // and "other"
    static constexpr std::size_t kNotCountedReasons = 5;

    std::array<std::array<Count, kStatusSlots>, kAnswerKinds> answers_{};
    Count counted_{0};
    std::array<Count, kNotCountedReasons> notCounted_{};
    std::array<Count, kStoreSecondsBuckets.size() + 1> storeBuckets_{};  // each alone; +Inf last
    Count storeNanoseconds_{0};
    Count storeFailures_{0};
    Count readingsTaken_{0};
    Count readingsRefused_{0};
    std::atomic<std::int64_t> connections_{0};
    const double startSeconds_;  // since 1970, UTC
};

// A label value as the text format writes it between its quotes: backslash, double quote and
// line feed escaped; each byte that is not well-formed UTF-8 read as Latin-1 (as the JSON answer
// reads it), so that the value is always valid UTF-8.
[[nodiscard]] std::string MetricsLabelValue(std::string_view text);

// Whether `request` asks for /metrics: a resident program's path (or, behind a FastCGI mount,
// SCRIPT_NAME or REQUEST_URI) whose last segment is "metrics", as for the stats page. With
// Metrics off, only a PATH_INFO that would otherwise name no answer: a fragment mounted at a
// path ending in "metrics" stays a fragment.
[[nodiscard]] bool IsMetricsRequest(const WebRequest& request, const WebContext& context);

// /metrics, counting nothing (its own answer is counted by AnswerWebRequest):
//   200  the text exposition format (kMetricsContentType, no caching): the context's counts,
//        whether the store's breaker is open, the build (version, store kind); with
//        MetricsCounters=on also each counter's total and today's views (a store that fails
//        that read leaves them out, counts a store failure and logs why)
//   404  Metrics is not on (context.metrics is nullptr): kMetricsOffMessage, as text/html
[[nodiscard]] WebResponse AnswerMetrics(const WebContext& context, bool head);

}  // namespace wickerbell
