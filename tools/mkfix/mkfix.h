// The package builder: from a JSON manifest and the release trees it names,
// writes a package (a copy of the installer stub with the package's
// resources appended).
//
// Manifest (paths relative to the manifest's directory):
//   kind         "plain" | "hotfix" | "fixpack"                      required
//   base, new    {"label": "name|date", "tree": DIR}                  required
//   files        [{"name", "dir": program|data|system,
//                  "action": patch|replace|remove|oldfix,
//                  "component": {...}}]                               required
//                a component entry's payload is built from trees
//                (tools/mkfix/component_payload.h)
//   strings      {"ID": text} overriding string ids 0..51
//   releases     [{"label", "tree"}] further releases the files are known in
//   license      licence text file
//   tools        {"UpdateVersion", "cabarc", "PatchTool", "vcredist": FILE}
//                UpdateVersion, cabarc and PatchTool are carried always:
//                when "tools" does not name one, the tools directory's
//                UpdateVersion, cabarc or TreeFilePatch.jar is embedded
//                (missing: an I/O error naming it), an executable's copy
//                without debug information when there is one
//                (StrippedCopy).
//   diskSpaceKB  {"program": N, "data": N}
//
// What is written, and the choices behind it:
// - A file's name is relative to its directory kind, backslash-separated
//   ('/' accepted and stored as '\'); in a tree it is at TREE/<name with '/'>
//   (all directory kinds share the tree). Names are unique per directory
//   kind; names that differ only in case are distinct files.
//   Empty, "." and ".." components, a leading separator and a drive prefix
//   are refused.
// - Names that differ only in case are distinct files (tree_checks.h). An
//   entry is refused when a component of its name has no exact match in
//   the base tree or a "releases" tree but differs only in case from a name
//   there: the installer would take that twin for it. Twins in the base,
//   new and "releases" trees are told in a note ("warning: ...").
// - A component entry is refused, naming the component and the path, when
//   its trees lack what its installer step needs before it deletes the
//   installed component (tree_checks.h: MissingForComponent).
// - Per file: size, CRC-32 and modification time (seconds since 1970,
//   0 before 1970) from the base tree and from the new tree; 0 for a side
//   the action does not use or where the file is absent. FILEENTRY and
//   UPDATE ids are 1..F in manifest order.
//     replace  new file required, base file optional; UPDATE = the
//              smaller of the container and a zstd frame of the file
//              (the container on a tie).
//     remove   base file required; new values 0; no UPDATE.
//     oldfix   base and new values each from its tree when the file is
//              there; at least one must be; no UPDATE.
//     patch    base and new file both required; UPDATE = the smallest of
//              the container of the block list (delta_builder.h, proven
//              to upgrade and revert; blockCount = its number of
//              headers), the zstd delta (package/zstd_frame.h, proven to
//              upgrade; blockCount 0; a hotfix or fixpack only, because
//              its revert needs the backup of the base) and the whole
//              file as a replace entry; a block list on a tie. A note per
//              entry says which, with the size of each payload made:
//              "files[i] "NAME": KIND, N bytes; sizes: KIND N, ..." or,
//              stored whole, "files[i] "NAME": stored whole, the delta (N
//              bytes compressed) is not smaller than the file (M bytes
//              compressed); sizes: ..." (action 2, blockCount 0, base
//              values kept; unlike a patch, such an entry installs over
//              any installed version of the file). A last note counts the
//              kinds: "payloads: block list N, zstd delta N, ...", unless
//              every payload is a whole file in a container.
//     payload  optional, forces a kind: "blocks", "zstd-delta" (not in a
//              plain package), "dcl" or "zstd" (a whole file; a patch
//              entry becomes a replace entry); a replace entry takes
//              "dcl" or "zstd" only.
// - A directory on the way to a name in a release tree, and the release
//   file, are never read through a symbolic link: such a link is refused,
//   named. A name in a release tree that is a symbolic link is read as the link,
//   never followed: its size and checksum are those of its target text. A
//   replace entry whose new file is a link is a link entry (its payload is
//   the target text); its target must be relative and stay inside the tree
//   (package::LinkTargetStaysInside). A patch of a link is refused.
// - FILEMETA: for every patch and replace entry that is no component, the
//   new file's permission bits (07777, set-id bits included), or that it is
//   a link and its target (package/records.h). Ids are the FILEENTRY ids.
// - Labels must have the form name|date (one "|", text on both sides, no
//   blank at the end, at most 99 characters), so that they read back
//   unchanged after the installer trims the padded field.
// - VERSION: word 208 and the first release entry carry the CRC-32 of the
//   release-identifying file (string 1) at the root of the new / base tree,
//   or 0xCCCCCCCC when the package is a hotfix or the file is absent.
//   Release entries: that first entry, then one per file for the new release
//   (new checksum), one per file for the base release (base checksum), then
//   for each "releases" element one per file present in its tree (checksum
//   there), in manifest order. Words 212 and 216 both hold F.
// - Disk space, when diskSpaceKB does not give it: per directory kind, the
//   new sizes plus the base sizes (the backups) of its files, and for a
//   component entry the size of its tree (what its step unpacks beside the
//   archive), in KB rounded up. System-directory files count towards neither word.
// - Strings: the defaults of string_table.h; 0 = base name " -> " new name,
//   2, 42 and 43 = the new label. Empty texts are refused, because the
//   installer stops loading the table at the first empty or missing id.
// - A container is never written with the size word 0xFD2FB528, which the
//   installer reads as a zstd frame's magic: such a payload is a frame.
// - Compressed resources: the payload container; a DCL stream shorter than
//   5 bytes (an empty file's) is padded with zero bytes after its end code,
//   because the decoder refuses a first read of 4 bytes or fewer.
#pragma once

#include <string>
#include <vector>

namespace mkfix {

enum : int {
    kExitOk = 0,
    kExitIoError = 1,      // a file could not be read or the package written
    kExitBadManifest = 2,  // nothing was written
};

// Builds the package. Returns one of the statuses above; on failure
// *message says what went wrong (the key, file or value at fault).
// toolsDir holds the default carried tools; empty means the stub's
// directory, where the build puts upvelor, UpdateVersion, cabarc and
// TreeFilePatch.jar side by side
// (the mkfix command passes its own directory). After a package was
// written, *notes (when given) holds what its builder should know, one
// line each (the mkfix command prints them as "mkfix: NOTE").
// The paths the manifest names (trees, component trees, licence, tools)
// must lie below the manifest's directory or one of allowedDirs (the
// command's --allow-dir), judged by their text after "." and ".." are
// taken out; any other is refused (status 2). A manifest nesting arrays
// and objects deeper than 64 levels is refused before it is parsed, and a
// bad value is shown by its kind and size, never dumped whole.
int BuildPackage(const std::string& manifestPath, const std::string& outPath, const std::string& stubPath,
                 std::string* message, const std::string& toolsDir = {},
                 std::vector<std::string>* notes = nullptr, const std::vector<std::string>& allowedDirs = {});

// The file to embed for the binary at path: the build puts a copy without
// debug information (symbols kept, so a sanitizer build still runs) at
// DIR/stripped/NAME beside DIR/NAME; that copy when it is there, else path.
std::string StrippedCopy(const std::string& path);

}  // namespace mkfix
