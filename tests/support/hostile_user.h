// Another account for the tests where a second user plants files: the
// unprivileged "nobody" (65534), reached with setpriv as root.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/support/test_support.h"

namespace testing_support {

constexpr uid_t kNobody = 65534;

inline bool IsRoot() { return geteuid() == 0; }

// Runs a shell command as nobody; true when it exits with 0.
inline bool RunAsNobody(const std::string& command) {
    std::string line = "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '" + command + "'";
    return std::system(line.c_str()) == 0;
}

// A temporary directory that nobody may enter (the usual one is 0700).
class SharedTempDir : public TempDir {
public:
    SharedTempDir() { chmod(path().c_str(), 0755); }
};

#define SKIP_UNLESS_ROOT()                                               \
    do {                                                                 \
        if (!testing_support::IsRoot())                                  \
            GTEST_SKIP() << "needs root to act as a second user";        \
    } while (0)

}  // namespace testing_support
