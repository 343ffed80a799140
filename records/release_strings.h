// The release string of the installation, stamped into the release-strings
// binary by the carried tool UpdateVersion.
#pragma once

#include <string>

// Runs `"<updateVersionPath>" "<programDir>" "<label>" write` from
// startDir (each word quoted where it needs it, RunTool), then makes
// programDir the working directory again, also when the tool could not be
// started. 1 when the tool ran to its end, 0 when it could not be started.
// The mode and flag arguments are kept for the callers' sake; they are not
// read.
int UpdateVstrings64(int mode, const std::string& label, int flag);
