// The registry, read from a text file in the registry editor's export format:
//
//   Windows Registry Editor Version 5.00          (or "REGEDIT4")
//   [HKEY_LOCAL_MACHINE\Software\Miral\Corvan]      ("[...] ; comment" too)
//   "Path"="C:\\Miral\\Corvan"                      (\\ and \" escapes only)
//   @="default value"                             ("; comment" may follow data)
//   "Count"=dword:0000001f
//   "Blob"=hex:01,02,\                              (other types: opaque bytes,
//     03                                             lines continued by '\')
//   ; comment                                     ('#' lines too)
//
// The lines are read by the registry editor's import rules, each written
// down beside the code that applies it (registry.cpp) and pinned by a test.
// The file is the one named by the environment variable UPVELOR_REGISTRY,
// else /etc/upvelor/registry.reg. It may be saved as UTF-16LE with a byte
// order mark, as the registry editor writes it, or as UTF-8/ASCII.
// Only HKEY_LOCAL_MACHINE is kept; sections of other hives are passed over.
// "[-KEY]" removes a key and its subtree and "Name"=- removes a value, as an
// import of the file would, so that a script may append such lines.
//
// Key and value names compare case-insensitively (ASCII); subkeys enumerate
// in case-insensitive name order; every key named in the file implies its
// ancestors. A later line for the same value replaces the earlier one.
//
// Read-only. The file is read again when its name, size, modification time
// or identity changed since the last read (a script run by the installer may
// append to it). A malformed line (or a value over 1 MiB, or a line over
// 64 Ki characters) is skipped and remembered for RegistryFileProblem. A
// file that cannot be read, is not a regular file, is larger than 64 MiB,
// has more than 1 Mi lines or names more than 1 Mi keys, lacks the header
// line, or cannot be held in memory behaves as an empty registry. Each read
// indexes the keys once, so that enumerating N subkeys costs O(N).
//
// Results are last-error numbers (errors.h); the functions do not set the
// last error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

struct RegKey {
    std::string path;  // full path below HKEY_LOCAL_MACHINE, as opened ("" is the hive itself)
};

// Opens HKEY_LOCAL_MACHINE\subKey (a trailing '\' is allowed; "" opens the
// hive). 64-bit view only: there is no other. ERR_SUCCESS, or
// ERR_FILE_NOT_FOUND when the key does not exist or the name is malformed
// (an empty component such as "A\\\\B" or a leading '\').
std::uint32_t RegOpenKey(std::string_view subKey, RegKey* key);

// Opens the subkey `name` (which may itself hold '\'-separated components)
// of an open key. Results as RegOpenKey.
std::uint32_t RegOpenSubKey(const RegKey& parent, std::string_view name, RegKey* key);

// As RegQueryValueExA. valueName "" is the default value ("@"). *size in is
// the buffer capacity in bytes.
//   ERR_SUCCESS: *value = the data, *size = bytes including the NUL of a
//     string. With value == nullptr only *size is set (a size query).
//   ERR_MORE_DATA: the data (plus its NUL) does not fit; *size = bytes
//     needed, *value unchanged.
//   ERR_FILE_NOT_FOUND: no such value, or the key no longer exists after a
//     re-read; *value and *size unchanged.
//   ERR_INVALID_PARAMETER: size == nullptr.
// A dword value reads as its 4 bytes, little-endian, and an opaque value as
// its bytes (as Win32 gives raw data for any type); neither has a NUL
// added.
std::uint32_t RegQueryString(const RegKey& key, std::string_view valueName, std::string* value, std::uint32_t* size);

// Number of subkeys, length of the longest subkey name (characters, without
// NUL) and of the longest value's data (bytes, with the NUL of a string).
// Any pointer may be null. ERR_SUCCESS or ERR_FILE_NOT_FOUND (key gone).
std::uint32_t RegQueryInfoKey(const RegKey& key, std::uint32_t* subKeyCount, std::uint32_t* maxSubKeyLength,
                              std::uint32_t* maxValueLength);

// The name (as spelled where the file first names it) of subkey `index` in
// case-insensitive name order. ERR_NO_MORE_ITEMS past the end,
// ERR_FILE_NOT_FOUND when the key is gone.
std::uint32_t RegEnumKey(const RegKey& key, std::uint32_t index, std::string* name);

// The problem found in the registry file on its last read, or "" (the core
// logs it): "<file>: line N: why" for the first malformed line, with
// " (and K more)" when there were others; for a file refused as a whole
// "<file>: cannot be read (error)", "<file>: larger than 67108864 bytes",
// "<file>: more than 1048576 lines", "<file>: line N: more than 1048576
// keys" or "<file>: out of memory".
std::string RegistryFileProblem();

// The registry file in use: UPVELOR_REGISTRY, else /etc/upvelor/registry.reg.
std::string RegistryFileName();

}  // namespace platform
