// What every program does first and last: a safe start, and no exception past main.
#pragma once

namespace wickerbell {

// Secures descriptors 0 to 2 (see SecureStandardDescriptors), ignores SIGXFSZ (a file-size
// limit must fail the write, to be reported and undone, not kill the process mid-record) and
// names the program in log lines. False when the process must stop at once.
[[nodiscard]] bool StartProcess(const char* logName);

// Runs `entry`; an exception that escapes it (out of memory, say) becomes one line on the
// error log and `failureStatus`, never std::terminate.
int RunGuarded(int (*entry)(int argc, char** argv), int argc, char** argv, int failureStatus);

}  // namespace wickerbell
