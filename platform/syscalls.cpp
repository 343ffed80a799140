#include "platform/syscalls.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

int OpenCall(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int OpenatCall(int dirFd, const char* name, int flags, mode_t mode) { return ::openat(dirFd, name, flags, mode); }
int StatCall(const char* path, struct stat* st) { return ::stat(path, st); }
int FstatatCall(int dirFd, const char* name, struct stat* st, int flags) { return ::fstatat(dirFd, name, st, flags); }
int LstatCall(const char* path, struct stat* st) { return ::lstat(path, st); }
int FstatCall(int fd, struct stat* st) { return ::fstat(fd, st); }
int FcntlCall(int fd, int cmd, int arg) { return ::fcntl(fd, cmd, arg); }

const Syscalls kDefaults = {
    OpenCall,   OpenatCall, ::close,   ::read,      ::write,   ::lseek,    ::fsync,  ::ftruncate,
    FstatCall,  StatCall,   LstatCall, FcntlCall,   ::fchmod,  ::futimens, ::flock,  ::rename,
    ::unlink,   ::mkdir,    ::mkdtemp, ::rmdir,     ::chdir,   ::opendir,
    FstatatCall, ::renameat, ::unlinkat, ::mkdirat, ::uname,    ::syncfs,
};

Syscalls current = kDefaults;

}  // namespace

Syscalls& Sys() { return current; }
const Syscalls& DefaultSyscalls() { return kDefaults; }

}  // namespace platform
