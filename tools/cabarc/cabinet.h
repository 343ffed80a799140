// Cabinet (MS-CAB) archives as the installer uses them: a component
// directory packed with the paths of its files, and unpacked again, over
// libgcab. Leaf code: paths in either form (Windows-style with drives and
// '\', or host paths; see platform/paths.h), results and messages returned,
// no globals, nothing logged.
//
// What a cabinet holds, and how it comes back:
// - Names are the paths relative to the working directory, '\'-separated,
//   with the spelling they have on disk. Non-ASCII names are stored as
//   UTF-8 with the name attribute 0x80.
// - Contents are compressed with MSZIP in one cabinet folder. A cabinet
//   holds at most 4 GiB of data (its offsets are 32-bit).
// - Times are the DOS date and time of each entry, read and written as UTC
//   (as libgcab reads them back): 2-second resolution, odd seconds round
//   down; times before 1980 are stored as 1980-01-01 00:00:00.
// - A file whose owner may execute it carries the attribute 0x40. A file
//   whose permission bits are not 0755 with it or 0644 without it has them
//   in the permission table (kModeTableMagic) in the header's reserved area,
//   which other readers pass over. A file comes back with the bits the
//   table gives, else 0755 or 0644, also when it overwrites a file: never
//   more than it was packed with; set-id and sticky bits never come back.
//   Other attributes, owners and directory modes are not kept.
// - Cabinets have no directory entries. An empty directory is stored as a
//   zero-length entry with the directory attribute 0x10, which other
//   readers unpack as an empty file. Directories that hold something are
//   only implied by the names below them, so their own times are not kept
//   (an entry for them would stop other readers, which cannot write a file
//   where they have made a directory).
// - Symbolic links are stored as links, never followed, whatever they lead
//   to (a directory, a file outside, nothing): an entry with the attribute
//   0x400 (FILE_ATTRIBUTE_REPARSE_POINT) whose data is the link's target,
//   1 to 4095 bytes, kept verbatim, and the link's own time. They come back
//   as links with that target (other readers unpack a small file holding
//   it). Only the directories the patterns name are reached through a link.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cabarc {

inline constexpr std::uint32_t kAttributeDirectory = 0x10;  // FILE_ATTRIBUTE_DIRECTORY
inline constexpr std::uint32_t kAttributeExecute = 0x40;    // _A_EXEC
inline constexpr std::uint32_t kAttributeNameIsUtf8 = 0x80;
inline constexpr std::uint32_t kAttributeLink = 0x400;  // FILE_ATTRIBUTE_REPARSE_POINT

// The permission table in the cabinet header's reserved area: this magic,
// then for each file whose permission bits are not what its execute
// attribute gives (0644, 0755) its index in the file table and its bits
// (0777 at most), both 16-bit little-endian. The header holds at most
// 60,000 reserved bytes.
inline constexpr std::string_view kModeTableMagic = "UPVM";
inline constexpr std::size_t kMaxModeRecords = (60000 - kModeTableMagic.size()) / 4;

// Packs into a new cabinet at `archive` what the patterns name. A pattern
// is a path relative to `workingDir` whose last component may hold '*' and
// '?' (matched without regard to case); what it matches is stored with its
// path relative to `workingDir`, directories with everything below them
// when `recurse`. A pattern that matches nothing adds nothing (so an empty
// directory packs into an empty cabinet), but the directory part of every
// pattern must exist. Refused: absolute patterns, drives, '..', wildcards
// before the last component. Below each pattern's directory the tree is
// read by descriptor and no link is ever followed: a directory swapped for
// a link while it is read fails the pack. The cabinet is written under a
// new name of its own beside `archive` (never through what is at a name),
// mode 0600, then renamed over `archive`, replacing a link there itself.
// False with a one-line `*message` otherwise; the archive is then not
// written.
[[nodiscard]] bool CreateCabinet(const std::string& workingDir, std::span<const std::string> patterns,
                                 const std::string& archive, bool recurse, std::string* message);

// Unpacks every entry of `archive` into `dest` (created when missing), or
// into `workingDir` without one; existing files are overwritten.
//
// Where an entry goes: when `dest` lies inside `workingDir`, a name that
// already leads into `dest` from `workingDir` (its leading components equal
// dest's path relative to workingDir, compared without regard to case) is
// written at that path under `workingDir`; every other name is written
// under `dest`. So a cabinet packed from `hts\*` in P unpacks again into
// P\hts\ as it was, and one packed from the inside of a tree into any
// directory.
//
// Safety: every name is decoded (UTF-8 with the attribute 0x80, else
// Windows-1252) and checked (package::SplitEntryName); files are written
// only below `dest` through platform::ExtractionRoot, which never follows
// a link; a link entry is made as a link (its target checked for length
// and NUL only), never written through by a later entry. A refused or
// failed entry adds one line to `*messages` naming it
// and why; the others are still written, and the result is false. A
// damaged cabinet (unreadable header, bad checksums, data shorter than
// declared) is false with its message; the entry it ended in is taken away
// again, never left part-written.
//
// Size: the sizes the entries declare are added up and held against the
// destination's free space first; when they do not fit, nothing is
// written. Each file is streamed to disk as libgcab decompresses it, so
// memory does not grow with a file's size.
[[nodiscard]] bool ExtractCabinet(const std::string& archive, const std::string& workingDir,
                                  const std::optional<std::string>& dest, std::vector<std::string>* messages);

// --- Entry names, for ExtractCabinet and the fuzz target ---------------------

struct EntryPlan {
    std::vector<std::string> components;  // below dest; empty for dest itself
    bool isDirectory = false;
    bool isLink = false;
    std::string fault;                    // why the entry is refused; empty when it is not
};

// Where the stored name (raw bytes, with its attributes) goes below dest.
// destFromWorkingDir: dest's components relative to the working directory
// when dest lies inside it (empty when dest is the working directory),
// nullopt when it lies elsewhere.
EntryPlan PlanEntry(std::string_view storedName, std::uint32_t attributes,
                    const std::optional<std::vector<std::string>>& destFromWorkingDir);

// The stored name for a message: one line, control bytes as \xNN.
std::string PrintableName(std::string_view storedName);

}  // namespace cabarc
