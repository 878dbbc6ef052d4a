// Requests of any bytes through the web module: every answer is one of the known ones, nothing
// from the request is echoed in a refusal, nothing is created, and at most the one hit is counted.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "counter/site.h"
#include "datafile/record.h"
#include "web/answer.h"

namespace {

const std::string kRecord =
    std::string("HOME") + std::string(46, ' ') + std::string("\x29\0\0\0", 4) + "07-04-1998";

std::string Folder() {
    static const std::string folder = [] {
        char name[] = "/tmp/wickerbell-fuzz-XXXXXX";
        if (::mkdtemp(name) == nullptr) std::abort();
        return std::string(name) + "/";
    }();
    return folder;
}

void WriteFile(const std::string& path, const std::string& bytes) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() ||
        std::fclose(file) != 0) {
        std::abort();
    }
}

std::string ReadFile(const std::string& path) {
    std::string bytes;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) std::abort();
    char block[4096];
    std::size_t got;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0) bytes.append(block, got);
    std::fclose(file);
    return bytes;
}

// The request's parts, one per line: method, path, query, then the argument text if any.
std::string_view NextLine(std::string_view& text) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    wickerbell::WebRequest request;
    request.method = NextLine(text);
    request.path = NextLine(text);
    request.query = NextLine(text);
    if (!text.empty()) request.argumentText = std::string(text);

    wickerbell::LoadedSettings settings;
    settings.settings = wickerbell::ParseSettings("[Wickerbell]\nDataPath=" + Folder());
    wickerbell::Site site(wickerbell::SiteKind::kResident, "", std::move(settings));
    const wickerbell::WebContext context{.site = &site,
                                         .today = [] { return std::string("01-02-2024"); }};
    const std::string dataPath = wickerbell::DataFilePath(site.loaded.settings);
    WriteFile(dataPath, kRecord);

    const wickerbell::WebResponse response = wickerbell::AnswerWebRequest(request, context);
    const std::string after = ReadFile(dataPath);
    if (after.size() != kRecord.size()) std::abort();  // nothing created
    const bool counted = after != kRecord;
    if (counted && (response.status != 200 || request.method != "GET")) std::abort();
    if (counted && after[50] != '\x2A') std::abort();  // one hit, never more
    if (response.headers.empty()) std::abort();
    const std::string& type = response.headers[0].value;
    // Refusals are short HTML messages; only a 200 at an image path is an image or JSON.
    if (type != "text/html" &&
        (response.status != 200 ||
         (type != "image/svg+xml" && type != "image/gif" && type != "application/json"))) {
        std::abort();
    }
    if (response.status != 200 && response.body.find('<') != std::string::npos) std::abort();
    if (request.method == "HEAD" && !response.body.empty()) std::abort();
    const std::string cgi = wickerbell::CgiResponseText(response);
    if ((response.status == 200) == cgi.starts_with("Status:")) std::abort();
    return 0;
}
