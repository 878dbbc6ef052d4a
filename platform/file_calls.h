// The system calls the data file makes, behind one table, so that tests can make any one of them
// fail, come back short or be interrupted, and check that no record is lost or torn.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace wickerbell {

struct FileCalls {
    int (*open)(const char* path, int flags, mode_t mode);
    int (*lock)(int fd, int command, struct flock* lock);  // fcntl with a record lock
    int (*fstat)(int fd, struct stat* info);
    ssize_t (*pread)(int fd, void* buffer, size_t size, off_t offset);
    ssize_t (*pwrite)(int fd, const void* bytes, size_t size, off_t offset);
    int (*ftruncate)(int fd, off_t length);
    int (*fsync)(int fd);
    int (*lstat)(const char* path, struct stat* info);  // the path itself, never a link's target
    int (*fchown)(int fd, uid_t owner, gid_t group);
    int (*fchmod)(int fd, mode_t mode);
    int (*link)(const char* from, const char* to);  // a second name; fails EEXIST when taken
    int (*rename)(const char* from, const char* to);
    int (*unlink)(const char* path);
    int (*close)(int fd);
    int (*stat)(const char* path, struct stat* info);  // follows links, as a folder's path may
    int (*access)(const char* path, int mode);
};

// The table in use: the real calls unless a test has put others in.
FileCalls& CurrentFileCalls();

// The real system calls.
const FileCalls& SystemFileCalls();

}  // namespace wickerbell
