// A failed system call, carried from the call that failed to the one line that reports it.
#pragma once

#include <string>

namespace wickerbell {

// Which step failed and its errno (0 when the step is a refusal with no system error, such as
// "not a regular file"). `step` is nullptr when nothing failed. When putting things back after
// the failure failed as well, `undoStep` and `undoError` say how.
struct [[nodiscard]] FileFailure {
    const char* step = nullptr;
    int error = 0;
    const char* undoStep = nullptr;
    int undoError = 0;
    explicit operator bool() const { return step != nullptr; }
};

// The system's text for the error number `error` ("No such file or directory"). Safe in any
// thread, unlike strerror, whose buffer for unknown numbers is shared.
std::string ErrorText(int error);

// The failure of `step` with the current errno.
FileFailure FailWithErrno(const char* step);

// "<path>: <step>: <system error text>", and "; <undo step> failed too: <text>" when the undo
// failed; for the error log.
std::string DescribeFailure(const std::string& path, const FileFailure& failure);

}  // namespace wickerbell
