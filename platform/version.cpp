#include "platform/version.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "base/utf16.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace platform {
namespace {

constexpr std::uint16_t kDosMagic = 0x5A4D;       // "MZ"
constexpr std::uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
constexpr std::uint16_t kPe32Magic = 0x10B;
constexpr std::uint16_t kPe32PlusMagic = 0x20B;
constexpr std::uint32_t kResourceDirectoryIndex = 2;
constexpr std::uint32_t kRtVersion = 16;
constexpr std::uint32_t kHighBit = 0x80000000;
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::size_t kCoffHeaderSize = 20;
// VS_VERSIONINFO's own length is a 16-bit word.
constexpr std::size_t kMaxVersionResource = 0xFFFF;
// Real trees are four levels deep (root, StringFileInfo, table, string).
constexpr int kMaxTreeDepth = 16;
constexpr std::uint32_t kBlockMagic = 0x49565655;  // "UVVI"
constexpr std::size_t kBlockHeaderSize = 12;
constexpr std::size_t kBlockEntrySize = 16;

using base::Le16;
using base::Le32;
std::size_t Align4(std::size_t n) { return (n + 3) & ~std::size_t(3); }

// Bytes of a PE file by offset, from memory or from an open file; every
// read is checked against the end.
class Image {
public:
    explicit Image(std::span<const std::uint8_t> bytes) : bytes_(bytes), size_(bytes.size()) {}
    explicit Image(File& file) : file_(&file) {
        std::int64_t size = file.Size();
        size_ = size < 0 ? 0 : static_cast<std::uint64_t>(size);
    }

    std::uint64_t Size() const { return size_; }

    bool Read(std::uint64_t offset, std::size_t count, std::vector<std::uint8_t>& out) {
        if (offset > size_ || count > size_ - offset)
            return false;
        out.resize(count);
        if (!file_) {
            std::memcpy(out.data(), bytes_.data() + offset, count);
            return true;
        }
        if (!file_->Seek(static_cast<std::int64_t>(offset), SeekFrom::Begin))
            return false;
        std::size_t done = 0;
        while (done < count) {
            std::size_t n = file_->Read(out.data() + done, count - done);
            if (n == 0)
                return false;
            done += n;
        }
        return true;
    }

private:
    std::span<const std::uint8_t> bytes_;
    File* file_ = nullptr;
    std::uint64_t size_ = 0;
};

struct Section {
    std::uint32_t virtualAddress, extent, rawOffset;
};

struct PeLayout {
    std::vector<Section> sections;
    std::uint32_t resourceRva = 0;
};

bool Fail(std::uint32_t error) {
    SetLastError(error);
    return false;
}

bool ReadPeLayout(Image& image, PeLayout& out) {
    std::vector<std::uint8_t> b;
    if (!image.Read(0, 64, b) || Le16(b.data()) != kDosMagic)
        return Fail(ERR_BAD_EXE_FORMAT);
    const std::uint64_t pe = Le32(b.data() + 0x3C);
    if (!image.Read(pe, 4 + kCoffHeaderSize, b) || Le32(b.data()) != kPeSignature)
        return Fail(ERR_BAD_EXE_FORMAT);
    const std::size_t sectionCount = Le16(b.data() + 4 + 2);
    const std::size_t optionalSize = Le16(b.data() + 4 + 16);
    const std::uint64_t optional = pe + 4 + kCoffHeaderSize;
    if (optionalSize < 2 || !image.Read(optional, optionalSize, b))
        return Fail(ERR_BAD_EXE_FORMAT);
    std::size_t countAt = 0;
    switch (Le16(b.data())) {
    case kPe32Magic: countAt = 92; break;
    case kPe32PlusMagic: countAt = 108; break;
    default: return Fail(ERR_BAD_EXE_FORMAT);
    }
    const std::size_t directoryAt = countAt + 4 + 8 * kResourceDirectoryIndex;
    if (countAt + 4 > optionalSize)
        return Fail(ERR_BAD_EXE_FORMAT);
    if (Le32(b.data() + countAt) <= kResourceDirectoryIndex || directoryAt + 8 > optionalSize)
        return Fail(ERR_RESOURCE_TYPE_NOT_FOUND);
    out.resourceRva = Le32(b.data() + directoryAt);
    if (out.resourceRva == 0)
        return Fail(ERR_RESOURCE_TYPE_NOT_FOUND);

    if (!image.Read(optional + optionalSize, sectionCount * kSectionHeaderSize, b))
        return Fail(ERR_BAD_EXE_FORMAT);
    for (std::size_t i = 0; i < sectionCount; ++i) {
        const std::uint8_t* s = b.data() + i * kSectionHeaderSize;
        const std::uint32_t virtualSize = Le32(s + 8), rawSize = Le32(s + 16);
        // Bytes past the virtual size are not part of the image; a zero
        // virtual size (old linkers) means the raw size.
        const std::uint32_t extent = virtualSize == 0 ? rawSize : std::min(virtualSize, rawSize);
        out.sections.push_back({Le32(s + 12), extent, Le32(s + 20)});
    }
    return true;
}

// The file offset of [rva, rva + count), which must lie in the file-backed
// part of one section.
std::optional<std::uint64_t> RvaToOffset(const PeLayout& layout, std::uint64_t rva, std::uint64_t count) {
    for (const Section& s : layout.sections) {
        if (rva >= s.virtualAddress && rva - s.virtualAddress <= s.extent &&
            count <= s.extent - (rva - s.virtualAddress))
            return std::uint64_t(s.rawOffset) + (rva - s.virtualAddress);
    }
    return std::nullopt;
}

bool ReadAtRva(Image& image, const PeLayout& layout, std::uint64_t rva, std::size_t count,
               std::vector<std::uint8_t>& out) {
    auto offset = RvaToOffset(layout, rva, count);
    return offset && image.Read(*offset, count, out);
}

// One entry of a resource directory: its name or id word and the offset of
// its subdirectory (high bit set) or data entry, relative to the root.
struct DirectoryEntry {
    std::uint32_t name, target;
};

bool ReadDirectory(Image& image, const PeLayout& layout, std::uint32_t offset, std::vector<DirectoryEntry>& out) {
    std::vector<std::uint8_t> b;
    const std::uint64_t rva = std::uint64_t(layout.resourceRva) + offset;
    if (!ReadAtRva(image, layout, rva, 16, b))
        return false;
    const std::size_t count = std::size_t(Le16(b.data() + 12)) + Le16(b.data() + 14);
    if (!ReadAtRva(image, layout, rva + 16, count * 8, b))
        return false;
    out.clear();
    for (std::size_t i = 0; i < count; ++i)
        out.push_back({Le32(b.data() + i * 8), Le32(b.data() + i * 8 + 4)});
    return true;
}

// RT_VERSION, its first name, that name's first language: three levels and
// no more, so a directory that points at itself or an ancestor is harmless.
bool FindVersionData(Image& image, const PeLayout& layout, std::uint64_t& offset, std::size_t& size) {
    std::vector<DirectoryEntry> entries;
    if (!ReadDirectory(image, layout, 0, entries))
        return Fail(ERR_RESOURCE_TYPE_NOT_FOUND);
    auto type = std::find_if(entries.begin(), entries.end(), [](const DirectoryEntry& e) {
        return (e.name & kHighBit) == 0 && e.name == kRtVersion;
    });
    if (type == entries.end() || (type->target & kHighBit) == 0)
        return Fail(ERR_RESOURCE_TYPE_NOT_FOUND);
    std::uint32_t next = type->target & ~kHighBit;
    for (int level = 0; level < 2; ++level) {
        if (!ReadDirectory(image, layout, next, entries) || entries.empty())
            return Fail(ERR_RESOURCE_NAME_NOT_FOUND);
        const bool isDirectory = (entries[0].target & kHighBit) != 0;
        // The name level holds directories, the language level data entries.
        if (isDirectory != (level == 0))
            return Fail(ERR_RESOURCE_NAME_NOT_FOUND);
        next = entries[0].target & ~kHighBit;
    }
    std::vector<std::uint8_t> b;
    if (!ReadAtRva(image, layout, std::uint64_t(layout.resourceRva) + next, 16, b))
        return Fail(ERR_RESOURCE_DATA_NOT_FOUND);
    const std::uint32_t dataRva = Le32(b.data()), dataSize = Le32(b.data() + 4);
    size = std::min<std::size_t>(dataSize, kMaxVersionResource);
    auto at = RvaToOffset(layout, dataRva, size);
    if (!at || size == 0 || *at > image.Size() || size > image.Size() - *at)
        return Fail(ERR_RESOURCE_DATA_NOT_FOUND);
    offset = *at;
    return true;
}

// Walks one node of VS_VERSIONINFO: wLength, wValueLength, wType, the key
// (UTF-16, NUL-terminated), padding to 4, the value, padding to 4, then the
// children, each at a multiple of 4 from the start of the resource.
class TreeReader {
public:
    TreeReader(std::span<const std::uint8_t> res, std::size_t base) : res_(res), base_(base) {}

    bool Node(std::size_t pos, std::size_t end, int depth, const std::string& parentPath,
              std::vector<VersionNode>& out) {
        if (depth > kMaxTreeDepth || pos > end || end - pos < 6)
            return false;
        const std::size_t length = Le16(&res_[pos]), valueLength = Le16(&res_[pos + 2]);
        const bool text = Le16(&res_[pos + 4]) == 1;
        if (length < 6 || length > end - pos)
            return false;
        const std::size_t nodeEnd = pos + length;

        std::u16string key;
        std::size_t p = pos + 6;
        for (;; p += 2) {
            if (nodeEnd - p < 2)
                return false;  // the key runs past its node
            char16_t c = Le16(&res_[p]);
            if (c == 0)
                break;
            key.push_back(c);
        }
        const std::size_t valueStart = std::min(Align4(p + 2), nodeEnd);
        // Writers disagree on whether a text length counts characters or
        // bytes; the node's end bounds it either way.
        const std::size_t valueSize = std::min(text ? valueLength * 2 : valueLength, nodeEnd - valueStart);

        VersionNode node;
        node.path = depth == 0 ? std::string() : parentPath + "\\" + NarrowFromUtf16(key);
        node.text = text;
        node.nodeOffset = base_ + pos;
        node.valueOffset = base_ + valueStart;
        node.valueSize = valueSize;
        const std::size_t index = out.size();
        out.push_back(node);

        for (std::size_t child = Align4(valueStart + valueSize); child < nodeEnd && nodeEnd - child >= 6;) {
            const std::size_t childLength = Le16(&res_[child]);
            if (childLength == 0)
                break;  // padding at the end of a parent
            const std::string path = out[index].path;
            if (!Node(child, nodeEnd, depth + 1, path, out))
                return false;
            child = Align4(child + childLength);
        }
        return true;
    }

private:
    std::span<const std::uint8_t> res_;
    std::size_t base_;
};

// The nodes of the version resource, with the resource's bytes and their
// offset in the image, which the node offsets count from.
struct VersionResource {
    std::vector<VersionNode> nodes;
    std::vector<std::uint8_t> bytes;
    std::size_t offset = 0;
};

std::optional<VersionResource> ReadVersionResource(Image& image) {
    PeLayout layout;
    std::uint64_t offset = 0;
    std::size_t size = 0;
    if (!ReadPeLayout(image, layout) || !FindVersionData(image, layout, offset, size))
        return std::nullopt;
    VersionResource r;
    r.offset = static_cast<std::size_t>(offset);
    if (!image.Read(offset, size, r.bytes) || !TreeReader(r.bytes, r.offset).Node(0, size, 0, "", r.nodes)) {
        SetLastError(ERR_RESOURCE_DATA_NOT_FOUND);
        return std::nullopt;
    }
    return r;
}

// The value bytes of a node as the block keeps them.
std::string BlockValue(std::span<const std::uint8_t> res, const VersionNode& node, std::size_t resOffset) {
    const std::uint8_t* v = res.data() + (node.valueOffset - resOffset);
    if (!node.text)
        return std::string(reinterpret_cast<const char*>(v), node.valueSize);
    std::u16string units;
    for (std::size_t i = 0; i + 1 < node.valueSize; i += 2) {
        char16_t c = Le16(v + i);
        if (c == 0)
            break;
        units.push_back(c);
    }
    std::string narrow = NarrowFromUtf16(units);
    narrow.push_back('\0');
    return narrow;
}

void Put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) { base::PutLe32(b.data() + at, v); }

// Block: magic, size, count; per node the offset and length of its path
// and of its value; then the paths and values, each at a multiple of 4 so
// that the fixed info can be read in place.
std::vector<std::uint8_t> MakeBlock(std::span<const std::uint8_t> res, std::size_t resOffset,
                                    const std::vector<VersionNode>& nodes) {
    std::vector<std::uint8_t> block(kBlockHeaderSize + kBlockEntrySize * nodes.size());
    auto append = [&block](const std::string& bytes) {
        block.resize(Align4(block.size()));
        const std::size_t at = block.size();
        block.insert(block.end(), bytes.begin(), bytes.end());
        return at;
    };
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const std::size_t entry = kBlockHeaderSize + kBlockEntrySize * i;
        const std::size_t pathAt = append(nodes[i].path);
        Put32(block, entry, static_cast<std::uint32_t>(pathAt));
        Put32(block, entry + 4, static_cast<std::uint32_t>(nodes[i].path.size()));
        const std::string value = BlockValue(res, nodes[i], resOffset);
        const std::size_t valueAt = append(value);
        Put32(block, entry + 8, static_cast<std::uint32_t>(valueAt));
        // A node without a value answers with length 0 (text still ends in
        // a NUL, so that a caller reading it finds an empty text).
        Put32(block, entry + 12, static_cast<std::uint32_t>(nodes[i].valueSize == 0 ? 0 : value.size()));
    }
    block.resize(Align4(block.size()));
    Put32(block, 0, kBlockMagic);
    Put32(block, 4, static_cast<std::uint32_t>(block.size()));
    Put32(block, 8, static_cast<std::uint32_t>(nodes.size()));
    return block;
}

// The block of a file, read piece by piece: only the headers, the
// directory entries and the resource itself, however large the file.
std::vector<std::uint8_t> BlockOfFile(std::string_view path) {
    File file = File::Open(path, OpenMode::Read);
    if (!file)
        return {};
    Image image(file);
    auto r = ReadVersionResource(image);
    if (!r)
        return {};
    return MakeBlock(r->bytes, r->offset, r->nodes);
}

std::string NormalizedQuery(std::string_view query) {
    std::string out;
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find('\\', start);
        if (end == std::string_view::npos)
            end = query.size();
        if (end > start) {
            out += '\\';
            out += query.substr(start, end - start);
        }
        start = end + 1;
    }
    return out;
}

}  // namespace

std::optional<std::vector<VersionNode>> ReadVersionNodes(std::span<const std::uint8_t> image) {
    Image in(image);
    auto r = ReadVersionResource(in);
    if (!r)
        return std::nullopt;
    return std::move(r->nodes);
}

std::vector<std::uint8_t> VersionInfoFromImage(std::span<const std::uint8_t> image) {
    Image in(image);
    auto r = ReadVersionResource(in);
    if (!r)
        return {};
    return MakeBlock(r->bytes, r->offset, r->nodes);
}

std::uint32_t GetFileVersionInfoSize(std::string_view path) {
    return static_cast<std::uint32_t>(BlockOfFile(path).size());
}

bool GetFileVersionInfo(std::string_view path, std::uint32_t size, void* data) {
    std::vector<std::uint8_t> block = BlockOfFile(path);
    if (block.empty())
        return false;
    if (size < block.size())
        return Fail(ERR_INSUFFICIENT_BUFFER);
    std::memcpy(data, block.data(), block.size());
    return true;
}

bool VerQueryValue(const void* block, std::string_view subBlock, const void** value, std::uint32_t* length) {
    const auto* b = static_cast<const std::uint8_t*>(block);
    // The length is 0 whenever the query fails, as Win32's VerQueryValue sets it.
    if (length)
        *length = 0;
    if (!b || !value || !length || Le32(b) != kBlockMagic)
        return Fail(ERR_INVALID_PARAMETER);
    const std::string wanted = NormalizedQuery(subBlock);
    const std::uint32_t count = Le32(b + 8);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* entry = b + kBlockHeaderSize + kBlockEntrySize * i;
        std::string_view path(reinterpret_cast<const char*>(b + Le32(entry)), Le32(entry + 4));
        if (EqualsNoCase(path, wanted)) {
            *value = b + Le32(entry + 8);
            *length = Le32(entry + 12);
            return true;
        }
    }
    return Fail(ERR_RESOURCE_TYPE_NOT_FOUND);
}

std::uint16_t GetUserDefaultLangID() { return 0x0409; }

}  // namespace platform
