// Small PE files with a version resource: the release-strings library and
// the versioned binaries that tests, demos and product builds need.
//
// The file is a PE32+ DLL without code: DOS header and stub, PE header, one
// ".rsrc" section holding the resource directory (type 16, name 1,
// language 0x0409) and one VS_VERSIONINFO:
//   fixed info     file and product versions, VFT_DLL, VOS_NT_WINDOWS32
//   StringFileInfo one table named from the translation ("040904b0"):
//                  FileVersion, ProductVersion, then the extra strings,
//                  then ReleaseText when a release is given
//   VarFileInfo    Translation (language, code page), unless left out
// No time stamp and a zero checksum, so that the same layout always gives the
// same bytes and a value rewritten in place leaves the file valid.
//
// ReleaseText is made to be rewritten in place: its value is always
// kReleaseTextRoom UTF-16 characters with the NUL, the text padded with
// blanks, as the installer's own label fields are. A rewrite stores the new
// text padded the same way; no length and no other byte of the file
// changes. Blanks rather than NULs, because strict readers want a string
// node to end where its text's NUL is. Readers of the release text drop
// the trailing blanks (a label never ends in one).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mkfix {

inline constexpr const char* kReleaseTextName = "ReleaseText";
inline constexpr std::size_t kReleaseTextRoom = 260;

struct VersionDllSpec {
    std::array<std::uint16_t, 4> fileVersion{};
    std::array<std::uint16_t, 4> productVersion{};
    // The FileVersion and ProductVersion texts; by default the numbers
    // joined with ".".
    std::optional<std::string> fileVersionText, productVersionText;
    // Further string values, in order (name, text).
    std::vector<std::pair<std::string, std::string>> strings;
    std::optional<std::string> release;  // the ReleaseText value
    bool translation = true;  // write \VarFileInfo\Translation
    std::uint16_t language = 0x0409, codePage = 0x04B0;
};

// The DLL's bytes. Texts are UTF-8. Empty, with *error set when asked,
// when a text is not valid UTF-8, a string name is empty, the release text
// does not fit its room or the resource would exceed the 65535 bytes its
// length word can say.
std::vector<std::uint8_t> WriteVersionDll(const VersionDllSpec& layout, std::string* error = nullptr);

// "A.B.C.D" with four numbers from 0 to 65535; nullopt otherwise.
std::optional<std::array<std::uint16_t, 4>> ParseFourPartVersion(const std::string& text);

}  // namespace mkfix
