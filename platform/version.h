// File-version information: the version resource (VS_VERSIONINFO) of a PE
// file, PE32 or PE32+, read from the file's bytes, with no PE loader.
//
// Where the resource is looked for: data directory entry 2 (resources),
// mapped to the file through the section table; in it the first name of
// type 16 (RT_VERSION) and that name's first language. Every offset and
// size read from the file is checked against the file and the section that
// holds the resource directory; the directory walk has a fixed depth of
// three, so a directory that points back at itself cannot make it loop.
// A malformed file is a file without version information, never a crash.
//
// The block that GetFileVersionInfo writes is our own in-memory form, not
// the resource's bytes: every node of the resource tree flattened to its
// full key path ("\\StringFileInfo\\040904b0\\FileVersion") and its value,
// with text values already converted to narrow text. VerQueryValue reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf16.h"

namespace platform {

// Layout of the value of "\\" (VS_FIXEDFILEINFO).
struct FixedFileInfo {
    std::uint32_t dwSignature;  // kFixedFileInfoSignature
    std::uint32_t dwStrucVersion;
    std::uint32_t dwFileVersionMS;  // first number << 16 | second
    std::uint32_t dwFileVersionLS;  // third << 16 | fourth
    std::uint32_t dwProductVersionMS;
    std::uint32_t dwProductVersionLS;
    std::uint32_t dwFileFlagsMask;
    std::uint32_t dwFileFlags;
    std::uint32_t dwFileOS;
    std::uint32_t dwFileType;
    std::uint32_t dwFileSubtype;
    std::uint32_t dwFileDateMS;
    std::uint32_t dwFileDateLS;
};
static_assert(sizeof(FixedFileInfo) == 52);
inline constexpr std::uint32_t kFixedFileInfoSignature = 0xFEEF04BD;

// Size of the block GetFileVersionInfo writes for this file, or 0 with the
// last error set: the file's open error (2, 3, 5, ...) when it cannot be
// read, ERR_BAD_EXE_FORMAT when it is not a well-formed PE file,
// ERR_RESOURCE_TYPE_NOT_FOUND when it has no version resource,
// ERR_RESOURCE_NAME_NOT_FOUND / ERR_RESOURCE_DATA_NOT_FOUND when the
// resource directory or the resource itself is malformed.
std::uint32_t GetFileVersionInfoSize(std::string_view path);

// Writes the block into data[0..size). False with the last error set as
// above, or ERR_INSUFFICIENT_BUFFER when size is smaller than
// GetFileVersionInfoSize gave (the block cannot be cut short usefully).
bool GetFileVersionInfo(std::string_view path, std::uint32_t size, void* data);

// Looks up subBlock in a block written by GetFileVersionInfo. Components
// are separated by '\' and compare without regard to ASCII case; empty
// components are ignored, so "\\" and "" name the root. True with *value
// pointing into the block and *length set:
//   "\\"                          the FixedFileInfo (length 52)
//   "\\VarFileInfo\\Translation"  language/code-page pairs, 4 bytes each
//                                 (language in the low 16 bits)
//   "\\StringFileInfo\\<lang><cp>\\<name>"  narrow NUL-terminated text;
//                                 length counts the characters with the NUL
// A node without a value answers with length 0. False, with the last
// error ERR_RESOURCE_TYPE_NOT_FOUND, when no node has that path; the first
// of several nodes with the same path wins. A failed query sets *length to
// 0 (ERR_INVALID_PARAMETER for a null argument or a block that is not ours).
bool VerQueryValue(const void* block, std::string_view subBlock, const void** value, std::uint32_t* length);

// The user's default language: US English.
std::uint16_t GetUserDefaultLangID();

// ---- Below: for the tools that write and rewrite version resources, and
// for the fuzz target. Offsets are into the image given.

// One node of the version resource tree.
struct VersionNode {
    std::string path;  // "\\StringFileInfo\\040904b0\\FileVersion"; "" for the root
    bool text = false;  // wType 1: the value is UTF-16 text
    std::size_t nodeOffset = 0;   // wLength, wValueLength, wType, key, value, children
    std::size_t valueOffset = 0;
    std::size_t valueSize = 0;    // bytes, as wValueLength gives them (cut to the node)
};

// The nodes of the version resource in an image, in file order; nullopt
// (last error as for GetFileVersionInfoSize) when there is none.
std::optional<std::vector<VersionNode>> ReadVersionNodes(std::span<const std::uint8_t> image);

// The GetFileVersionInfo block for an image held in memory; empty with the
// last error set when it has no version resource.
std::vector<std::uint8_t> VersionInfoFromImage(std::span<const std::uint8_t> image);

// Text conversions of version resources: the code base's one UTF-16
// conversion (base/utf16.h; an unpaired surrogate becomes U+FFFD).
using base::NarrowFromUtf16;
using base::Utf16FromNarrow;

}  // namespace platform
