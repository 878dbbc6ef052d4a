#include "platform/std_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/text.h"

namespace wickerbell {

namespace {

// Waits until `fd` has input (or its end) to read; false when `milliseconds` pass without it.
bool WaitForInput(int fd, int milliseconds) {
    pollfd watched{fd, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&watched, 1, milliseconds);
        if (ready >= 0) return ready > 0;
        if (errno != EINTR) return true;  // let the read report what is wrong
    }
}

}  // namespace

bool SecureStandardDescriptors() {
    for (int fd = kStandardInput; fd <= kStandardError; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is `fd` itself, as the ones below it are open.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened != fd) return false;
    }
    return true;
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

FileFailure CreateNewFile(const std::string& path, const char* step, int& fd) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    return fd < 0 ? FailWithErrno(step) : FileFailure{};
}

FileFailure WriteSyncClose(int fd, std::string_view bytes, const char* step) {
    FileFailure failure;
    if (!WriteAll(fd, bytes) || ::fsync(fd) != 0) failure = FailWithErrno(step);
    if (::close(fd) != 0 && !failure) failure = FailWithErrno(step);
    return failure;
}

std::string ReadUpTo(int fd, std::size_t wanted, int idleMilliseconds) {
    std::string data;
    // Grow with what arrives rather than trusting `wanted` for one large allocation up front.
    constexpr std::size_t kChunk = 64 * 1024;
    while (data.size() < wanted) {
        if (!WaitForInput(fd, idleMilliseconds)) break;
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

FileFailure ReadWholeFile(const std::string& path, std::size_t limit, std::string& text) {
    text.clear();
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return FailWithErrno("open");
    FileFailure failure;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        failure = FailWithErrno("stat");
    } else if (!S_ISREG(info.st_mode)) {
        failure = FileFailure{"not a regular file", 0};
    }
    char block[65536];
    while (!failure && text.size() < limit) {
        const ssize_t got = ::read(fd, block, std::min(sizeof block, limit - text.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) failure = FailWithErrno("read");
        if (got <= 0) break;
        text.append(block, static_cast<std::size_t>(got));
    }
    ::close(fd);  // read-only: nothing to lose if closing reports an error
    return failure;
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
    line += EscapeControlBytes(message);
    line.push_back('\n');
    // Nowhere is left to report a failed write to the error log itself.
    static_cast<void>(WriteAll(kStandardError, line));
}

std::string LogValue(std::string_view value) {
    if (value.size() <= kLogValueMax) return std::string(value);
    return std::string(value.substr(0, kLogValueMax)) + "...";
}

}  // namespace wickerbell
