// Whole reads and writes at an offset, and the sync of a file's folder, written once and made
// through the file calls' table (platform/file_calls.h), so that tests can make any of those
// calls fail, come back short or be interrupted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/failure.h"

namespace wickerbell {

// Writes all of `bytes` at `offset`, going on after short writes and interruptions. False with
// errno set on failure (EIO for a write that took nothing); some bytes may have been written.
[[nodiscard]] bool WriteAllAt(int fd, std::string_view bytes, std::uint64_t offset);

// Reads up to `size` bytes at `offset` into `buffer`, going on after short reads and
// interruptions, until `size` bytes or the end of the file; `got` says how many. False with
// errno set when a read fails.
[[nodiscard]] bool ReadAt(int fd, char* buffer, std::size_t size, std::uint64_t offset,
                          std::size_t& got);

// As ReadAt, but the end of the file before `size` bytes is a failure too (errno EIO).
[[nodiscard]] bool ReadAllAt(int fd, char* buffer, std::size_t size, std::uint64_t offset);

// The folder `path` lies in: "." for a bare name, "/" for a name at the root.
std::string FolderOf(const std::string& path);

// Syncs the folder `path` lies in, so that a name made or changed there lasts through a crash.
// Steps that can fail: "open folder", "fsync folder".
FileFailure SyncFolderOf(const std::string& path);

}  // namespace wickerbell
