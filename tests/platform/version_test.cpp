// The version-resource reader: files written by mkfix pe, malformed files
// made from them, PE files written by the MinGW resource compiler and
// linker when they are installed, and PE files found on this machine.
#include "platform/version.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include "platform/errors.h"
#include "tests/support/run_process.h"
#include "tests/support/test_support.h"
#include "tools/mkfix/pe_writer.h"

using namespace testing_support;

namespace {

// Where mkfix pe puts things (checked in LayoutIsTheOneTheTableAssumes).
constexpr std::size_t kPeHeader = 0x80;
// 24 bytes past the start of the PE header: 0x80 + 24 = 0x98.
constexpr std::size_t kOptionalHeader = kPeHeader + 24;
// 0x98 + 0xF0 = 0x188, where the first section header, .rsrc, begins.
constexpr std::size_t kSectionHeader = kOptionalHeader + 0xF0;
// File offset of the resource section; the offsets below fall inside it: name directory 0x218,
// language directory 0x230, data entry 0x248, version block 0x258.
constexpr std::size_t kRsrc = 0x200;
constexpr std::size_t kNameDirectory = kRsrc + 0x18;
constexpr std::size_t kLanguageDirectory = kRsrc + 0x30;
constexpr std::size_t kDataEntry = kRsrc + 0x48;
constexpr std::size_t kVersionInfo = kRsrc + 0x58;

// Little-endian read; the top byte is widened to an unsigned 32-bit value before the shift, so a
// byte of 0x80 or more does not shift into an int's sign bit. Bytes 80 00 00 00 give 0x80.
std::uint32_t Get32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
// Little-endian write of the low 16 bits; Put32 writes the two halves, low half first.
void Put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    Put16(b, at, static_cast<std::uint16_t>(v));
    Put16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}

const std::string kRelease = "Release 11.0.1FP9 HF17|December 18, 2024";

// The release text as the value holds it: padded with blanks to its room.
std::string Padded(std::string text) {
    // Pads with blanks, or cuts, to kReleaseTextRoom - 1 characters, the form in which the release
    // text is expected back.
    text.resize(mkfix::kReleaseTextRoom - 1, ' ');
    return text;
}

mkfix::VersionDllSpec Layout() {
    mkfix::VersionDllSpec layout;
    layout.fileVersion = {9, 0, 1, 12};
    layout.productVersion = {9, 0, 1, 0};
    layout.release = kRelease;
    return layout;
}

// On failure the EXPECT records the writer's error and an empty vector comes back, which later
// assertions then catch.
std::vector<std::uint8_t> Dll(const mkfix::VersionDllSpec& layout) {
    std::string error;
    std::vector<std::uint8_t> dll = mkfix::WriteVersionDll(layout, &error);
    EXPECT_FALSE(dll.empty()) << error;
    return dll;
}

// A file's block read through the file interface, as the installer does.
std::vector<std::uint8_t> BlockOf(const fs::path& path) {
    // A value no call is expected to leave, so a caller sees the error the size call itself set.
    platform::SetLastError(0xdeadbeef);
    const std::uint32_t size = platform::GetFileVersionInfoSize(path.string());
    if (size == 0)
        return {};
    // One extra byte filled with 0xcc lets a caller see whether GetFileVersionInfo wrote past the
    // size it announced.
    std::vector<std::uint8_t> block(size + 1, 0xcc);
    EXPECT_TRUE(platform::GetFileVersionInfo(path.string(), size + 1, block.data()));
    return block;
}

// Reads a text value; nullopt when the query fails.
std::optional<std::string> Text(const std::vector<std::uint8_t>& block, const std::string& query) {
    const void* value = nullptr;
    std::uint32_t length = 0;
    if (!platform::VerQueryValue(block.data(), query, &value, &length))
        return std::nullopt;
    const char* text = static_cast<const char*>(value);
    EXPECT_EQ(length, std::strlen(text) + 1) << query;
    return std::string(text);
}

const platform::FixedFileInfo* Fixed(const std::vector<std::uint8_t>& block) {
    const void* value = nullptr;
    std::uint32_t length = 0;
    // A root value of any other length is treated as no fixed info.
    if (!platform::VerQueryValue(block.data(), "\\", &value, &length) || length != sizeof(platform::FixedFileInfo))
        return nullptr;
    return static_cast<const platform::FixedFileInfo*>(value);
}

std::vector<std::uint32_t> Translations(const std::vector<std::uint8_t>& block) {
    const void* value = nullptr;
    std::uint32_t length = 0;
    std::vector<std::uint32_t> out;
    if (platform::VerQueryValue(block.data(), "\\VarFileInfo\\Translation", &value, &length)) {
        // The value is a list of 32-bit entries and length is in bytes, so 8 bytes give two
        // translations.
        out.resize(length / 4);
        std::memcpy(out.data(), value, out.size() * 4);
    }
    return out;
}

// Each row changes the base spec, writes the DLL and reads it back through the file interface.
TEST(Version, ReadsWhatMkfixPeWrote) {
    struct Case {
        const char* name;
        std::function<void(mkfix::VersionDllSpec&)> change;
        // Language in the low 16 bits, code page in the high 16; 0 means no translation value is
        // expected.
        std::uint32_t translation;  // 0: none
        // Name of the string table: language then code page as eight hex digits, so language
        // 0x0409 with code page 0x04B0 gives "040904b0" and translation 0x04B00409.
        std::string table;
        // nullopt means the query must fail.
        std::map<std::string, std::optional<std::string>> strings;
    } cases[] = {
        {"plain", [](mkfix::VersionDllSpec&) {}, 0x04B00409, "040904b0",
         {{"FileVersion", "9.0.1.12"},
          {"ProductVersion", "9.0.1.0"},
          {"ReleaseText", Padded(kRelease)},
          {"CompanyName", std::nullopt}}},
        {"no release, further strings, UTF-8 text",
         [](mkfix::VersionDllSpec& s) {
             s.release.reset();
             // The spec's own FileVersion still reads back, so the extra "shadowed" entry of the
             // same name does not replace it.
             s.strings = {{"CompanyName", "Corvan Ünïcode €"}, {"FileVersion", "shadowed"}};
         },
         0x04B00409, "040904b0",
         {{"FileVersion", "9.0.1.12"}, {"CompanyName", "Corvan Ünïcode €"}, {"ReleaseText", std::nullopt}}},
        {"comma version text, other language and code page",
         [](mkfix::VersionDllSpec& s) {
             // Only the text of FileVersion changes; the fixed info still holds the numbers.
             s.fileVersionText = "9, 0, 1, 12";
             // Language 0x0407 and code page 0x04E4 give table "040704e4" and translation
             // 0x04E40407.
             s.language = 0x0407;
             s.codePage = 0x04E4;
         },
         0x04E40407, "040704e4", {{"FileVersion", "9, 0, 1, 12"}}},
        {"no translation", [](mkfix::VersionDllSpec& s) { s.translation = false; }, 0, "040904b0",
         {{"FileVersion", "9.0.1.12"}}},
        {"empty text", [](mkfix::VersionDllSpec& s) { s.strings = {{"Comments", ""}}; }, 0x04B00409, "040904b0",
         {{"Comments", ""}}},
    };
    // One directory for all rows; each row overwrites v.dll.
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mkfix::VersionDllSpec layout = Layout();
        c.change(layout);
        WriteBytes(dir / "v.dll", Dll(layout));
        std::vector<std::uint8_t> block = BlockOf(dir / "v.dll");
        ASSERT_FALSE(block.empty()) << platform::GetLastError();
        // The extra byte BlockOf filled must still hold 0xcc.
        EXPECT_EQ(block.back(), 0xcc) << "wrote past the size it announced";

        const platform::FixedFileInfo* fixed = Fixed(block);
        ASSERT_TRUE(fixed);
        EXPECT_EQ(fixed->dwSignature, platform::kFixedFileInfoSignature);
        EXPECT_EQ(fixed->dwFileVersionMS, 0x00090000u);
        EXPECT_EQ(fixed->dwFileVersionLS, 0x0001000Cu);
        EXPECT_EQ(fixed->dwProductVersionMS, 0x00090000u);
        EXPECT_EQ(fixed->dwProductVersionLS, 0x00010000u);

        EXPECT_EQ(Translations(block), c.translation ? std::vector<std::uint32_t>{c.translation}
                                                     : std::vector<std::uint32_t>{});
        for (const auto& [name, text] : c.strings)
            EXPECT_EQ(Text(block, "\\StringFileInfo\\" + c.table + "\\" + name), text) << name;
    }
}

TEST(Version, QueriesIgnoreCaseAndEmptyComponents) {
    TempDir dir;
    WriteBytes(dir / "v.dll", Dll(Layout()));
    std::vector<std::uint8_t> block = BlockOf(dir / "v.dll");
    ASSERT_FALSE(block.empty());
    // Queries match in any case, allow a missing leading separator and doubled or trailing ones,
    // but need whole names, take only backslashes and fail on a table that is not there.
    struct Case {
        const char* query;
        std::optional<std::string> text;
    } cases[] = {
        {"\\StringFileInfo\\040904b0\\FileVersion", "9.0.1.12"},
        {"\\STRINGFILEINFO\\040904B0\\fileversion", "9.0.1.12"},
        {"StringFileInfo\\040904b0\\FileVersion", "9.0.1.12"},
        {"\\\\StringFileInfo\\\\040904b0\\FileVersion\\", "9.0.1.12"},
        {"\\StringFileInfo\\040904b0\\FileVersio", std::nullopt},
        {"\\StringFileInfo\\040904b0\\FileVersion\\x", std::nullopt},
        {"\\StringFileInfo\\040904e4\\FileVersion", std::nullopt},
        {"/StringFileInfo/040904b0/FileVersion", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        platform::SetLastError(0xdeadbeef);
        EXPECT_EQ(Text(block, c.query), c.text);
        if (!c.text) {
            // Every failed query here reports ERR_RESOURCE_TYPE_NOT_FOUND, even when only the last
            // name is missing.
            EXPECT_EQ(platform::GetLastError(), platform::ERR_RESOURCE_TYPE_NOT_FOUND);
        }
    }
    // The root in either spelling; a node without a value answers empty.
    const void* value = nullptr;
    // A nonzero start shows that the 52 and the 0 read back below were written by the calls.
    std::uint32_t length = 1;
    // The empty query reaches the root, whose value is the same fixed info that Fixed reads
    // through "\\".
    EXPECT_TRUE(platform::VerQueryValue(block.data(), "", &value, &length));
    EXPECT_EQ(length, 52u);
    EXPECT_TRUE(platform::VerQueryValue(block.data(), "\\StringFileInfo", &value, &length));
    EXPECT_EQ(length, 0u);
    // A node without a value still returns a pointer, to an empty string.
    EXPECT_EQ(*static_cast<const char*>(value), '\0');
    // A failed query sets the length to 0, as the platform's VerQueryValue does.
    for (const void* b : {static_cast<const void*>(block.data()), static_cast<const void*>(nullptr)}) {
        // A nonzero start shows the failed query wrote 0; the same must hold for a null block.
        length = 77;
        EXPECT_FALSE(platform::VerQueryValue(b, "\\StringFileInfo\\none", &value, &length));
        EXPECT_EQ(length, 0u);
    }
    // Expected to be 0x0409, the language of the default table "040904b0".
    EXPECT_EQ(platform::GetUserDefaultLangID(), 0x0409);
}

TEST(Version, FilesThatCannotBeReadOrHaveNoResource) {
    TempDir dir;
    // Starts with "MZ" but is far too short to hold a PE header.
    WriteFile(dir / "text.dll", "MZ but nothing else");
    WriteBytes(dir / "v.dll", Dll(Layout()));
    struct Case {
        const char* name;
        fs::path path;
        std::uint32_t error;
    } cases[] = {
        {"missing file", dir / "none.dll", platform::ERR_FILE_NOT_FOUND},
        {"missing directory", dir / "none" / "v.dll", platform::ERR_PATH_NOT_FOUND},
        {"not a PE file", dir / "text.dll", platform::ERR_BAD_EXE_FORMAT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::SetLastError(0xdeadbeef);
        EXPECT_EQ(platform::GetFileVersionInfoSize(c.path.string()), 0u);
        EXPECT_EQ(platform::GetLastError(), c.error);
        // The buffer is large enough, so any failure comes from the file, not from the size.
        std::vector<std::uint8_t> block(4096);
        EXPECT_FALSE(platform::GetFileVersionInfo(c.path.string(), 4096, block.data()));
    }
    // The block cannot be cut short: a buffer one byte short is refused.
    const std::uint32_t size = platform::GetFileVersionInfoSize((dir / "v.dll").string());
    ASSERT_GT(size, 0u);
    // Filled with 0xcc so the refused call can be checked to have written nothing.
    std::vector<std::uint8_t> block(size, 0xcc);
    platform::SetLastError(0xdeadbeef);
    EXPECT_FALSE(platform::GetFileVersionInfo((dir / "v.dll").string(), size - 1, block.data()));
    EXPECT_EQ(platform::GetLastError(), platform::ERR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(block, std::vector<std::uint8_t>(size, 0xcc));
    // The exact announced size is enough.
    EXPECT_TRUE(platform::GetFileVersionInfo((dir / "v.dll").string(), size, block.data()));
}

TEST(Version, LayoutIsTheOneTheTableAssumes) {
    const std::vector<std::uint8_t> dll = Dll(Layout());
    // The field at 0x3C, the one the e_lfanew rows rewrite, points at kPeHeader.
    EXPECT_EQ(Get32(dll, 0x3C), kPeHeader);
    EXPECT_EQ(Get32(dll, kPeHeader), 0x00004550u);
    // The first 16 bits of the optional header, the value the "unknown optional header" row
    // replaces with 0x107.
    EXPECT_EQ(dll[kOptionalHeader] | dll[kOptionalHeader + 1] << 8, 0x20B);
    EXPECT_EQ(std::string(dll.begin() + kSectionHeader, dll.begin() + kSectionHeader + 5), ".rsrc");
    // The version block's address in the data entry, counted as if the section at file offset
    // kRsrc loads at 0x1000: 0x1000 + 0x58 = 0x1058.
    EXPECT_EQ(Get32(dll, kDataEntry), 0x1000 + kVersionInfo - kRsrc);
    // After the six-byte node header (length, value length, type) the key begins, with 'V'.
    EXPECT_EQ(dll[kVersionInfo + 6], 'V');  // "VS_VERSION_INFO"
}

// Each row damages a good file in one place; none may crash, and each
// gives "no version information" with the error the header promises.
TEST(Version, MalformedFilesHaveNoVersionInformation) {
    // The undamaged image each row copies before changing it.
    const std::vector<std::uint8_t> good = Dll(Layout());
    // The block's first 16 bits are its total length, so resourceEnd is the file offset just past
    // the version block.
    const std::size_t resourceEnd = kVersionInfo + (good[kVersionInfo] | good[kVersionInfo + 1] << 8);
    using Bytes = std::vector<std::uint8_t>;
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        std::uint32_t error;
    } cases[] = {
        {"no MZ", [](Bytes& b) { b[0] = 'X'; }, platform::ERR_BAD_EXE_FORMAT},
        {"e_lfanew past the end", [](Bytes& b) { Put32(b, 0x3C, 0xFFFFFFF0); }, platform::ERR_BAD_EXE_FORMAT},
        {"e_lfanew near the end", [](Bytes& b) { Put32(b, 0x3C, static_cast<std::uint32_t>(b.size() - 8)); },
         platform::ERR_BAD_EXE_FORMAT},
        {"e_lfanew odd", [](Bytes& b) { Put32(b, 0x3C, kPeHeader + 1); }, platform::ERR_BAD_EXE_FORMAT},
        {"no PE signature", [](Bytes& b) { b[kPeHeader + 1] = 'X'; }, platform::ERR_BAD_EXE_FORMAT},
        {"unknown optional header", [](Bytes& b) { Put16(b, kOptionalHeader, 0x107); }, platform::ERR_BAD_EXE_FORMAT},
        {"optional header past the end", [](Bytes& b) { Put16(b, kPeHeader + 20, 0xFFFF); },
         platform::ERR_BAD_EXE_FORMAT},
        {"optional header too short for its count", [](Bytes& b) { Put16(b, kPeHeader + 20, 100); },
         platform::ERR_BAD_EXE_FORMAT},
        {"two data directories", [](Bytes& b) { Put32(b, kOptionalHeader + 108, 2); },
         platform::ERR_RESOURCE_TYPE_NOT_FOUND},
        {"no resource directory", [](Bytes& b) { Put32(b, kOptionalHeader + 112 + 16, 0); },
         platform::ERR_RESOURCE_TYPE_NOT_FOUND},
        {"resource directory in no section", [](Bytes& b) { Put32(b, kOptionalHeader + 112 + 16, 0x9000); },
         platform::ERR_RESOURCE_TYPE_NOT_FOUND},
        {"section table past the end", [](Bytes& b) { Put16(b, kPeHeader + 6, 0xFFFF); }, platform::ERR_BAD_EXE_FORMAT},
        {"no sections", [](Bytes& b) { Put16(b, kPeHeader + 6, 0); }, platform::ERR_RESOURCE_TYPE_NOT_FOUND},
        {"section data past the end", [](Bytes& b) { Put32(b, kSectionHeader + 20, 0x7FFFFF00); },
         platform::ERR_RESOURCE_TYPE_NOT_FOUND},
        {"section starts near the end",
         [](Bytes& b) { Put32(b, kSectionHeader + 20, static_cast<std::uint32_t>(b.size() - 0x10)); },
         platform::ERR_RESOURCE_TYPE_NOT_FOUND},
        {"section shorter than the resource", [](Bytes& b) { Put32(b, kSectionHeader + 8, 0x50); },
         platform::ERR_RESOURCE_DATA_NOT_FOUND},
        {"no version type", [](Bytes& b) { Put32(b, kRsrc + 16, 3); }, platform::ERR_RESOURCE_TYPE_NOT_FOUND},
        {"version type is a data entry", [](Bytes& b) { Put32(b, kRsrc + 20, 0x48); },
         platform::ERR_RESOURCE_TYPE_NOT_FOUND},
        {"entry counts past the section", [](Bytes& b) { Put32(b, kRsrc + 12, 0xFFFFFFFF); },
         platform::ERR_RESOURCE_TYPE_NOT_FOUND},
        {"name directory is the root (cycle)", [](Bytes& b) { Put32(b, kRsrc + 20, 0x80000000); },
         platform::ERR_RESOURCE_NAME_NOT_FOUND},
        {"language directory is itself (cycle)",
         [](Bytes& b) { Put32(b, kLanguageDirectory + 20, 0x80000000 | 0x30); }, platform::ERR_RESOURCE_NAME_NOT_FOUND},
        {"name directory points back at the root", [](Bytes& b) { Put32(b, kNameDirectory + 20, 0x80000000); },
         platform::ERR_RESOURCE_NAME_NOT_FOUND},
        {"empty name directory", [](Bytes& b) { Put16(b, kNameDirectory + 14, 0); },
         platform::ERR_RESOURCE_NAME_NOT_FOUND},
        {"subdirectory offset past the section", [](Bytes& b) { Put32(b, kNameDirectory + 20, 0xFFFFFFFF); },
         platform::ERR_RESOURCE_NAME_NOT_FOUND},
        {"data entry past the section", [](Bytes& b) { Put32(b, kLanguageDirectory + 20, 0x7FFFFFF0); },
         platform::ERR_RESOURCE_DATA_NOT_FOUND},
        {"data before the section", [](Bytes& b) { Put32(b, kDataEntry, 0x10); }, platform::ERR_RESOURCE_DATA_NOT_FOUND},
        {"data size past the section", [](Bytes& b) { Put32(b, kDataEntry + 4, 0x1000); },
         platform::ERR_RESOURCE_DATA_NOT_FOUND},
        {"data size 0", [](Bytes& b) { Put32(b, kDataEntry + 4, 0); }, platform::ERR_RESOURCE_DATA_NOT_FOUND},
        {"data shorter than its root", [](Bytes& b) { Put32(b, kDataEntry + 4, 40); },
         platform::ERR_RESOURCE_DATA_NOT_FOUND},
        {"data at an odd address",
         [](Bytes& b) {
             // Moves the data one byte later and shrinks it by one, so it stays inside the section
             // and only its alignment is wrong.
             Put32(b, kDataEntry, Get32(b, kDataEntry) + 1);
             Put32(b, kDataEntry + 4, Get32(b, kDataEntry + 4) - 1);
         },
         platform::ERR_RESOURCE_DATA_NOT_FOUND},
        {"root length 0", [](Bytes& b) { Put16(b, kVersionInfo, 0); }, platform::ERR_RESOURCE_DATA_NOT_FOUND},
        {"root length past the data", [](Bytes& b) { Put16(b, kVersionInfo, 0xFFF0); },
         platform::ERR_RESOURCE_DATA_NOT_FOUND},
        {"root key without its NUL",
         [](Bytes& b) {
             // 36 bytes: the six-byte header and 15 UTF-16 units of the key, stopping before its
             // NUL.
             Put16(b, kVersionInfo, 6 + 2 * 15);  // the node ends inside "VS_VERSION_INFO"
         },
         platform::ERR_RESOURCE_DATA_NOT_FOUND},
        {"child shorter than a header",
         [](Bytes& b) { Put16(b, kVersionInfo + 0x5C, 3); },  // StringFileInfo, after key and fixed info
         platform::ERR_RESOURCE_DATA_NOT_FOUND},
        {"child longer than its parent", [](Bytes& b) { Put16(b, kVersionInfo + 0x5C, 0xFFFC); },
         platform::ERR_RESOURCE_DATA_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bad = good;
        c.damage(bad);
        // Preset so each row's error is the one the reader set.
        platform::SetLastError(0xdeadbeef);
        // VersionInfoFromImage works on bytes in memory and gives an empty block when it rejects
        // the image.
        EXPECT_TRUE(platform::VersionInfoFromImage(bad).empty());
        EXPECT_EQ(platform::GetLastError(), c.error);
    }

    // Cut at every length: nothing before the end of the resource reads,
    // everything after it does (only padding is lost).
    for (std::size_t length = 0; length <= good.size(); ++length) {
        // Every cut shorter than resourceEnd must fail and every other must succeed, length 0
        // included.
        const bool whole = length >= resourceEnd;
        ASSERT_EQ(platform::VersionInfoFromImage(std::span(good.data(), length)).empty(), !whole)
            << "cut at " << length;
    }
    // The file interface reads pieces, not the whole file: the same limits.
    TempDir dir;
    // Cuts inside the DOS header, the PE header, the section header and the data entry, and one
    // byte short of the block's end, each read from a file on disk.
    for (std::size_t length : {std::size_t(0x3C), kPeHeader + 10, kSectionHeader + 8, kDataEntry + 4, resourceEnd - 1}) {
        SCOPED_TRACE(length);
        WriteBytes(dir / "cut.dll", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length)));
        EXPECT_EQ(platform::GetFileVersionInfoSize((dir / "cut.dll").string()), 0u);
    }
}

TEST(Version, ReadsTheNodesWithTheirOffsets) {
    const std::vector<std::uint8_t> dll = Dll(Layout());
    // Nodes come back in file order, depth first, each with its path from the root, the root's
    // path being empty.
    auto nodes = platform::ReadVersionNodes(dll);
    ASSERT_TRUE(nodes);
    std::vector<std::string> paths;
    for (const auto& n : *nodes)
        paths.push_back(n.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"", "\\StringFileInfo", "\\StringFileInfo\\040904b0",
                                                "\\StringFileInfo\\040904b0\\FileVersion",
                                                "\\StringFileInfo\\040904b0\\ProductVersion",
                                                "\\StringFileInfo\\040904b0\\ReleaseText", "\\VarFileInfo",
                                                "\\VarFileInfo\\Translation"}));
    // Index 5 is ReleaseText in the path list just checked.
    const platform::VersionNode& release = (*nodes)[5];
    EXPECT_TRUE(release.text);
    // valueSize is in bytes: the room in 16-bit units, two bytes each.
    EXPECT_EQ(release.valueSize, mkfix::kReleaseTextRoom * 2);
    // Values start on 4-byte boundaries.
    EXPECT_EQ(release.valueOffset % 4, 0u);
    EXPECT_EQ(dll[release.valueOffset], 'R');
    // The 16-bit value-length field two bytes into the node reads 260, while valueSize counts
    // bytes.
    EXPECT_EQ(dll[release.nodeOffset + 2] | dll[release.nodeOffset + 3] << 8, 260);
}

// PE files from an independent writer: the MinGW resource compiler and
// linker, PE32+ and PE32. Built from a resource script at test time.
bool HaveTool(const std::string& tool) {
    // `command -v` exits with 0 only when the shell finds the tool.
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(Version, ReadsFilesOfTheMinGWResourceCompiler) {
    const char* kScript = R"(1 VERSIONINFO
FILEVERSION 11,0,1,9
PRODUCTVERSION 11,0,1,0
FILEOS 0x40004L
FILETYPE 0x2L
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904b0"
    BEGIN
      VALUE "CompanyName", "Corvan"
      VALUE "FileVersion", "11.0.1.9"
      VALUE "ReleaseText", "Release 11.0.1FP9|June 03, 2024"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200, 0x407, 1252
  END
END
)";
    struct Toolchain {
        const char* prefix;
        const char* kind;
    } toolchains[] = {{"x86_64-w64-mingw32-", "PE32+"}, {"i686-w64-mingw32-", "PE32"}};
    int built = 0;
    TempDir dir;
    WriteFile(dir / "v.rc", kScript);
    for (const Toolchain& t : toolchains) {
        SCOPED_TRACE(t.kind);
        const std::string windres = std::string(t.prefix) + "windres", ld = std::string(t.prefix) + "ld";
        // A missing tool skips that toolchain; the test itself skips only when neither one built.
        if (!HaveTool(windres) || !HaveTool(ld) || !HaveTool("cpp"))
            continue;
        // The host's C preprocessor is enough for a script without includes.
        const std::string obj = (dir / (std::string(t.kind) + ".o")).string();
        const fs::path dll = dir / (std::string(t.kind) + ".dll");
        // windres turns the script into an object and ld links it into a DLL with entry 0, both
        // run from dir so the relative v.rc is found.
        ProcessResult r = RunProcess("/bin/sh",
                                     {"-c", windres + " --preprocessor=cpp -i v.rc -o '" + obj + "' && " + ld +
                                                " --dll -e 0 -o '" + dll.string() + "' '" + obj + "'"},
                                     dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        ++built;
        std::vector<std::uint8_t> block = BlockOf(dll);
        ASSERT_FALSE(block.empty()) << platform::GetLastError();
        const platform::FixedFileInfo* fixed = Fixed(block);
        ASSERT_TRUE(fixed);
        EXPECT_EQ(fixed->dwSignature, platform::kFixedFileInfoSignature);
        EXPECT_EQ(fixed->dwFileVersionMS, 0x000B0000u);
        EXPECT_EQ(fixed->dwFileVersionLS, 0x00010009u);
        EXPECT_EQ(fixed->dwProductVersionLS, 0x00010000u);
        EXPECT_EQ(fixed->dwFileType, 2u);
        // Each pair in the script is language then code page: 0x409 with 1200 (0x4B0) gives
        // 0x04B00409, 0x407 with 1252 (0x4E4) gives 0x04E40407.
        EXPECT_EQ(Translations(block), (std::vector<std::uint32_t>{0x04B00409, 0x04E40407}));
        EXPECT_EQ(Text(block, "\\StringFileInfo\\040904b0\\FileVersion"), "11.0.1.9");
        // The uppercase table name still matches, because queries ignore case.
        EXPECT_EQ(Text(block, "\\StringFileInfo\\040904B0\\CompanyName"), "Corvan");
        EXPECT_EQ(Text(block, "\\StringFileInfo\\040904b0\\ReleaseText"), "Release 11.0.1FP9|June 03, 2024");
    }
    if (built == 0)
        GTEST_SKIP() << "no MinGW windres and ld (Debian: binutils-mingw-w64-x86-64, binutils-mingw-w64-i686)";
}

// PE files installed on this machine, under /usr and /boot and in the
// directories UPVELOR_PE_SAMPLES names (':'-separated). Whatever they hold,
// reading them must not fail badly, and what reads must be well-formed.
TEST(Version, ReadsPeFilesFoundOnThisMachine) {
    std::vector<fs::path> roots = {"/usr", "/boot"};
    if (const char* more = std::getenv("UPVELOR_PE_SAMPLES")) {
        std::string list = more;
        // start <= size lets the piece after the last ':' be taken; empty pieces are skipped, so
        // "a::b" adds a and b.
        for (std::size_t start = 0; start <= list.size();) {
            std::size_t end = std::min(list.find(':', start), list.size());
            if (end > start)
                roots.emplace_back(list.substr(start, end - start));
            start = end + 1;
        }
    }
    // The cap covers all roots together, since files is never reset per root.
    constexpr int kMaxFiles = 200;
    int files = 0, withVersion = 0;
    for (const fs::path& root : roots) {
        std::error_code ec;
        // A missing or unreadable root sets ec and its loop never runs; directories without
        // permission are skipped.
        fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
        for (; !ec && it != end && files < kMaxFiles; it.increment(ec)) {
            // Lowercased so that .EXE or .Dll match too.
            std::string ext = it->path().extension().string();
            for (char& ch : ext)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            std::error_code fec;
            if ((ext != ".exe" && ext != ".dll" && ext != ".efi") || !it->is_regular_file(fec))
                continue;
            SCOPED_TRACE(it->path().string());
            ++files;
            std::vector<std::uint8_t> block = BlockOf(it->path());
            // A file without a block may fail only with a bad format, an error from 1812 to 1814,
            // or access denied.
            if (block.empty()) {
                const std::uint32_t e = platform::GetLastError();
                EXPECT_TRUE(e == platform::ERR_BAD_EXE_FORMAT || (e >= 1812 && e <= 1814) ||
                            e == platform::ERR_ACCESS_DENIED)
                    << e;
                continue;
            }
            ++withVersion;
            // Not every block has a fixed info of the right length; its signature is checked only
            // when there is one.
            if (const platform::FixedFileInfo* fixed = Fixed(block)) {
                EXPECT_EQ(fixed->dwSignature, platform::kFixedFileInfoSignature);
            }
            const void* value = nullptr;
            std::uint32_t length = 0;
            if (platform::VerQueryValue(block.data(), "\\VarFileInfo\\Translation", &value, &length)) {
                // Translation values are whole 32-bit entries.
                EXPECT_EQ(length % 4, 0u);
            }
        }
    }
    // Finding no file at all skips the test instead of passing it.
    if (files == 0)
        GTEST_SKIP() << "no .exe, .dll or .efi files under /usr, /boot or UPVELOR_PE_SAMPLES";
    std::printf("read %d PE files, %d with version information\n", files, withVersion);
}

}  // namespace
