// What every program does first and last: a safe start, and no exception past main.
#pragma once

#include <csignal>

namespace wickerbell {

// The signals a resident program waits for in its own time: SIGTERM and SIGINT stop it, SIGHUP
// has it read its settings again.
sigset_t ResidentSignals();

// Blocks ResidentSignals() in the calling thread and the threads it starts later. Called first
// thing in main, before anything that takes time: a SIGHUP that arrives early (a unit's
// ExecReload right after the start) then waits for the program's sigwait instead of ending the
// process. 0, or the error number when the mask could not be set.
int BlockResidentSignals();

// Secures descriptors 0 to 2 (see SecureStandardDescriptors), ignores SIGXFSZ (a file-size
// limit must fail the write, to be reported and undone, not kill the process mid-record) and
// names the program in log lines. False when the process must stop at once.
[[nodiscard]] bool StartProcess(const char* logName);

// Runs `entry`; an exception that escapes it (out of memory, say) becomes one line on the
// error log and `failureStatus`, never std::terminate.
int RunGuarded(int (*entry)(int argc, char** argv), int argc, char** argv, int failureStatus);

}  // namespace wickerbell
