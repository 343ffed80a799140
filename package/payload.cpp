#include "package/payload.h"

#include <new>

#include "log/format.h"
#include "log/upgrade_log.h"
#include "package/explode.h"

namespace {

// The best a DCL stream can do is a 518-byte match in 22 bits; anything
// declaring more than that ratio allows is not a real stream, and must not
// make us allocate gigabytes.
std::uint64_t MostOutputFor(std::size_t streamBytes) { return (std::uint64_t(streamBytes) * 8 / 22 + 1) * 518; }

}  // namespace

int ExpandPayload(const std::optional<ResourceBytes>& resource, std::vector<std::uint8_t>& block,
                  std::uint32_t* size) {
    block.clear();
    if (!resource || resource->empty())
        return 0;
    ResourceBytes bytes = *resource;
    if (bytes.size() < 4) {
        LogLine(Format("ExpandPayload: the payload holds %zu bytes, too few for its size word.", bytes.size()), 0);
        return 0;
    }
    std::uint32_t declared = std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
                             std::uint32_t(bytes[3]) << 24;
    if (size)
        *size = declared;
    ResourceBytes stream = bytes.subspan(4);
    if (declared > MostOutputFor(stream.size())) {
        LogLine(Format("ExpandPayload: declared size %u is more than a stream of %zu bytes can hold.", declared,
                       stream.size()),
                0);
        LogLine("Failed to decompress buffer.", 0);
        return 0;
    }
    try {
        block.assign(declared, 0);
    } catch (const std::bad_alloc&) {
        LogLine(Format("Failed to alloc memory on line %d in %s", __LINE__, "utils"), 0);
        return 0;
    }
    package::ExplodeResult result = package::ExplodeBuffer(stream, block);
    if (result.code != package::EXPLODE_OK) {
        LogLine("Failed to decompress buffer.", 0);
        return 0;
    }
    if (result.overflow) {
        LogLine(Format("ExpandPayload: the stream holds more than the declared %u bytes.", declared), 0);
        LogLine("Failed to decompress buffer.", 0);
        return 0;
    }
    return 1;
}
