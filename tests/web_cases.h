// The table of web requests every web entry must answer alike (wickerbell.cgi, wickerbell-fcgi,
// wickerbell-http), with the exact CGI answer and the data file afterwards.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"

namespace wickerbell::testing {

inline const std::string kHead =
    "\n<META name=\"description\" content=\"Wickerbell by Hollowmere\">"
    "\n<META name=\"description\" content=\"" WICKERBELL_HOMEPAGE_URL "\">\n";
inline const std::string kOld = "07-04-1998";
inline const std::string kHome41 = Record("HOME", 41, kOld);
inline const std::string kHeaders =
    "Content-Type: text/html\r\nCache-Control: no-store, no-cache, must-revalidate, "
    "max-age=0\r\n";
inline const std::string kForbidden =
    "Status: 403 Forbidden\r\n" + kHeaders + "\r\nCounters are not reset from the web!";
inline const std::string kNotFound =
    "Status: 404 Not Found\r\n" + kHeaders + "\r\nNo such Wickerbell counter!";

// The answers at image paths: no caching anywhere, and scripts on any site may read the JSON.
inline const std::string kImageNoCache =
    "Cache-Control: no-cache, no-store, must-revalidate, max-age=0\r\nExpires: Thu, 01 Jan 1970 "
    "00:00:00 GMT\r\n";
inline const std::string kSvgHeaders = "Content-Type: image/svg+xml\r\n" + kImageNoCache;
inline const std::string kJsonHeaders =
    "Content-Type: application/json\r\n" + kImageNoCache + "Access-Control-Allow-Origin: *\r\n";

// A refusal at a ".json" path, as JSON: `json` is the whole body.
inline std::string JsonRefusal(const std::string& status, const std::string& json) {
    return "Status: " + status + "\r\n" + kJsonHeaders + "\r\n" + json;
}

// The 400 of a bad option at an image path: the option and its value as sent, escaped.
inline std::string BadOption(const std::string& option, const std::string& shown) {
    return "Status: 400 Bad Request\r\nContent-Type: text/html\r\n" + kImageNoCache +
           "\r\nBad value for the option " + option + ": &quot;" + shown + "&quot;";
}

inline std::string GoldenFile(const std::string& name) {
    return ReadFileBytes(std::string(WICKERBELL_TEST_DIR) + "/golden/" + name);
}

struct WebCase {
    const char* method;
    std::string query;
    const char* path;
    std::string answer;  // status line (none for 200), headers and body
    std::string fileAfter;
    friend void PrintTo(const WebCase& c, std::ostream* os) {
        *os << c.method << " " << c.path << " ?" << c.query.substr(0, 40);
    }
};

// Each case starts from a data file holding kHome41.
inline std::vector<WebCase> SharedWebCases() {
    return {
        WebCase{"GET", "/t+home", "", kHeaders + "\r\n" + kHead + "42", Record("HOME", 42, kOld)},
        WebCase{"GET", "%2Fd+%2Ft+Home", "/", kHeaders + "\r\n" + kHead + "42 since " + kOld,
                Record("HOME", 42, kOld)},
        WebCase{"GET", "/i+/t+home", "", kHeaders + "\r\n" + kHead + "41", kHome41},
        WebCase{"HEAD", "/t+home", "", kHeaders + "\r\n", kHome41},
        WebCase{"GET", "/r+home", "", kForbidden, kHome41},
        WebCase{"GET", "%2Fc+home", "", kForbidden, kHome41},
        WebCase{"HEAD", "%2Fr+home", "", "Status: 403 Forbidden\r\n" + kHeaders + "\r\n", kHome41},
        WebCase{"GET", "/t+newpage", "", kNotFound, kHome41},
        // Double encoding stays one decoding: "%2Fr" is part of the name, no switch.
        WebCase{"GET", "%252Fr+home", "", kNotFound, kHome41},
        WebCase{"GET", "home%00", "", kNotFound, kHome41},
        WebCase{"GET", "%3Cscript%3E%22%26", "", kNotFound, kHome41},
        WebCase{"GET", "/t+home", "/elsewhere", kNotFound, kHome41},
        WebCase{"GET", "", "", "Status: 400 Bad Request\r\n" + kHeaders + "\r\n", kHome41},
        WebCase{"POST", "/t+home", "",
                "Status: 405 Method Not Allowed\r\n" + kHeaders +
                    "Allow: GET, HEAD\r\n\r\nOnly GET and HEAD are answered!",
                kHome41},
        WebCase{"GET", "home+" + std::string(3000, 'x'), "",
                "Status: 414 URI Too Long\r\n" + kHeaders + "\r\nWickerbell request too long!",
                kHome41},
        WebCase{"GET", "", "/home.svg", kSvgHeaders + "\r\n" + GoldenFile("render/digits-42.svg"),
                Record("HOME", 42, kOld)},
        WebCase{"GET", "style=badge&x=%00", "/any/prefix/Home.SVG",
                kSvgHeaders + "\r\n" + GoldenFile("web/badge-42.svg"), Record("HOME", 42, kOld)},
        WebCase{
            "GET", "count=0", "/home.json",
            kJsonHeaders + "\r\n" + R"({"name":"HOME","hits":41,"since":"07-04-1998","today":0})",
            kHome41},
        WebCase{"HEAD", "", "/home.gif", "Content-Type: image/gif\r\n" + kImageNoCache + "\r\n",
                kHome41},
        WebCase{
            "GET", "/r+home", "/home.json",
            kJsonHeaders + "\r\n" + R"({"name":"HOME","hits":42,"since":"07-04-1998","today":1})",
            Record("HOME", 42, kOld)},
        WebCase{"GET", "digits=17", "/home.svg",
                "Status: 400 Bad Request\r\nContent-Type: text/html\r\n" + kImageNoCache +
                    "\r\nBad value for the option digits: &quot;17&quot;",
                kHome41},
        WebCase{"GET", "label=%3Cb%3E%0A" + std::string(70, 'x') + "&digits=%3Cx%3E", "/home.svg",
                "Status: 400 Bad Request\r\nContent-Type: text/html\r\n" + kImageNoCache +
                    "\r\nBad value for the option digits: &quot;&lt;x&gt;&quot;",
                kHome41},
        WebCase{"GET", "", "/newpage.json",
                JsonRefusal("404 Not Found", R"({"error":"No such Wickerbell counter!"})"),
                kHome41},
        // A counter's days: the hit is today's first view, whatever day the test runs on.
        WebCase{"GET", "style=badge&show=both", "/home.svg",
                kSvgHeaders + "\r\n" + GoldenFile("web/badge-both-1-42.svg"),
                Record("HOME", 42, kOld)},
        WebCase{"GET", "show=today&count=0&digits=2", "/home.svg",
                kSvgHeaders + "\r\n" + GoldenFile("web/digits-today-00.svg"), kHome41},
        WebCase{
            "GET", "days=0", "/home.json",
            JsonRefusal("400 Bad Request", R"({"error":"Bad value for the option days: \"0\""})"),
            kHome41},
        WebCase{
            "GET", "days=401&count=0", "/home.json",
            JsonRefusal("400 Bad Request", R"({"error":"Bad value for the option days: \"401\""})"),
            kHome41},
        WebCase{"GET", "count=%3Cb%3E%22", "/home.json",
                JsonRefusal("400 Bad Request",
                            R"({"error":"Bad value for the option count: \"<b>\"\""})"),
                kHome41},
        WebCase{"GET", "days=6", "/home.chart.svg", BadOption("days", "6"), kHome41},
        WebCase{"HEAD", "days=400", "/home.chart.svg", kSvgHeaders + "\r\n", kHome41},
        WebCase{"GET", "show=both", "/home.gif", BadOption("show", "both"), kHome41},
        WebCase{"GET", "show=%3Cb%3E&style=badge", "/home.svg", BadOption("show", "&lt;b&gt;"),
                kHome41},
        // An option given empty is a bad value, never the default: nothing is counted.
        WebCase{"GET", "color=&style=badge", "/home.svg", BadOption("color", ""), kHome41},
        WebCase{"GET", "darkmode=", "/home.svg", BadOption("darkmode", ""), kHome41},
        WebCase{
            "GET", "count=", "/home.json",
            JsonRefusal("400 Bad Request", R"({"error":"Bad value for the option count: \"\""})"),
            kHome41},
        WebCase{"GET", "days=", "/home.chart.svg", BadOption("days", ""), kHome41},
        WebCase{"GET", "show=&count=1", "/home.gif", BadOption("show", ""), kHome41},
        WebCase{"GET", "Label=&label=x&style=badge", "/home.svg", BadOption("label", ""), kHome41},
        // The stats page is off unless the settings turn it on: the answer says so, and how.
        WebCase{"GET", "", "/stats",
                "Status: 404 Not Found\r\n" + kHeaders +
                    "\r\nThe stats page is off on this site: StatsPage=on in the settings file "
                    "turns it on (wickerbell-fcgi and wickerbell-http show it).",
                kHome41}};
}

}  // namespace wickerbell::testing
