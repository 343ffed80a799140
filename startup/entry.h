// The installer's entry: the start-up sequence, the modes that need no
// wizard, and the common clean-up.
#pragma once

#include <string_view>

// Exit status of the ends that pass through the common clean-up without
// the wizard having run (another instance, no strings, no log, a missing
// resource, no wizard window).
inline constexpr int kStatusStartupFailed = 1;

// Runs the installer over the raw command-line text (without the program
// name) and returns the process exit status.
int Entry(std::string_view commandLine);
