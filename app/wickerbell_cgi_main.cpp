// Process entry of wickerbell.cgi: the counter for servers that include a CGI program's output
// only when it starts with HTTP headers (Apache's #include virtual, nginx SSI through fcgiwrap).
//
// Its arguments come from the request, so anyone can type them: the web module refuses resets
// and new counters, whichever way the argument text arrived.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cgi/output.h"
#include "cgi/request.h"
#include "counter/site.h"
#include "platform/failure.h"
#include "platform/process.h"
#include "platform/std_io.h"
#include "platform/text.h"
#include "web/answer.h"

namespace {

int Run(int argc, char** argv) {
    wickerbell::WebRequest request =
        wickerbell::WebRequestFromVariables([](const char* name) { return std::getenv(name); });
    request.forwardedFor = wickerbell::JoinedVariable(environ, "HTTP_X_FORWARDED_FOR");
    if (argc > 1) request.argumentText = wickerbell::JoinArguments(argc, argv);
    if (request.method.empty()) request.method = "GET";  // run by hand rather than by a server
    // The body is taken in before anything is written, as every run does, so a POST never
    // stalls the server; the answer is the web module's.
    wickerbell::StartRequest();
    wickerbell::Site site(wickerbell::SiteKind::kPerView);
    for (const std::string& note : site.visitors.notes) wickerbell::LogError(note);
    for (const std::string& note : site.webCreate.notes) wickerbell::LogError(note);
    const wickerbell::WebResponse response = wickerbell::AnswerWebRequest(request, {.site = &site});
    for (const std::string& line : response.logLines) wickerbell::LogError(line);
    if (wickerbell::SendText(wickerbell::CgiResponseText(response))) return response.exitStatus;
    const int error = errno;  // of the failed write, before anything else can change it
    wickerbell::LogError("writing the answer: " + wickerbell::ErrorText(error));
    return response.exitStatus == wickerbell::kExitOk ? wickerbell::kExitOutputFailed
                                                      : response.exitStatus;
}

}  // namespace

int main(int argc, char** argv) {
    if (!wickerbell::StartProcess("wickerbell.cgi")) return wickerbell::kExitInternalError;
    return wickerbell::RunGuarded(Run, argc, argv, wickerbell::kExitInternalError);
}
