#include "platform/syscalls.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

int OpenCall(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int StatCall(const char* path, struct stat* st) { return ::stat(path, st); }
int LstatCall(const char* path, struct stat* st) { return ::lstat(path, st); }
int FstatCall(int fd, struct stat* st) { return ::fstat(fd, st); }

const Syscalls kDefaults = {
    OpenCall, ::close, ::read, ::write, ::lseek, ::fsync, FstatCall, ::fchmod, StatCall, LstatCall,
    ::rename, ::unlink, ::mkdir, ::rmdir, ::chdir, ::opendir,
};

Syscalls current = kDefaults;

}  // namespace

Syscalls& Sys() { return current; }
const Syscalls& DefaultSyscalls() { return kDefaults; }

}  // namespace platform
