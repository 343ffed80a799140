// Byte layouts of the package records VERSION and FILEENTRY, and checked
// readers for them.
//
// The readers take the resource's bytes and never read outside them: a
// count, offset or name that claims more than the resource holds is an
// error with a message naming the field, never a read past the end.
// Leaf code: knows nothing of InstallerState and writes no log.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace package {

using Bytes = std::span<const std::uint8_t>;

inline constexpr std::size_t kLabelSize = 100;

// VERSION record header offsets.
inline constexpr std::size_t kVerBaseLabel = 0;
inline constexpr std::size_t kVerNewLabel = 100;
inline constexpr std::size_t kVerReserved = 200;
inline constexpr std::size_t kVerReleaseCount = 204;
inline constexpr std::size_t kVerStringsChecksum = 208;
inline constexpr std::size_t kVerFileCount = 212;
inline constexpr std::size_t kVerFileCountKind = 216;
inline constexpr std::size_t kVerDataDiskKB = 220;
inline constexpr std::size_t kVerProgramDiskKB = 224;
inline constexpr std::size_t kVerPackageKind = 228;
inline constexpr std::size_t kVerHeaderSize = 232;

inline constexpr std::size_t kReleaseEntryFixed = 104;   // checksum + label
inline constexpr std::size_t kFileTableEntryFixed = 24;  // six words
inline constexpr std::size_t kFileEntryWords = 9;        // after the name

// Actions and directory kinds of FILEENTRY and the file table.
enum : std::uint32_t { ACTION_PATCH = 1, ACTION_REPLACE = 2, ACTION_NOPAYLOAD = 3, ACTION_OLDFIX = 4 };
enum : std::uint32_t { DIR_PROGRAM = 1, DIR_DATA = 2, DIR_SYSTEM = 3 };
enum : std::uint32_t { KIND_PLAIN = 0, KIND_HOTFIX = 1, KIND_FIXPACK = 2 };

// The checksum word of an entry the builder did not fill.
inline constexpr std::uint32_t kUnfilledChecksum = 0xCCCCCCCCu;

struct VersionHeader {
    std::string baseLabel;  // the 100-byte field up to its first NUL
    std::string newLabel;
    std::uint32_t releaseCount = 0;     // R, word 204
    std::uint32_t stringsChecksum = 0;  // word 208
    std::uint32_t fileCount = 0;        // F, word 212
    std::uint32_t fileCountKind = 0;    // word 216
    std::uint32_t dataDiskKB = 0;
    std::uint32_t programDiskKB = 0;
    std::uint32_t packageKind = 0;
    // Entries the readers process: word 212 for kind 0, word 216 otherwise.
    std::uint32_t EntriesToProcess() const { return packageKind == KIND_PLAIN ? fileCount : fileCountKind; }
};

struct ReleaseEntry {
    std::uint32_t checksum = 0;
    std::string label;  // the 100-byte field up to its first NUL
    std::string name;
};

struct FileTableEntry {
    std::uint32_t nameLength = 0;  // as the builder counted it; not used
    std::uint32_t action = 0;
    std::uint32_t dirKind = 0;
    std::uint32_t baseChecksum = 0;
    std::uint32_t newChecksum = 0;
    std::uint32_t resourceId = 0;
    std::string name;
};

struct FileEntry {
    std::string name;
    std::uint32_t action = 0;
    std::uint32_t dirKind = 0;
    std::uint32_t baseSize = 0;
    std::uint32_t newSize = 0;
    std::uint32_t baseChecksum = 0;
    std::uint32_t newChecksum = 0;
    std::uint32_t baseTime = 0;
    std::uint32_t newTime = 0;
    std::uint32_t blockCount = 0;
};

struct VersionRecord {
    VersionHeader header;
    std::vector<ReleaseEntry> releases;  // R entries
    std::vector<FileTableEntry> files;   // EntriesToProcess() entries
    std::size_t fileTableOffset = 0;     // where the file table starts
    std::size_t endOffset = 0;           // one past the last entry read
};

std::uint32_t ReadLE32(Bytes bytes, std::size_t offset);  // caller checks bounds

// Reads the header only. Fails (nullopt, *error set) when the record is
// shorter than the header.
std::optional<VersionHeader> ParseVersionHeader(Bytes record, std::string* error);

// Reads the whole record, each entry its fixed part (kReleaseEntryFixed,
// kFileTableEntryFixed) and its NUL-terminated name. At most maxFiles
// file-table entries are kept (the rest are still checked to lie inside the
// record); the release entries are all kept. Fails with *error naming the
// first entry that runs past the end of the record.
std::optional<VersionRecord> ParseVersionRecord(Bytes record, std::string* error,
                                                std::size_t maxFiles = SIZE_MAX);

// Reads a FILEENTRY resource: name, NUL, nine words. Fails when the name
// has no NUL inside the resource or fewer than 36 bytes follow it.
std::optional<FileEntry> ParseFileEntry(Bytes record, std::string* error);

// FILEMETA n, beside FILEENTRY n (optional: a package without it leaves
// the mode of a file it adds to the installer): what the new release's
// file is besides its bytes.
//   word 0   kind: META_FILE or META_LINK
//   word 4   a file's permission bits (07777 at most); 0 for a link
//   word 8   how many directories at the end of the entry's path the base
//            release lacks: the fix makes them, and its revert takes them
//            out again when they are empty (at most the path's depth)
//   word 12  L: the length of a link's target text; 0 for a file
//   L bytes  the link's target, no NUL; nothing may follow it
// A link entry is a replace entry whose content (size, checksum, payload)
// is its target text.
inline constexpr std::size_t kFileMetaFixed = 16;
inline constexpr std::size_t kMaxLinkTarget = 4095;
enum : std::uint32_t { META_FILE = 1, META_LINK = 2 };

struct FileMeta {
    std::uint32_t kind = META_FILE;
    std::uint32_t mode = 0;
    std::string linkTarget;
    std::uint32_t newDirs = 0;
    bool IsLink() const { return kind == META_LINK; }
};

// True when a link named entryName (backslash-separated, relative to its
// directory) holding `target` leads to a name inside that directory: the
// target is relative ('/'-separated, no backslash), non-empty, at most
// kMaxLinkTarget bytes without NUL, and its ".." components never climb
// above the directory's root. Decided on the text alone.
bool LinkTargetStaysInside(std::string_view entryName, std::string_view target);

// Reads a FILEMETA resource of the entry named entryName. Fails (*error
// says which field) for a short or over-long record, an unknown kind, mode
// bits beyond 07777, more new directories than entryName has, a file with
// a target, or a link whose target is empty, too long, or does not stay
// inside (LinkTargetStaysInside).
std::optional<FileMeta> ParseFileMeta(Bytes record, std::string_view entryName, std::string* error);

}  // namespace package
