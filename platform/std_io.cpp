#include "platform/std_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace wickerbell {

bool IsDescriptorOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

std::string ReadUpTo(int fd, std::size_t wanted) {
    std::string data;
    // Grow with what arrives rather than trusting `wanted` for one large allocation up front.
    constexpr std::size_t kChunk = 64 * 1024;
    while (data.size() < wanted) {
        const std::size_t ask = std::min(kChunk, wanted - data.size());
        const std::size_t had = data.size();
        data.resize(had + ask);
        const ssize_t got = ::read(fd, data.data() + had, ask);
        if (got < 0 && errno == EINTR) {
            data.resize(had);
            continue;
        }
        data.resize(had + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        if (got <= 0) break;
    }
    return data;
}

int ReadWholeFile(const std::string& path, std::size_t limit, std::string& text) {
    text.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    int error = 0;
    char block[65536];
    while (text.size() < limit) {
        const ssize_t got = ::read(fd, block, std::min(sizeof block, limit - text.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) error = errno;
        if (got <= 0) break;
        text.append(block, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return error;
}

namespace {
const char* logName = "wickerbell";
}  // namespace

void SetLogName(const char* programName) {
    logName = programName;
}

void LogError(std::string_view message) {
    std::string line = logName;
    line += ": ";
    line.append(message);
    line.push_back('\n');
    WriteAll(kStandardError, line);
}

}  // namespace wickerbell
