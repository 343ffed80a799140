// Paths of the original platform on this one.
//
// A path may use '\' or '/'. "X:" at the start names a drive, whose root is
// "/" unless the environment variable UPVELOR_DRIVE_X names another
// directory. A path that starts with a separator starts at "/"; any other
// path is relative to the working directory. Each component is looked up
// case-insensitively, because the product stores its directories upper-cased:
// an exact match wins, otherwise the first case-insensitive match in byte
// order. A component that does not exist is kept as written, so that files
// and directories are created with the names the caller gave. Host paths
// ("/opt/corvan") are valid as they are.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The host path for a path in either form. Never fails: what does not exist
// is spelled as given.
std::string HostPath(std::string_view path);

// True for '\' and '/'.
inline bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// ASCII case-insensitive comparison, as the original platform's file system.
bool EqualsNoCase(std::string_view a, std::string_view b);
int CompareNoCase(std::string_view a, std::string_view b);

}  // namespace platform
