// Puts the system-call table back when it goes, so that a test that swaps
// an entry cannot leave it swapped, whatever fails first.
#pragma once

#include <sys/statvfs.h>

#include <cstdint>
#include <string_view>

#include "platform/syscalls.h"

namespace testing_support {

struct SyscallsRestored {
    SyscallsRestored() = default;
    SyscallsRestored(const SyscallsRestored&) = delete;
    SyscallsRestored& operator=(const SyscallsRestored&) = delete;
    ~SyscallsRestored() { platform::Sys() = platform::DefaultSyscalls(); }
};

// Free space as a small file system would show it: swapped in for
// statvfs (with a SyscallsRestored to put it back).
struct SmallDisk {
    static inline std::uint64_t freeBytes = 0;
    static int Statvfs(const char* path, struct statvfs* st) {
        const int rc = platform::DefaultSyscalls().statvfs(path, st);
        st->f_frsize = 4096;
        st->f_bavail = freeBytes / 4096;
        return rc;
    }
};

// Counts the walks of /proc (each opens the directory once): swapped in
// for opendir (with a SyscallsRestored to put it back).
struct ProcWalks {
    static inline int count = 0;
    static DIR* Opendir(const char* path) {
        if (std::string_view(path) == "/proc")
            ++count;
        return platform::DefaultSyscalls().opendir(path);
    }
};

}  // namespace testing_support
