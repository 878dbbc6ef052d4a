// The count as an image or JSON through AnswerWebRequest: exact answers for paths and queries,
// SVG bytes against the golden files, the GIF decoded back with giflib, the JSON read by a
// strict parser, and the option parser on its own.
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"
#include "web/answer.h"
#include "web/count_image.h"
#include "web_cases.h"

namespace wickerbell {
namespace {

using testing::ReadFileBytes;
using testing::Record;
using testing::RunProgram;
using testing::RunResult;
using testing::RunSetup;
using testing::TempDir;
using testing::TestSite;
using testing::WriteFileBytes;

using testing::kOld;
// A reference to the shared no-cache line, so these expectations follow testing::kImageNoCache
// rather than a copy of it.
const std::string& kNoCache = testing::kImageNoCache;
// Each header block ends with the CRLF blank line, so a row appends its body straight after it;
// kJson is built the same way.
const std::string kSvg = testing::kSvgHeaders + "\r\n";
const std::string kJson = testing::kJsonHeaders + "\r\n";
// A refused image answers as HTML with the same no-cache line and blank line. kBadRequest and
// kNotFound put their status line in front of it.
const std::string kRefusedSvg = "Content-Type: text/html\r\n" + kNoCache + "\r\n";
const std::string kBadRequest = "Status: 400 Bad Request\r\n" + kRefusedSvg;
// Only the 404 carries a body; the bare kBadRequest has none, which the "no name" row expects.
const std::string kNotFound =
    "Status: 404 Not Found\r\n" + kRefusedSvg + "No such Wickerbell counter!";

// The 400 of a bad option: one line naming it and the value as sent, escaped for HTML.
std::string BadOption(std::string_view option, std::string_view shownValue) {
    // For option digits and value 0 this gives the 400 headers, then the text Bad value for the
    // option digits: &quot;0&quot;. The caller passes the value already escaped, as the
    // style-with-markup row does.
    return kBadRequest + "Bad value for the option " + std::string(option) + ": &quot;" +
           std::string(shownValue) + "&quot;";
}

// A refusal at a ".json" path: JSON, so that a script reads it as it reads the count.
std::string JsonRefusal(std::string_view status, std::string_view error) {
    // For status 404 Not Found and error "x", this gives the status line, the JSON headers and
    // then {"error":"x"}. error must already be JSON text, quotes included.
    return "Status: " + std::string(status) + "\r\n" + kJson + R"({"error":)" + std::string(error) +
           "}";
}

// Appended to BadOption when format= asks for comma or short where the digits are drawn, on SVG
// and GIF alike.
const std::string kDigitsFormatNote =
    " (the digits show every digit; comma and short are for the badge and the JSON)";

std::string Golden(const std::string& name) {
    // name is relative to the golden folder under WICKERBELL_TEST_DIR, such as
    // render/digits-42.svg, and the file is read as raw bytes.
    return ReadFileBytes(std::string(WICKERBELL_TEST_DIR) + "/golden/" + name);
}

// The counter's JSON; `today` is its views of the day after the request (1 after a counted hit
// on a counter without history, 0 when not counted).
std::string HomeJson(int hits, int today) {
    // Only for the counter HOME with a kOld record, whose since date is written in here.
    // HomeJson(42, 1) gives {"name":"HOME","hits":42,"since":"07-04-1998","today":1}.
    return R"({"name":"HOME","hits":)" + std::to_string(hits) +
           R"(,"since":"07-04-1998","today":)" + std::to_string(today) + "}";
}

std::string FixedDay() {
    // The clock handed to AnswerWebRequest: one fixed day, so the answers do not depend on when
    // the tests run.
    return "01-02-2061";
}

WebResponse Answer(const TestSite& site, const WebRequest& request) {
    // A per-view Site is built anew for each request from the test site's ini file and the
    // settings loaded from it. Only the data file carries state from one request to the next.
    Site wired(SiteKind::kPerView, site.ini, LoadSettings(site.ini));
    // The context is filled by designated initialisers. today takes the function FixedDay itself,
    // not a day string.
    return AnswerWebRequest(request, {.site = &wired, .today = FixedDay});
}

// One row of the exact-answer table. what names the row in failure output through PrintTo.
struct ImageCase {
    const char* what;
    WebRequest request;
    std::string record;  // the data file before
    std::string answer;  // CgiResponseText of the answer
    std::string after;   // the data file after
    friend void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.what; }
};

// Only method, path and query are set. scriptName and requestUri stay at their defaults, so the
// counter is named by the path as the server decoded it.
WebRequest Get(std::string path, std::string query = "", std::string method = "GET") {
    WebRequest request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.query = std::move(query);
    return request;
}

// A request as nginx or a FastCGI mount passes it: no path. The counter comes from SCRIPT_NAME or
// REQUEST_URI, and the latter may still be percent-encoded.
WebRequest Nginx(std::string scriptName, std::string requestUri, std::string query) {
    WebRequest request = Get("", std::move(query));
    request.scriptName = std::move(scriptName);
    request.requestUri = std::move(requestUri);
    return request;
}

// Most rows start at 41 hits and end at 42 when the hit counts. When nothing counts, the file must
// stay kHome41 byte for byte.
const std::string kHome41 = Record("HOME", 41, kOld);
const std::string kHome42 = Record("HOME", 42, kOld);

std::vector<ImageCase> ImageCases() {
    // Fifty bytes, the length that the 60-byte and 3000-byte names in the long-name rows are cut
    // to after upper-casing.
    const std::string longName(50, 'A');
    const std::string odd = "A\"B\\C\xE9";  // a quote, a backslash, a Latin-1 byte
    // Successes come first, then HEAD and count=0, which must leave the file as it was, then name
    // lookups through paths, SCRIPT_NAME and REQUEST_URI, then refusals that count nothing. For
    // example, digits=13 on 1234567889 draws 0001234567890 after the hit. A %252E in REQUEST_URI
    // decodes once to %2E, so the segment has no .json ending and falls back to the fragment.
    return {
        {"digits", Get("/home.svg"), kHome41, kSvg + Golden("render/digits-42.svg"), kHome42},
        {"zero-padded", Get("/home.svg", "digits=13"), Record("HOME", 1234567889, kOld),
         kSvg + Golden("render/digits-0001234567890.svg"), Record("HOME", 1234567890, kOld)},
        {"badge", Get("/home.svg", "style=badge"), kHome41, kSvg + Golden("web/badge-42.svg"),
         kHome42},
        {"badge label escaped",
         Get("/home.svg", "style=BADGE&label=%3Cscript%3E%22'%26amp%3B&digits=3"),
         Record("HOME", 6, kOld), kSvg + Golden("render/badge-escaped.svg"),
         Record("HOME", 7, kOld)},
        {"json", Get("/home.json"), kHome41, kJson + HomeJson(42, 1), kHome42},
        {"count=0", Get("/home.json", "count=0"), kHome41, kJson + HomeJson(41, 0), kHome41},
        {"count=1 and unknown options", Get("/home.json", "count=1&x=%00&/r+home&digits"), kHome41,
         kJson + HomeJson(42, 1), kHome42},
        {"head", Get("/home.json", "", "HEAD"), kHome41, kJson, kHome41},
        {"head svg", Get("/home.svg", "", "HEAD"), kHome41, kSvg, kHome41},
        {"name rules", Get("/a/b/ HoMe .JSON"), kHome41, kJson + HomeJson(42, 1), kHome42},
        {"nginx SCRIPT_NAME", Nginx("/any/prefix/home.json", "/any/prefix/home.json?", ""), kHome41,
         kJson + HomeJson(42, 1), kHome42},
        {"REQUEST_URI decoded once", Nginx("", "/c/h%6Fme%2Ejson?count=0", "count=0"), kHome41,
         kJson + HomeJson(41, 0), kHome41},
        // Decoded once, "home%2Ejson" names no image: the fragment, whose empty query names no
        // counter.
        {"REQUEST_URI double encoding", Nginx("", "/c/home%252Ejson", ""), kHome41,
         "Status: 400 Bad Request\r\nContent-Type: text/html\r\nCache-Control: no-store, "
         "no-cache, must-revalidate, max-age=0\r\n\r\n",
         kHome41},
        {"no reset by name", Nginx("", "/c/home%2Fr.json", ""), kHome41,
         JsonRefusal("404 Not Found", R"("No such Wickerbell counter!")"), kHome41},
        {"cgi script name keeps the fragment", Nginx("/cgi-bin/wickerbell.cgi", "", "/t+home"),
         kHome41,
         "Content-Type: text/html\r\nCache-Control: no-store, no-cache, must-revalidate, "
         "max-age=0\r\n\r\n\n<META name=\"description\" content=\"Wickerbell by Hollowmere\">"
         "\n<META name=\"description\" content=\"" WICKERBELL_HOMEPAGE_URL "\">\n42",
         kHome42},
        {"long name cut to 50 bytes", Get("/" + std::string(60, 'a') + ".json"),
         Record(longName, 1, kOld),
         kJson + R"({"name":")" + longName + R"(","hits":2,"since":"07-04-1998","today":1})",
         Record(longName, 2, kOld)},
        {"long REQUEST_URI", Nginx("", "/x/" + std::string(3000, 'a') + ".json?", ""),
         Record(longName, 1, kOld),
         kJson + R"({"name":")" + longName + R"(","hits":2,"since":"07-04-1998","today":1})",
         Record(longName, 2, kOld)},
        {"json escaping", Get("/" + odd + ".json", "count=0"), Record(odd, 3, kOld),
         kJson + R"({"name":"A\"B\\C\u00E9","hits":3,"since":"07-04-1998","today":0})",
         Record(odd, 3, kOld)},
        {"unknown counter", Get("/newpage.svg"), kHome41, kNotFound, kHome41},
        {"no name", Get("/.svg"), kHome41, kBadRequest, kHome41},
        {"digits=0", Get("/home.svg", "digits=0"), kHome41, BadOption("digits", "0"), kHome41},
        {"digits=17", Get("/home.svg", "digits=17"), kHome41, BadOption("digits", "17"), kHome41},
        {"digits=+5", Get("/home.svg", "digits=%2B5"), kHome41, BadOption("digits", "+5"), kHome41},
        {"digits=5x", Get("/home.gif", "digits=5x"), kHome41, BadOption("digits", "5x"), kHome41},
        {"count=2", Get("/home.json", "count=2"), kHome41,
         JsonRefusal("400 Bad Request", R"("Bad value for the option count: \"2\"")"), kHome41},
        // The value as a JSON string: quotes, backslashes and control bytes escaped, markup kept.
        {"count with JSON's special bytes", Get("/home.json", "count=%22%5C%3Cb%3E%0A%26"), kHome41,
         JsonRefusal("400 Bad Request", R"("Bad value for the option count: \"\"\\<b>\\x0A&\"")"),
         kHome41},
        {"no name as JSON", Get("/.json"), kHome41,
         JsonRefusal("400 Bad Request", R"("No counter name!")"), kHome41},
        {"style unknown", Get("/home.svg", "style=round"), kHome41, BadOption("style", "round"),
         kHome41},
        {"style with markup and a line break", Get("/home.svg", "style=%3Cb%3E%22%26%0A"), kHome41,
         BadOption("style", "&lt;b&gt;&quot;&amp;\\x0A"), kHome41},
        {"label of 65", Get("/home.svg", "label=" + std::string(65, 'x')), kHome41,
         BadOption("label", std::string(65, 'x')), kHome41},
        // Every look option refuses a value it does not know, and counts nothing.
        {"theme unknown", Get("/home.svg", "theme=pink"), kHome41, BadOption("theme", "pink"),
         kHome41},
        {"theme on the GIF", Get("/home.gif", "theme=%3Cx%3E"), kHome41,
         BadOption("theme", "&lt;x&gt;"), kHome41},
        {"color name unknown", Get("/home.svg", "style=flat&color=purple"), kHome41,
         BadOption("color", "purple"), kHome41},
        {"color of 5 hex digits", Get("/home.svg", "style=flat&color=12345"), kHome41,
         BadOption("color", "12345"), kHome41},
        {"color with two #", Get("/home.svg", "style=flat&color=%23%23fff"), kHome41,
         BadOption("color", "##fff"), kHome41},
        {"color not hex", Get("/home.svg", "style=flat&color=ggg"), kHome41,
         BadOption("color", "ggg"), kHome41},
        {"color with a blank", Get("/home.svg", "color=fff+"), kHome41, BadOption("color", "fff "),
         kHome41},
        {"labelColor unknown", Get("/home.svg", "labelcolor=%22%3E"), kHome41,
         BadOption("labelColor", "&quot;&gt;"), kHome41},
        {"darkmode 2", Get("/home.svg", "darkmode=2"), kHome41, BadOption("darkmode", "2"),
         kHome41},
        {"darkmode yes", Get("/home.gif", "darkmode=yes"), kHome41, BadOption("darkmode", "yes"),
         kHome41},
        {"format unknown", Get("/home.json", "format=long"), kHome41,
         JsonRefusal("400 Bad Request", R"("Bad value for the option format: \"long\"")"), kHome41},
        {"style unknown badge", Get("/home.svg", "style=flat-round"), kHome41,
         BadOption("style", "flat-round"), kHome41},
        {"format short on the digits", Get("/home.svg", "format=short"), kHome41,
         BadOption("format", "short") + kDigitsFormatNote, kHome41},
        {"format comma on the GIF", Get("/home.gif", "format=comma&style=flat"), kHome41,
         BadOption("format", "comma") + kDigitsFormatNote, kHome41},
        {"json display", Get("/home.json", "format=short"), Record("HOME", 999998, kOld),
         kJson + R"({"name":"HOME","hits":999999,"since":"07-04-1998","today":1,"display":"999k"})",
         Record("HOME", 999999, kOld)},
        {"json display with commas", Get("/home.json", "format=comma&count=0"),
         Record("HOME", 1234567, kOld),
         kJson +
             R"({"name":"HOME","hits":1234567,"since":"07-04-1998","today":0,"display":"1,234,567"})",
         Record("HOME", 1234567, kOld)},
        {"other ending", Get("/home.png"), kHome41,
         "Status: 404 Not Found\r\nContent-Type: text/html\r\nCache-Control: no-store, no-cache, "
         "must-revalidate, max-age=0\r\n\r\nNo such Wickerbell counter!",
         kHome41},
    };
}

// Each ImageCase runs on its own fresh TestSite, so rows share no data file.
class CountImageTable : public ::testing::TestWithParam<ImageCase> {};

TEST_P(CountImageTable, AnswersExactly) {
    const ImageCase& c = GetParam();
    TestSite site;
    // The record is written raw, so a row sets the stored bytes exactly, odd names included.
    WriteFileBytes(site.data, c.record);
    const WebResponse response = Answer(site, c.request);
    // CgiResponseText joins status, headers, blank line and body, so the comparison also covers
    // header order and line endings.
    EXPECT_EQ(CgiResponseText(response), c.answer) << c.what;
    // The data file after the request shows whether the hit was counted; refusals and HEAD must
    // leave it unchanged.
    EXPECT_EQ(ReadFileBytes(site.data), c.after) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, CountImageTable, ::testing::ValuesIn(ImageCases()));

// Each set of look options against its golden SVG, looked at in Chromium in both colour schemes
// when it was committed. WICKERBELL_UPDATE_GOLDEN=1 rewrites them (then look at them again).
TEST(CountImage, LooksMatchTheirGoldenImages) {
    // query holds the look options, hits the count stored before the request, and golden the file
    // name under golden/looks without the .svg ending.
    const struct {
        const char* query;
        std::int32_t hits;
        const char* golden;
    } cases[] = {
        {"style=flat", 1234, "flat"},
        {"style=flat-square&color=blue&label=downloads", 1234, "flat-square-blue"},
        {"style=plastic&color=ff0&labelColor=%23334", 1234, "plastic-hex"},
        // A white side keeps its edge on a white page: a faint line around the badge.
        {"style=plastic&labelColor=fff", 1234, "plastic-white-label"},
        {"style=for-the-badge&label=page+views&color=critical", 1234, "for-the-badge"},
        {"style=flat&format=comma&color=%23e8e8e8", 1234567, "flat-comma-light-colour"},
        {"style=badge&format=short", 999999, "badge-short"},
        {"style=flat&darkmode=1", 42, "flat-dark"},
        {"style=flat&darkmode=0&format=short", 12345, "flat-light-short"},
        {"style=badge&darkmode=auto&labelColor=informational", 7, "badge-auto"},
        {"theme=green&digits=4", 1234, "digits-green"},
        {"theme=red", 90, "digits-red"},
        {"theme=blue", 567, "digits-blue"},
        {"theme=white", 8, "digits-white"},
        {"theme=lcd", 3141, "digits-lcd"},
        {"theme=LCD&darkmode=1", 3141, "digits-lcd-dark"},
        {"theme=lcd&darkmode=0", 3141, "digits-lcd-light"},
    };
    // One site for all rows. Each row rewrites the data file first, and count=0 keeps the request
    // from changing it, so no row depends on another.
    TestSite site;
    for (const auto& c : cases) {
        WriteFileBytes(site.data, Record("HOME", c.hits, kOld));
        const WebResponse response =
            Answer(site, Get("/home.svg", std::string(c.query) + "&count=0"));
        // ASSERT stops the test at a refusal and prints the body, which names the bad option.
        ASSERT_EQ(response.status, 200) << c.query << "\n" << response.body;
        const std::string path =
            std::string(WICKERBELL_TEST_DIR) + "/golden/looks/" + c.golden + ".svg";
        // When the variable is exactly 1, the fresh SVG overwrites the golden file before the
        // comparison, which then always passes. Any other value, or none, only compares.
        const char* update = std::getenv("WICKERBELL_UPDATE_GOLDEN");
        if (update != nullptr && std::string(update) == "1") WriteFileBytes(path, response.body);
        EXPECT_EQ(response.body, ReadFileBytes(path)) << c.query;
    }
    // The amber digits have no other look: darkmode changes nothing, and the default stays.
    WriteFileBytes(site.data, kHome42);
    // None of these queries names a theme with another look, so each must draw the same bytes as
    // the plain 42 digits. The file holds 42 and count=0 keeps it there.
    for (const char* query : {"theme=amber&count=0", "darkmode=auto&count=0", "darkmode=1&count=0"})
        EXPECT_EQ(Answer(site, Get("/home.svg", query)).body, Golden("render/digits-42.svg"));
}

// Every style and theme with hostile labels is well-formed XML (xmllint).
TEST(CountImage, EveryLookIsValidXml) {
    // Without xmllint at this fixed path, the test fails at once rather than being skipped.
    ASSERT_EQ(::access("/usr/bin/xmllint", X_OK), 0)
        << "xmllint is not installed: apt-get install libxml2-utils (scripts/test.sh does)";
    TestSite site;
    // The largest 32-bit count gives the widest digit string, and count=0 in keep means no hit is
    // added to it.
    WriteFileBytes(site.data, Record("HOME", 2147483647, kOld));
    const std::vector<std::string> looks = {"style=badge",
                                            "style=flat",
                                            "style=flat-square",
                                            "style=plastic",
                                            "style=for-the-badge",
                                            "style=flat&darkmode=1",
                                            "style=plastic&darkmode=auto&color=fff&labelColor=000",
                                            "style=for-the-badge&format=comma",
                                            "style=flat&format=short"};
    // Labels with markup characters, bytes that are not valid UTF-8, control bytes, a NUL, and 64
    // plain letters at the length limit.
    const std::vector<std::string> labels = {"%3Cscript%3E%22%27%26amp%3B%5D%5D%3E",
                                             "%C0%80%FF%FE%01%7F%0D%0A", "%EF%BB%BFnul%00byte",
                                             std::string(64, 'w')};
    TempDir dir;
    // All files go to xmllint in one run. With --noout only errors reach stderr, which must stay
    // empty.
    std::vector<std::string> arguments = {"--noout"};
    // Each answer is stored in its own file. The file number is the argument count so far, so no
    // name repeats.
    const auto keep = [&](const std::string& query) {
        const WebResponse response = Answer(site, Get("/home.svg", query + "&count=0"));
        // A failed ASSERT here returns only from the lambda, so the remaining looks are still
        // written, while the failure is still recorded.
        ASSERT_EQ(response.status, 200) << query << "\n" << response.body;
        const std::string path = dir.File("look" + std::to_string(arguments.size()) + ".svg");
        WriteFileBytes(path, response.body);
        arguments.push_back(path);
    };
    for (const std::string& look : looks) {
        for (const std::string& label : labels) keep(look + "&label=" + label);
    }
    // Every theme in kDigitThemes with each darkmode value, at 16 digits so that every cell is
    // drawn.
    for (const DigitTheme& theme : kDigitThemes) {
        for (const char* dark : {"auto", "0", "1"}) {
            keep("digits=16&theme=" + std::string(theme.name) + "&darkmode=" + dark);
        }
    }
    // A default RunSetup feeds no input; the files are named on the command line.
    const RunResult lint = RunProgram("/usr/bin/xmllint", arguments, {});
    EXPECT_EQ(lint.status, 0) << lint.err;
    EXPECT_EQ(lint.err, "");
}

// The longest label and the most digits still give valid SVG, with the label escaped.
TEST(CountImage, SvgIsValidXml) {
    ASSERT_EQ(::access("/usr/bin/xmllint", X_OK), 0)
        << "xmllint is not installed: apt-get install libxml2-utils (scripts/test.sh does)";
    TestSite site;
    WriteFileBytes(site.data, kHome41);
    std::string label;
    // Alternates a two-byte sequence with an encoded <, giving 64 characters in 96 bytes before
    // escaping grows it further.
    for (int i = 0; i < 64; ++i) label += i % 2 == 0 ? "%C3%BC" : "%3C";  // 64 characters
    // Without count=0 each request counts, so the 41 in the file grows; only the XML is checked
    // here.
    const std::vector<std::string> queries = {"digits=16", "style=badge&digits=16&label=" + label,
                                              "style=badge&label=%22%27%26%FF%01"};
    for (const std::string& query : queries) {
        const WebResponse response = Answer(site, Get("/home.svg", query));
        ASSERT_EQ(response.status, 200) << query;
        RunSetup setup;
        // The SVG goes to xmllint on stdin, which the "-" argument names.
        setup.input = response.body;
        const RunResult lint = RunProgram("/usr/bin/xmllint", {"--noout", "-"}, setup);
        EXPECT_EQ(lint.status, 0) << query << "\n" << lint.err;
    }
}

// The JSON is read back by a strict parser, bytes that are no UTF-8 included.
TEST(CountImage, JsonParses) {
    ASSERT_EQ(::access("/usr/bin/python3", X_OK), 0)
        << "python3 is not installed: apt-get install python3 (scripts/install-deps.sh does)";
    TestSite site;
    // The name holds a quote, a backslash, a control byte, a lone byte that is not UTF-8, a
    // two-byte sequence and markup.
    const std::string odd = "Q\"\\\x01\xFF\xC3\xBC<>";
    // Record stores the since text as given, so the date too holds bytes the JSON must escape.
    WriteFileBytes(site.data, Record(odd, 5, "\x7F\x80\"-04-199"));
    const WebResponse response = Answer(site, Get("/" + odd + ".json"));
    ASSERT_EQ(response.status, 200) << CgiResponseText(response);
    RunSetup setup;
    setup.input = response.body;
    // Strict UTF-8 decoding fails on any raw invalid byte left in the body. ascii() prints the
    // parsed strings with escapes, so the exact code points can be compared.
    const RunResult parsed = RunProgram(
        "/usr/bin/python3",
        {"-c",
         "import json,sys; d=json.loads(sys.stdin.buffer.read().decode('utf-8', 'strict'));"
         "print(ascii(d['name']), d['hits'], ascii(d['since']))"},
        setup);
    EXPECT_EQ(parsed.status, 0) << parsed.err;
    // hits is 6 because the request counted one hit on the stored 5. The \xff shows the lone byte
    // came through as the code point of the same value.
    EXPECT_EQ(parsed.out, "'Q\"\\\\\\x01\\xff\\xfc<>' 6 '\\x7f\\x80\"-04-199'\n");
}

// What giflib reports for the logical screen: width, height and the number of images in the file.
struct GifSize {
    int width = 0;
    int height = 0;
    int images = 0;
};

// giflib's input callback. UserData points at the string still to read, and each call copies up to
// length bytes from its front and erases them. It returns fewer bytes near the end and 0 once the
// string is empty.
int ReadFromString(GifFileType* file, GifByteType* into, int length) {
    auto* rest = static_cast<std::string*>(file->UserData);
    const auto n = std::min(rest->size(), static_cast<std::size_t>(length));
    rest->copy(reinterpret_cast<char*>(into), n);
    rest->erase(0, n);
    return static_cast<int>(n);
}

// gif is taken by value because the reader consumes it. A failed open or slurp returns the
// all-zero GifSize, which the width checks then report.
GifSize DecodeSize(std::string gif) {
    int error = 0;
    // &gif becomes the file's UserData, the string ReadFromString reads from.
    GifFileType* file = DGifOpen(&gif, ReadFromString, &error);
    if (file == nullptr) return {};
    GifSize size;
    if (DGifSlurp(file) == GIF_OK) size = {file->SWidth, file->SHeight, file->ImageCount};
    // Runs after both a good and a bad slurp, so the opened file is always closed.
    DGifCloseFile(file, &error);
    return size;
}

// One image of the whole count: a blank cell each side, one 18-pixel cell per digit.
TEST(CountImage, GifDecodesToTheCountsSize) {
    TestSite site;
    struct {
        std::string query;
        int hitsBefore;
        // Width is two 5-pixel blank cells plus 18 per digit. 41 becomes 42, two digits; digits=5
        // pads to 5; 2147483646 becomes 10 digits, padded to 16. With style=badge, 99999 becomes
        // 100000 and the GIF still draws its six digit cells.
        int width;
    } cases[] = {{"", 41, 5 + 18 * 2 + 5},
                 {"digits=5", 41, 5 + 18 * 5 + 5},
                 {"digits=16", 2147483646, 5 + 18 * 16 + 5},
                 {"style=badge&digits=3", 99999, 5 + 18 * 6 + 5}};
    for (const auto& c : cases) {
        WriteFileBytes(site.data, Record("HOME", c.hitsBefore, kOld));
        const WebResponse response = Answer(site, Get("/home.gif", c.query));
        ASSERT_EQ(response.status, 200) << c.query;
        // The first header is the Content-Type, and GIF87a is the signature a GIF87a file starts
        // with.
        EXPECT_EQ(response.headers.at(0).value, "image/gif");
        EXPECT_TRUE(response.body.starts_with("GIF87a"));
        const GifSize size = DecodeSize(response.body);
        EXPECT_EQ(size.width, c.width) << c.query;
        // The height is 28 pixels whatever the count or digit setting.
        EXPECT_EQ(size.height, 28) << c.query;
        EXPECT_EQ(size.images, 1) << c.query;
    }
}

// The lit colour of a GIF's palette (index 8, the fullest lit blend), read back by giflib.
std::optional<Rgb> GifLitColour(std::string gif) {
    int error = 0;
    GifFileType* file = DGifOpen(&gif, ReadFromString, &error);
    if (file == nullptr) return std::nullopt;
    std::optional<Rgb> lit;
    // Needs a global colour map with more than 8 entries; otherwise nullopt comes back, which the
    // caller's ASSERT_TRUE reports.
    if (DGifSlurp(file) == GIF_OK && file->SColorMap != nullptr &&
        file->SColorMap->ColorCount > 8) {
        const GifColorType c = file->SColorMap->Colors[8];
        lit = Rgb{c.Red, c.Green, c.Blue};
    }
    DGifCloseFile(file, &error);
    return lit;
}

// theme= and darkmode= reach the GIF: each theme's palette, the dark one when forced (a GIF
// cannot follow the page, so auto draws the light one).
TEST(CountImage, GifTakesTheThemesColours) {
    TestSite site;
    WriteFileBytes(site.data, kHome41);
    // Every theme crossed with each darkmode choice. The first choice adds no darkmode= to the
    // query at all.
    for (const DigitTheme& theme : kDigitThemes) {
        for (const char* dark : {"", "0", "1", "auto"}) {
            const std::string query = "count=0&theme=" + std::string(theme.name) +
                                      (*dark != '\0' ? std::string("&darkmode=") + dark : "");
            const WebResponse response = Answer(site, Get("/home.gif", query));
            ASSERT_EQ(response.status, 200) << query;
            // count=0 keeps the count at 41, so every GIF is two digits wide.
            EXPECT_EQ(DecodeSize(response.body).width, 5 + 18 * 2 + 5) << query;
            const std::optional<Rgb> lit = GifLitColour(response.body);
            ASSERT_TRUE(lit) << query;
            // Only darkmode=1 on a theme with a dark palette expects the dark lit colour. Every
            // other choice, auto included, expects the light one.
            const Rgb expected =
                std::string(dark) == "1" && theme.dark ? theme.dark->lit : theme.light.lit;
            EXPECT_TRUE(*lit == expected) << query;
        }
    }
}

// The options alone: the first of a name counts, names in either case, limits at both ends.
TEST(CountImage, ParsesOptions) {
    // COUNT=0 is taken and the later count=1 ignored, so count ends false. In the label, + becomes
    // a blank and %21 is decoded.
    const ParsedCountOptions all =
        ParseCountImageOptions("COUNT=0&count=1&Digits=16&style=badge&label=a+b%21");
    ASSERT_TRUE(all.ok) << all.problem;
    EXPECT_FALSE(all.options.count);
    EXPECT_EQ(all.options.minDigits, 16);
    EXPECT_EQ(all.options.style, CountStyle::kBadge);
    EXPECT_EQ(all.options.label, "a b!");
    const ParsedCountOptions none = ParseCountImageOptions("");
    ASSERT_TRUE(none.ok);
    EXPECT_TRUE(none.options.count);
    // With an empty query: counting on, at least one digit, the digits style and the label
    // visitors.
    EXPECT_EQ(none.options.minDigits, 1);
    EXPECT_EQ(none.options.style, CountStyle::kDigits);
    EXPECT_EQ(none.options.label, "visitors");
    std::string longest;
    for (int i = 0; i < 64; ++i) longest += "\xE2\x9C\x93";
    // digits=01 passes despite its leading zero. The label limit counts characters, not bytes: 64
    // three-byte characters (192 bytes) pass, and 65 single bytes fail.
    EXPECT_TRUE(ParseCountImageOptions("digits=01&label=" + longest).ok);
    EXPECT_TRUE(ParseCountImageOptions("label=" + std::string(64, '\xFF')).ok);
    EXPECT_FALSE(ParseCountImageOptions("label=" + std::string(65, '\xFF')).ok);
    // %0A puts a line feed in the value, and problem keeps that raw byte.
    const ParsedCountOptions bad = ParseCountImageOptions("digits=%0A9");
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.problem, "bad value for the option digits: \"\n9\"");  // LogError escapes it
    // Refused here: a sign, a blank, more than 16 digits, a count other than 0 or 1, and a NUL
    // after an otherwise valid word.
    for (const char* query : {"digits=-1", "digits= 5", "digits=100", "count=00", "count=yes",
                              "style=digits%00", "count=0%00"}) {
        EXPECT_FALSE(ParseCountImageOptions(query).ok) << query;
    }
}

// The look options: names and words in either case, the first of a name counts, empty is bad.
TEST(CountImage, ParsesLookOptions) {
    // Names match in either case and the first of each name wins, so the later color=red and the
    // empty theme= are never used.
    const ParsedCountOptions all = ParseCountImageOptions(
        "STYLE=For-The-Badge&Theme=Lcd&COLOR=%23AbC&labelcolor=Critical&DarkMode=AUTO&"
        "Format=Short&color=red&theme=");
    ASSERT_TRUE(all.ok) << all.problem;
    // for-the-badge sets style to the badge kind and badgeStyle to that variant.
    EXPECT_EQ(all.options.style, CountStyle::kBadge);
    EXPECT_EQ(all.options.badgeStyle, BadgeStyle::kForTheBadge);
    EXPECT_EQ(all.options.theme, DigitThemeNamed("lcd"));
    ASSERT_TRUE(all.options.color && all.options.labelColor);
    // #AbC doubles each hex digit: A gives 170, B gives 187, C gives 204.
    EXPECT_TRUE(*all.options.color == (Rgb{170, 187, 204}));
    EXPECT_TRUE(*all.options.labelColor == (Rgb{224, 93, 68}));
    EXPECT_EQ(all.options.darkMode, DarkMode::kAuto);
    EXPECT_EQ(all.options.format, NumberFormat::kShort);
    EXPECT_TRUE(all.options.formatGiven);
    // Names with no = at all count as not given, unlike name= with an empty value, which is
    // refused below.
    const ParsedCountOptions none = ParseCountImageOptions("theme&color&darkmode");
    ASSERT_TRUE(none.ok);
    // The default theme is the first entry of kDigitThemes, compared by address.
    EXPECT_EQ(none.options.theme, &kDigitThemes[0]);
    EXPECT_FALSE(none.options.color);
    EXPECT_EQ(none.options.darkMode, DarkMode::kDefault);
    EXPECT_FALSE(none.options.formatGiven);
    // Given empty is not "not given": every option names itself as the bad one.
    for (const std::string_view name : CountImageOptionNames()) {
        const ParsedCountOptions empty =
            ParseCountImageOptions(std::string(name) + "=&style=badge");
        EXPECT_FALSE(empty.ok) << name;
        EXPECT_EQ(empty.problem, "bad value for the option " + std::string(name) + ": \"\"");
    }
    // Only where the digits are drawn is format= limited to plain.
    EXPECT_TRUE(ParseCountImageOptions("format=comma", CountFormat::kJson).ok);
    EXPECT_TRUE(ParseCountImageOptions("format=plain", CountFormat::kGif).ok);
    EXPECT_TRUE(ParseCountImageOptions("style=flat&format=short", CountFormat::kSvg).ok);
    EXPECT_FALSE(ParseCountImageOptions("style=digits&format=short", CountFormat::kSvg).ok);
    EXPECT_FALSE(ParseCountImageOptions("style=flat&format=short", CountFormat::kGif).ok);
    // What the image drawn cannot show, named as it was sent; the first problem is the one said.
    const struct {
        std::string_view query;
        CountFormat format;
        std::string_view problem;  // "" when it is taken
    } cases[] = {
        {"show=Both", CountFormat::kGif, "bad value for the option show: \"Both\""},
        {"show=both", CountFormat::kSvg, "bad value for the option show: \"both\""},
        {"show=both&style=flat", CountFormat::kSvg, ""},
        {"show=both", CountFormat::kJson, ""},
        {"days=6", CountFormat::kChart, "bad value for the option days: \"6\""},
        {"days=7", CountFormat::kChart, ""},
        {"days=6", CountFormat::kJson, ""},
        {"show=both&format=comma", CountFormat::kGif,
         "bad value for the option format: \"comma\" (the digits show every digit; comma and "
         "short are for the badge and the JSON)"},
    };
    // An empty problem marks a row as taken, so ok must equal problem.empty(). For example,
    // show=both needs a badge on SVG, and days=6 is refused only for the chart.
    for (const auto& c : cases) {
        const ParsedCountOptions parsed = ParseCountImageOptions(c.query, c.format);
        EXPECT_EQ(parsed.ok, c.problem.empty()) << c.query;
        EXPECT_EQ(parsed.problem, c.problem) << c.query;
    }
}

// The README's Looks table names every option, badge style, theme and colour the code takes.
TEST(CountImage, ReadmeTableNamesEveryLook) {
    // README.md sits one level above the test directory.
    const std::string readme = ReadFileBytes(std::string(WICKERBELL_TEST_DIR) + "/../README.md");
    const auto start = readme.find("\n## Looks\n");
    ASSERT_NE(start, std::string::npos) << "README.md has no Looks section";
    // The section runs from its heading to the next second-level heading. When none follows, find
    // returns npos and substr takes the rest of the file.
    const std::string section = readme.substr(start, readme.find("\n## ", start + 1) - start);
    // A name counts only when written in backticks, such as `style=` or `flat`.
    const auto named = [&](std::string_view text) {
        return section.find("`" + std::string(text) + "`") != std::string::npos;
    };
    for (const std::string_view option : CountImageOptionNames())
        EXPECT_TRUE(named(std::string(option) + "=")) << option;
    for (const BadgeStyleName& style : kBadgeStyles) EXPECT_TRUE(named(style.name)) << style.name;
    for (const DigitTheme& theme : kDigitThemes) {
        EXPECT_TRUE(named(theme.name)) << theme.name;
        // Each theme's looksLike text must also appear somewhere in the section, backticks or not.
        EXPECT_NE(section.find(std::string(theme.looksLike)), std::string::npos) << theme.name;
    }
    for (const NamedColor& color : kNamedColors) EXPECT_TRUE(named(color.name)) << color.name;
}

// The path is split on "/" as sent and only then is its last segment decoded: an encoded slash
// stays in the name. PATH_INFO (or SCRIPT_NAME) is what the server decoded, REQUEST_URI what the
// visitor sent; wickerbell-http hands over both the same way.
TEST(CountImage, LastSegmentIsSplitBeforeItIsDecoded) {
    // pathInfo stands for PATH_INFO, scriptName for SCRIPT_NAME and uri for REQUEST_URI; method
    // and query keep their defaults.
    const auto request = [](std::string pathInfo, std::string scriptName, std::string uri) {
        WebRequest made;
        made.path = std::move(pathInfo);
        made.scriptName = std::move(scriptName);
        made.requestUri = std::move(uri);
        return made;
    };
    const struct {
        const char* what;
        WebRequest request;
        // nullopt when the segment cannot be told apart.
        std::optional<std::string> segment;
    } cases[] = {
        {"%2F", request("/A/B.json", "", "/A%2FB.json"), "A/B.json"},
        {"%2f", request("/a/b.json", "", "/a%2fb.json?count=0"), "a/b.json"},
        {"%252F decoded once", request("/A%2FB.json", "", "/A%252FB.json"), "A%2FB.json"},
        {"..%2F", request("/../home.json", "", "/..%2Fhome.json"), "../home.json"},
        {"%2E%2E%2F", request("/../home.json", "", "/%2E%2E%2Fhome.json"), "../home.json"},
        {"a .. segment before", request("/x/../home.json", "", "/x/../home.json"), "home.json"},
        {"%2E%2E as the last segment", request("/home.json/..", "", "/home.json/%2E%2E"), ".."},
        {"a name with a slash, behind nginx's split",
         request("/home/x.json", "/cgi-bin/wickerbell.cgi",
                 "/cgi-bin/wickerbell.cgi/home%2Fx.json"),
         "home/x.json"},
        {"a FastCGI mount", request("", "/counter/A/B.svg", "/counter/A%2FB.svg?style=badge"),
         "A/B.svg"},
        {"Apache's NoDecode keeps %2F in PATH_INFO",
         request("/A%2FB.json", "/cgi-bin/wickerbell.cgi", "/cgi-bin/wickerbell.cgi/A%2FB.json"),
         "A/B.json"},
        {"a plus sign is no blank", request("/my+page.json", "", "/my+page.json"), "my+page.json"},
        {"%00 stays as written", request("/a%00.json", "", "/a%00.json"), "a%00.json"},
        {"a rewrite: the server's path", request("/home.json", "", "/badge?x"), "home.json"},
        {"a rewrite from a path with %2F: cannot tell", request("/home.json", "", "/pages%2Fbadge"),
         std::nullopt},
        {"no REQUEST_URI: as the server decoded it", request("/A/B.json", "", ""), "B.json"},
        {"REQUEST_URI alone", request("", "", "/c/A%2FB.json?x=%2F"), "A/B.json"},
        {"the stats page's name inside a segment", request("/x/stats", "", "/x%2Fstats"),
         "x/stats"},
        {"an SSI include names the page", request("", "/cgi-bin/wickerbell.cgi", "/index.shtml"),
         "wickerbell.cgi"},
    };
    // When REQUEST_URI matches the server's path, its last segment is taken and decoded once. A
    // rewrite to an unrelated URI falls back to the server's path, and a rewrite from a path with
    // %2F gives nullopt.
    for (const auto& c : cases) EXPECT_EQ(LastPathSegment(c.request), c.segment) << c.what;
    // Valid %XX is decoded in either case. %zz, the short %4, %00, a plus and a trailing lone %
    // stay as written.
    EXPECT_EQ(DecodePathText("%41%2f%2F%zz%4%00+%"), "A//%zz%4%00+%");
}

// A segment names an image only when it ends in a known form. A bare name, another ending after
// it, or an empty segment gives none.
TEST(CountImage, SegmentNamesCounterAndForm) {
    EXPECT_FALSE(CountImageOfSegment("home"));
    EXPECT_FALSE(CountImageOfSegment("home.svg.txt"));
    EXPECT_FALSE(CountImageOfSegment(""));
    // The form's ending matches in either case, so .Gif is a GIF.
    const auto image = CountImageOfSegment(" my page.v2.Gif");
    ASSERT_TRUE(image);
    // The name is everything before the last dot, upper-cased with the leading blank gone; inner
    // dots and blanks stay.
    EXPECT_EQ(image->counterName, "MY PAGE.V2");
    EXPECT_EQ(image->format, CountFormat::kGif);
}

}  // namespace
}  // namespace wickerbell
