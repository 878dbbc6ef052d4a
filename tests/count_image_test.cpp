// The count as an image or JSON through AnswerWebRequest: exact answers for paths and queries,
// SVG bytes against the golden files, the GIF decoded back with giflib, the JSON read by a
// strict parser, and the option parser on its own.
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.h"
#include "web/answer.h"
#include "web/count_image.h"

namespace wickerbell {
namespace {

using testing::ReadFileBytes;
using testing::Record;
using testing::RunProgram;
using testing::RunResult;
using testing::RunSetup;
using testing::TestSite;
using testing::WriteFileBytes;

const std::string kOld = "07-04-1998";
const std::string kNoCache =
    "Cache-Control: no-cache, no-store, must-revalidate, max-age=0\r\n"
    "Expires: Thu, 01 Jan 1970 00:00:00 GMT\r\n";
const std::string kSvg = "Content-Type: image/svg+xml\r\n" + kNoCache + "\r\n";
const std::string kJson =
    "Content-Type: application/json\r\n" + kNoCache + "Access-Control-Allow-Origin: *\r\n\r\n";
const std::string kRefusedSvg = "Content-Type: text/html\r\n" + kNoCache + "\r\n";
const std::string kBadRequest = "Status: 400 Bad Request\r\n" + kRefusedSvg;
const std::string kNotFound =
    "Status: 404 Not Found\r\n" + kRefusedSvg + "No such Wickerbell counter!";

// The 400 of a bad option: one line naming it and the value as sent, escaped for HTML.
std::string BadOption(std::string_view option, std::string_view shownValue) {
    return kBadRequest + "Bad value for the option " + std::string(option) + ": &quot;" +
           std::string(shownValue) + "&quot;";
}

std::string Golden(const std::string& name) {
    return ReadFileBytes(std::string(WICKERBELL_TEST_DIR) + "/golden/" + name);
}

// The counter's JSON; `today` is its views of the day after the request (1 after a counted hit
// on a counter without history, 0 when not counted).
std::string HomeJson(int hits, int today) {
    return R"({"name":"HOME","hits":)" + std::to_string(hits) +
           R"(,"since":"07-04-1998","today":)" + std::to_string(today) + "}";
}

std::string FixedDay() {
    return "01-02-2061";
}

WebResponse Answer(const TestSite& site, const WebRequest& request) {
    Site wired(SiteKind::kPerView, site.ini, LoadSettings(site.ini));
    return AnswerWebRequest(request, {.site = &wired, .today = FixedDay});
}

struct ImageCase {
    const char* what;
    WebRequest request;
    std::string record;  // the data file before
    std::string answer;  // CgiResponseText of the answer
    std::string after;   // the data file after
    friend void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.what; }
};

WebRequest Get(std::string path, std::string query = "", std::string method = "GET") {
    WebRequest request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.query = std::move(query);
    return request;
}

WebRequest Nginx(std::string scriptName, std::string requestUri, std::string query) {
    WebRequest request = Get("", std::move(query));
    request.scriptName = std::move(scriptName);
    request.requestUri = std::move(requestUri);
    return request;
}

const std::string kHome41 = Record("HOME", 41, kOld);
const std::string kHome42 = Record("HOME", 42, kOld);

std::vector<ImageCase> ImageCases() {
    const std::string longName(50, 'A');
    const std::string odd = "A\"B\\C\xE9";  // a quote, a backslash, a Latin-1 byte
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
        {"count=1 and unknown options", Get("/home.json", "count=1&x=%00&/r+home&digits="), kHome41,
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
         "Status: 404 Not Found\r\nContent-Type: text/html\r\n" + kNoCache +
             "Access-Control-Allow-Origin: *\r\n\r\nNo such Wickerbell counter!",
         kHome41},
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
         "Status: 400 Bad Request\r\nContent-Type: text/html\r\n" + kNoCache +
             "Access-Control-Allow-Origin: *\r\n\r\nBad value for the option count: &quot;2&quot;",
         kHome41},
        {"style unknown", Get("/home.svg", "style=round"), kHome41, BadOption("style", "round"),
         kHome41},
        {"style with markup and a line break", Get("/home.svg", "style=%3Cb%3E%22%26%0A"), kHome41,
         BadOption("style", "&lt;b&gt;&quot;&amp;\\x0A"), kHome41},
        {"label of 65", Get("/home.svg", "label=" + std::string(65, 'x')), kHome41,
         BadOption("label", std::string(65, 'x')), kHome41},
        {"other ending", Get("/home.png"), kHome41,
         "Status: 404 Not Found\r\nContent-Type: text/html\r\nCache-Control: no-store, no-cache, "
         "must-revalidate, max-age=0\r\n\r\nNo such Wickerbell counter!",
         kHome41},
    };
}

class CountImageTable : public ::testing::TestWithParam<ImageCase> {};

TEST_P(CountImageTable, AnswersExactly) {
    const ImageCase& c = GetParam();
    TestSite site;
    WriteFileBytes(site.data, c.record);
    const WebResponse response = Answer(site, c.request);
    EXPECT_EQ(CgiResponseText(response), c.answer) << c.what;
    EXPECT_EQ(ReadFileBytes(site.data), c.after) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, CountImageTable, ::testing::ValuesIn(ImageCases()));

// The longest label and the most digits still give valid SVG, with the label escaped.
TEST(CountImage, SvgIsValidXml) {
    ASSERT_EQ(::access("/usr/bin/xmllint", X_OK), 0)
        << "xmllint is not installed: apt-get install libxml2-utils (scripts/test.sh does)";
    TestSite site;
    WriteFileBytes(site.data, kHome41);
    std::string label;
    for (int i = 0; i < 64; ++i) label += i % 2 == 0 ? "%C3%BC" : "%3C";  // 64 characters
    const std::vector<std::string> queries = {"digits=16", "style=badge&digits=16&label=" + label,
                                              "style=badge&label=%22%27%26%FF%01"};
    for (const std::string& query : queries) {
        const WebResponse response = Answer(site, Get("/home.svg", query));
        ASSERT_EQ(response.status, 200) << query;
        RunSetup setup;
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
    const std::string odd = "Q\"\\\x01\xFF\xC3\xBC<>";
    WriteFileBytes(site.data, Record(odd, 5, "\x7F\x80\"-04-199"));
    const WebResponse response = Answer(site, Get("/" + odd + ".json"));
    ASSERT_EQ(response.status, 200) << CgiResponseText(response);
    RunSetup setup;
    setup.input = response.body;
    const RunResult parsed = RunProgram(
        "/usr/bin/python3",
        {"-c",
         "import json,sys; d=json.loads(sys.stdin.buffer.read().decode('utf-8', 'strict'));"
         "print(ascii(d['name']), d['hits'], ascii(d['since']))"},
        setup);
    EXPECT_EQ(parsed.status, 0) << parsed.err;
    EXPECT_EQ(parsed.out, "'Q\"\\\\\\x01\\xff\\xfc<>' 6 '\\x7f\\x80\"-04-199'\n");
}

struct GifSize {
    int width = 0;
    int height = 0;
    int images = 0;
};

int ReadFromString(GifFileType* file, GifByteType* into, int length) {
    auto* rest = static_cast<std::string*>(file->UserData);
    const auto n = std::min(rest->size(), static_cast<std::size_t>(length));
    rest->copy(reinterpret_cast<char*>(into), n);
    rest->erase(0, n);
    return static_cast<int>(n);
}

GifSize DecodeSize(std::string gif) {
    int error = 0;
    GifFileType* file = DGifOpen(&gif, ReadFromString, &error);
    if (file == nullptr) return {};
    GifSize size;
    if (DGifSlurp(file) == GIF_OK) size = {file->SWidth, file->SHeight, file->ImageCount};
    DGifCloseFile(file, &error);
    return size;
}

// One image of the whole count: a blank cell each side, one 18-pixel cell per digit.
TEST(CountImage, GifDecodesToTheCountsSize) {
    TestSite site;
    struct {
        std::string query;
        int hitsBefore;
        int width;
    } cases[] = {{"", 41, 5 + 18 * 2 + 5},
                 {"digits=5", 41, 5 + 18 * 5 + 5},
                 {"digits=16", 2147483646, 5 + 18 * 16 + 5},
                 {"style=badge&digits=3", 99999, 5 + 18 * 6 + 5}};
    for (const auto& c : cases) {
        WriteFileBytes(site.data, Record("HOME", c.hitsBefore, kOld));
        const WebResponse response = Answer(site, Get("/home.gif", c.query));
        ASSERT_EQ(response.status, 200) << c.query;
        EXPECT_EQ(response.headers.at(0).value, "image/gif");
        EXPECT_TRUE(response.body.starts_with("GIF87a"));
        const GifSize size = DecodeSize(response.body);
        EXPECT_EQ(size.width, c.width) << c.query;
        EXPECT_EQ(size.height, 28) << c.query;
        EXPECT_EQ(size.images, 1) << c.query;
    }
}

// The options alone: the first of a name counts, names in either case, limits at both ends.
TEST(CountImage, ParsesOptions) {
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
    EXPECT_EQ(none.options.minDigits, 1);
    EXPECT_EQ(none.options.style, CountStyle::kDigits);
    EXPECT_EQ(none.options.label, "visitors");
    std::string longest;
    for (int i = 0; i < 64; ++i) longest += "\xE2\x9C\x93";
    EXPECT_TRUE(ParseCountImageOptions("digits=01&label=" + longest).ok);
    EXPECT_TRUE(ParseCountImageOptions("label=" + std::string(64, '\xFF')).ok);
    EXPECT_FALSE(ParseCountImageOptions("label=" + std::string(65, '\xFF')).ok);
    const ParsedCountOptions bad = ParseCountImageOptions("digits=%0A9");
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.problem, "bad value for the option digits: \"\n9\"");  // LogError escapes it
    for (const char* query : {"digits=-1", "digits= 5", "digits=100", "count=00", "count=yes",
                              "style=digits%00", "count=0%00"}) {
        EXPECT_FALSE(ParseCountImageOptions(query).ok) << query;
    }
}

TEST(CountImage, SegmentNamesCounterAndForm) {
    EXPECT_FALSE(CountImageOfSegment("home"));
    EXPECT_FALSE(CountImageOfSegment("home.svg.txt"));
    EXPECT_FALSE(CountImageOfSegment(""));
    const auto image = CountImageOfSegment(" my page.v2.Gif");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->counterName, "MY PAGE.V2");
    EXPECT_EQ(image->format, CountFormat::kGif);
}

}  // namespace
}  // namespace wickerbell
