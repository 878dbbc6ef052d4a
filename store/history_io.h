// The history file's own reads and writes, shared by the hit, the follow of moved records and
// the check (store/history_file.cpp, history_follow.cpp, history_check.cpp); no other code's.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/failure.h"
#include "store/history_place.h"

namespace wickerbell {

// Never through a link (it could name any file the process may write), never waiting on a FIFO.
inline constexpr int kHistoryOpenFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
// Pages read at once by a pass over every place (256 KiB).
inline constexpr std::size_t kPassPages = 64;
// Passes read many pages at once into an array of places.
static_assert(sizeof(HistoryPlace) == kHistoryPageSize);

// An open history file, closed when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { static_cast<void>(Close()); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    FileFailure Close();  // step "close history"
    void Reset(int fd);
    int Release();  // the descriptor, no longer closed by this

private:
    int fd_;
};

// Opens the history file with `flags` (O_RDONLY, O_RDWR, O_CREAT...). A missing one leaves `fd`
// closed; so does a symbolic link, which `problem` then names.
FileFailure OpenHistoryFile(const std::string& path, int flags, Descriptor& fd,
                            std::string& problem);

// Reads the page at `offset`; what lies past the file's end reads as zeros, as a place never
// written does, so a page need not be cleared before it is read into. `got`: the bytes read.
FileFailure ReadPage(int fd, std::uint64_t offset, HistoryPage& page, std::size_t& got);
FileFailure WritePage(int fd, std::uint64_t offset, const HistoryPage& page);

// Reads the header page of an open history file: `empty` for a file without bytes (its maker
// killed before it wrote the header), `problem` for one that is no history file.
FileFailure ReadHeaderPage(int fd, HistoryPage& header, bool& empty, std::string& problem);

// A history file opened to read, and its header page.
struct HistoryToRead {
    Descriptor fd;  // closed for a missing file, or a link (`problem` names it)
    HistoryPage header;
    bool empty = false;  // as ReadHeaderPage says
    // OpenHistoryFile to read, then ReadHeaderPage when the file is open.
    FileFailure Open(const std::string& path, std::string& problem);
};

// Gives a history file this run made the data file's owner, group and mode.
FileFailure TakeOwnerOf(int fd, const DataFileIdentity& data);

}  // namespace wickerbell
