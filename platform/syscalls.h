// The system calls platform/ makes, behind one table that tests may swap to
// inject failures (EACCES, ENOSPC, short writes) without root tricks.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/utsname.h>

namespace platform {

struct Syscalls {
    int (*open)(const char* path, int flags, mode_t mode);
    int (*openat)(int dirFd, const char* name, int flags, mode_t mode);
    int (*close)(int fd);
    ssize_t (*read)(int fd, void* buf, size_t count);
    ssize_t (*write)(int fd, const void* buf, size_t count);
    off_t (*lseek)(int fd, off_t offset, int whence);
    int (*fsync)(int fd);
    int (*ftruncate)(int fd, off_t length);
    int (*fstat)(int fd, struct stat* st);
    int (*stat)(const char* path, struct stat* st);
    int (*lstat)(const char* path, struct stat* st);
    // fcntl with an int argument (F_GETFL, F_SETFL).
    int (*fcntl)(int fd, int cmd, int arg);
    int (*fchmod)(int fd, mode_t mode);
    int (*fchown)(int fd, uid_t owner, gid_t group);
    int (*futimens)(int fd, const struct timespec times[2]);
    int (*flock)(int fd, int operation);
    int (*rename)(const char* from, const char* to);
    int (*unlink)(const char* path);
    int (*mkdir)(const char* path, mode_t mode);
    char* (*mkdtemp)(char* pattern);
    int (*rmdir)(const char* path);
    int (*chdir)(const char* path);
    DIR* (*opendir)(const char* path);
    DIR* (*fdopendir)(int fd);
    struct dirent* (*readdir)(DIR* dir);
    int (*closedir)(DIR* dir);
    // The same operations on a name inside an open directory.
    int (*fstatat)(int dirFd, const char* name, struct stat* st, int flags);
    int (*renameat)(int fromDirFd, const char* from, int toDirFd, const char* to);
    int (*unlinkat)(int dirFd, const char* name, int flags);
    int (*mkdirat)(int dirFd, const char* name, mode_t mode);
    int (*linkat)(int fromDirFd, const char* from, int toDirFd, const char* to, int flags);
    int (*symlinkat)(const char* target, int dirFd, const char* name);
    ssize_t (*readlinkat)(int dirFd, const char* name, char* buf, size_t size);
    int (*utimensat)(int dirFd, const char* name, const struct timespec times[2], int flags);
    int (*uname)(struct utsname* name);
    int (*syncfs)(int fd);
    // openat2(2) with only flags and resolve set; -1 with ENOSYS on a
    // kernel without it.
    int (*openat2)(int dirFd, const char* path, int flags, unsigned long long resolve);
    int (*statvfs)(const char* path, struct statvfs* st);
};

// The table in use. Tests replace entries and restore Defaults() after.
Syscalls& Sys();
const Syscalls& DefaultSyscalls();

}  // namespace platform
