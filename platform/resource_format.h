// Layout of the resources appended to the installer stub.
//
// A package is the stub's bytes followed by:
//   data      the resources' bytes, back to back, from dataOffset
//   index     entryCount entries (below), from indexOffset, indexSize bytes
//   trailer   ResourceTrailer, the last kTrailerSize bytes of the file
// All numbers are little-endian. crc32 is the CRC-32 (zlib conventions) of
// every byte from dataOffset up to the trailer, so data and index both count.
//
// Index entry:  u32 typeLength, typeLength bytes of type name (no NUL),
//               u32 id, u64 offset (from dataOffset), u64 size.
//
// A file whose last bytes are not a well-formed trailer, whose checksum does
// not match, or whose index names the same (type, id) twice has no
// resources: the reader never guesses.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

inline constexpr char kResourceMagic[8] = {'U', 'P', 'V', 'R', 'S', 'R', 'C', '1'};
inline constexpr std::size_t kTrailerSize = 40;
inline constexpr std::size_t kMaxResourceTypeLength = 64;

// Trailer fields, in this order after the 8-byte magic:
//   u64 dataOffset, u64 indexOffset, u32 indexSize, u32 entryCount,
//   u32 crc32, u32 reserved (0; anything else is a damaged trailer).
struct ResourceTrailer {
    std::uint64_t dataOffset = 0;
    std::uint64_t indexOffset = 0;
    std::uint32_t indexSize = 0;
    std::uint32_t entryCount = 0;
    std::uint32_t crc32 = 0;
};

// The string table is stored one resource per string: type "STRING",
// id = string id, bytes = the text without a terminating NUL.
inline constexpr const char* kStringResourceType = "STRING";

}  // namespace platform
