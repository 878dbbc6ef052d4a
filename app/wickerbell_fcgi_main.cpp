// Process entry of wickerbell-fcgi: the counter as a resident FastCGI responder.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/failure.h"
#include "platform/process.h"
#include "platform/std_io.h"
#include "store/history_map.h"
#include "web/responder.h"

namespace {

constexpr const char* kUsage =
    "usage: wickerbell-fcgi [--listen unix:PATH | --listen HOST:PORT] [--threads N]\n"
    "Without --listen it serves the socket it inherits (systemd's LISTEN_FDS, else descriptor "
    "0).\n";

int Run(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
        return std::fputs(kUsage, stdout) >= 0 && std::fflush(stdout) == 0
                   ? 0
                   : wickerbell::kResponderInternalError;
    }
    wickerbell::ResponderOptions options;
    std::string error;
    if (!wickerbell::ParseResponderOptions(arguments, options, error)) {
        wickerbell::LogError(error);
        static_cast<void>(std::fputs(kUsage, stderr));  // the line above already says it
        return wickerbell::kResponderBadUsage;
    }
    return wickerbell::RunResponder(options);
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything else, so that no early SIGHUP can end the process.
    const int blocking = wickerbell::BlockResidentSignals();
    if (!wickerbell::StartProcess("wickerbell-fcgi")) return wickerbell::kResponderInternalError;
    if (blocking != 0) {
        wickerbell::LogError("blocking signals: " + wickerbell::ErrorText(blocking));
        return wickerbell::kResponderInternalError;
    }
    // Before the threads start; without it history.dat is read and written, not mapped.
    if (const int error = wickerbell::CatchHistoryBusErrors()) {
        wickerbell::LogError("catching SIGBUS: " + wickerbell::ErrorText(error) +
                             "; history.dat is read and written without a mapping");
    }
    return wickerbell::RunGuarded(Run, argc, argv, wickerbell::kResponderInternalError);
}
