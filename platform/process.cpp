#include "platform/process.h"

#include <csignal>
#include <exception>
#include <string>

#include "platform/std_io.h"

namespace wickerbell {

bool StartProcess(const char* logName) {
    // Before anything else opens a file: see SecureStandardDescriptors.
    if (!SecureStandardDescriptors()) return false;
    SetLogName(logName);
    if (std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) LogError("cannot ignore SIGXFSZ");
    return true;
}

int RunGuarded(int (*entry)(int argc, char** argv), int argc, char** argv, int failureStatus) {
    try {
        return entry(argc, argv);
    } catch (const std::exception& failure) {
        LogError(std::string("stopped: ") + failure.what());
    } catch (...) {
        LogError("stopped: an unknown exception");
    }
    return failureStatus;
}

}  // namespace wickerbell
