#include "store/history_map.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/file_calls.h"
#include "platform/file_io.h"

namespace wickerbell {

MappedHistory::~MappedHistory() {
    Drop();
}

void MappedHistory::Drop() {
    // Nothing to report: the mapping holds no bytes of its own (every store went to the page
    // cache), and the descriptor was only read and written with pwrite, whose results were
    // looked at.
    if (base_ != nullptr) static_cast<void>(::munmap(base_, length_));
    if (fd_ >= 0) static_cast<void>(CurrentFileCalls().close(fd_));
    base_ = nullptr;
    length_ = 0;
    fd_ = -1;
}

bool MappedHistory::Follow(const std::string& historyPath, const struct stat& named) {
    if (base_ != nullptr && named.st_dev == device_ && named.st_ino == inode_ &&
        static_cast<std::size_t>(named.st_size) == length_) {
        return true;
    }
    Drop();
    if (!S_ISREG(named.st_mode) || named.st_size < static_cast<off_t>(2 * kHistoryPageSize)) {
        return false;
    }
    const int fd = CurrentFileCalls().open(historyPath.c_str(),
                                           O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0);
    if (fd < 0) return false;
    struct stat opened {};
    if (CurrentFileCalls().fstat(fd, &opened) != 0 || opened.st_dev != named.st_dev ||
        opened.st_ino != named.st_ino) {
        static_cast<void>(CurrentFileCalls().close(fd));
        return false;
    }
    const auto length = static_cast<std::size_t>(opened.st_size);
    void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        static_cast<void>(CurrentFileCalls().close(fd));
        return false;
    }
    base_ = static_cast<char*>(base);
    length_ = length;
    fd_ = fd;
    device_ = opened.st_dev;
    inode_ = opened.st_ino;
    return true;
}

FileFailure MappedHistory::AddView(const std::string& historyPath, std::uint64_t index,
                                   std::string_view key, const HistoryDay& when, bool count,
                                   std::uint64_t& today, bool& added) {
    added = false;
    // The one call of a hit: the path must still name the mapped file, at its mapped length
    // (the writers that replace or lengthen it hold the data file's lock, which this hit holds).
    struct stat named {};
    if (CurrentFileCalls().lstat(historyPath.c_str(), &named) != 0) {
        Drop();
        return {};
    }
    if (!Follow(historyPath, named)) return {};
    const std::uint64_t offset = PlaceOffset(index);
    if (offset + kHistoryPageSize > length_) return {};
    char* const page = base_ + offset;
    HistoryPlace place;
    std::memcpy(place.bytes().data(), page, kHistoryPageSize);
    if (place.Name() != key) return {};
    PlaceBytes changed;
    if (const FileFailure failure = AddViewToPlace(when, count, place, today, changed)) {
        return failure;
    }
    if (changed.size == 4) {
        // One aligned store: no reader or kill ever sees half a cell.
        std::uint32_t cell = 0;
        std::memcpy(&cell, place.bytes().data() + changed.offset, 4);
        std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(page + changed.offset))
            .store(cell, std::memory_order_relaxed);
    } else if (changed.size != 0 &&
               !WriteAllAt(fd_, {place.bytes().data() + changed.offset, changed.size},
                           offset + changed.offset)) {
        return FailWithErrno("write history");
    }
    added = true;
    return {};
}

}  // namespace wickerbell
