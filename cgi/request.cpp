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

// This process's request. StartRequest reads the body and keeps the environment as it was
// then; the variables are picked out of it and the fields decoded when first asked for.
struct ProcessRequestState {
    CgiRequest request;
    bool started = false;
    bool complete = false;
};

// Never destroyed: nothing in it needs releasing at exit, and a view's run would pay for
// registering and running its destructor.
ProcessRequestState& ProcessRequest() {
    static ProcessRequestState& state = *new ProcessRequestState;
    return state;
}

}  // namespace

constexpr std::array<CgiVariable, 20> kCgiVariables = {{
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
    // Per first byte, bit L - 'A' for each second letter L a variable has: most entries of an
    // environment are passed over on these two bytes alone.
    std::array<std::uint32_t, 256> secondLetters{};
};

// The bit of a second byte in VariablesByFirstByte::secondLetters; 0 for none (every variable's
// second byte is a capital letter).
constexpr std::uint32_t SecondLetterBit(char c) {
    return c >= 'A' && c <= 'Z' ? std::uint32_t{1} << (c - 'A') : 0;
}

// Worked out when the program is built: a page view should not spend its time making it.
constexpr VariablesByFirstByte MakeVariableBuckets() {
    VariablesByFirstByte table;
    std::size_t next = 0;
    for (std::size_t byte = 0; byte < 256; ++byte) {
        table.start[byte] = static_cast<std::uint8_t>(next);
        for (std::size_t i = 0; i < kCgiVariables.size(); ++i) {
            if (static_cast<unsigned char>(kCgiVariables[i].name[0]) == byte) {
                table.order[next++] = static_cast<std::uint8_t>(i);
                table.secondLetters[byte] |= SecondLetterBit(kCgiVariables[i].name[1]);
            }
        }
    }
    table.start[256] = static_cast<std::uint8_t>(next);
    return table;
}

constexpr VariablesByFirstByte kVariableBuckets = MakeVariableBuckets();

CgiEnvironment EnvironmentOf(const CgiVariableValues& values) {
    CgiEnvironment environment;
    for (std::size_t i = 0; i < kCgiVariables.size(); ++i) {
        if (values[i] != nullptr) environment.*kCgiVariables[i].field = values[i];
    }
    return environment;
}

// Whether the entry "NAME=value" is for `name`. A plain loop: it stops at the first byte that
// differs, which for most entries is an early one, and never reads past the entry's end, as
// no name holds a NUL.
bool EntryIsFor(const char* entry, std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (entry[i] != name[i]) return false;
    }
    return entry[name.size()] == '=';
}

}  // namespace

CgiVariableValues FindCgiVariables(const char* const* block) {
    // One pass over the block instead of twenty getenv scans of it: a page view pays for each.
    const VariablesByFirstByte& buckets = kVariableBuckets;
    CgiVariableValues values{};
    for (; block != nullptr && *block != nullptr; ++block) {
        const char* entry = *block;
        const auto first = static_cast<unsigned char>(entry[0]);
        // No variable starts with NUL, so entry[1] is read only within the entry.
        const std::uint32_t letters = buckets.secondLetters[first];
        if (letters == 0 || (letters & SecondLetterBit(entry[1])) == 0) continue;
        for (std::size_t at = buckets.start[first]; at < buckets.start[first + 1u]; ++at) {
            const std::size_t i = buckets.order[at];
            const std::string_view name = kCgiVariables[i].name;
            if (values[i] != nullptr || !EntryIsFor(entry, name)) continue;
            values[i] = entry + name.size() + 1;
            break;
        }
    }
    return values;
}

CgiEnvironment CaptureEnvironmentBlock(const char* const* block) {
    return EnvironmentOf(FindCgiVariables(block));
}

void AppendHeaderLine(std::string& list, std::string_view line) {
    if (!list.empty()) list += ", ";
    list += line;
}

std::string JoinedVariable(const char* const* block, std::string_view name) {
    std::string list;
    for (; block != nullptr && *block != nullptr; ++block) {
        if (EntryIsFor(*block, name)) AppendHeaderLine(list, *block + name.size() + 1);
    }
    return list;
}

long long AnnouncedBodyLength(std::string_view contentLength) {
    if (contentLength.empty() || contentLength.find_first_not_of("0123456789") != npos) return -1;
    unsigned long long length = 0;
    const auto [end, error] =
        std::from_chars(contentLength.data(), contentLength.data() + contentLength.size(), length);
    if (error == std::errc::result_out_of_range) return kMaxRequestBody;  // digits beyond 2^64
    return static_cast<long long>(std::min<unsigned long long>(length, kMaxRequestBody));
}

namespace {

std::string ReadRequestText(std::string_view contentLength, std::string_view queryString, int input,
                            int idleMilliseconds) {
    std::string data;
    const long long length = AnnouncedBodyLength(contentLength);
    if (length > 0) {
        data = ReadUpTo(input, static_cast<std::size_t>(length), idleMilliseconds);
        if (data.size() < static_cast<std::size_t>(length)) {
            LogError("the request body ended after " + std::to_string(data.size()) + " of " +
                     std::to_string(length) + " bytes");
        }
        data.resize(data.find_last_not_of(' ') + 1);  // npos + 1 == 0: blanks only
    }
    if (TrimBlanks(data).empty()) return std::string(queryString);
    return data;
}

}  // namespace

std::string ReadRequestData(const CgiEnvironment& environment, int input, int idleMilliseconds) {
    return ReadRequestText(environment.CONTENT_LENGTH, environment.QUERY_STRING, input,
                           idleMilliseconds);
}

void StartRequest() {
    ProcessRequestState& state = ProcessRequest();
    // Only what taking the body in needs is looked up now; picking the twenty variables and
    // decoding the fields wait for CurrentRequest, so a page view that never asks does not pay.
    const char* const length = std::getenv("CONTENT_LENGTH");
    const char* const query = std::getenv("QUERY_STRING");
    state.request.RequestData =
        ReadRequestText(length != nullptr ? length : "", query != nullptr ? query : "",
                        kStandardInput, kBodyIdleMilliseconds);
    if (HasMoreFieldsThan(state.request.RequestData)) {
        LogError("the request data holds more than " + std::to_string(kMaxFormFields) +
                 " fields; the rest were not decoded");
    }
    state.started = true;
    state.complete = false;
}

const CgiRequest& CurrentRequest() {
    ProcessRequestState& state = ProcessRequest();
    if (state.started && !state.complete) {
        state.request.environment = EnvironmentOf(FindCgiVariables(environ));
        state.request.fields = ParseFormData(state.request.RequestData);
        state.complete = true;
    }
    return state.request;
}

std::string GetFormField(std::string_view name) {
    return FindFormField(CurrentRequest().fields, name);
}

}  // namespace wickerbell
