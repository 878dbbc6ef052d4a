#include "platform/failure.h"

#include <cerrno>
#include <cstring>

namespace wickerbell {

FileFailure FailWithErrno(const char* step) {
    return {step, errno};
}

std::string DescribeFailure(const std::string& path, const FileFailure& failure) {
    std::string text = path + ": " + failure.step;
    if (failure.error != 0) text += std::string(": ") + std::strerror(failure.error);
    if (failure.undoStep != nullptr) {
        text += std::string("; ") + failure.undoStep +
                " failed too: " + std::strerror(failure.undoError);
    }
    return text;
}

}  // namespace wickerbell
