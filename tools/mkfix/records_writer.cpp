/*
 * Serializes the package records VERSION, FILEENTRY and FILEMETA into fresh byte vectors, writing
 * every number through base::AppendLe32 as a little-endian 32-bit word. Labels go through
 * MakeLabelField and names through PutName, and these are the only steps that can fail. A record
 * writer that sees either fail returns nullopt, and its partly built vector is dropped. The
 * functions share no state, so they may be called in any order.
 */
#include "tools/mkfix/records_writer.h"

#include <algorithm>

#include "base/bytes.h"

namespace mkfix {
namespace {

// A NUL inside the name is refused before anything is appended, because the name's own terminator
// is the only end a reader of this layout gets.
bool PutName(std::vector<std::uint8_t>& out, std::string_view name, std::string* error) {
    if (name.find('\0') != std::string_view::npos) {
        if (error)
            *error = "file name contains a NUL character";
        return false;
    }
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(0);
    return true;
}

bool PutLabel(std::vector<std::uint8_t>& out, std::string_view label, std::string* error) {
    // When MakeLabelField fails it has already set *error, so nothing is written and its message
    // passes through unchanged.
    auto field = MakeLabelField(label, error);
    if (!field)
        return false;
    out.insert(out.end(), field->begin(), field->end());
    return true;
}

}  // namespace

std::optional<std::array<std::uint8_t, package::kLabelSize>> MakeLabelField(std::string_view label,
                                                                           std::string* error) {
    constexpr std::size_t kText = package::kLabelSize - 1;
    if (label.size() > kText) {
        if (error)
            *error = "label \"" + std::string(label) + "\" has " + std::to_string(label.size()) +
                     " characters, more than " + std::to_string(kText);
        return std::nullopt;
    }
    if (label.find('\0') != std::string_view::npos) {
        if (error)
            *error = "label contains a NUL character";
        return std::nullopt;
    }
    std::array<std::uint8_t, package::kLabelSize> field{};
    std::copy(label.begin(), label.end(), field.begin());
    // Worked for a 100-byte field: "name|date" has 9 characters, so pad is 90, bytes 9 to 53 are
    // 45 blanks and bytes 54 to 98 are 45 "|" characters. A 98-character label gets no blank and
    // one "|". A 99-character label gets no padding, only the NUL.
    const std::size_t pad = kText - label.size();
    const std::size_t blanks = pad / 2;
    std::fill_n(field.begin() + label.size(), blanks, std::uint8_t(' '));
    std::fill(field.begin() + label.size() + blanks, field.begin() + kText, std::uint8_t('|'));
    field[kText] = 0;
    return field;
}

std::uint32_t CountedNameLength(std::string_view name) {
    // For example, "dir\sub\f" has 9 characters and 2 backslashes, giving 11; the sum is narrowed
    // to 32 bits.
    return static_cast<std::uint32_t>(name.size() + std::count(name.begin(), name.end(), '\\'));
}

std::optional<std::vector<std::uint8_t>> WriteVersionRecord(const package::VersionHeader& header,
                                                            std::span<const package::ReleaseEntry> releases,
                                                            std::span<const package::FileTableEntry> files,
                                                            std::string* error) {
    std::vector<std::uint8_t> out;
    // The base label is written before the new one. If the base label fails, the new one is not
    // tried, so *error names the first bad label.
    if (!PutLabel(out, header.baseLabel, error) || !PutLabel(out, header.newLabel, error))
        return std::nullopt;
    base::AppendLe32(out, 0);  // reserved
    base::AppendLe32(out, header.releaseCount);
    base::AppendLe32(out, header.stringsChecksum);
    base::AppendLe32(out, header.fileCount);
    base::AppendLe32(out, header.fileCountKind);
    base::AppendLe32(out, header.dataDiskKB);
    base::AppendLe32(out, header.programDiskKB);
    base::AppendLe32(out, header.packageKind);

    // A bad label or name in any single entry abandons the whole record, not just that entry.
    for (const package::ReleaseEntry& r : releases) {
        base::AppendLe32(out, r.checksum);
        if (!PutLabel(out, r.label, error) || !PutName(out, r.name, error))
            return std::nullopt;
    }
    for (const package::FileTableEntry& f : files) {
        base::AppendLe32(out, f.nameLength);
        base::AppendLe32(out, f.action);
        base::AppendLe32(out, f.dirKind);
        base::AppendLe32(out, f.baseChecksum);
        base::AppendLe32(out, f.newChecksum);
        base::AppendLe32(out, f.resourceId);
        if (!PutName(out, f.name, error))
            return std::nullopt;
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> WriteFileEntry(const package::FileEntry& entry, std::string* error) {
    std::vector<std::uint8_t> out;
    out.reserve(entry.name.size() + 1 + 4 * package::kFileEntryWords);
    if (!PutName(out, entry.name, error))
        return std::nullopt;
    // Unlike the VERSION record's entries, the name comes first here and the words follow it.
    for (std::uint32_t word : {entry.action, entry.dirKind, entry.baseSize, entry.newSize, entry.baseChecksum,
                               entry.newChecksum, entry.baseTime, entry.newTime, entry.blockCount})
        base::AppendLe32(out, word);
    return out;
}

std::vector<std::uint8_t> WriteFileMeta(const package::FileMeta& meta) {
    std::vector<std::uint8_t> out;
    out.reserve(package::kFileMetaFixed + meta.linkTarget.size());
    base::AppendLe32(out, meta.kind);
    base::AppendLe32(out, meta.mode);
    base::AppendLe32(out, meta.newDirs);
    // After kind, mode and newDirs comes the target's length, narrowed to 32 bits. The target
    // follows without a NUL, so that length is the only way to find where it ends.
    base::AppendLe32(out, static_cast<std::uint32_t>(meta.linkTarget.size()));
    out.insert(out.end(), meta.linkTarget.begin(), meta.linkTarget.end());
    return out;
}

}  // namespace mkfix
