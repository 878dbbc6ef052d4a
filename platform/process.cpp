/*
 * Sets up a process's signals and logging at start, and runs an entry function so that any
 * exception ends as one log line and a chosen status.
 */
#include "platform/process.h"

#include <pthread.h>

#include <csignal>
#include <exception>
#include <string>

#include "platform/std_io.h"

namespace wickerbell {

sigset_t ResidentSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, number);
    return signals;
}

int BlockResidentSignals() {
    const sigset_t signals = ResidentSignals();
    return ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

bool StartProcess(const char* logName) {
    // Before anything else opens a file: see SecureStandardDescriptors.
    if (!SecureStandardDescriptors()) return false;
    SetLogName(logName);
    // A failure here is logged, but the start goes on.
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
    // Reached only after a caught exception; a normal return leaves from inside the try.
    return failureStatus;
}

}  // namespace wickerbell
