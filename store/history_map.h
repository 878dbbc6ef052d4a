// history.dat kept mapped by a resident program, so a hit adds its day's view with one system
// call (the lstat that tells the mapping is still the file at the path) instead of four.
//
// Every other process sees the same bytes through the page cache, and a process killed at any
// moment leaves every place whole: a view is one aligned 4-byte store, and a page rewritten
// whole (the first hit of a day) is written with pwrite, as AddHistoryView does.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/failure.h"
#include "store/history_file.h"

namespace wickerbell {

// Catches SIGBUS for the whole process, so that a bus error met in a mapping of history.dat (the
// file cut short behind the check, a read error of the disk, no room for a page on a
// copy-on-write file system) fails that access alone; any other bus error keeps its default
// action. A resident program calls it from main, before it starts a thread: the disposition of a
// signal is the process's, not a library's to take. Until it has, no store maps history.dat.
// Returns 0, or the errno of the failed call.
int CatchHistoryBusErrors();

class MappedHistory {
public:
    MappedHistory() = default;
    ~MappedHistory();
    MappedHistory(const MappedHistory&) = delete;
    MappedHistory& operator=(const MappedHistory&) = delete;

    // As AddHistoryView, under the data file's exclusive lock, when the place of record `index`
    // of the file at `historyPath` is already `key`'s own: `added` true, and a failure only of
    // the local date or the write. Otherwise (no file yet, a place past its end or another
    // counter's, a file replaced or damaged) nothing is changed and `added` is false: the
    // caller takes AddHistoryView, whose reports say what is wrong, and the mapping follows the
    // file at the next hit.
    FileFailure AddView(const std::string& historyPath, std::uint64_t index, std::string_view key,
                        const HistoryDay& when, bool count, std::uint64_t& today, bool& added);

private:
    // Maps the file `named` (the path's lstat) describes, unless it is mapped already.
    bool Follow(const std::string& historyPath, const struct stat& named);
    void Drop();

    char* base_ = nullptr;
    std::size_t length_ = 0;
    int fd_ = -1;
    struct stat mapped_ {};  // the file as it was mapped: identity, length, mode and owner
};

}  // namespace wickerbell
