// Request intake: the CGI environment and the request data a web server hands the program.
//
// StartRequest takes the request in once per process; the results stay for the process and are
// read through CurrentRequest and GetFormField. The parts underneath take the environment
// look-up and the input descriptor as parameters, so they can be driven without the real ones.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "cgi/form.h"

namespace wickerbell {

// A body is read up to this many bytes; what an announced length promises beyond it is not kept.
inline constexpr std::size_t kMaxRequestBody = 1 << 20;

struct CgiEnvironment {
    std::string SERVER_SOFTWARE, SERVER_NAME, GATEWAY_INTERFACE, SERVER_PROTOCOL, SERVER_PORT,
        REQUEST_METHOD, PATH_INFO, PATH_TRANSLATED, SCRIPT_NAME, QUERY_STRING, REMOTE_HOST,
        REMOTE_ADDR, AUTH_TYPE, REMOTE_USER, REMOTE_IDENT, CONTENT_TYPE, CONTENT_LENGTH,
        HTTP_ACCEPT, HTTP_USER_AGENT, HTTP_REFERER;
};

// Returns a variable's value, or nullptr when it is not set.
using EnvironmentLookup = std::function<const char*(const char* name)>;

// The twenty variables, one look-up each in the order they are declared above; an unset
// variable reads as "".
CgiEnvironment CaptureEnvironment(const EnvironmentLookup& lookup);

// A request header sent on several lines is one comma-separated list, its lines in the order
// they came (as HTTP joins them). Appends `line` to `list` as the list's next entries.
void AppendHeaderLine(std::string& list, std::string_view line);

// Every value of the variable `name` in an environment block ("NAME=value" entries, ending in
// nullptr), in order, joined as AppendHeaderLine joins lines: "" when there is none. A FastCGI
// server or a CGI wrapper may hand each line of a repeated header on as a variable of its own,
// where a look-up by name sees only the first.
std::string JoinedVariable(const char* const* block, std::string_view name);

// The announced length: CONTENT_LENGTH as a plain non-negative decimal, at most kMaxRequestBody.
// Anything else (a sign, a blank, a letter, empty) announces no body: -1.
long long AnnouncedBodyLength(std::string_view contentLength);

// A body that stops arriving is waited for this long after its last byte, then taken as it is.
inline constexpr int kBodyIdleMilliseconds = 5000;

// The body on `input` when `contentLength` (CONTENT_LENGTH) announces one, read until that many
// bytes (at most kMaxRequestBody) have arrived, the input ends or nothing arrived for
// `idleMilliseconds`, without its trailing blanks; `queryString` when there is no body or the
// body holds only blanks. A note goes to the error log when the body ended early.
std::string ReadRequestData(std::string_view contentLength, std::string_view queryString, int input,
                            int idleMilliseconds = kBodyIdleMilliseconds);

struct CgiRequest {
    CgiEnvironment environment;
    std::string RequestData;
    FormFields fields;
};

// Takes in this process's request from its environment and standard input, once: the body is
// read here, before the program writes anything. A note goes to the error log when the body
// stopped arriving or held more than kMaxFormFields fields.
void StartRequest();

// The request StartRequest took in (empty before it ran). The variables are picked out of the
// environment and the fields decoded on the first call, so that runs which never ask do not pay
// for it; the environment is read as it is then (these programs never change theirs). For the
// one thread of a program started per request.
const CgiRequest& CurrentRequest();

// FindFormField on the current request's fields.
std::string GetFormField(std::string_view name);

}  // namespace wickerbell
