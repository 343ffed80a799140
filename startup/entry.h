// The installer's entry: the start-up sequence, the modes that need no
// wizard, and the common clean-up.
#pragma once

#include <string>
#include <vector>

// Exit status of the ends that pass through the common clean-up without
// the wizard having run (another instance, no strings, no log, a missing
// resource, no wizard window).
inline constexpr int kStatusStartupFailed = 1;

// Exit status of an extraction that left a file out and of a contents
// listing that could not be made.
inline constexpr int kStatusListingFailed = 1;

// Runs the installer over its arguments (without the program name) and
// returns the process exit status.
int Entry(const std::vector<std::string>& arguments);
