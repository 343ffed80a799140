#include "tools/mkfix/pe_writer.h"

#include <cstdio>

#include "platform/version.h"

namespace mkfix {
namespace {

constexpr std::uint32_t kFileAlignment = 0x200;
constexpr std::uint32_t kSectionAlignment = 0x1000;
constexpr std::uint32_t kHeadersSize = 0x200;
constexpr std::uint32_t kPeOffset = 0x80;
constexpr std::uint32_t kRsrcRva = 0x1000;
constexpr std::uint16_t kOptionalHeaderSize = 0xF0;  // PE32+ with 16 data directories
constexpr std::uint64_t kImageBase = 0x180000000;
constexpr std::size_t kMaxResource = 0xFFFF;

// The classic real-mode stub: print the message and end.
constexpr std::uint8_t kDosStubCode[] = {0x0E, 0x1F, 0xBA, 0x0E, 0x00, 0xB4, 0x09,
                                         0xCD, 0x21, 0xB8, 0x01, 0x4C, 0xCD, 0x21};
constexpr char kDosStubText[] = "This program cannot be run in DOS mode.\r\r\n$";

std::uint32_t AlignUp(std::uint32_t n, std::uint32_t a) { return (n + a - 1) / a * a; }

class Bytes {
public:
    std::vector<std::uint8_t> b;
    std::size_t Size() const { return b.size(); }
    void Pad(std::size_t alignment) { b.resize((b.size() + alignment - 1) / alignment * alignment, 0); }
    void PadTo(std::size_t size) {
        if (b.size() < size)
            b.resize(size, 0);
    }
    void U8(std::uint8_t v) { b.push_back(v); }
    void U16(std::uint16_t v) {
        U8(static_cast<std::uint8_t>(v));
        U8(static_cast<std::uint8_t>(v >> 8));
    }
    void U32(std::uint32_t v) {
        U16(static_cast<std::uint16_t>(v));
        U16(static_cast<std::uint16_t>(v >> 16));
    }
    void U64(std::uint64_t v) {
        U32(static_cast<std::uint32_t>(v));
        U32(static_cast<std::uint32_t>(v >> 32));
    }
    void Set16(std::size_t at, std::uint16_t v) {
        b[at] = static_cast<std::uint8_t>(v);
        b[at + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    void Append(const std::vector<std::uint8_t>& more) { b.insert(b.end(), more.begin(), more.end()); }
};

// A node of VS_VERSIONINFO before it is laid out.
struct Node {
    std::u16string key;
    bool text = false;
    std::vector<std::uint8_t> value;
    std::uint16_t valueLength = 0;  // characters with the NUL for text, bytes otherwise
    std::vector<Node> children;
};

std::vector<std::uint8_t> Utf16Bytes(const std::u16string& s, bool withNul) {
    std::vector<std::uint8_t> out;
    for (char16_t c : s) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    if (withNul)
        out.insert(out.end(), {0, 0});
    return out;
}

// Children start at multiples of 4 from the start of the resource, which
// the caller places at a multiple of 4 in the file. A node's length ends
// after its value or its last child, without the padding that follows.
void Lay(const Node& node, Bytes& out) {
    out.Pad(4);
    const std::size_t start = out.Size();
    out.U16(0);
    out.U16(node.valueLength);
    out.U16(node.text ? 1 : 0);
    out.Append(Utf16Bytes(node.key, true));
    out.Pad(4);
    out.Append(node.value);
    for (const Node& child : node.children)
        Lay(child, out);
    // Checked by the caller against kMaxResource; cut here only to fit the word.
    out.Set16(start, static_cast<std::uint16_t>(std::min<std::size_t>(out.Size() - start, 0xFFFF)));
}

std::string Dotted(const std::array<std::uint16_t, 4>& v) {
    return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." + std::to_string(v[3]);
}

std::string TableName(std::uint16_t language, std::uint16_t codePage) {
    char name[9];
    std::snprintf(name, sizeof name, "%04x%04x", language, codePage);
    return name;
}

bool Bad(std::string* error, const std::string& text) {
    if (error)
        *error = text;
    return false;
}

// With roomChars, the value is that many characters with the NUL: the
// text padded with blanks.
bool TextNode(const std::string& name, const std::string& text, std::size_t roomChars, Node& out,
              std::string* error) {
    auto key = platform::Utf16FromNarrow(name);
    auto value = platform::Utf16FromNarrow(text);
    if (!key || !value)
        return Bad(error, "string value " + name + ": not valid UTF-8");
    if (key->empty())
        return Bad(error, "a string value has an empty name");
    if (roomChars != 0 && value->size() + 1 > roomChars)
        return Bad(error, "string value " + name + " has " + std::to_string(value->size()) +
                              " characters; it has room for " + std::to_string(roomChars - 1));
    value->resize(std::max(value->size(), roomChars == 0 ? 0 : roomChars - 1), u' ');
    out.key = *key;
    out.text = true;
    out.value = Utf16Bytes(*value, true);
    out.valueLength = static_cast<std::uint16_t>(std::min<std::size_t>(value->size() + 1, 0xFFFF));
    return true;
}

std::vector<std::uint8_t> FixedInfo(const VersionDllSpec& layout) {
    Bytes f;
    f.U32(platform::kFixedFileInfoSignature);
    f.U32(0x00010000);  // structure version 1.0
    f.U32(std::uint32_t(layout.fileVersion[0]) << 16 | layout.fileVersion[1]);
    f.U32(std::uint32_t(layout.fileVersion[2]) << 16 | layout.fileVersion[3]);
    f.U32(std::uint32_t(layout.productVersion[0]) << 16 | layout.productVersion[1]);
    f.U32(std::uint32_t(layout.productVersion[2]) << 16 | layout.productVersion[3]);
    f.U32(0x3F);        // file flags mask
    f.U32(0);           // file flags
    f.U32(0x00040004);  // VOS_NT_WINDOWS32
    f.U32(2);           // VFT_DLL
    f.U32(0);           // subtype
    f.U32(0);           // date, high
    f.U32(0);           // date, low
    return f.b;
}

bool VersionResource(const VersionDllSpec& layout, std::vector<std::uint8_t>& out, std::string* error) {
    Node root;
    root.key = u"VS_VERSION_INFO";
    root.value = FixedInfo(layout);
    root.valueLength = static_cast<std::uint16_t>(root.value.size());

    Node table;
    table.key = *platform::Utf16FromNarrow(TableName(layout.language, layout.codePage));
    table.text = true;
    std::vector<std::pair<std::string, std::string>> strings = {
        {"FileVersion", layout.fileVersionText.value_or(Dotted(layout.fileVersion))},
        {"ProductVersion", layout.productVersionText.value_or(Dotted(layout.productVersion))}};
    strings.insert(strings.end(), layout.strings.begin(), layout.strings.end());
    for (const auto& [name, text] : strings) {
        table.children.emplace_back();
        if (!TextNode(name, text, 0, table.children.back(), error))
            return false;
    }
    if (layout.release) {
        table.children.emplace_back();
        if (!TextNode(kReleaseTextName, *layout.release, kReleaseTextRoom, table.children.back(), error))
            return false;
    }
    Node stringInfo;
    stringInfo.key = u"StringFileInfo";
    stringInfo.text = true;
    stringInfo.children.push_back(std::move(table));
    root.children.push_back(std::move(stringInfo));

    if (layout.translation) {
        Node translation;
        translation.key = u"Translation";
        Bytes pair;
        pair.U16(layout.language);
        pair.U16(layout.codePage);
        translation.value = pair.b;
        translation.valueLength = 4;
        Node varInfo;
        varInfo.key = u"VarFileInfo";
        varInfo.text = true;
        varInfo.children.push_back(std::move(translation));
        root.children.push_back(std::move(varInfo));
    }

    Bytes laid;
    Lay(root, laid);
    if (laid.Size() > kMaxResource)
        return Bad(error, "the version resource would take " + std::to_string(laid.Size()) +
                              " bytes, more than the 65535 its length word can say");
    out = std::move(laid.b);
    return true;
}

// Root (type 16) -> name 1 -> language -> data entry -> VS_VERSIONINFO.
std::vector<std::uint8_t> ResourceSection(const VersionDllSpec& layout, const std::vector<std::uint8_t>& version) {
    constexpr std::uint32_t kNameDir = 0x18, kLanguageDir = 0x30, kDataEntry = 0x48, kData = 0x58;
    Bytes s;
    auto directory = [&s](std::uint32_t name, std::uint32_t target) {
        s.U32(0);  // characteristics
        s.U32(0);  // time stamp
        s.U32(0);  // version
        s.U16(0);  // named entries
        s.U16(1);  // id entries
        s.U32(name);
        s.U32(target);
    };
    directory(16, 0x80000000 | kNameDir);
    directory(1, 0x80000000 | kLanguageDir);
    directory(layout.language, kDataEntry);
    s.U32(kRsrcRva + kData);
    s.U32(static_cast<std::uint32_t>(version.size()));
    s.U32(0);  // code page
    s.U32(0);  // reserved
    s.Append(version);
    return s.b;
}

std::vector<std::uint8_t> Headers(std::uint32_t rsrcSize) {
    const std::uint32_t rawSize = AlignUp(rsrcSize, kFileAlignment);
    Bytes h;
    // DOS header: only the fields a loader looks at, and e_lfanew.
    h.U16(0x5A4D);
    h.U16(0x90);  // bytes on the last page
    h.U16(3);     // pages
    h.U16(0);     // relocations
    h.U16(4);     // header paragraphs
    h.U16(0);     // minimum extra paragraphs
    h.U16(0xFFFF);
    h.U16(0);     // ss
    h.U16(0xB8);  // sp
    h.U16(0);     // checksum
    h.U16(0);     // ip
    h.U16(0);     // cs
    h.U16(0x40);  // relocation table
    h.PadTo(0x3C);
    h.U32(kPeOffset);
    h.b.insert(h.b.end(), std::begin(kDosStubCode), std::end(kDosStubCode));
    h.b.insert(h.b.end(), kDosStubText, kDosStubText + sizeof kDosStubText - 1);
    h.PadTo(kPeOffset);

    h.U32(0x00004550);  // "PE\0\0"
    h.U16(0x8664);      // x64
    h.U16(1);           // sections
    h.U32(0);           // time stamp: none, so that builds repeat
    h.U32(0);
    h.U32(0);
    h.U16(kOptionalHeaderSize);
    h.U16(0x2022);  // executable image, large address aware, DLL

    h.U16(0x20B);  // PE32+
    h.U8(1);       // linker version
    h.U8(0);
    h.U32(0);  // size of code
    h.U32(rawSize);
    h.U32(0);  // uninitialized data
    h.U32(0);  // entry point: none
    h.U32(0);  // base of code
    h.U64(kImageBase);
    h.U32(kSectionAlignment);
    h.U32(kFileAlignment);
    h.U16(6);  // operating system version
    h.U16(0);
    h.U16(0);  // image version
    h.U16(0);
    h.U16(6);  // subsystem version
    h.U16(0);
    h.U32(0);  // Win32 version value
    h.U32(kRsrcRva + AlignUp(rsrcSize, kSectionAlignment));
    h.U32(kHeadersSize);
    h.U32(0);       // checksum: none, so that a rewritten value keeps the file valid
    h.U16(2);       // Windows GUI subsystem
    h.U16(0x0100);  // NX compatible
    h.U64(0x100000);
    h.U64(0x1000);
    h.U64(0x100000);
    h.U64(0x1000);
    h.U32(0);   // loader flags
    h.U32(16);  // data directories
    for (std::uint32_t i = 0; i < 16; ++i) {
        h.U32(i == 2 ? kRsrcRva : 0);
        h.U32(i == 2 ? rsrcSize : 0);
    }

    const char name[8] = {'.', 'r', 's', 'r', 'c', 0, 0, 0};
    h.b.insert(h.b.end(), name, name + 8);
    h.U32(rsrcSize);
    h.U32(kRsrcRva);
    h.U32(rawSize);
    h.U32(kHeadersSize);
    h.U32(0);  // relocations
    h.U32(0);  // line numbers
    h.U16(0);
    h.U16(0);
    h.U32(0x40000040);  // initialized data, readable
    h.PadTo(kHeadersSize);
    return h.b;
}

}  // namespace

std::vector<std::uint8_t> WriteVersionDll(const VersionDllSpec& layout, std::string* error) {
    std::vector<std::uint8_t> version;
    if (!VersionResource(layout, version, error))
        return {};
    std::vector<std::uint8_t> rsrc = ResourceSection(layout, version);
    const auto rsrcSize = static_cast<std::uint32_t>(rsrc.size());
    std::vector<std::uint8_t> file = Headers(rsrcSize);
    file.insert(file.end(), rsrc.begin(), rsrc.end());
    file.resize(kHeadersSize + AlignUp(rsrcSize, kFileAlignment), 0);
    return file;
}

std::optional<std::array<std::uint16_t, 4>> ParseFourPartVersion(const std::string& text) {
    std::array<std::uint16_t, 4> out{};
    std::size_t pos = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t end = i < 3 ? text.find('.', pos) : text.size();
        if (end == std::string::npos || end == pos || end - pos > 5)
            return std::nullopt;
        std::uint32_t n = 0;
        for (std::size_t k = pos; k < end; ++k) {
            if (text[k] < '0' || text[k] > '9')
                return std::nullopt;
            n = n * 10 + static_cast<std::uint32_t>(text[k] - '0');
        }
        if (n > 0xFFFF)
            return std::nullopt;
        out[i] = static_cast<std::uint16_t>(n);
        pos = end + 1;
    }
    return out;
}

}  // namespace mkfix
