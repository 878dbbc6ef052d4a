// A hit through the web module as wickerbell-http and wickerbell-fcgi answer it, with the
// metrics on or off, for bench/metrics.sh: HITS hits on one counter of the site of the settings
// file given, in one process, so that two runs timed whole compare the hit's cost with and
// without the counting of the metrics (two clock readings and a few relaxed atomic adds).
//
//   metrics_bench SETTINGS_FILE on|off [HITS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "counter/site.h"
#include "web/answer.h"
#include "web/metrics.h"

int main(int argc, char** argv) {
    if (argc < 3 || (std::string_view(argv[2]) != "on" && std::string_view(argv[2]) != "off")) {
        std::fprintf(stderr, "usage: metrics_bench SETTINGS_FILE on|off [HITS]\n");
        return 2;
    }
    using namespace wickerbell;
    const std::string ini = argv[1];
    const bool on = std::string_view(argv[2]) == "on";
    const long hits = argc > 3 ? std::max(1L, std::atol(argv[3])) : 100000;
    Site site(SiteKind::kResident, ini, LoadSettings(ini));
    WebMetrics metrics;
    const WebContext context{.site = &site,
                             .today = TodayText,
                             .lastingWarnings = nullptr,
                             .resident = true,
                             .metrics = on ? &metrics : nullptr};
    WebRequest request;
    request.method = "GET";
    request.query = "home";
    request.remoteAddress = "198.51.100.1";
    request.userAgent = "Bench/1";
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < hits; ++i) {
        const WebResponse answer = AnswerWebRequest(request, context);
        if (answer.status != 200) {
            std::fprintf(stderr, "a hit answered %d: %s\n", answer.status, answer.body.c_str());
            return 1;
        }
    }
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    std::printf("metrics %s: %ld hits, %.3f us a hit\n", on ? "on" : "off", hits,
                took.count() / static_cast<double>(hits));
    return 0;
}
