// Process entry of wickerbell-http: the counter as a small HTTP service of its own.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/failure.h"
#include "platform/process.h"
#include "platform/std_io.h"
#include "store/history_map.h"
#include "web/health_probe.h"
#include "web/http_front.h"
#include "web/resident.h"

namespace {

constexpr const char* kUsage =
    "usage: wickerbell-http [--listen HOST:PORT] [--threads N] [--timeout SECONDS]\n"
    "                       [--header-timeout SECONDS] [--connections N] [--per-address N]\n"
    "       wickerbell-http --probe HOST:PORT\n"
    "Without --listen it serves the socket systemd hands over, else 127.0.0.1:8080.\n"
    "An IPv6 address goes in brackets: --listen [::1]:8080. --per-address 0 lifts the limit\n"
    "of connections from one address (64), as for a reverse proxy in front.\n"
    "--probe asks /healthz of the wickerbell-http at HOST:PORT: status 0 when it answers 200,\n"
    "1 otherwise (a container's health check, where there is no HTTP client).\n";

int Run(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
        return std::fputs(kUsage, stdout) >= 0 && std::fflush(stdout) == 0
                   ? 0
                   : wickerbell::kHttpInternalError;
    }
    if (!arguments.empty() && arguments[0] == "--probe") {
        if (arguments.size() != 2) {
            static_cast<void>(std::fputs(kUsage, stderr));  // the usage says what is missing
            return wickerbell::kHttpBadUsage;
        }
        return wickerbell::ProbeHealth(arguments[1]) ? 0 : 1;
    }
    wickerbell::HttpFrontOptions options;
    std::string error;
    if (!wickerbell::ParseHttpFrontOptions(arguments, options, error)) {
        wickerbell::LogError(error);
        static_cast<void>(std::fputs(kUsage, stderr));  // the line above already says it
        return wickerbell::kHttpBadUsage;
    }
    // Before the daemon's threads start: a large answer's memory goes back once it is sent.
    wickerbell::KeepLargeBlocksApart();
    return wickerbell::RunHttpFront(options);
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything else, so that no early SIGHUP can end the process.
    const int blocking = wickerbell::BlockResidentSignals();
    if (!wickerbell::StartProcess("wickerbell-http")) return wickerbell::kHttpInternalError;
    if (blocking != 0) {
        wickerbell::LogError("blocking signals: " + wickerbell::ErrorText(blocking));
        return wickerbell::kHttpInternalError;
    }
    // Before the threads start; without it history.dat is read and written, not mapped.
    if (const int error = wickerbell::CatchHistoryBusErrors()) {
        wickerbell::LogError("catching SIGBUS: " + wickerbell::ErrorText(error) +
                             "; history.dat is read and written without a mapping");
    }
    return wickerbell::RunGuarded(Run, argc, argv, wickerbell::kHttpInternalError);
}
