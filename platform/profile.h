// Private profiles (ini files) with Win32's semantics.
//
// Reading: "[section]" lines open sections (the name is what lies between
// '[' and the last ']', blanks trimmed); "key=value" lines hold keys (blanks
// trimmed around the key and the value); a line without '=' is a key
// without a value; lines starting with ';' are comments. Section and key
// names compare case-insensitively (ASCII). Only the first section of a name
// is searched, and within it the first key of a name. CRLF, LF and lone CR
// all end lines. A file that cannot be read is treated as absent.
//
// Writing: every write reads the file, changes it in memory and replaces it
// atomically (a temporary file in the same directory, flushed to disk, then
// renamed over the file), so that a crash leaves either the old or the new
// file. A rewritten file keeps its line endings (CRLF for a new file) and
// its other lines as they were. A write that changes nothing does not touch
// the file. Names and values that would break the file's line structure
// (CR, LF or NUL anywhere; ']' in a section name; '=' in a key name; an
// empty section name) are refused with ERR_INVALID_PARAMETER.
//
// Limits, so that the work a call does is bounded whatever the file holds:
// at most kMaxProfileSize bytes, kMaxProfileLines lines and
// kMaxProfileLineLength characters a line. A file over a limit is refused
// as a whole, by reads (the default, as for a file that cannot be read) and
// by writes (false, the file untouched), and so is a write whose result
// would be over one. Running out of memory is a refusal too
// (ERR_NOT_ENOUGH_MEMORY), never the end of the process.
//
// File paths go through HostPath (paths.h). Failing writes set the last
// error (errors.h) and return false; a refused or unreadable file sets it
// on reads too, and ProfileFileProblem says why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

inline constexpr std::uint64_t kMaxProfileSize = 16 << 20;     // ERR_FILE_TOO_LARGE
inline constexpr std::size_t kMaxProfileLines = 1 << 18;       // ERR_FILE_TOO_LARGE
inline constexpr std::size_t kMaxProfileLineLength = 1 << 16;  // ERR_INVALID_DATA

// As GetPrivateProfileStringA.
// - section and key given: the key's value with one pair of enclosing
//   double (or single) quotes removed; the default when the section or key
//   is missing or the key has no '='. Result: characters copied, without NUL.
// - section given, key nullopt: the names of the section's keys that have a
//   value, each NUL-terminated, the list ended by an extra NUL; the default
//   (as above) when that list is empty or the section missing.
// - section nullopt: the section names, each NUL-terminated, the list ended
//   by an extra NUL.
// Trailing blanks of the default are removed (all but its first character).
// A single value is truncated to size - 1 characters (result size - 1).
// A list that does not fit with room to spare (its names, their NULs and the
// final NUL fill exactly size bytes or more) is cut inside the name that
// does not fit, ended by two NULs, and the result is size - 2.
// A file that cannot be read gives the default, unquoted as it is, in every
// form. size 0 or a null buffer: result 0, nothing written.
std::uint32_t GetPrivateProfileString(std::optional<std::string_view> section, std::optional<std::string_view> key,
                                      std::string_view defaultValue, char* buffer, std::uint32_t size,
                                      std::string_view file);

// Convenience: the value as GetPrivateProfileString gives it with a buffer
// of maxChars, that is at most maxChars - 1 characters.
std::string GetProfileString(std::string_view section, std::string_view key, std::string_view defaultValue,
                             std::string_view file, std::uint32_t maxChars = 261);

// As WritePrivateProfileStringA: sets key=value in section, creating the
// section (at the end of the file) and the key (after the section's last
// line that is not blank) as needed; leading blanks of the value are not
// written. A nullopt key deletes every section of that name; a nullopt
// value deletes the key. Deleting what is not there succeeds. Creates the
// file (CRLF) when absent.
[[nodiscard]] bool WritePrivateProfileString(std::string_view section, std::optional<std::string_view> key,
                               std::optional<std::string_view> value, std::string_view file);

// As GetPrivateProfileSectionA: the lines of the first section of that name
// as "key=value" (the value as written, quotes kept) or "key" for a line
// without '=', comments and blank lines left out; each NUL-terminated, the
// list ended by an extra NUL. Truncation and result as the lists of
// GetPrivateProfileString; a missing section or file gives an empty list
// (two NULs where there is room) and 0.
std::uint32_t GetPrivateProfileSection(std::string_view section, char* buffer, std::uint32_t size,
                                       std::string_view file);

// As WritePrivateProfileSectionA: every section of that name loses its
// lines (blank lines at its end are kept), then the first one (created at
// the end of the file if absent, even for an empty list) gets the pairs.
// pairs: "key=value" strings, each NUL-terminated, ended by an empty one (or
// the end of the view); a string without '=' is passed over.
[[nodiscard]] bool WritePrivateProfileSection(std::string_view section, std::string_view pairs, std::string_view file);

// An editor of one profile file, for many reads and changes of it: the
// functions above read and replace the whole file for each call, this reads
// it once and replaces it once. Each member has the semantics of the
// function of the same shape above (results, truncation, quoting, last
// error, ProfileFileProblem), with these differences:
//  - The file is read at the first call and every call answers from and
//    changes the copy in memory; reads see the changes made so far. Nothing
//    reaches the file before Commit.
//  - A change that is refused (an invalid name or value, a file that cannot
//    be read or is over a limit, a line too long, no memory) returns false
//    as the function would; from then on the editor is spoiled: every
//    Commit fails with that first refusal's last error and problem and
//    leaves the file as it was. A sequence of changes is written whole or
//    not at all, and checking Commit alone is enough.
//  - Commit replaces the file atomically, as every write above does (the
//    limits on the whole file are checked here): true when the file was
//    replaced or nothing needed writing; false with the last error and
//    ProfileFileProblem set, the file untouched.
//  - The file is not locked: what another program writes to it between the
//    first call and Commit is lost.
// Lookups take constant time on average whatever the number of sections and
// keys (names are indexed by their folded spelling).
class ProfileEditor {
public:
    explicit ProfileEditor(std::string_view file);
    ~ProfileEditor();
    ProfileEditor(const ProfileEditor&) = delete;
    ProfileEditor& operator=(const ProfileEditor&) = delete;

    // GetPrivateProfileString and GetProfileString.
    std::uint32_t GetString(std::optional<std::string_view> section, std::optional<std::string_view> key,
                            std::string_view defaultValue, char* buffer, std::uint32_t size);
    std::string Get(std::string_view section, std::string_view key, std::string_view defaultValue,
                    std::uint32_t maxChars = 261);
    // WritePrivateProfileString; Commit reports a refusal as well.
    bool Write(std::string_view section, std::optional<std::string_view> key, std::optional<std::string_view> value);
    // GetPrivateProfileSection.
    std::uint32_t GetSection(std::string_view section, char* buffer, std::uint32_t size);
    // WritePrivateProfileSection; Commit reports a refusal as well.
    bool WriteSection(std::string_view section, std::string_view pairs);

    [[nodiscard]] bool Commit();

private:
    struct Model;
    void Load();
    Model* Readable();
    Model* Writable();
    bool Refused(std::uint32_t error);
    void NoteRefusal();
    template <typename Body, typename Fallback>
    auto Guarded(bool changes, Body body, Fallback fallback) -> decltype(body());

    std::string file_;
    std::unique_ptr<Model> model_;
    bool refused_ = false;
    std::uint32_t refusedError_ = 0;
    std::string refusedProblem_;
};

// Why the last call above (of a function or an editor) refused or could
// not read or write its file, for the core to log, or "" when it found no problem (a missing file is none):
//   "<file>: larger than 16777216 bytes"
//   "<file>: more than 262144 lines"
//   "<file>: line N is longer than 65536 characters"
//   "<file>: would have ... " (a write whose result would break a limit)
//   "<file>: cannot be read (5)" / "<file>: cannot be written (112)"
//   "<file>: out of memory"
// <file> is the host path.
std::string ProfileFileProblem();

}  // namespace platform
