#include "store/history_map.h"

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstring>

#include "platform/file_calls.h"
#include "platform/file_io.h"
#include "platform/std_io.h"

namespace wickerbell {

namespace {

// A bus error while this thread reads or writes the mapping (the file cut short behind the
// check, a read error of the disk, no room for a page on a copy-on-write file system) jumps back
// to the access, which then fails; any other bus error keeps its default action.
// Volatile: the handler reads it in between, which the compiler cannot see.
thread_local sigjmp_buf* volatile tMappingAccess = nullptr;

void OnBusError(int signal) {
    if (tMappingAccess != nullptr) siglongjmp(*tMappingAccess, 1);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    static_cast<void>(::sigaction(signal, &fallback, nullptr));
    static_cast<void>(::raise(signal));
}

// Set once CatchHistoryBusErrors has taken SIGBUS; until then nothing is mapped.
std::atomic<bool> gBusErrorsCaught{false};

// Runs `access` on the mapping; false when it met a bus error (it is then cut short).
template <typename Access>
bool Guarded(const Access& access) {
    sigjmp_buf jump;
    // No signal mask saved: the handler leaves it as it was (SA_NODEFER).
    if (sigsetjmp(jump, 0) != 0) {
        tMappingAccess = nullptr;
        return false;
    }
    tMappingAccess = &jump;
    std::atomic_signal_fence(std::memory_order_seq_cst);  // set before the access, cleared after
    access();
    std::atomic_signal_fence(std::memory_order_seq_cst);
    tMappingAccess = nullptr;
    return true;
}

// A mapping that cannot be made costs speed, never a view (the hit takes the common path); it
// is said once a process, not at every hit.
void SayOnceMappingFailed(const std::string& historyPath, const char* step) {
    static std::atomic<bool> said{false};
    const int error = errno;
    if (said.exchange(true)) return;
    LogError(historyPath + ": " + step + ": " + ErrorText(error) +
             "; its views are kept with read and write instead");
}

}  // namespace

int CatchHistoryBusErrors() {
    struct sigaction action {};
    action.sa_handler = OnBusError;
    // Left by a jump, the handler must not leave the signal blocked.
    action.sa_flags = SA_NODEFER;
    if (::sigemptyset(&action.sa_mask) != 0 || ::sigaction(SIGBUS, &action, nullptr) != 0) {
        return errno;
    }
    gBusErrorsCaught = true;
    return 0;
}

MappedHistory::~MappedHistory() {
    Drop();
}

void MappedHistory::Drop() {
    if (base_ != nullptr && ::munmap(base_, length_) != 0) {
        LogError("history.dat: unmap: " + ErrorText(errno));
    }
    if (fd_ >= 0 && CurrentFileCalls().close(fd_) != 0) {
        LogError("history.dat: close: " + ErrorText(errno));
    }
    base_ = nullptr;
    length_ = 0;
    fd_ = -1;
}

bool MappedHistory::Follow(const std::string& historyPath, const struct stat& named) {
    // A file whose mode or owner changed is opened again: the mapping was made writable under
    // the old ones, and a file made read-only must keep no more views, as for a fresh run.
    if (base_ != nullptr && named.st_dev == mapped_.st_dev && named.st_ino == mapped_.st_ino &&
        named.st_size == mapped_.st_size && named.st_mode == mapped_.st_mode &&
        named.st_uid == mapped_.st_uid && named.st_gid == mapped_.st_gid) {
        return true;
    }
    Drop();
    if (!S_ISREG(named.st_mode) || named.st_size < static_cast<off_t>(2 * kHistoryPageSize) ||
        !gBusErrorsCaught) {
        return false;
    }
    const int fd = CurrentFileCalls().open(historyPath.c_str(),
                                           O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0);
    if (fd < 0) {
        // Replaced or removed since the lstat, or not writable: the common path says which.
        return false;
    }
    struct stat opened {};
    void* base = MAP_FAILED;
    if (CurrentFileCalls().fstat(fd, &opened) != 0) {
        SayOnceMappingFailed(historyPath, "stat");
    } else if (opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
        base = ::mmap(nullptr, static_cast<std::size_t>(opened.st_size), PROT_READ | PROT_WRITE,
                      MAP_SHARED, fd, 0);
        if (base == MAP_FAILED) SayOnceMappingFailed(historyPath, "map");
    }
    if (base == MAP_FAILED) {
        if (CurrentFileCalls().close(fd) != 0) {
            LogError(historyPath + ": close: " + ErrorText(errno));
        }
        return false;
    }
    const auto length = static_cast<std::size_t>(opened.st_size);
    base_ = static_cast<char*>(base);
    length_ = length;
    fd_ = fd;
    mapped_ = opened;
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
    if (!Guarded([&] { std::memcpy(place.bytes().data(), page, kHistoryPageSize); })) {
        Drop();  // AddHistoryView finds what is wrong with the file, and says so
        return {};
    }
    if (place.Name() != key) return {};
    PlaceBytes changed;
    if (const FileFailure failure = AddViewToPlace(when, count, place, today, changed)) {
        return failure;
    }
    if (changed.size == 4) {
        // One aligned store: no reader or kill ever sees half a cell.
        std::uint32_t cell = 0;
        std::memcpy(&cell, place.bytes().data() + changed.offset, 4);
        auto* const at = reinterpret_cast<std::uint32_t*>(page + changed.offset);
        // A store that met a bus error did not happen: AddHistoryView then adds the view.
        if (!Guarded([&] {
                std::atomic_ref<std::uint32_t>(*at).store(cell, std::memory_order_relaxed);
            })) {
            Drop();
            return {};
        }
    } else if (changed.size != 0 &&
               !WriteAllAt(fd_, {place.bytes().data() + changed.offset, changed.size},
                           offset + changed.offset)) {
        return FailWithErrno("write history");
    }
    added = true;
    return {};
}

}  // namespace wickerbell
