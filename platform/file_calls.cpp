/*
 * Holds the real system calls in a constant table and hands out a writable copy of it, which the
 * file code calls through.
 */
#include "platform/file_calls.h"

#include <unistd.h>

#include <cstdio>

namespace wickerbell {

namespace {

// open and fcntl take variable arguments, so these wrappers give them the fixed signatures the
// table's pointers need.
int OpenFile(const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}
int LockFile(int fd, int command, struct flock* lock) {
    return ::fcntl(fd, command, lock);
}

int StatPath(const char* path, struct stat* info) {
    return ::stat(path, info);
}

const FileCalls kSystemCalls = {OpenFile, LockFile, ::fstat,  ::pread,  ::pwrite, ::ftruncate,
                                ::fsync,  ::lstat,  ::fchown, ::fchmod, ::link,   ::rename,
                                ::unlink, ::close,  StatPath, ::access};

}  // namespace

const FileCalls& SystemFileCalls() {
    return kSystemCalls;
}

FileCalls& CurrentFileCalls() {
    static FileCalls calls = kSystemCalls;
    return calls;
}

}  // namespace wickerbell
