// Standard descriptors and whole-file reads: descriptor 0 for input, 1 for output, 2 for the
// web server's error log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/failure.h"

namespace wickerbell {

inline constexpr int kStandardInput = 0;
inline constexpr int kStandardOutput = 1;
inline constexpr int kStandardError = 2;

// Opens /dev/null on each of descriptors 0 to 2 that is closed. Called first thing in main:
// with 1 or 2 closed, the next open() would hand that number to the data file, and the answer
// or a log line would be written into a counter's record. Returns false (and the process must
// stop) only when /dev/null itself cannot be opened.
[[nodiscard]] bool SecureStandardDescriptors();

// Writes every byte of `bytes` to `fd`, continuing after short writes and EINTR.
// Returns false, with errno set, when a write fails; the bytes before the failure are out.
[[nodiscard]] bool WriteAll(int fd, std::string_view bytes);

// Creates the file `path` for this run alone (none may be there; mode 0600; a symbolic link is
// not followed) and opens it for writing as `fd`. Fails at `step`, with EEXIST when the name is
// taken.
[[nodiscard]] FileFailure CreateNewFile(const std::string& path, const char* step, int& fd);

// Writes all of `bytes` to `fd`, syncs and closes it (closed on failure too). Fails at `step`
// with the write's or the sync's error, else the close's.
[[nodiscard]] FileFailure WriteSyncClose(int fd, std::string_view bytes, const char* step);

// Reads from `fd` until `wanted` bytes have arrived, the input ends, or no byte has arrived for
// `idleMilliseconds` (a client that stopped sending). Retries on EINTR. Returns what arrived.
std::string ReadUpTo(int fd, std::size_t wanted, int idleMilliseconds);

// Reads the regular file at `path` into `text`, at most `limit` bytes of it. Never follows a
// FIFO or device into a wait: anything but a regular file is refused ("not a regular file").
// Returns the failed step ("open", "read") with its errno, or no failure.
[[nodiscard]] FileFailure ReadWholeFile(const std::string& path, std::size_t limit,
                                        std::string& text);

// One line to standard error, for the web server's error log: "<program>: <message>\n".
// Control bytes in `message` are written as \xNN, so one event is always one line.
void LogError(std::string_view message);

// A value for quoting in a log line: cut to kLogValueMax bytes (marked with "..."); LogError
// escapes its control bytes.
inline constexpr std::size_t kLogValueMax = 200;
std::string LogValue(std::string_view value);

// The program name that LogError puts first; "wickerbell" unless set.
void SetLogName(const char* programName);

}  // namespace wickerbell
