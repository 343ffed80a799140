// For run_directory.cpp: the run directories that a signal ending the
// process takes away first (run_directory.h CreateRunDirectory says how).
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Removes hostPath when SIGHUP, SIGINT or SIGTERM ends this process, until
// ForgetOnEndingSignal; at most four at once (more are left to a later
// run's sweep), and not a path of PATH_MAX bytes or more.
void RemoveOnEndingSignal(const std::string& hostPath);
void ForgetOnEndingSignal(std::string_view hostPath);

}  // namespace platform
