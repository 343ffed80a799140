// The installer's string table as mkfix writes it by default: one STRING
// resource per id, 0 to 51.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace mkfix {

inline constexpr std::uint32_t kStringCount = 52;

// Ids that carry package data rather than fixed texts.
inline constexpr std::uint32_t kStrTitle = 0;           // "<base name> -> <new name>"
inline constexpr std::uint32_t kStrReleaseFile = 1;     // release-identifying file
inline constexpr std::uint32_t kStrReleaseText = 2;     // new label, name|date
inline constexpr std::uint32_t kStrPackageTag = 42;     // STRR_HOTFIX
inline constexpr std::uint32_t kStrCurrentLabel = 43;   // new label, trimmed

// The default texts by id. Ids 0, 2, 42 and 43 are empty here: they are
// made from the manifest's labels. Id 1 is "vstrings.dll". Ids 5, 6 and 7
// ("Reserved string N.") are placeholders that no path shows.
const std::array<std::string_view, kStringCount>& DefaultStrings();

}  // namespace mkfix
