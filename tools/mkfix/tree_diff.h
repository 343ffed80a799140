// The tree diff that patches the product's Java runtime: made here from an
// old and a new tree, applied on the installed system by the carried Java
// tool (tools/TreeFilePatch, which reads the same format) and, to prove a
// fresh diff and for the tests, by ApplyTreeDiff.
//
// Format, version 1. Integers are little-endian; every length is checked
// against the bytes left before it is used.
//
//   magic     8 bytes "UPVTDIFF"
//   version   u16 = 1
//   entries   until the end marker, each:
//     kind    u8: 1 directory (exists in the new tree; made with its parents),
//                 2 added file, 3 removed file, 4 changed file,
//                 5 removed directory (with everything in it)
//     path    u16 length (1..4096) + bytes: relative, components separated
//             by '/' (a reader also takes '\' as a separator); refused when
//             empty, absolute ('/' or '\' first), with a drive ("X:"), with
//             an empty, "." or ".." component, or holding NUL. No two
//             entries name the same path.
//     kinds 3, 4: source size u64, source CRC-32 u32 (zlib's CRC)
//     kinds 2, 4: target size u64, target CRC-32 u32,
//                 mode u32 (permission bits, at most 0777)
//                 raw size u64, packed size u64, packed bytes: a zlib stream
//                 (deflate) that inflates to exactly raw size bytes, with no
//                 byte after its end. For kind 2 the raw bytes are the file
//                 (raw size = target size); for kind 4 a delta (below) with
//                 raw size at most 13 * target size + 1.
//   end       u8 0
//   checksum  u32 CRC-32 of every byte before it: the last four bytes of the
//             diff, checked before anything else is read.
//
//   delta     operations until the end operation, each:
//     1 copy    source offset u64, length u32 (>= 1): bytes of the source
//     2 insert  length u32 (>= 1), the bytes
//     0 end     the output must then be exactly target size bytes long
//   A copy outside the source or output beyond target size is an error.
//
// Applying: the new tree is the source tree with every file, directory and
// symbolic link copied (links as links, files with their bytes, times and
// permission bits), except what the removals name (a removed directory must
// hold nothing the diff does not remove as well); changed files are written
// from their delta, added files from their bytes, directory entries made.
// Before writing, every removed or changed file must be a regular file in
// the source with the recorded size and CRC ("made for another source
// tree" otherwise); after writing, every added or changed file has its
// recorded size, CRC and mode and every removed path is absent.
//
// Host-side code (mkfix): std::filesystem, no logging, no global state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mkfix {

enum class TreeDiffKind : std::uint8_t {
    kEnd = 0,
    kDirectory = 1,
    kAdded = 2,
    kRemoved = 3,
    kChanged = 4,
    kRemovedDirectory = 5,
};

inline constexpr char kTreeDiffMagic[8] = {'U', 'P', 'V', 'T', 'D', 'I', 'F', 'F'};
inline constexpr std::uint16_t kTreeDiffVersion = 1;
inline constexpr std::size_t kTreeDiffMaxPath = 4096;

struct TreeDiffEntry {
    TreeDiffKind kind = TreeDiffKind::kEnd;
    std::string path;  // '/'-separated, validated
    std::uint64_t sourceSize = 0, targetSize = 0, rawSize = 0;
    std::uint32_t sourceCrc = 0, targetCrc = 0, mode = 0;
    std::span<const std::uint8_t> packed;  // into the parsed bytes
};

// Why a path from a diff is refused, or nullopt when it is a valid
// relative path; *normal receives it with '/' separators.
std::optional<std::string> TreeDiffPathProblem(std::string_view path, std::string* normal);

// Validates the whole structure (the CRC, magic, version, every entry, every
// path, no duplicates, the end marker right before the CRC) without
// inflating payloads. nullopt with *message naming the fault and its offset.
std::optional<std::vector<TreeDiffEntry>> ParseTreeDiff(std::span<const std::uint8_t> bytes, std::string* message);

// Inflates an added or changed entry's payload: true with exactly rawSize
// bytes in *out, or false with *message (truncated, damaged, longer or
// shorter than declared, bytes after the stream). Never grows *out beyond
// rawSize.
[[nodiscard]] bool ExpandTreeDiffPayload(const TreeDiffEntry& entry, std::vector<std::uint8_t>* out,
                                         std::string* message);

// Runs a delta over source: true with targetSize bytes in *out, or false
// with *message.
[[nodiscard]] bool ApplyTreeDelta(std::span<const std::uint8_t> source, std::span<const std::uint8_t> delta,
                                  std::uint64_t targetSize, std::vector<std::uint8_t>* out, std::string* message);

// The delta that turns source into target: copy ranges found by matching
// 32-byte blocks of the source (indexed by a hash) in the target with a
// rolling hash, each match extended both ways; the rest inserted.
std::vector<std::uint8_t> MakeTreeDelta(std::span<const std::uint8_t> source, std::span<const std::uint8_t> target);

// Makes the diff that turns the tree srcDir into dstDir, then proves it by
// applying it into a temporary directory and comparing the result with
// dstDir. Symbolic links must be the same in both trees (the diff carries
// none). false with *message when a tree cannot be read, holds a link that
// differs, or the proof fails.
[[nodiscard]] bool MakeTreeDiff(const std::string& srcDir, const std::string& dstDir, std::vector<std::uint8_t>* out,
                                std::string* message);

// Writes dstDir as srcDir patched by the diff (see above). An existing
// dstDir is removed first (links in it are removed, never followed); dstDir
// may not be srcDir or lie inside it or hold it. On any failure dstDir is
// removed again and *message says why.
enum class ApplyTreeDiffResult {
    kOk = 0,
    kDamaged = 3,       // the diff does not parse or a payload does not inflate
    kWrongSource = 4,   // made for another source tree
    kCannotWrite = 5,   // dstDir could not be removed or written
    kDoesNotVerify = 6, // the written tree does not match the diff
};
[[nodiscard]] ApplyTreeDiffResult ApplyTreeDiff(const std::string& srcDir, const std::string& dstDir,
                                                std::span<const std::uint8_t> bytes, std::string* message);

}  // namespace mkfix
