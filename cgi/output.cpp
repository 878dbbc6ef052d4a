#include "cgi/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/std_io.h"

namespace wickerbell {

namespace {

// A dot file is this platform's hidden file, which is never sent.
bool IsVisibleOrdinaryFile(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    const auto slash = path.find_last_of('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    return nameStart < path.size() && path[nameStart] != '.';
}

// Passes every complete line in `pending` to SendText and keeps the unfinished tail.
// `afterCarriageReturn` remembers a CR at a block's end, so a CR LF split across blocks is one end.
bool SendCompleteLines(std::string& pending, bool& afterCarriageReturn) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < pending.size(); ++i) {
        const char c = pending[i];
        if (c != '\r' && c != '\n') continue;
        if (c == '\n' && afterCarriageReturn && i == start) {
            start = i + 1;  // the LF of a CR LF
            afterCarriageReturn = false;
            continue;
        }
        if (!SendText(std::string_view(pending).substr(start, i - start))) return false;
        afterCarriageReturn = c == '\r';
        start = i + 1;
    }
    if (start > 0) afterCarriageReturn = afterCarriageReturn && start == pending.size();
    pending.erase(0, start);
    return true;
}

}  // namespace

bool SendText(std::string_view text) {
    return WriteAll(kStandardOutput, text);
}

bool SendFile(const std::string& path) {
    if (!IsVisibleOrdinaryFile(path)) return true;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    std::string pending;
    bool afterCarriageReturn = false;
    bool ok = true;
    char block[8192];
    while (ok) {
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) ok = false;
        if (got <= 0) break;
        pending.append(block, static_cast<std::size_t>(got));
        ok = SendCompleteLines(pending, afterCarriageReturn);
    }
    ok = ok && SendText(pending);
    const int saved = errno;
    ::close(fd);  // read-only: its close loses nothing
    errno = saved;
    return ok;
}

}  // namespace wickerbell
