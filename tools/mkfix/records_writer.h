// Writers of the package records VERSION and FILEENTRY, byte for byte the
// layouts that package/records.h reads.
//
// The writers put down what they are given: counts in the header are not
// checked against the entries, and a file-table entry's length word is
// written as given, so that tests can build records that disagree with
// themselves. mkfix fills them consistently.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "package/records.h"

namespace mkfix {

// The 100-byte label field: the label text, padding up to 99 characters,
// NUL. The padding is blanks, then "|" characters: of the p padding
// characters the first p/2 are blanks and the rest (at least one whenever
// p > 0) are "|", so that the installer's trimming ends the text at the
// first padding "|" and drops the blanks before it: "name|date" comes back
// as "name|date". Fails for a text over 99 characters or containing NUL.
std::optional<std::array<std::uint8_t, package::kLabelSize>> MakeLabelField(std::string_view label,
                                                                           std::string* error);

// The file table's length word: the name's length with every backslash
// counted twice (the length of the name as escaped text), the value that
// packages in the field carry.
std::uint32_t CountedNameLength(std::string_view name);

// A VERSION record: the 232-byte header (labels padded as above, word 200
// = 0), then the release entries, then the file-table entries, each entry
// 104 or 24 bytes plus its NUL-terminated name. Fails when a label cannot
// be made into a field or a name contains NUL.
std::optional<std::vector<std::uint8_t>> WriteVersionRecord(const package::VersionHeader& header,
                                                            std::span<const package::ReleaseEntry> releases,
                                                            std::span<const package::FileTableEntry> files,
                                                            std::string* error);

// A FILEENTRY record: name, NUL, the nine words in record order (action,
// dirKind, baseSize, newSize, baseChecksum, newChecksum, baseTime, newTime,
// blockCount). Fails when the name contains NUL.
std::optional<std::vector<std::uint8_t>> WriteFileEntry(const package::FileEntry& entry, std::string* error);

// A FILEMETA record (package/records.h): kind, mode, target length, target.
// Written as given, unchecked.
std::vector<std::uint8_t> WriteFileMeta(const package::FileMeta& meta);

}  // namespace mkfix
