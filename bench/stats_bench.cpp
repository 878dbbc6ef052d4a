// The stats page in process, for bench/stats_page.sh: how long the store takes to read every
// counter's last 30 days, and how long the whole answer takes (the read, the rows, the page),
// best and median of RUNS runs over the site of the settings file given.
//
//   stats_bench SETTINGS_FILE [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "counter/site.h"
#include "store/history_file.h"
#include "web/answer.h"
#include "web/history_answers.h"

namespace {

using Clock = std::chrono::steady_clock;

// The span between two clock readings in milliseconds, as a fraction.
double Milliseconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Takes the times by value, so sorting leaves the caller's vector alone; the median is the element
// at size/2, which is index 10 of 20 runs, the upper of the two middle values.
void Report(const char* what, std::vector<double> times) {
    std::sort(times.begin(), times.end());
    std::printf("%s: best %.1f ms, median %.1f ms\n", what, times.front(), times[times.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: stats_bench SETTINGS_FILE [RUNS]\n");
        return 2;
    }
    const std::string ini = argv[1];
    // std::max makes runs at least 1, so Report never sees an empty vector, even when atoi reads
    // 0.
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
    using namespace wickerbell;
    Site site(SiteKind::kResident, ini, LoadSettings(ini));
    const WebContext context{
        .site = &site, .today = TodayText, .lastingWarnings = nullptr, .resident = true};
    WebRequest request;
    request.method = "GET";
    request.path = "/stats";
    std::vector<double> reads;
    std::vector<double> answers;
    std::size_t counters = 0;
    std::size_t bytes = 0;
    for (int run = 0; run < runs; ++run) {
        const Clock::time_point start = Clock::now();
        std::vector<CounterDays> days;
        {
            const StorePool::Lease store = site.stores.Borrow();
            // Reads kStatsDays days of every counter, counted from the day DayOfSince gives for
            // today.
            const StoreResult read =
                store.get()->ReadAllDays(DayOfSince(TodayText()), kStatsDays, days);
            if (!read.ok) {
                std::fprintf(stderr, "reading the days failed: %s\n", read.failure.c_str());
                return 1;
            }
        }
        // This reading splits the run: the store's read alone before it, and the whole answer
        // after it, which does its own read again.
        const Clock::time_point read = Clock::now();
        const WebResponse page = AnswerWebRequest(request, context);
        const Clock::time_point answered = Clock::now();
        if (page.status != 200) {
            std::fprintf(stderr, "the page answered %d\n", page.status);
            return 1;
        }
        reads.push_back(Milliseconds(start, read));
        answers.push_back(Milliseconds(read, answered));
        // Only the last run's counter count and page size are kept for the summary line.
        counters = days.size();
        bytes = page.body.size();
    }
    std::printf("%zu counters, a page of %zu bytes, %d runs\n", counters, bytes, runs);
    Report("the store's read of every counter's days", reads);
    Report("the whole answer (the read, the rows, the page)", answers);
    return 0;
}
