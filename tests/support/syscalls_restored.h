// Puts the system-call table back when it goes, so that a test that swaps
// an entry cannot leave it swapped, whatever fails first.
#pragma once

#include "platform/syscalls.h"

namespace testing_support {

struct SyscallsRestored {
    SyscallsRestored() = default;
    SyscallsRestored(const SyscallsRestored&) = delete;
    SyscallsRestored& operator=(const SyscallsRestored&) = delete;
    ~SyscallsRestored() { platform::Sys() = platform::DefaultSyscalls(); }
};

}  // namespace testing_support
