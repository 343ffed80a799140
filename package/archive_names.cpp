/*
 * Checks and splits archive entry names and decodes two single-byte name encodings to UTF-8.
 * SplitEntryName runs CheckWhole on the whole name and then tests each component. DecodeCp437 and
 * DecodeWindows1252 share DecodeHighHalf, which maps each byte from 0x80 up through a 128-entry
 * table and encodes the result with AppendUtf8.
 */
#include "package/archive_names.h"

#include <array>
#include <cstdint>

namespace package {
namespace {

constexpr std::size_t kMaxComponentLength = 255;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The checks run in this order and the first match is returned. "C:x" gives Drive rather than
// Colon, "x:y" gives Colon, and a name over kMaxEntryNameLength is TooLong whatever else it holds.
EntryNameFault CheckWhole(std::string_view name) {
    if (name.size() > kMaxEntryNameLength)
        return EntryNameFault::TooLong;
    if (name.find('\0') != std::string_view::npos)
        return EntryNameFault::Nul;
    if (!name.empty() && IsSeparator(name.front()))
        return EntryNameFault::Absolute;
    if (name.size() >= 2 && IsAsciiLetter(name[0]) && name[1] == ':')
        return EntryNameFault::Drive;
    if (name.find(':') != std::string_view::npos)
        return EntryNameFault::Colon;
    return EntryNameFault::None;
}

// Only the one- to three-byte forms are written, which covers every 16-bit table value. Example:
// 0xE9 gives the bytes 0xC3 0xA9.
void AppendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string DecodeHighHalf(std::string_view bytes, const std::array<std::uint16_t, 128>& high) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        // A byte below 0x80 passes through as itself; a byte b from 0x80 up is looked up at index
        // b - 0x80.
        AppendUtf8(out, b < 0x80 ? b : high[b - 0x80]);
    }
    return out;
}

constexpr std::array<std::uint16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

constexpr std::array<std::uint16_t, 128> MakeWindows1252High() {
    std::array<std::uint16_t, 128> high{};
    constexpr std::uint16_t k80[32] = {0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                       0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,
                                       0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                       0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
    for (int i = 0; i < 32; ++i)
        high[i] = k80[i];
    // Entries from index 32 up map to their own byte value, so byte 0xA0 (index 32) gives U+00A0
    // and 0xFF gives U+00FF.
    for (int i = 32; i < 128; ++i)
        high[i] = static_cast<std::uint16_t>(0x80 + i);  // Latin-1 from 0xA0
    return high;
}

constexpr std::array<std::uint16_t, 128> kWindows1252High = MakeWindows1252High();

}  // namespace

EntryNameFault SplitEntryName(std::string_view name, EntryPath* path) {
    *path = EntryPath{};
    if (EntryNameFault fault = CheckWhole(name); fault != EntryNameFault::None)
        return fault;
    EntryPath split;
    std::size_t at = 0;
    while (at < name.size()) {
        std::size_t end = at;
        while (end < name.size() && !IsSeparator(name[end]))
            ++end;
        const std::string_view component = name.substr(at, end - at);
        // Stepping to end + 1 skips the separator, and a trailing separator ends the loop without
        // an extra component. Example: "a//b/" gives a and b with isDirectory set, "./." gives
        // Empty, and "a/../b" gives DotDot.
        at = end + 1;
        if (component.empty() || component == ".")
            continue;
        if (component == "..")
            return EntryNameFault::DotDot;
        if (component.size() > kMaxComponentLength)
            return EntryNameFault::TooLong;
        split.components.emplace_back(component);
    }
    if (split.components.empty())
        return EntryNameFault::Empty;
    // The name cannot be empty here, because a component was found, so back() is valid.
    split.isDirectory = IsSeparator(name.back());
    *path = std::move(split);
    return EntryNameFault::None;
}

const char* DescribeEntryNameFault(EntryNameFault fault) {
    switch (fault) {
    case EntryNameFault::None: return "a valid name";
    case EntryNameFault::Empty: return "an empty name";
    case EntryNameFault::Nul: return "a NUL byte in the name";
    case EntryNameFault::Absolute: return "an absolute path";
    case EntryNameFault::Drive: return "a drive in the name";
    case EntryNameFault::DotDot: return "a '..' component";
    case EntryNameFault::Colon: return "a ':' in the name";
    case EntryNameFault::TooLong: return "a name too long";
    }
    // Reached only for a value outside the listed enumerators.
    return "a bad name";
}

std::string JoinEntryPath(const EntryPath& path) {
    std::string joined;
    for (const std::string& component : path.components) {
        // No separator is added before the first component or after the last, and isDirectory is
        // not shown in the result.
        if (!joined.empty())
            joined += '\\';
        joined += component;
    }
    return joined;
}

std::string DecodeCp437(std::string_view bytes) { return DecodeHighHalf(bytes, kCp437High); }

std::string DecodeWindows1252(std::string_view bytes) { return DecodeHighHalf(bytes, kWindows1252High); }

}  // namespace package
