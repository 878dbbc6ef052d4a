#include "platform/failure.h"

#include <cerrno>
#include <cstring>

namespace wickerbell {

std::string ErrorText(int error) {
    char buffer[128];
    // The GNU strerror_r: it returns the text, in `buffer` or in the library's own table.
    return ::strerror_r(error, buffer, sizeof buffer);
}

FileFailure FailWithErrno(const char* step) {
    return {step, errno};
}

std::string DescribeFailure(const std::string& path, const FileFailure& failure) {
    std::string text = path + ": " + failure.step;
    if (failure.error != 0) text += ": " + ErrorText(failure.error);
    if (failure.undoStep != nullptr) {
        text +=
            std::string("; ") + failure.undoStep + " failed too: " + ErrorText(failure.undoError);
    }
    return text;
}

}  // namespace wickerbell
