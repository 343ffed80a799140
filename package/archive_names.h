// The names inside archives (zip and cabinet entries, tree-diff paths) as
// the places they may be written to. An archive comes from a package or
// from a backup that sat on disk, so a name is never trusted: it is
// decoded first, then split into the components of a path below the
// extraction directory, or refused.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace package {

enum class EntryNameFault {
    None,
    Empty,      // no name, or only separators and "." components
    Nul,        // a NUL byte inside the name
    Absolute,   // starts with '\' or '/'
    Drive,      // starts with a drive ("C:")
    DotDot,     // a ".." component
    Colon,      // a ':' elsewhere: a drive-relative path ("C:x") or a data stream ("x:y") to Win32
    TooLong,    // over kMaxEntryNameLength bytes, or a component over 255
};

inline constexpr std::size_t kMaxEntryNameLength = 4096;

struct EntryPath {
    std::vector<std::string> components;  // never empty, none "", "." or ".."
    bool isDirectory = false;             // the name ended in a separator
};

// Splits a decoded (UTF-8) name: '\' and '/' both separate; empty and "."
// components are dropped (so "a//b" and "a\.\b" are "a\b"). Anything that
// could lead outside the extraction directory is refused with its fault;
// *path is then left empty.
EntryNameFault SplitEntryName(std::string_view name, EntryPath* path);

// "an absolute path", "a '..' component", ... for log lines.
const char* DescribeEntryNameFault(EntryNameFault fault);

// The components joined with '\', as the product's own paths are written.
std::string JoinEntryPath(const EntryPath& path);

// Code page 437 (names in zip archives without the UTF-8 flag) to UTF-8.
std::string DecodeCp437(std::string_view bytes);

// Windows-1252 (names in cabinets without the UTF-8 attribute) to UTF-8;
// the five unassigned bytes become U+FFFD.
std::string DecodeWindows1252(std::string_view bytes);

}  // namespace package
