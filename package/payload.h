// The payload container: a 4-byte little-endian uncompressed size, then a
// DCL implode stream (explode.h). Leaf code: returns a status, logs nothing.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "base/progress.h"
#include "package/records.h"
#include "package/resources.h"
#include "platform/files.h"

namespace package {

enum class ExpandStatus {
    Ok,
    TooShort,          // fewer than 4 bytes: no size word
    DeclaredTooLarge,  // more than a stream of this length can expand to
    OverLimit,         // more than the caller's limit (the entry's own size)
    NoMemory,          // the block cannot be allocated
    BadStream,         // the stream does not decode
    Overflow,          // the stream holds more than the declared size
    Short,             // the stream ends before the declared size (streamed only)
    WriteFailed,       // the output could not be written (streamed only)
};

// Expands a container into block, which receives exactly the declared size
// (zero-filled where the stream gives fewer bytes). *declared, when asked,
// receives the size word even when the expansion is refused. A declared size
// above `limit` is refused before anything is allocated.
[[nodiscard]] ExpandStatus ExpandContainer(ResourceBytes bytes, std::vector<std::uint8_t>& block,
                                           std::uint32_t* declared = nullptr,
                                           std::uint32_t limit = std::numeric_limits<std::uint32_t>::max());

// Expands a container through one fixed buffer, holding none of it: into
// out, or, without out, only to test it. The tests of ExpandContainer
// (size word, what the stream can hold, limit) come first; then the stream
// must decode and give exactly the declared size: nothing past it is
// written (Overflow), fewer bytes are Short. *declared as ExpandContainer;
// *crc, when asked, receives the CRC-32 of the bytes the stream gave (up to
// the declared size). The gauge gets the range of the declared size and
// moves as delta.h describes, back to 0 when the result is not Ok. The
// package's memory of the stream is given back as it is read
// (platform::ReleaseResourceBytes), so memory does not grow with the
// container. Anything but Ok leaves out incomplete: it must not be
// installed. WriteFailed leaves the platform's last error set.
[[nodiscard]] ExpandStatus StreamContainer(ResourceBytes bytes, platform::File* out, base::Progress& progress,
                                           std::uint32_t* declared = nullptr, std::uint32_t* crc = nullptr,
                                           std::uint32_t limit = std::numeric_limits<std::uint32_t>::max());

// The most bytes the payload of this entry may expand to: the new size for a
// whole file; for a block list, one header per block and an end header
// besides the data, which covers each side's bytes at most once.
std::uint32_t PayloadLimit(const FileEntry& entry);

}  // namespace package
