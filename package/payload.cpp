#include "package/payload.h"

#include <algorithm>
#include <new>

#include "base/bytes.h"
#include "package/delta.h"
#include "package/explode.h"

namespace package {
namespace {

// The best a DCL stream can do is a 518-byte match in 22 bits; anything
// declaring more than that ratio allows is not a real stream, and must not
// make us allocate gigabytes.
std::uint64_t MostOutputFor(std::size_t streamBytes) { return (std::uint64_t(streamBytes) * 8 / 22 + 1) * 518; }

}  // namespace

ExpandStatus ExpandContainer(ResourceBytes bytes, std::vector<std::uint8_t>& block, std::uint32_t* declared,
                             std::uint32_t limit) {
    block.clear();
    if (bytes.size() < 4)
        return ExpandStatus::TooShort;
    const std::uint32_t size = base::Le32(bytes.data());
    if (declared)
        *declared = size;
    ResourceBytes stream = bytes.subspan(4);
    if (size > MostOutputFor(stream.size()))
        return ExpandStatus::DeclaredTooLarge;
    if (size > limit)
        return ExpandStatus::OverLimit;
    try {
        block.assign(size, 0);
    } catch (const std::bad_alloc&) {
        return ExpandStatus::NoMemory;
    }
    ExplodeResult result = ExplodeBuffer(stream, block);
    if (result.code != EXPLODE_OK)
        return ExpandStatus::BadStream;
    if (result.overflow)
        return ExpandStatus::Overflow;
    return ExpandStatus::Ok;
}

std::uint32_t PayloadLimit(const FileEntry& entry) {
    if (entry.action == ACTION_REPLACE)
        return entry.newSize;
    const std::uint64_t headers = (std::uint64_t(std::max<std::uint32_t>(entry.blockCount, 1)) + 1) * kDeltaHeaderSize;
    const std::uint64_t limit = headers + entry.baseSize + entry.newSize;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace package
