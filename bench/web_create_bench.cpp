// Views through the web module as wickerbell-http and wickerbell-fcgi answer them, for
// bench/web_create.sh, in one process on the site of the settings file given:
//   existing HITS   HITS views of the JSON of the counter "home" (which must exist): run once on
//                   a site with WebCreate=on and once with it off, timed whole by the script
//   create N        N views that each create a new counter ("b-0" to "b-N-1", each from an
//                   address of its own), then N plain views of the same counters, then 1,000
//                   views of the last one: prints the microseconds a view of each kind took
//
//   web_create_bench SETTINGS_FILE existing HITS | create N
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "counter/site.h"
#include "web/answer.h"

namespace {

using namespace wickerbell;

WebRequest ViewOf(const std::string& name, long address) {
    WebRequest request;
    request.method = "GET";
    request.path = "/" + name + ".json";
    request.remoteAddress = "10." + std::to_string((address >> 16) & 255) + "." +
                            std::to_string((address >> 8) & 255) + "." +
                            std::to_string(address & 255);
    request.userAgent = "Bench/1";
    return request;
}

// Microseconds a view over `count` views of `nameOf(i)`; exits on an answer other than 200.
template <typename NameOf>
double TimeViews(const WebContext& context, long count, NameOf nameOf) {
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        const WebResponse answer = AnswerWebRequest(ViewOf(nameOf(i), i), context);
        if (answer.status != 200) {
            std::fprintf(stderr, "view %ld answered %d: %s\n", i, answer.status,
                         answer.body.c_str());
            std::exit(1);
        }
    }
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    return took.count() / static_cast<double>(count);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 2 ? argv[2] : "";
    if (argc < 4 || (mode != "existing" && mode != "create")) {
        std::fprintf(stderr, "usage: web_create_bench SETTINGS_FILE existing HITS | create N\n");
        return 2;
    }
    const std::string ini = argv[1];
    const long count = std::max(1L, std::atol(argv[3]));
    Site site(SiteKind::kResident, ini, LoadSettings(ini));
    const WebContext context{.site = &site, .resident = true};
    if (mode == "existing") {
        const double each = TimeViews(context, count, [](long) { return std::string("home"); });
        std::printf("existing: %ld views, %.3f us a view\n", count, each);
        return 0;
    }
    const auto name = [](long i) { return "b-" + std::to_string(i); };
    const double creating = TimeViews(context, count, name);
    const double plain = TimeViews(context, count, name);
    const std::string last = name(count - 1);
    const double lastView = TimeViews(context, 1000, [&last](long) { return last; });
    std::printf(
        "create: %ld creating views %.3f us a view; plain views of them %.3f us (ratio "
        "%.3f); a view of the last of %ld %.3f us\n",
        count, creating, plain, creating / plain, count, lastView);
    return 0;
}
