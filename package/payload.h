// The payload container: a 4-byte little-endian uncompressed size, then a
// DCL implode stream (explode.h). Leaf code: returns a status, logs nothing.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "package/records.h"
#include "package/resources.h"

namespace package {

enum class ExpandStatus {
    Ok,
    TooShort,          // fewer than 4 bytes: no size word
    DeclaredTooLarge,  // more than a stream of this length can expand to
    OverLimit,         // more than the caller's limit (the entry's own size)
    NoMemory,          // the block cannot be allocated
    BadStream,         // the stream does not decode
    Overflow,          // the stream holds more than the declared size
};

// Expands a container into block, which receives exactly the declared size
// (zero-filled where the stream gives fewer bytes). *declared, when asked,
// receives the size word even when the expansion is refused. A declared size
// above `limit` is refused before anything is allocated.
[[nodiscard]] ExpandStatus ExpandContainer(ResourceBytes bytes, std::vector<std::uint8_t>& block,
                                           std::uint32_t* declared = nullptr,
                                           std::uint32_t limit = std::numeric_limits<std::uint32_t>::max());

// The most bytes the payload of this entry may expand to: the new size for a
// whole file; for a block list, one header per block and an end header
// besides the data, which covers each side's bytes at most once.
std::uint32_t PayloadLimit(const FileEntry& entry);

}  // namespace package
