// Environment, the running executable, the clock, single instance.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

std::optional<std::string> GetEnvironmentVariable(std::string_view name);

// Full host path of the running executable; empty with the last error set
// when it cannot be read.
std::string GetModuleFileName();

// The local time in the C library's fixed 24-character form,
// "Www Mmm dd hh:mm:ss yyyy".
std::string LocalTimeText();

// Suspends the process for the given time.
void Sleep(unsigned milliseconds);

// Holds, for the life of the process, the lock that stands in for the
// top-level window of the given class. False when another process holds it.
// The lock file lives in the directory named by TEMP when it exists, else /tmp.
bool AcquireInstanceLock(std::string_view windowClass);

}  // namespace platform
