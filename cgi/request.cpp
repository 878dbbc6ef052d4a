#include "cgi/request.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/std_io.h"
#include "platform/text.h"

namespace wickerbell {

namespace {

constexpr auto npos = std::string_view::npos;

CgiRequest& ProcessRequest() {
    static CgiRequest request;
    return request;
}

}  // namespace

const std::array<CgiVariable, 20> kCgiVariables = {{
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
}};

CgiEnvironment CaptureEnvironment(const EnvironmentLookup& lookup) {
    CgiEnvironment environment;
    for (const CgiVariable& variable : kCgiVariables) {
        const char* value = lookup(variable.name.data());
        if (value != nullptr) environment.*variable.field = value;
    }
    return environment;
}

namespace {

// The variables grouped by their name's first byte, so that an entry of the environment is
// compared only with the few names that start as it does.
struct VariablesByFirstByte {
    std::array<std::uint8_t, 257> start{};  // bucket b is order[start[b]] .. order[start[b + 1]]
    std::array<std::uint8_t, kCgiVariables.size()> order{};
};

const VariablesByFirstByte& VariableBuckets() {
    static const VariablesByFirstByte buckets = [] {
        VariablesByFirstByte table;
        std::size_t next = 0;
        for (std::size_t byte = 0; byte < 256; ++byte) {
            table.start[byte] = static_cast<std::uint8_t>(next);
            for (std::size_t i = 0; i < kCgiVariables.size(); ++i) {
                if (static_cast<unsigned char>(kCgiVariables[i].name[0]) == byte) {
                    table.order[next++] = static_cast<std::uint8_t>(i);
                }
            }
        }
        table.start[256] = static_cast<std::uint8_t>(next);
        return table;
    }();
    return buckets;
}

}  // namespace

CgiEnvironment CaptureEnvironmentBlock(const char* const* block) {
    // One pass over the block instead of twenty getenv scans of it: a page view pays for each.
    const VariablesByFirstByte& buckets = VariableBuckets();
    CgiEnvironment environment;
    std::array<bool, kCgiVariables.size()> seen{};
    for (; block != nullptr && *block != nullptr; ++block) {
        const char* entry = *block;
        const auto first = static_cast<unsigned char>(entry[0]);
        for (std::size_t at = buckets.start[first]; at < buckets.start[first + 1u]; ++at) {
            const std::size_t i = buckets.order[at];
            const std::string_view name = kCgiVariables[i].name;
            if (seen[i] || entry[1] != name[1] ||
                std::strncmp(entry, name.data(), name.size()) != 0 || entry[name.size()] != '=') {
                continue;
            }
            seen[i] = true;
            environment.*kCgiVariables[i].field = entry + name.size() + 1;
            break;
        }
    }
    return environment;
}

long long AnnouncedBodyLength(std::string_view contentLength) {
    if (contentLength.empty() || contentLength.find_first_not_of("0123456789") != npos) return -1;
    unsigned long long length = 0;
    const auto [end, error] =
        std::from_chars(contentLength.data(), contentLength.data() + contentLength.size(), length);
    if (error == std::errc::result_out_of_range) return kMaxRequestBody;  // digits beyond 2^64
    return static_cast<long long>(std::min<unsigned long long>(length, kMaxRequestBody));
}

std::string ReadRequestData(const CgiEnvironment& environment, int input, int idleMilliseconds) {
    std::string data;
    const long long length = AnnouncedBodyLength(environment.CONTENT_LENGTH);
    if (length > 0) {
        data = ReadUpTo(input, static_cast<std::size_t>(length), idleMilliseconds);
        if (data.size() < static_cast<std::size_t>(length)) {
            LogError("the request body ended after " + std::to_string(data.size()) + " of " +
                     std::to_string(length) + " bytes");
        }
        data.resize(data.find_last_not_of(' ') + 1);  // npos + 1 == 0: blanks only
    }
    if (TrimBlanks(data).empty()) return environment.QUERY_STRING;
    return data;
}

void StartRequest() {
    CgiRequest& request = ProcessRequest();
    request.environment = CaptureEnvironmentBlock(environ);
    request.RequestData = ReadRequestData(request.environment, kStandardInput);
    request.fields = ParseFormData(request.RequestData);
    if (HasMoreFieldsThan(request.RequestData)) {
        LogError("the request data holds more than " + std::to_string(kMaxFormFields) +
                 " fields; the rest were not decoded");
    }
}

const CgiRequest& CurrentRequest() {
    return ProcessRequest();
}

std::string GetFormField(std::string_view name) {
    return FindFormField(CurrentRequest().fields, name);
}

}  // namespace wickerbell
