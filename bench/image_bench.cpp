// The web module's own cost per answer, in process: AnswerWebRequest for the fragment, the SVG
// (every badge style and digit theme), the GIF (several themes) and the JSON of one counter, each
// counting a hit in a real data file under its lock. The forms take turns in batches, and each
// keeps its fastest batch, so the machine's other load hits them alike.
//
//   image_bench FOLDER [BATCHES] [PER_BATCH]    FOLDER must exist; a data file is written in it
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "counter/site.h"
#include "render/gif.h"
#include "render/looks.h"
#include "render/svg.h"
#include "web/answer.h"

namespace {

// Returns a fixed day, so every answer in the run counts on the same day whatever the clock says;
// it is passed in as the context's today.
std::string Today() {
    return "01-02-2024";
}

// The drawing alone, without the data file and its lock: what a look adds to the plain SVG's
// work, steadier on a busy machine than whole answers.
void PrintDrawingCosts(int batches, int perBatch) {
    using wickerbell::BadgeLook;
    using wickerbell::BadgeStyle;
    using wickerbell::DarkMode;
    // Both themes are taken once, outside the timed loops, so the lookup by name is not part of
    // any drawing's cost.
    const wickerbell::DigitTheme& amber = wickerbell::kDigitThemes[0];
    const wickerbell::DigitTheme& lcd = *wickerbell::DigitThemeNamed("lcd");
    // The look, its colour parsing and the comma formatting are built inside each call, so the
    // flat badge's time includes that work as well as the drawing.
    const auto flat = [] {
        return wickerbell::RenderSvgBadge(
            "page views", wickerbell::FormatCount(12345, 1, wickerbell::NumberFormat::kComma),
            BadgeLook{.style = BadgeStyle::kFlat,
                      .color = wickerbell::ParseColor("informational"),
                      .labelColor = wickerbell::ParseColor("333"),
                      .darkMode = DarkMode::kDefault});
    };
    // best starts at 1e300 so that the first batch's time always replaces it.
    struct Drawing {
        const char* label;
        std::function<std::size_t()> draw;
        double best = 1e300;
    };
    // drawings[0] is the reference that every other drawing is divided by, so "plain svg" has to
    // stay first in this list.
    std::vector<Drawing> drawings = {
        {"plain svg", [&] { return wickerbell::RenderSvgDigits(12345, 1).size(); }},
        {"badge", [] { return wickerbell::RenderSvgBadge("visitors", "12345").size(); }},
        {"flat+colours", [&] { return flat().size(); }},
        {"for-the-badge",
         [] {
             return wickerbell::RenderSvgBadge("page views", "12.3k",
                                               BadgeLook{.style = BadgeStyle::kForTheBadge})
                 .size();
         }},
        {"lcd auto",
         [&] { return wickerbell::RenderSvgDigits(12345, 1, lcd, DarkMode::kDefault).size(); }},
        {"amber theme",
         [&] { return wickerbell::RenderSvgDigits(12345, 1, amber, DarkMode::kDefault).size(); }},
        {"gif",
         [] {
             // RenderGif's own result is dropped; only the bytes it wrote into gif are counted.
             std::string gif;
             (void)wickerbell::RenderGif(12345, 1, gif);
             return gif.size();
         }},
        {"gif lcd dark", [&] {
             std::string gif;
             (void)wickerbell::RenderGif(12345, 1, gif, wickerbell::ThemeColors(lcd, true));
             return gif.size();
         }}};
    // Each drawing's size is summed, and the sum is only used by the check at the end, so no
    // drawing call goes unused.
    std::size_t bytes = 0;
    for (int batch = 0; batch < batches; ++batch) {
        for (Drawing& drawing : drawings) {
            // Each batch is timed as a whole and divided by perBatch: 2000 drawings in 3000 us
            // give 1.5 us, and min keeps the fastest batch seen.
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < perBatch; ++i) bytes += drawing.draw();
            const std::chrono::duration<double, std::micro> took =
                std::chrono::steady_clock::now() - start;
            drawing.best = std::min(drawing.best, took.count() / perBatch);
        }
    }
    for (const Drawing& drawing : drawings) {
        // The ratio divides by the plain SVG's best: 3.0 us against 1.5 us prints 2.00 x.
        std::printf("drawing alone %-14s %6.2f us  %.2f x plain SVG\n", drawing.label, drawing.best,
                    drawing.best / drawings[0].best);
    }
    if (bytes == 0) std::printf("nothing drawn\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: image_bench FOLDER [BATCHES] [PER_BATCH]\n");
        return 2;
    }
    const std::string folder = argv[1];
    const int batches = argc > 2 ? std::atoi(argv[2]) : 20;
    const int perBatch = argc > 3 ? std::atoi(argv[3]) : 2000;
    // Opened with "wb", so any counter.dat already in FOLDER is replaced with the single record
    // below.
    const std::string data = folder + "/counter.dat";
    std::FILE* file = std::fopen(data.c_str(), "wb");
    // 4 + 46 + 4 + 10 bytes make one 64-byte record: a name padded with spaces, four bytes at
    // offset 50 (where the floor programs keep the hits), then a date text.
    const std::string record =
        std::string("HOME") + std::string(46, ' ') + std::string("\x29\0\0\0", 4) + "07-04-1998";
    if (file == nullptr || std::fwrite(record.data(), 1, record.size(), file) != record.size() ||
        std::fclose(file) != 0) {
        std::perror(data.c_str());
        return 1;
    }
    wickerbell::LoadedSettings settings;
    // Points DataPath at FOLDER, so the site finds the counter.dat written just above.
    settings.settings = wickerbell::ParseSettings("[Wickerbell]\nDataPath=" + folder);
    wickerbell::Site site(wickerbell::SiteKind::kResident, "", std::move(settings));
    // Only site and today are set; every other context field keeps its default.
    const wickerbell::WebContext context{.site = &site, .today = Today};

    struct Form {
        const char* label;
        std::string path;
        std::string query;
        double best = 1e300;
    };
    // The first two are the references: every look against the plain SVG, every GIF against the
    // fragment.
    std::vector<Form> forms = {
        {"fragment", "", "/t+home"},
        {"svg digits", "/home.svg", ""},
        {"svg badge", "/home.svg", "style=badge"},
        {"gif", "/home.gif", ""},
        {"json", "/home.json", ""},
        {"json short", "/home.json", "format=short"},
        {"flat", "/home.svg", "style=flat&color=informational&labelColor=333&format=comma"},
        {"flat-square", "/home.svg", "style=flat-square&color=%23e05d44"},
        {"plastic", "/home.svg", "style=plastic&format=short&darkmode=1"},
        {"for-the-badge", "/home.svg", "style=for-the-badge&label=page+views&format=short"},
        {"theme green", "/home.svg", "theme=green"},
        {"theme white", "/home.svg", "theme=white"},
        {"theme lcd auto", "/home.svg", "theme=lcd"},
        {"theme lcd dark", "/home.svg", "theme=lcd&darkmode=1"},
        {"gif red", "/home.gif", "theme=red"},
        {"gif blue", "/home.gif", "theme=blue"},
        {"gif lcd dark", "/home.gif", "theme=lcd&darkmode=1"}};
    // Within a batch every form runs once, one after the other, so a load spike on the machine
    // falls on several forms rather than on just one.
    for (int batch = 0; batch < batches; ++batch) {
        for (Form& form : forms) {
            wickerbell::WebRequest request;
            request.method = "GET";
            request.path = form.path;
            request.query = form.query;
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < perBatch; ++i) {
                // Any status other than 200 ends the run with 1, so a form that fails cannot look
                // cheap.
                if (wickerbell::AnswerWebRequest(request, context).status != 200) {
                    std::fprintf(stderr, "%s: not answered 200\n", form.label);
                    return 1;
                }
            }
            const std::chrono::duration<double, std::micro> took =
                std::chrono::steady_clock::now() - start;
            form.best = std::min(form.best, took.count() / perBatch);
        }
    }
    for (const Form& form : forms) {
        // Divided by forms[0] and forms[1], the fragment and the plain SVG, which is why those two
        // stay first.
        std::printf("in process %-14s %7.2f us per answer  %.2f x fragment  %.2f x plain SVG\n",
                    form.label, form.best, form.best / forms[0].best, form.best / forms[1].best);
    }
    // Runs with the same batch counts as the whole answers, after all of them are done.
    PrintDrawingCosts(batches, perBatch);
    return 0;
}
