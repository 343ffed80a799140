/*
 * Finds the text value ReleaseText in a library's version resource, and reads or rewrites it
 * inside the bytes it already has. ReadLibrary loads the file with a size bound. FindReleaseText
 * walks the nodes ReadVersionNodes lists and takes the first text node whose path is one table
 * under StringFileInfo. ReadReleaseText decodes that value's little-endian UTF-16 up to its NUL.
 * StoreReleaseText overwrites the same byte range in memory and hands back that range, so a caller
 * can write only those bytes to the file.
 */
#include "tools/UpdateVersion/release_text.h"

#include "base/bytes.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/version.h"
#include "platform/whole_file.h"

namespace update_version {
namespace {

// The product's library is a few kilobytes; this only bounds a wrong file.
constexpr std::uint64_t kMaxLibrarySize = 64 << 20;

std::string ErrorText(std::uint32_t error) { return "error " + std::to_string(error); }

bool IsReleaseTextPath(const std::string& path) {
    // "\StringFileInfo\<table>\ReleaseText"
    constexpr std::string_view kPrefix = "\\StringFileInfo\\", kName = "\\ReleaseText";
    // The path must be longer than prefix plus name so that the table part has at least one
    // character, e.g. "\StringFileInfo\T\ReleaseText" gives table "T".
    if (path.size() <= kPrefix.size() + kName.size() ||
        !platform::EqualsNoCase(std::string_view(path).substr(0, kPrefix.size()), kPrefix) ||
        !platform::EqualsNoCase(std::string_view(path).substr(path.size() - kName.size()), kName))
        return false;
    const std::string_view table = std::string_view(path).substr(kPrefix.size(), path.size() - kPrefix.size() - kName.size());
    // A backslash in the table part means a deeper path such as a ReleaseText below a nested key,
    // which is not taken.
    return table.find('\\') == std::string_view::npos;
}

std::optional<platform::VersionNode> FindReleaseText(const std::vector<std::uint8_t>& image, std::string* error) {
    auto nodes = platform::ReadVersionNodes(image);
    if (!nodes) {
        *error = "it has no readable version resource (" + ErrorText(platform::GetLastError()) + ")";
        return std::nullopt;
    }
    for (const platform::VersionNode& n : *nodes)
        if (n.text && IsReleaseTextPath(n.path))
            return n;
    *error = "its version resource has no ReleaseText value";
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> ReadLibrary(const std::string& path, std::string* error) {
    std::optional<std::string> bytes = platform::ReadWholeFile(platform::HostPath(path), kMaxLibrarySize);
    if (!bytes) {
        // The code is taken at once, before ErrorText or any other call runs.
        const std::uint32_t code = platform::GetLastError();
        *error = code == platform::ERR_FILE_TOO_LARGE ? "it is larger than " + std::to_string(kMaxLibrarySize) + " bytes"
                                                      : "cannot read it (" + ErrorText(code) + ")";
        return std::nullopt;
    }
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

std::optional<std::string> ReadReleaseText(const std::vector<std::uint8_t>& image, std::string* error) {
    auto node = FindReleaseText(image, error);
    if (!node)
        return std::nullopt;
    std::u16string units;
    // Only whole 16-bit units are read, so an odd last byte is ignored; a valueSize of 520 gives
    // 260 units.
    for (std::size_t i = 0; i + 1 < node->valueSize; i += 2) {
        const auto c = static_cast<char16_t>(base::Le16(&image[node->valueOffset + i]));
        if (c == 0)
            break;
        units.push_back(c);
    }
    // This strips the blank padding StoreReleaseText puts after a shorter label.
    while (!units.empty() && units.back() == u' ')
        units.pop_back();
    return platform::NarrowFromUtf16(units);
}

bool StoreReleaseText(std::vector<std::uint8_t>& image, const std::string& text, std::size_t* first,
                      std::size_t* count, std::string* error) {
    auto node = FindReleaseText(image, error);
    if (!node)
        return false;
    auto units = platform::Utf16FromNarrow(text);
    if (!units) {
        *error = "the label is not valid UTF-8";
        return false;
    }
    // One character stays for the NUL that ends the text.
    const std::size_t roomChars = node->valueSize / 2;
    // Sizes are in UTF-16 units, so a character outside the BMP takes two; with valueSize 520 the
    // label may have up to 259 units.
    if (units->size() + 1 > roomChars) {
        *error = "the label has " + std::to_string(units->size()) + " characters; the value has room for " +
                 std::to_string(roomChars == 0 ? 0 : roomChars - 1);
        return false;
    }
    for (std::size_t i = 0; i < node->valueSize; ++i) {
        const std::size_t unit = i / 2;
        // Label units come first, then blanks, and the last unit is the NUL; with room 4, "ab"
        // becomes 'a','b',' ',NUL, low byte first.
        const char16_t c = unit < units->size() ? (*units)[unit] : unit + 1 < roomChars ? u' ' : u'\0';
        image[node->valueOffset + i] = static_cast<std::uint8_t>(i % 2 == 0 ? c : c >> 8);
    }
    *first = node->valueOffset;
    *count = node->valueSize;
    return true;
}

}  // namespace update_version
