/*
 * Helpers for files, directories and build-stamped names. Copies that must never leave a partial
 * file at their destination go through CopyThroughPart, which writes "<to>.part" with one function
 * and moves it into place with another. CopyFiles does the byte copy with tightened permissions,
 * and CopyAsKept keeps links as links. FindBuildStamp and StampAt find build stamps, and NameStart
 * uses them to pick a directory entry that differs from a name only in its stamp, with gState.mode
 * deciding whether the suffix must match.
 */
#include "fileops/utils.h"

#include <memory>
#include <new>
#include <vector>

#include "base/format.h"
#include "log/upgrade_log.h"
#include "package/checksum.h"
#include "platform/dirlist.h"
#include "platform/file_mode.h"
#include "platform/errors.h"
#include "state/installer_state.h"

namespace {

constexpr std::size_t kMaxMakePath = 263;
// Eight digits, a '-' or '_', four digits: e.g. "12345678-9012" is 13 characters.
constexpr std::size_t kStampLength = 13;
constexpr std::size_t kCopyBlock = 64 * 1024;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool StampAt(std::string_view name, std::size_t pos) {
    // Needs pos no greater than name.size(); both callers keep that, and this test rejects a stamp
    // that would run past the end.
    if (name.size() - pos < kStampLength)
        return false;
    for (std::size_t i = 0; i < 8; ++i)
        if (!IsDigit(name[pos + i]))
            return false;
    if (name[pos + 8] != '-' && name[pos + 8] != '_')
        return false;
    for (std::size_t i = 9; i < kStampLength; ++i)
        if (!IsDigit(name[pos + i]))
            return false;
    return true;
}

}  // namespace

int FileExists(std::string_view path) {
    platform::File f = platform::File::Open(path, platform::OpenMode::Read);
    return f ? 1 : 0;
}

int EntryExists(std::string_view path) {
    platform::FileMode mode;
    return platform::GetFileMode(path, &mode) ? 1 : 0;
}

std::optional<std::uint32_t> EntryChecksum(std::string_view path) {
    platform::FileMode mode;
    // The link test comes before opening, so a link's checksum is of its target text, not of the
    // file it leads to; when GetFileMode fails the path is still tried as a file.
    if (platform::GetFileMode(path, &mode) && mode.isLink)
        return ChecksumBytes(mode.linkTarget.data(), mode.linkTarget.size());
    platform::File file = platform::File::Open(path, platform::OpenMode::Read);
    if (!file)
        return std::nullopt;
    return FileChecksum(&file);
}

int CopyAsKept(std::string_view from, std::string_view to) {
    platform::FileMode kept;
    if (platform::GetFileMode(from, &kept) && kept.isLink)
        return platform::CreateSymbolicLink(to, kept.linkTarget) ? 1 : 0;
    return platform::CopyFileExactly(from, to) ? 1 : 0;
}

namespace {

// Copies with `copy` into "<to>.part", then puts the part in place with
// `install`: the name never holds a part of a file, and a part a run cut
// short left is removed first.
template <typename Copy, typename Install>
int CopyThroughPart(std::string_view from, std::string_view to, Copy copy, Install install) {
    const std::string part = std::string(to) + ".part";
    (void)platform::DeleteOwnFile(part);
    // Install runs only after the copy succeeded, so a failed copy never replaces the existing
    // file.
    if (copy(from, part) && install(part, to))
        return 1;
    // The last error is saved before deleting the part and restored after, so the caller sees the
    // copy's or install's error, not the delete's.
    const std::uint32_t error = platform::GetLastError();
    (void)platform::DeleteOwnFile(part);
    platform::SetLastError(error);
    return 0;
}

}  // namespace

int CopyAsKeptWhole(std::string_view from, std::string_view to) {
    return CopyThroughPart(from, to, CopyAsKept, platform::ReplaceFile);
}

int DirExists(std::string_view path) {
    if (path.empty())
        return 0;  // no directory has an empty name
    return platform::IsDirectory(path) ? 1 : 0;
}

int MakePathDirs(std::string_view path) {
    if (path.size() > kMaxMakePath)
        return 0;
    // Nearly always the whole path is there already: one look instead of a
    // creation attempt per component.
    std::size_t last = path.find_last_of("\\/");
    // Fast path: no separator means nothing to create, and an existing parent means every
    // directory above it exists; a parent ending at a drive colon, like "C:\f.txt", is left to the
    // loop.
    if (last == std::string_view::npos || (last > 0 && path[last - 1] != ':' && platform::IsDirectory(path.substr(0, last))))
        return 1;
    int result = 1;
    // For "C:\a\b\f.txt" the colon skips over "C:\", then "C:\a" and "C:\a\b" are created; the
    // file name after the last separator never is.
    for (std::size_t i = 0; i < path.size(); ++i) {
        char c = path[i];
        bool separator = c == '\\' || c == '/';
        if (c == ':') {
            if (i + 1 < path.size() && (path[i + 1] == '\\' || path[i + 1] == '/')) {
                ++i;  // "X:\" names a drive, not a directory to create
                continue;
            }
            separator = true;
        }
        // A separator at index 0, as in "\dir\f", would name an empty directory, so it is skipped.
        if (!separator || i == 0)
            continue;
        std::string_view dir = path.substr(0, i);
        bool created = platform::CreateDirectory(dir);
        // Each creation overwrites result, so only the last component's outcome is returned; an
        // existing directory counts as success.
        result = created || platform::GetLastError() == platform::ERR_ALREADY_EXISTS ? 1 : 0;
    }
    return result;
}

std::uint64_t FileSize(std::string_view path) {
    platform::File f = platform::File::Open(path, platform::OpenMode::Read);
    if (!f)
        return 0;
    std::int64_t size = f.Size();
    return size > 0 ? static_cast<std::uint64_t>(size) : 0;
}

std::uint64_t StreamSize(platform::File* file) {
    if (!file || !file->IsOpen())
        return 0;
    // Leaves the file at its start whatever its position was before, so callers read from the
    // beginning afterwards.
    std::int64_t size = file->Seek(0, platform::SeekFrom::End) ? file->Tell() : 0;
    (void)file->Rewind();  // a file that could seek to its end can seek to its start
    return size > 0 ? static_cast<std::uint64_t>(size) : 0;
}

int CopyFiles(std::string_view source, std::string_view destination) {
    platform::File in = platform::File::Open(source, platform::OpenMode::Read);
    if (!in) {
        LogLine(Format("Can't open old backup file %.*s for reading", static_cast<int>(source.size()), source.data()),
                1);
        return 0;
    }
    platform::File out = platform::File::Open(destination, platform::OpenMode::CreateTruncate);
    if (!out) {
        LogLine(Format("Can't open new backup file %.*s for writing: %ld", static_cast<int>(destination.size()),
                       destination.data(), static_cast<long>(platform::GetLastError())),
                1);
        return 0;
    }
    // Only its owner reads the copy until it is whole; then it gets the
    // source's permission bits, never more (a backup of a private key stays
    // private).
    const std::optional<unsigned> mode = in.Permissions();
    if (!mode || !out.SetPermissions(0600)) {
        LogLine(Format("CopyFiles: setting the mode of %.*s failed (%ld)", static_cast<int>(destination.size()),
                       destination.data(), static_cast<long>(platform::GetLastError())),
                1);
        return 0;
    }
    std::unique_ptr<std::uint8_t[]> block(new (std::nothrow) std::uint8_t[kCopyBlock]);
    if (!block) {
        LogLine(Format("Failed to alloc memory on line %d in %s", 1913, "utils"), 0);
        return 0;
    }
    for (;;) {
        std::size_t n = in.Read(block.get(), kCopyBlock);
        if (n == 0)
            break;
        if (!out.Write(block.get(), n)) {
            // Stop at the first failed write: a short backup must not pass
            // for a whole one.
            LogLine(Format("CopyFiles: writing %.*s failed (%ld)", static_cast<int>(destination.size()),
                           destination.data(), static_cast<long>(platform::GetLastError())),
                    1);
            return 0;
        }
    }
    // Masking with 0777 drops the set-user-ID, set-group-ID and sticky bits: a source of 04755
    // gives 0755.
    if (!out.SetPermissions(*mode & 0777)) {
        LogLine(Format("CopyFiles: setting the mode of %.*s failed (%ld)", static_cast<int>(destination.size()),
                       destination.data(), static_cast<long>(platform::GetLastError())),
                1);
        return 0;
    }
    return 1;
}

int CopyFilesWhole(std::string_view source, std::string_view destination) {
    // The part already has the source's bits: the rename keeps them.
    return CopyThroughPart(source, destination, CopyFiles, platform::ReplaceFile);
}

int DeleteTree(std::string_view directory) { return platform::RemoveTree(directory) ? 1 : 0; }

// rfind gives npos when there is no dot, and substr(0, npos) then keeps the whole name.
std::string StripExtension(std::string_view name) { return std::string(name.substr(0, name.rfind('.'))); }

std::string FileExtension(std::string_view name) {
    std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot + 1));
}

std::optional<std::string> DirectoryPart(std::string_view path) {
    std::size_t slash = path.rfind('\\');
    if (slash == std::string_view::npos)
        return std::nullopt;
    return std::string(path.substr(0, slash + 1));
}

std::size_t FindBuildStamp(std::string_view name) {
    for (std::size_t pos = 0; pos < name.size(); ++pos) {
        if (!IsDigit(name[pos]))
            continue;
        // Every later position has even fewer characters left, so no stamp can follow: e.g. a
        // digit at index 10 of a 20-character name leaves 10 and ends the scan.
        if (name.size() - pos < kStampLength)
            return std::string_view::npos;
        if (StampAt(name, pos))
            return pos;
    }
    return std::string_view::npos;
}

std::optional<std::string> NameStart(std::string_view directory, std::string_view name) {
    std::size_t stamp = FindBuildStamp(name);
    if (stamp == std::string_view::npos)
        return std::nullopt;
    // For "setup_12345678-9012.exe" the stamp is at 6, the prefix is "setup_" and the suffix is
    // ".exe".
    std::string prefix(name.substr(0, stamp));
    std::string suffix(name.substr(stamp + kStampLength));
    LogLine(Format("NameStart:%s, NameEnd: %s", prefix.c_str(), suffix.c_str()), 1);

    std::vector<platform::DirEntry> entries;
    if (!platform::ListDirectory(directory, "*", &entries))
        return std::nullopt;
    for (const platform::DirEntry& e : entries) {
        // Entries must have the name's length and a stamp at the same index; prefix and suffix are
        // searched for anywhere in the entry, not only at its ends.
        if (e.isDirectory || e.name.size() != name.size())
            continue;
        if (e.name.find(prefix) == std::string::npos)
            continue;
        if (gState.mode != 2 && e.name.find(suffix) == std::string::npos)
            continue;
        if (!StampAt(e.name, stamp))
            continue;
        LogLine(Format("ReturnName:%s", e.name.c_str()), 1);
        // The first match in ListDirectory's order is returned, which can be name itself when it
        // is in directory.
        return e.name;
    }
    return std::nullopt;
}
