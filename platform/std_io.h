// Standard descriptors, standing in for the Windows standard handles: descriptor 1 for output,
// 0 for input. A closed descriptor is an "invalid handle": nothing is written or read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wickerbell {

inline constexpr int kStandardInput = 0;
inline constexpr int kStandardOutput = 1;
inline constexpr int kStandardError = 2;

// True when `fd` refers to an open file description.
bool IsDescriptorOpen(int fd);

// Writes every byte of `bytes` to `fd`, continuing after short writes and EINTR.
// Returns false when a write fails; the bytes before the failure are out.
bool WriteAll(int fd, std::string_view bytes);

// Reads from `fd` until `wanted` bytes have arrived or the input ends, retrying on EINTR.
// Returns what arrived (possibly fewer than `wanted` bytes; none on an error before any data).
std::string ReadUpTo(int fd, std::size_t wanted);

// Reads the file at `path` into `text`, at most `limit` bytes of it. Returns 0, or the errno
// of the open or read that failed.
int ReadWholeFile(const std::string& path, std::size_t limit, std::string& text);

// One line to standard error, for the web server's error log: "<program>: <message>\n".
void LogError(std::string_view message);

// The program name that LogError puts first; "wickerbell" unless set.
void SetLogName(const char* programName);

}  // namespace wickerbell
