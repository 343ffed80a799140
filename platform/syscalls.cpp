/*
 * Fills the Syscalls table with the process's real calls and hands out the one copy that platform
 * code calls through. Calls whose libc form does not fit a slot get small wrappers with fixed
 * signatures, so each matches its function-pointer type. Sys returns the mutable copy, which tests
 * edit; DefaultSyscalls returns the untouched originals to copy back.
 */
#include "platform/syscalls.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {
namespace {

// open, openat and fcntl are variadic in libc, so these wrappers give fixed-argument functions
// whose addresses match the table's pointer types.
int OpenCall(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int OpenatCall(int dirFd, const char* name, int flags, mode_t mode) { return ::openat(dirFd, name, flags, mode); }
int StatCall(const char* path, struct stat* st) { return ::stat(path, st); }
int FstatatCall(int dirFd, const char* name, struct stat* st, int flags) { return ::fstatat(dirFd, name, st, flags); }
int LstatCall(const char* path, struct stat* st) { return ::lstat(path, st); }
int FstatCall(int fd, struct stat* st) { return ::fstat(fd, st); }
int FcntlCall(int fd, int cmd, int arg) { return ::fcntl(fd, cmd, arg); }
int StatvfsCall(const char* path, struct statvfs* st) { return ::statvfs(path, st); }
// open_how is zeroed first so its mode and any other fields stay 0; the raw syscall returns -1
// with errno set on failure.
int Openat2Call(int dirFd, const char* path, int flags, unsigned long long resolve) {
    open_how how{};
    how.flags = static_cast<unsigned long long>(flags);
    how.resolve = resolve;
    return static_cast<int>(::syscall(SYS_openat2, dirFd, path, &how, sizeof how));
}

// Named, so that an entry added to the table cannot take another's place.
const Syscalls kDefaults = {
    .open = OpenCall,
    .openat = OpenatCall,
    .close = ::close,
    .read = ::read,
    .write = ::write,
    .lseek = ::lseek,
    .fsync = ::fsync,
    .ftruncate = ::ftruncate,
    .fstat = FstatCall,
    .stat = StatCall,
    .lstat = LstatCall,
    .fcntl = FcntlCall,
    .fchmod = ::fchmod,
    .fchown = ::fchown,
    .futimens = ::futimens,
    .flock = ::flock,
    .rename = ::rename,
    .unlink = ::unlink,
    .mkdir = ::mkdir,
    .mkdtemp = ::mkdtemp,
    .rmdir = ::rmdir,
    .chdir = ::chdir,
    .opendir = ::opendir,
    .fdopendir = ::fdopendir,
    .readdir = ::readdir,
    .closedir = ::closedir,
    .fstatat = FstatatCall,
    .renameat = ::renameat,
    .unlinkat = ::unlinkat,
    .mkdirat = ::mkdirat,
    .linkat = ::linkat,
    .symlinkat = ::symlinkat,
    .readlinkat = ::readlinkat,
    .utimensat = ::utimensat,
    .uname = ::uname,
    .syncfs = ::syncfs,
    .openat2 = Openat2Call,
    .statvfs = StatvfsCall,
};

// A copy, so entries replaced through Sys() never touch kDefaults.
Syscalls current = kDefaults;

}  // namespace

Syscalls& Sys() { return current; }
const Syscalls& DefaultSyscalls() { return kDefaults; }

}  // namespace platform
