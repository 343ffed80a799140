#include <string>
#include <vector>

#include "platform/fault_injection.h"
#include "startup/entry.h"

int main(int argc, char** argv) {
    // UPVELOR_FAULT, in builds for the crash and disk-full harness only.
    if (!platform::ArmFaultInjectionFromEnvironment())
        return 1;
    // Each argument stays whole, so that a directory with blanks reaches
    // "extract" as one; the other words are split as a Win32 command line
    // would be.
    return Entry(std::vector<std::string>(argv + 1, argv + argc));
}
