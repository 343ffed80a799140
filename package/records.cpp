/*
 * Parses the package's binary records: the release record (a fixed header, then release entries,
 * then the file table), one file entry, and one file meta record. Each parser returns nullopt on
 * bad input and, when error is given, leaves a readable reason through Fail. Variable-length parts
 * end in a NUL that must lie inside the record, and positions advance only past such NULs, so
 * offsets never pass the record's end.
 */
#include "package/records.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "base/text.h"

namespace package {
namespace {

// Stops at the first NUL or after size bytes, whichever comes first; the caller must make sure
// offset + size lies inside the record.
std::string FixedText(Bytes record, std::size_t offset, std::size_t size) {
    const char* p = reinterpret_cast<const char*>(record.data() + offset);
    return std::string(p, strnlen(p, size));
}

// The NUL-terminated name at offset, or nullopt when the resource ends
// before its NUL.
std::optional<std::string> NameAt(Bytes record, std::size_t offset) {
    if (offset >= record.size())
        return std::nullopt;
    const void* nul = std::memchr(record.data() + offset, 0, record.size() - offset);
    if (!nul)
        return std::nullopt;
    // Distance from offset to the NUL, so the NUL itself is not part of the name.
    std::size_t length = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - record.data()) - offset;
    return std::string(reinterpret_cast<const char*>(record.data() + offset), length);
}

bool Fail(std::string* error, std::string text) {
    if (error)
        *error = std::move(text);
    return false;
}

}  // namespace

// No bounds test: the caller must make sure offset + 4 lies inside bytes.
std::uint32_t ReadLE32(Bytes bytes, std::size_t offset) {
    const std::uint8_t* p = bytes.data() + offset;
    return base::Le32(p);
}

std::optional<VersionHeader> ParseVersionHeader(Bytes record, std::string* error) {
    if (record.size() < kVerHeaderSize) {
        Fail(error, "the release record holds " + std::to_string(record.size()) + " bytes, fewer than its " +
                        std::to_string(kVerHeaderSize) + "-byte header");
        return std::nullopt;
    }
    VersionHeader h;
    h.baseLabel = FixedText(record, kVerBaseLabel, kLabelSize);
    h.newLabel = FixedText(record, kVerNewLabel, kLabelSize);
    h.releaseCount = ReadLE32(record, kVerReleaseCount);
    h.stringsChecksum = ReadLE32(record, kVerStringsChecksum);
    h.fileCount = ReadLE32(record, kVerFileCount);
    h.fileCountKind = ReadLE32(record, kVerFileCountKind);
    h.dataDiskKB = ReadLE32(record, kVerDataDiskKB);
    h.programDiskKB = ReadLE32(record, kVerProgramDiskKB);
    h.packageKind = ReadLE32(record, kVerPackageKind);
    return h;
}

std::optional<VersionRecord> ParseVersionRecord(Bytes record, std::string* error, std::size_t maxFiles) {
    auto header = ParseVersionHeader(record, error);
    if (!header)
        return std::nullopt;
    VersionRecord v;
    v.header = std::move(*header);
    std::size_t pos = kVerHeaderSize;

    // Counts come from outside: reserve nothing on their word alone.
    for (std::uint32_t i = 0; i < v.header.releaseCount; ++i) {
        // pos never passes record.size(), so the subtraction cannot wrap; strictly greater leaves
        // at least one byte for the name's NUL.
        auto name = record.size() - pos > kReleaseEntryFixed ? NameAt(record, pos + kReleaseEntryFixed) : std::nullopt;
        if (!name) {
            Fail(error, "release entry " + std::to_string(i + 1) + " of " + std::to_string(v.header.releaseCount) +
                            " runs past the end of the release record (" + std::to_string(record.size()) + " bytes)");
            return std::nullopt;
        }
        ReleaseEntry e;
        e.checksum = ReadLE32(record, pos);
        e.label = FixedText(record, pos + 4, kLabelSize);
        e.name = std::move(*name);
        // Skips the fixed part, the name and its NUL: a name "ab" moves pos by kReleaseEntryFixed
        // + 3.
        pos += kReleaseEntryFixed + e.name.size() + 1;
        v.releases.push_back(std::move(e));
    }

    // Where the file table begins, kept for callers that need the raw table.
    v.fileTableOffset = pos;
    std::uint32_t count = v.header.EntriesToProcess();
    for (std::uint32_t i = 0; i < count; ++i) {
        auto name =
            record.size() - pos > kFileTableEntryFixed ? NameAt(record, pos + kFileTableEntryFixed) : std::nullopt;
        if (!name) {
            Fail(error, "file table entry " + std::to_string(i + 1) + " of " + std::to_string(count) +
                            " runs past the end of the release record (" + std::to_string(record.size()) + " bytes)");
            return std::nullopt;
        }
        // Entries past maxFiles are still walked and checked so that endOffset covers the whole
        // table, but they are not stored.
        if (v.files.size() < maxFiles) {
            FileTableEntry e;
            e.nameLength = ReadLE32(record, pos);
            e.action = ReadLE32(record, pos + 4);
            e.dirKind = ReadLE32(record, pos + 8);
            e.baseChecksum = ReadLE32(record, pos + 12);
            e.newChecksum = ReadLE32(record, pos + 16);
            e.resourceId = ReadLE32(record, pos + 20);
            e.name = *name;
            v.files.push_back(std::move(e));
        }
        // The name is read from the optional here, since e may have been moved into the vector.
        pos += kFileTableEntryFixed + name->size() + 1;
    }
    v.endOffset = pos;
    return v;
}

std::optional<FileEntry> ParseFileEntry(Bytes record, std::string* error) {
    auto name = NameAt(record, 0);
    if (!name) {
        Fail(error, "the file entry's name has no end inside its " + std::to_string(record.size()) + " bytes");
        return std::nullopt;
    }
    std::size_t pos = name->size() + 1;
    // pos is at most record.size() because the NUL lies inside the record, so this cannot wrap;
    // the loop below reads nine words, 36 bytes.
    if (record.size() - pos < kFileEntryWords * 4) {
        Fail(error, "the file entry for " + *name + " holds " + std::to_string(record.size() - pos) +
                        " bytes after its name, fewer than 36");
        return std::nullopt;
    }
    // Tested after the length, so a cut-off record reports its size before its name.
    if (base::HasControlCharacters(*name)) {
        Fail(error, "the file entry's name " + base::EscapeForTerminal(*name) + " holds control characters");
        return std::nullopt;
    }
    FileEntry e;
    e.name = std::move(*name);
    // The order of these pointers is the order of the words in the record.
    std::uint32_t* words[] = {&e.action,       &e.dirKind,     &e.baseSize,  &e.newSize,    &e.baseChecksum,
                              &e.newChecksum, &e.baseTime,    &e.newTime,   &e.blockCount};
    for (std::uint32_t* w : words) {
        *w = ReadLE32(record, pos);
        pos += 4;
    }
    return e;
}

// Rejects empty, overlong or absolute targets and any holding a NUL or backslash, then walks the
// target's parts while tracking depth, so a ".." that rises above the root fails even when later
// parts would come back down.
bool LinkTargetStaysInside(std::string_view entryName, std::string_view target) {
    if (target.empty() || target.size() > kMaxLinkTarget || target.front() == '/' ||
        target.find('\0') != std::string_view::npos || target.find('\\') != std::string_view::npos)
        return false;
    // How deep below its directory's root the link sits.
    long depth = 0;
    // Both separators count: entry "a\b\link" sits 2 deep, so "../../x" passes (2, 1, 0, then 1)
    // while "../../../x" fails at -1.
    for (char c : entryName)
        if (c == '\\' || c == '/')
            ++depth;
    std::size_t at = 0;
    // The <= also visits the empty part after a trailing '/', which is skipped like "." and the
    // empty parts of "//".
    while (at <= target.size()) {
        // When no '/' remains, find gives npos and the last part runs to the end.
        const std::size_t end = std::min(target.find('/', at), target.size());
        const std::string_view part = target.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (--depth < 0)
                return false;
        } else {
            ++depth;
        }
    }
    return true;
}

std::optional<FileMeta> ParseFileMeta(Bytes record, std::string_view entryName, std::string* error) {
    const std::string who = "the file meta record of " + std::string(entryName);
    if (record.size() < kFileMetaFixed) {
        Fail(error, who + " holds " + std::to_string(record.size()) + " bytes, fewer than " +
                        std::to_string(kFileMetaFixed));
        return std::nullopt;
    }
    FileMeta meta;
    meta.kind = ReadLE32(record, 0);
    meta.mode = ReadLE32(record, 4);
    meta.newDirs = ReadLE32(record, 8);
    const std::uint32_t length = ReadLE32(record, 12);
    if (meta.kind != META_FILE && meta.kind != META_LINK) {
        Fail(error, who + " has kind " + std::to_string(meta.kind) + ", neither 1 (file) nor 2 (link)");
        return std::nullopt;
    }
    // Only permission bits up to 07777 are allowed, and a link must carry none.
    if (meta.mode > 07777 || (meta.IsLink() && meta.mode != 0)) {
        Fail(error, who + " has mode word " + std::to_string(meta.mode) + ", not permission bits of its kind");
        return std::nullopt;
    }
    // Only backslashes count here: "a\b\c" is 2 deep, so newDirs may be at most 2.
    const auto depth = static_cast<std::uint32_t>(std::count(entryName.begin(), entryName.end(), '\\'));
    if (meta.newDirs > depth) {
        Fail(error, who + " says the fix makes " + std::to_string(meta.newDirs) + " directories for a name " +
                        std::to_string(depth) + " deep");
        return std::nullopt;
    }
    // The declared length must match exactly the bytes after the fixed part, and a plain file must
    // have none.
    if (length != record.size() - kFileMetaFixed || (meta.kind == META_FILE && length != 0)) {
        Fail(error, who + " gives a target of " + std::to_string(length) + " bytes where " +
                        std::to_string(record.size() - kFileMetaFixed) + " follow");
        return std::nullopt;
    }
    if (meta.IsLink()) {
        // Copied before the test so the error text can show it.
        meta.linkTarget.assign(reinterpret_cast<const char*>(record.data()) + kFileMetaFixed, length);
        if (!LinkTargetStaysInside(entryName, meta.linkTarget)) {
            Fail(error, who + ": the link's target " + base::EscapeForTerminal(meta.linkTarget) +
                            " is empty, too long, absolute, or leads outside its directory");
            return std::nullopt;
        }
    }
    return meta;
}

}  // namespace package
