/*
 * Builds the block of resources that follows the installer stub, writes the stub and the block to
 * disk, and reads such files back. BuildResourceBlock lays the resource data back to back, then
 * one index entry per resource, then a trailer. The trailer holds the file offsets of the data and
 * the index, the index size, the resource count and a CRC-32 over the data and index. WritePackage
 * joins the stub and the block through WriteFileAtomically. ReadResources reads a file whole and
 * hands it to ParseResources, which leaves the index to platform::ParseResourceIndex.
 */
#include "tools/mkfix/resource_writer.h"

#include <string_view>

#include "base/bytes.h"
#include "package/checksum.h"
#include "platform/errors.h"
#include "platform/resource_format.h"
#include "platform/resources.h"
#include "platform/whole_file.h"

namespace mkfix {
namespace {

void PutLE32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void PutLE64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// This reads the system's last error code when it is called, so it must run right after the
// failing call; for example, "cannot read a.bin (error 2)".
std::string SystemError(const std::string& what, const std::string& path) {
    return what + " " + path + " (error " + std::to_string(platform::GetLastError()) + ")";
}

// The view covers the same bytes without a copy and stays valid only while the span's storage
// lives.
std::string_view Chars(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// What mkfix reads whole: manifests, trees' files, the stub. Far beyond
// any real one, and below what would exhaust memory.
constexpr std::uint64_t kMaxInputFile = std::uint64_t(4) << 30;

}  // namespace

std::uint32_t Crc32(std::span<const std::uint8_t> bytes) { return ChecksumBytes(bytes.data(), bytes.size()); }

std::optional<std::vector<std::uint8_t>> BuildResourceBlock(std::span<const Resource> resources,
                                                            std::uint64_t stubSize, std::string* error) {
    std::vector<std::uint8_t> block;
    std::size_t dataSize = 0;
    // All type names are checked before anything is laid out, so a bad name fails without leaving
    // a partial block. The same pass sums the data sizes for the reservation.
    for (const Resource& r : resources) {
        if (r.type.empty() || r.type.size() > platform::kMaxResourceTypeLength) {
            if (error)
                *error = "resource type name \"" + r.type + "\" must have 1 to " +
                         std::to_string(platform::kMaxResourceTypeLength) + " characters";
            return std::nullopt;
        }
        dataSize += r.bytes.size();
    }
    block.reserve(dataSize + resources.size() * (24 + 16) + platform::kTrailerSize);

    std::vector<std::uint64_t> offsets;
    offsets.reserve(resources.size());
    // These offsets count from the block's start, not the file's. The trailer records stubSize as
    // the file offset where the data begins.
    for (const Resource& r : resources) {
        offsets.push_back(block.size());
        block.insert(block.end(), r.bytes.begin(), r.bytes.end());
    }
    const std::uint64_t indexStart = block.size();
    // Each index entry is 24 bytes plus its type name. Example: a 1000-byte stub with resources of
    // 10 and 6 bytes, typed "A" and "BB", gives offsets 0 and 10 and an indexStart of 16. The
    // entries take 25 and 26 bytes, so indexSize is 51, and the trailer's offset words are 1000
    // and 1016.
    for (std::size_t i = 0; i < resources.size(); ++i) {
        const Resource& r = resources[i];
        PutLE32(block, static_cast<std::uint32_t>(r.type.size()));
        block.insert(block.end(), r.type.begin(), r.type.end());
        PutLE32(block, r.id);
        PutLE64(block, offsets[i]);
        PutLE64(block, r.bytes.size());
    }
    const std::uint64_t indexSize = block.size() - indexStart;
    // The checksum is taken before the trailer is appended, so it covers exactly the data and the
    // index.
    const std::uint32_t crc = Crc32(block);

    block.insert(block.end(), platform::kResourceMagic, platform::kResourceMagic + sizeof platform::kResourceMagic);
    PutLE64(block, stubSize);
    PutLE64(block, stubSize + indexStart);
    PutLE32(block, static_cast<std::uint32_t>(indexSize));
    PutLE32(block, static_cast<std::uint32_t>(resources.size()));
    PutLE32(block, crc);
    PutLE32(block, 0);
    return block;
}

bool WriteFileAtomically(const std::string& path, std::span<const std::span<const std::uint8_t>> pieces,
                         unsigned mode, std::string* error) {
    std::vector<std::string_view> chars;
    for (std::span<const std::uint8_t> piece : pieces)
        chars.push_back(Chars(piece));
    if (platform::ReplaceFileAtomically(path, chars, mode))
        return true;
    if (error)
        *error = SystemError("cannot write", path);
    return false;
}

bool WritePackage(const std::string& path, std::span<const std::uint8_t> stub,
                  std::span<const Resource> resources, std::string* error) {
    auto block = BuildResourceBlock(resources, stub.size(), error);
    if (!block)
        return false;
    // The stub comes first, and its size was passed to BuildResourceBlock, so the trailer's
    // offsets match the file as written.
    const std::span<const std::uint8_t> pieces[] = {stub, *block};
    return WriteFileAtomically(path, pieces, 0755, error);
}

std::optional<std::vector<std::uint8_t>> ReadWholeFile(const std::string& path, std::string* error) {
    std::optional<std::string> text = platform::ReadWholeFile(path, kMaxInputFile);
    if (!text) {
        if (error)
            *error = SystemError("cannot read", path);
        return std::nullopt;
    }
    return std::vector<std::uint8_t>(text->begin(), text->end());
}

std::optional<std::vector<Resource>> ParseResources(std::span<const std::uint8_t> file, std::string* error) {
    auto entries = platform::ParseResourceIndex(file, error);
    if (!entries)
        return std::nullopt;
    std::vector<Resource> out;
    for (platform::ResourceEntry& e : *entries) {
        // e.offset and e.size are used here without a check, so this relies on ParseResourceIndex
        // returning only entries that lie within file. The type string is moved out because
        // entries is discarded after the loop.
        const std::uint8_t* data = file.data() + e.offset;
        out.push_back(Resource{std::move(e.type), e.id, std::vector<std::uint8_t>(data, data + e.size)});
    }
    return out;
}

std::optional<std::vector<Resource>> ReadResources(const std::string& path, std::string* error) {
    auto file = ReadWholeFile(path, error);
    if (!file)
        return std::nullopt;
    return ParseResources(*file, error);
}

}  // namespace mkfix
