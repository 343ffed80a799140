#include "fileops/package_access.h"

#include "base/format.h"
#include "log/upgrade_log.h"
#include "package/checksum.h"
#include "package/payload.h"
#include "package/zstd_frame.h"
#include "platform/resources.h"

std::optional<ResourceBytes> FindAndLoadRes(int id, int kind, std::uint32_t* size) {
    if (size)
        *size = 0;
    const char* type = ResourceTypeName(kind);
    if (!type)
        return std::nullopt;
    if (kind == RES_VERSION)
        id = 1;
    std::uint32_t handle = 0;
    auto bytes = platform::FindResource(type, static_cast<std::uint32_t>(id), &handle);
    LogLine(Format("FindAndLoadRes: Calling FindResource for %s at %d, returns 0x%x\n", type, id, handle), 0);
    if (kind == RES_LICENSEENTRY)
        LogLine(Format("FindAndLoadRes: Calling FindResourceA for %s at %d, returns 0x%x\n", type, id, handle), 0);
    if (!bytes)
        return std::nullopt;
    if (size)
        *size = static_cast<std::uint32_t>(bytes->size());
    return bytes;
}

int ExpandPayload(const std::optional<ResourceBytes>& resource, std::vector<std::uint8_t>& block,
                  std::uint32_t* size, std::uint32_t limit) {
    block.clear();
    if (!resource || resource->empty())
        return 0;
    std::uint32_t declared = 0;
    package::ExpandStatus status = package::ExpandContainer(*resource, block, &declared, limit);
    if (size)
        *size = declared;
    switch (status) {
    case package::ExpandStatus::Ok:
        return 1;
    case package::ExpandStatus::TooShort:
        LogLine(Format("ExpandPayload: the payload holds %zu bytes, too few for its size word.", resource->size()), 0);
        return 0;
    case package::ExpandStatus::DeclaredTooLarge:
        LogLine(Format("ExpandPayload: declared size %u is more than a stream of %zu bytes can hold.", declared,
                       resource->size() - 4),
                0);
        break;
    case package::ExpandStatus::OverLimit:
        LogLine(Format("ExpandPayload: declared size %u is more than the %u bytes its entry allows.", declared,
                       limit),
                0);
        break;
    case package::ExpandStatus::NoMemory:
        LogLine(Format("Failed to alloc memory on line %d in %s", __LINE__, "utils"), 0);
        return 0;
    case package::ExpandStatus::BadStream:
        break;
    case package::ExpandStatus::Overflow:
        LogLine(Format("ExpandPayload: the stream holds more than the declared %u bytes.", declared), 0);
        break;
    }
    block.clear();
    LogLine("Failed to decompress buffer.", 0);
    return 0;
}

// A zstd frame stays where it lies; its header must at least declare the
// entry's size, so that a frame for another file is refused before any
// target is touched.
int TakeFrame(const char* operation, ResourceBytes frame, const package::FileEntry& entry, EntryPayload& payload) {
    const std::optional<std::uint64_t> declared = package::ZstdFrameSize(frame);
    if (!declared || *declared != entry.newSize) {
        LogLine(Format("%s: %s: its zstd frame does not declare the %u bytes of its entry.", operation,
                       entry.name.c_str(), entry.newSize),
                0);
        return 0;
    }
    if (entry.action == package::ACTION_PATCH && entry.baseSize > package::kZstdDeltaBaseMax) {
        LogLine(Format("%s: %s: its zstd delta is made against a base of %u bytes, more than the %llu bytes a "
                       "delta's base may have.",
                       operation, entry.name.c_str(), entry.baseSize,
                       static_cast<unsigned long long>(package::kZstdDeltaBaseMax)),
                0);
        return 0;
    }
    payload.bytes = frame;
    return 1;
}

int LoadEntryPayload(const char* operation, int slot, std::uint32_t id, const package::FileEntry& entry,
                     EntryPayload& payload) {
    payload.Clear();
    auto update = FindAndLoadRes(static_cast<int>(id), RES_UPDATE);
    if (!update) {
        LogLine(Format("Failed to load update resource %d.", slot), 0);
        return 0;
    }
    if (package::IsZstdFrame(*update))
        return TakeFrame(operation, *update, entry, payload);
    std::vector<std::uint8_t>& block = payload.expanded;
    if (!ExpandPayload(update, block, nullptr, package::PayloadLimit(entry))) {
        LogLine(Format("%s: %s could not be expanded.", operation, entry.name.c_str()), 0);
        return 0;
    }
    payload.bytes = block;
    if (entry.action != package::ACTION_REPLACE)
        return 1;
    if (block.size() != entry.newSize) {
        LogLine(Format("%s: %s expands to %zu bytes, not the %u its entry gives.", operation, entry.name.c_str(),
                       block.size(), entry.newSize),
                0);
        payload.Clear();
        return 0;
    }
    const std::uint32_t found = ChecksumBytes(block.data(), block.size());
    // A record's 0 or 0xFFFFFFFF accepts any content.
    if (entry.newChecksum != 0 && entry.newChecksum != 0xFFFFFFFFu && found != entry.newChecksum) {
        LogLine(Format("File %s failed checksum. (Found %#lx, Expected %#lx)", entry.name.c_str(),
                       static_cast<unsigned long>(found), static_cast<unsigned long>(entry.newChecksum)),
                0);
        payload.Clear();
        return 0;
    }
    return 1;
}
