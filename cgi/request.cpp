/*
 * Takes in a CGI request in two stages that share one process-wide ProcessRequestState.
 * StartRequest reads the body, or falls back to the query string, through ReadRequestData and
 * AnnouncedBodyLength, and logs when the data exceeds the field limit. CurrentRequest, on its
 * first call after that, fills the environment through CaptureEnvironment and decodes the fields
 * with ParseFormData. GetFormField reads through CurrentRequest, so it can trigger that second
 * stage. JoinedVariable and AppendHeaderLine work on a raw environment block and do not touch the
 * stored state.
 */
#include "cgi/request.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/std_io.h"
#include "platform/text.h"

namespace wickerbell {

namespace {

constexpr auto npos = std::string_view::npos;

// This process's request. StartRequest reads the body; the variables are picked out of the
// environment and the fields decoded when first asked for.
struct ProcessRequestState {
    CgiRequest request;
    // started records that StartRequest has run. complete records that the lazy second stage has
    // run; StartRequest clears it, so data taken in again is decoded again.
    bool started = false;
    bool complete = false;
};

// Never destroyed: nothing in it needs releasing at exit, and a view's run would pay for
// registering and running its destructor.
ProcessRequestState& ProcessRequest() {
    static ProcessRequestState& state = *new ProcessRequestState;
    return state;
}

// The twenty variables, in the order CaptureEnvironment looks them up.
constexpr std::pair<const char*, std::string CgiEnvironment::*> kCgiVariables[] = {
    {"SERVER_SOFTWARE", &CgiEnvironment::SERVER_SOFTWARE},
    {"SERVER_NAME", &CgiEnvironment::SERVER_NAME},
    {"GATEWAY_INTERFACE", &CgiEnvironment::GATEWAY_INTERFACE},
    {"SERVER_PROTOCOL", &CgiEnvironment::SERVER_PROTOCOL},
    {"SERVER_PORT", &CgiEnvironment::SERVER_PORT},
    {"REQUEST_METHOD", &CgiEnvironment::REQUEST_METHOD},
    {"PATH_INFO", &CgiEnvironment::PATH_INFO},
    {"PATH_TRANSLATED", &CgiEnvironment::PATH_TRANSLATED},
    {"SCRIPT_NAME", &CgiEnvironment::SCRIPT_NAME},
    {"QUERY_STRING", &CgiEnvironment::QUERY_STRING},
    {"REMOTE_HOST", &CgiEnvironment::REMOTE_HOST},
    {"REMOTE_ADDR", &CgiEnvironment::REMOTE_ADDR},
    {"AUTH_TYPE", &CgiEnvironment::AUTH_TYPE},
    {"REMOTE_USER", &CgiEnvironment::REMOTE_USER},
    {"REMOTE_IDENT", &CgiEnvironment::REMOTE_IDENT},
    {"CONTENT_TYPE", &CgiEnvironment::CONTENT_TYPE},
    {"CONTENT_LENGTH", &CgiEnvironment::CONTENT_LENGTH},
    {"HTTP_ACCEPT", &CgiEnvironment::HTTP_ACCEPT},
    {"HTTP_USER_AGENT", &CgiEnvironment::HTTP_USER_AGENT},
    {"HTTP_REFERER", &CgiEnvironment::HTTP_REFERER},
};

}  // namespace

CgiEnvironment CaptureEnvironment(const EnvironmentLookup& lookup) {
    CgiEnvironment environment;
    for (const auto& [name, field] : kCgiVariables) {
        // Each entry's member pointer picks the CgiEnvironment string to fill; a nullptr from the
        // look-up leaves that string empty.
        if (const char* value = lookup(name)) environment.*field = value;
    }
    return environment;
}

void AppendHeaderLine(std::string& list, std::string_view line) {
    // The separator goes in only when the list already holds text. An empty line added to a
    // non-empty list therefore leaves a trailing ", ".
    if (!list.empty()) list += ", ";
    list += line;
}

std::string JoinedVariable(const char* const* block, std::string_view name) {
    std::string list;
    // A null block counts as an empty one and gives "".
    for (; block != nullptr && *block != nullptr; ++block) {
        const char* const entry = *block;  // "NAME=value"
        // Requiring "=" right after the name stops a longer variable with the same prefix, such as
        // NAMES for NAME, from matching. The && means the "=" is checked only after the prefix
        // matched.
        if (std::strncmp(entry, name.data(), name.size()) == 0 && entry[name.size()] == '=') {
            AppendHeaderLine(list, entry + name.size() + 1);
        }
    }
    return list;
}

long long AnnouncedBodyLength(std::string_view contentLength) {
    // Only digits are accepted, so "-5", " 12" and "" all give -1. "0" gives 0, which
    // ReadRequestData also treats as no body.
    if (contentLength.empty() || contentLength.find_first_not_of("0123456789") != npos) return -1;
    unsigned long long length = 0;
    const auto [end, error] =
        std::from_chars(contentLength.data(), contentLength.data() + contentLength.size(), length);
    if (error == std::errc::result_out_of_range) return kMaxRequestBody;  // digits beyond 2^64
    // For example, "5000000" becomes 1048576 (kMaxRequestBody). Clamping first keeps the cast to
    // long long in range.
    return static_cast<long long>(std::min<unsigned long long>(length, kMaxRequestBody));
}

std::string ReadRequestData(std::string_view contentLength, std::string_view queryString, int input,
                            int idleMilliseconds) {
    std::string data;
    const long long length = AnnouncedBodyLength(contentLength);
    if (length > 0) {
        data = ReadUpTo(input, static_cast<std::size_t>(length), idleMilliseconds);
        // A shorter result means the input ended or went idle. It is logged, and the partial body
        // is still used.
        if (data.size() < static_cast<std::size_t>(length)) {
            LogError("the request body ended after " + std::to_string(data.size()) + " of " +
                     std::to_string(length) + " bytes");
        }
        // Only trailing spaces are cut here; tabs and line ends stay.
        data.resize(data.find_last_not_of(' ') + 1);  // npos + 1 == 0: blanks only
    }
    // When no body was announced, or the body trims to nothing, the query string becomes the
    // request data, so both sources are decoded the same way later.
    if (TrimBlanks(data).empty()) return std::string(queryString);
    return data;
}

void StartRequest() {
    ProcessRequestState& state = ProcessRequest();
    // Only what taking the body in needs is looked up now; picking the twenty variables and
    // decoding the fields wait for CurrentRequest, so a page view that never asks does not pay.
    const char* const length = std::getenv("CONTENT_LENGTH");
    const char* const query = std::getenv("QUERY_STRING");
    state.request.RequestData = ReadRequestData(length != nullptr ? length : "",
                                                query != nullptr ? query : "", kStandardInput);
    // The check runs on the raw data with the same segment walk and default limit as
    // ParseFormData, so the note is logged exactly when fields will be dropped.
    if (HasMoreFieldsThan(state.request.RequestData)) {
        LogError("the request data holds more than " + std::to_string(kMaxFormFields) +
                 " fields; the rest were not decoded");
    }
    state.started = true;
    state.complete = false;
}

const CgiRequest& CurrentRequest() {
    ProcessRequestState& state = ProcessRequest();
    // Before StartRequest the stored request stays default-constructed and is returned as it is.
    // After StartRequest, the environment and fields are filled once.
    if (state.started && !state.complete) {
        state.request.environment =
            CaptureEnvironment([](const char* name) { return std::getenv(name); });
        state.request.fields = ParseFormData(state.request.RequestData);
        state.complete = true;
    }
    return state.request;
}

std::string GetFormField(std::string_view name) {
    return FindFormField(CurrentRequest().fields, name);
}

}  // namespace wickerbell
