// Process entry of wickerbell.cgi: the counter for servers that include a CGI program's output
// only when it starts with HTTP headers (Apache's #include virtual, nginx SSI through fcgiwrap).
//
// Its arguments come from the request, so anyone can type them: resets are refused and no new
// counter is created, whichever way the argument text arrived.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cgi/form.h"
#include "cgi/output.h"
#include "counter/run_counter.h"
#include "platform/process.h"
#include "platform/std_io.h"
#include "platform/text.h"

namespace {

int Run(int argc, char** argv) {
    if (!wickerbell::SendText("Content-Type: text/html\r\n"
                              "Cache-Control: no-store, no-cache, must-revalidate, max-age=0\r\n"
                              "\r\n")) {
        wickerbell::LogError(std::string("writing the answer: ") + std::strerror(errno));
        return wickerbell::kExitOutputFailed;
    }
    std::string argumentText;
    if (argc > 1) {
        argumentText = wickerbell::JoinArguments(argc, argv);
    } else if (const char* query = std::getenv("QUERY_STRING")) {
        argumentText = wickerbell::ArgumentsFromQuery(query);
    }
    return wickerbell::RunCounter(argumentText, wickerbell::kWebRequestPolicy);
}

}  // namespace

int main(int argc, char** argv) {
    if (!wickerbell::StartProcess("wickerbell.cgi")) return wickerbell::kExitInternalError;
    return wickerbell::RunGuarded(Run, argc, argv, wickerbell::kExitInternalError);
}
